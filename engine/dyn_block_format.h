// Internal to the engine; programs reach it through engine/nisam_maint.h.
// The blocks of a dynamic-row data file: each packed row (engine/
// dynamic_row_format.h) is stored as a chain of one or more blocks, and
// blocks freed by deletes form the delete chain.
//
// Every block begins with its header; numbers little-endian; u2, u3 and u4
// are 2-, 3- and 4-byte unsigned fields.  Byte 0 is the type:
//
//   type  fields after the type byte            header  block (decoded)
//   0     u3 whole length (>= 8), u4 next deleted  8     the whole block
//   1     u2 length                              3      length
//   2     u2 length                              3      length + 1 spare byte
//   3     u2 row length, u2 block                5      block
//   4     u2 row length, u2 data, u4 next        9      data
//   5..8  as 1..4 with every u2 a u3             4, 4, 7, 11
//   9     u2 length                              3      length
//   10    u2 length                              3      length + 1 spare byte
//   11    u2 data, u2 block                      5      block
//   12    u2 data, u4 next                       7      data
//   13..16 as 9..12 with every u2 a u3           4, 4, 7, 8
//
// Types 1 to 8 begin a row and carry the whole packed row's length; 9 to 16
// continue one.  1, 2, 5, 6, 9, 10, 13 and 14 hold exactly their length of
// row bytes; 3, 7, 11 and 15 hold the rest of the row and zeros up to their
// block; 4, 8, 12 and 16 are full of row bytes and link to the row's next
// block (u4 position).  A non-deleted block takes header + block bytes of
// the file.  A deleted block's first 8 bytes are its header (type 0, its
// whole length, the block freed before it, all ones ending the chain); the
// rest of it is left as it was.  Adjacent deleted blocks are not joined.
//
// The delete chain starts at state.delete_link (the block freed last);
// state.deleted counts its blocks, state.empty_bytes their bytes and
// state.split the blocks ever split off or appended.
//
// Invariants kept by the writers (and relied on by nobody reading a file,
// which may be damaged):
//   * a row's first block is at least ISAM_MIN_FIRST_BLOCK bytes, so that
//     any later, longer row fits a linked first block's header and a byte;
//   * a packed row is shorter than ISAM_MAX_DYN_ROW_LENGTH and every block
//     shorter than ISAM_MAX_DYN_BLOCK (2^24, its length fits a u3 when it
//     is freed);
//   * a block longer than the row part it takes by more than
//     ISAM_BLOCK_CUT_SLACK bytes is cut behind that part + ISAM_BLOCK_KEEP
//     bytes, the rest (at least 24 bytes) becoming a deleted block.
//
// Built by: engine/dyn_block_format.cc.  Tested by:
// tests/engine/dyn_block_test.cc, fuzz/dyn_block_fuzz.cc.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/wz_base.h"

// Longest header, and the bytes a reader takes to decode one.
inline constexpr size_t ISAM_BLOCK_HEADER_LENGTH = 11;
// Fewest bytes of a block header that a short header read accepts (a block
// at the end of the file; the rest read as zeros).
inline constexpr uint32_t ISAM_MIN_HEADER_READ = 3;

// The decoded header of one data-file block.  Compressed rows fill only
// the header bytes (their length prefix), row_length and data_pos.
struct dyn_block_info {
  uchar header[ISAM_BLOCK_HEADER_LENGTH];  // the header bytes as read
  uint32_t row_length;
  uint32_t data_length;
  uint32_t block_length;
  wz_off_t data_pos;            // the byte after the header
  wz_off_t next_pos;            // next block of the row, ISAM_NO_POS when none
  uint8_t expect_continuation;  // a linked block was decoded: a continuation must follow
};

// Result bits of isam_dyn_block_decode (and _nisam_get_block_info).
inline constexpr uint32_t ISAM_BLOCK_FIRST = 1;
inline constexpr uint32_t ISAM_BLOCK_LAST = 2;
inline constexpr uint32_t ISAM_BLOCK_DELETED = 4;
inline constexpr uint32_t ISAM_BLOCK_ERROR = 8;        // bad type (127)
inline constexpr uint32_t ISAM_BLOCK_SYNC_ERROR = 16;  // continuation where a first block was
                                                       // expected, or the reverse
inline constexpr uint32_t ISAM_BLOCK_FATAL_ERROR = 32; // header not read, or a deleted block
                                                       // under 8 bytes (127)
inline constexpr uint32_t ISAM_BLOCK_BAD = ISAM_BLOCK_DELETED | ISAM_BLOCK_ERROR |
                                           ISAM_BLOCK_SYNC_ERROR | ISAM_BLOCK_FATAL_ERROR;

inline constexpr uint32_t ISAM_DYN_DELETED_TYPE = 0;
inline constexpr uint32_t ISAM_DYN_LAST_TYPE = 16;
// A deleted block's header, and the least length of a deleted block.
inline constexpr uint32_t ISAM_DELETED_BLOCK_HEADER = 8;
// Least length of a row's first block: a linked first block's header and
// one byte of the row.
inline constexpr uint32_t ISAM_MIN_FIRST_BLOCK = 10;
// Blocks are shorter than this: a deleted block's length is a u3.
inline constexpr uint64_t ISAM_MAX_DYN_BLOCK = uint64_t{1} << 24;
// Packed rows are shorter than this, so that the block an append makes for
// a whole row (up to the row + 4 bytes) can be freed again.
inline constexpr uint64_t ISAM_MAX_DYN_ROW_LENGTH = ISAM_MAX_DYN_BLOCK - 4;
// A block is cut when it is longer than the row part it takes + this...
inline constexpr uint32_t ISAM_BLOCK_CUT_SLACK = 46;
// ... and then keeps the row part + this.
inline constexpr uint32_t ISAM_BLOCK_KEEP = 23;
// Room a writer needs around a packed row: the header in front of it; the
// zero tail and a split-off deleted header behind it.
inline constexpr uint32_t ISAM_BLOCK_ROOM_BEFORE = 16;
inline constexpr uint32_t ISAM_BLOCK_ROOM_AFTER = 54;

// How a part of a row is laid out in a block.
struct dyn_block_plan {
  uint32_t type;
  uint32_t header_length;
  uint32_t data_length;   // row bytes the block takes
  uint32_t block_length;  // the block's whole length once any piece is cut off
  uint32_t cut_length;    // length of the deleted block cut off behind it, 0 when none
  uint32_t row_length;    // the row's length (first blocks) or the rest (continuations)
  uint32_t stored_block;  // the block field of types 3, 7, 11, 15
  bool linked;            // a next link follows in the header
};

// Lays out `rest` row bytes (rest > 0) in a block of block_length bytes:
// the whole row's first block (continuation false) or a later one.  False
// when the block cannot hold its header and one byte of the row.
bool isam_dyn_block_plan(uint64_t block_length, uint64_t rest, bool continuation,
                         dyn_block_plan* plan);
// Writes the header of a planned block at `to` (plan.header_length bytes);
// `next` is the link of a linked block.
void isam_dyn_block_encode(uchar* to, const dyn_block_plan& plan, uint32_t next);
// Writes the 8-byte header of a deleted block of `length` bytes (at least
// 8, below 2^24) linking to `next`.
void isam_dyn_deleted_encode(uchar* to, uint32_t length, uint32_t next);
// The length of the block an append takes for `rest` row bytes: rest + 3,
// + 1 when rest exceeds 65532, at least the table's least block length and,
// for a first block, at least ISAM_MIN_FIRST_BLOCK.
uint64_t isam_dyn_append_length(uint64_t rest, uint32_t min_block_length, bool continuation);
// The most that appends can add to the file for a row of `length` bytes:
// the block of the whole row and, when that needs the linked 3-byte form,
// a second one for the few bytes it leaves over.
uint64_t isam_dyn_worst_growth(uint64_t length, uint32_t min_block_length);

// Why a block, or a chain of blocks, was refused: the decoder's faults,
// named from its result bits by isam_dyn_block_fault, and those of the
// chain readers (engine/dyn_chain.h).  A reader that has refused keeps the
// fault and the position of the block it lies in, so that a caller can
// tell its message without decoding the block again.
enum class dyn_block_fault : uint8_t {
  kNone = 0,
  kIoError,        // the header could not be read, or the record write cache written
                   // out before it (wz_errno: the system's)
  kShortHeader,    // fewer than ISAM_MIN_HEADER_READ header bytes before the file's end
  kBadType,        // a type above 16
  kDataPastBlock,  // more data than the block holds (types 3, 7, 11, 15)
  kShortDeleted,   // a deleted block under 8 bytes
  kDeleted,        // a deleted block where a row's block was expected
  kOutOfSequence,  // a continuation where a row starts, or a first block inside a row
  kRowTooLong,     // a first block's row longer than the table's longest packed row
  kNoData,         // a row's block without data
  kDataTooLong,    // more data than the row still misses
  kPastEnd,        // the block's data, or the whole block, past the data's end
  kChainCut,       // the row still misses bytes and the block links nowhere
  kDataUnread,     // the block's data could not be read
};

// The fault that the result bits of a decode name (kNone when the bits
// have no error, deleted or sequence bit): a bad type or a block holding
// more data than its length (ISAM_BLOCK_ERROR), a deleted block under 8
// bytes (ISAM_BLOCK_FATAL_ERROR from the decoder; a header that could not
// be read is the reader's to name), a deleted block, a block out of
// sequence, in that order.
dyn_block_fault isam_dyn_block_fault(uint32_t bits, const uchar* header);

// Where a scan over a damaged file looks for the next block after a header
// that does not start a row: the offset, 1 to ISAM_BLOCK_HEADER_LENGTH - 1, of
// the first of the header's bytes after the type that holds a type of a
// row block (1 to 16), or ISAM_BLOCK_HEADER_LENGTH when none does.
uint32_t isam_dyn_resync_offset(const uchar* header);

// Decodes the 11 header bytes in block->header of the block at pos.
// block->expect_continuation is the caller's running check: set by a linked
// block, so that the next decode on the same info requires a continuation
// (the caller clears it before a row's first block).  Returns the result
// bits; a bad type or a block holding more data than its length (types 3,
// 7, 11, 15) gives ISAM_BLOCK_ERROR and a deleted block under 8 bytes
// ISAM_BLOCK_FATAL_ERROR, both with wz_errno 127.  next_pos is ISAM_NO_POS
// when there is no link; data_pos is pos for a deleted block.
uint32_t isam_dyn_block_decode(dyn_block_info* block, wz_off_t pos);

// Internal to the engine; programs reach it through engine/nisam_maint.h.
// Reading the block chains of a dynamic-row data file (block layout in
// engine/dyn_block_format.h): the one reader of a chain's blocks that the
// row operations share (read, sequential read, compare, update, delete),
// and a scanner that walks a data file block by block from a position, as
// the sequential read and the programs' row scanners and data checks do.
//
// A chain reader reads the header of one block at a time, decodes it
// against the chain's sequence (a row's first block, then continuations)
// and checks it; for a row it takes each block's data into the row (or
// compares it with the row) and follows the block's link until the row is
// whole.  Whatever it refuses, it says why: the fault (dyn_block_fault),
// the position of the block it lies in, and wz_errno (127, or the system's
// number for a failed read).  A deleted block or one out of sequence is
// refused with 127 too: a caller to whom that means something else (134
// for a read by position, 123 for a compare, a block to pass over for a
// scan) says so itself.
//
// Every position and length sum is taken in 64 bits, and a block's data is
// read only after its length was checked against what the row still misses
// (and, reading a row, against the data file's length).  A row's chain
// that loops ends with the row's length (every block takes at least one
// byte of it); a chain read as blocks ends with its caller's work (an
// update runs out of row, a delete meets the blocks it freed).
//
// Built by: engine/dyn_chain.cc.  Tested by: tests/engine/dyn_chain_test.cc,
// tests/engine/dyn_block_test.cc, tests/engine/row_write_test.cc,
// fuzz/dyn_block_fuzz.cc.
#pragma once

#include <cstdint>

#include "engine/dyn_block_format.h"
#include "engine/nisam.h"
#include "runtime/wz_iocache.h"

// What a chain reader does with the blocks it reads.
enum class dyn_chain_mode : uint8_t {
  // A row read into a buffer: each block's data lies inside the data file's
  // length; before a header is read directly, the handle's record write
  // cache is written out when it holds bytes at or after the block.
  kRead,
  // A row compared with the file (the read check before a change): the
  // data is compared wherever the chain puts it.
  kCompare,
  // The blocks of a chain that is rewritten or freed: each whole block lies
  // inside the data file's length; the chain goes on along every link.
  kBlocks,
};

struct isam_dyn_chain {
  isam_info* info;
  dyn_chain_mode mode;
  // Headers and data are read through this cache (a handle's record read
  // cache, or a program's cache over the data file); null: directly from
  // the handle's data file.  With `sequential` the row's first header is
  // read as the next part of a sequential read through the cache; its data
  // always is.
  io_cache* cache;
  uint8_t sequential;
  wz_off_t pos;           // the block the next isam_dyn_chain_next reads;
                          // ISAM_NO_POS once the chain has ended
  wz_off_t block_pos;     // the block last read
  dyn_block_info block;   // its header, decoded (expect_continuation: set for a
                          // chain that starts at a row's later block)
  uint32_t bits;          // the decoder's result bits for it
  uint8_t first;          // the block last read is the row's first (or none is read yet)
  uint32_t row_length;    // rows: the length its first block gives
  uint32_t left;          // rows: bytes not yet taken
  dyn_block_fault fault;  // why the chain was refused, kNone when it was not
  wz_off_t fault_pos;     // the block the fault lies in
};

// Reads the 11 header bytes at pos (fd >= 0; fewer than
// ISAM_MIN_HEADER_READ: 127 and ISAM_BLOCK_FATAL_ERROR, the rest up to 11 at
// the end of the file: zero-filled) or takes those already in block (fd
// -1), and decodes them as isam_dyn_block_decode does.
uint32_t _nisam_get_block_info(dyn_block_info* block, int fd, wz_off_t pos);

// Sets up a chain reader at pos: no cache, no block read yet, no fault.
void isam_dyn_chain_start(isam_dyn_chain* chain, isam_info* info, wz_off_t pos,
                          dyn_chain_mode mode);

// Reads the header of the block at chain->pos and decodes it: the row's
// first block on the first call, a continuation after that (once a linked
// block was met).  True for a block of the chain in sequence: a row's
// first block sets row_length and left; kBlocks checks that the whole block
// lies inside the data and moves pos to its link (ISAM_NO_POS when none).
// False with the fault and wz_errno: kIoError (the read's number, or the
// write cache's), kShortHeader, kBadType, kDataPastBlock, kShortDeleted,
// kDeleted, kOutOfSequence, kPastEnd (127).
bool isam_dyn_chain_next(isam_dyn_chain* chain);

// Rows: takes the data of the block last read into the row at `row` (the
// bytes go to their place in it: row + row_length - left) and follows the
// link: pos becomes the next block, or ISAM_NO_POS when the row is whole.
// The data must be non-empty (kNoData), no more than the row misses
// (kDataTooLong), inside the data file when reading (kPastEnd), and
// readable (kDataUnread); a row that misses bytes after a block without a
// link is cut (kChainCut).  False with the fault and 127, or for a read
// that the system failed (kDataUnread) with the read's error number.
bool isam_dyn_chain_take(isam_dyn_chain* chain, uchar* row);
// As isam_dyn_chain_take, comparing the block's data with its place in
// `row` instead of reading it: false with 123 (fault kNone) when the file
// holds other bytes or they cannot be read.
bool isam_dyn_chain_compare(isam_dyn_chain* chain, const uchar* row);
// Reads the rest of a row whose first block isam_dyn_chain_next has read
// into `row` (at least row_length bytes): take and next until it is whole.
bool isam_dyn_chain_read_row(isam_dyn_chain* chain, uchar* row);

// Refuses the block last read for a check of the caller's own (the row's
// length against a buffer, a length the caller cannot use): the fault at
// the block's position, wz_errno 127.  Returns false.
bool isam_dyn_chain_refuse(isam_dyn_chain* chain, dyn_block_fault fault);

// The bytes of the file that the block last read takes: its header and its
// block (a deleted block: its whole length).
inline uint64_t isam_dyn_chain_whole(const isam_dyn_chain* chain) {
  return static_cast<uint64_t>(chain->block.data_pos - chain->block_pos) +
         chain->block.block_length;
}

// True for the faults of a block that is sound but not where the chain
// needs it: deleted, or out of sequence.
constexpr bool isam_dyn_fault_is_misplaced(dyn_block_fault fault) {
  return fault == dyn_block_fault::kDeleted || fault == dyn_block_fault::kOutOfSequence;
}

// ---------------------------------------------------------------------------
// The scanner.  Looks at the blocks of a data file one after another from a
// position: each as a possible row start (no continuation expected), its
// row then read through the scan's chain (mode kRead).  Where the walk
// goes after a block is the caller's choice: behind it (`after`), after
// damage at the next plausible block start (`resync`), or wherever its
// own rules say.  The scanner does not bound the walk: its caller stops at
// the data's end.

struct isam_dyn_scan {
  isam_dyn_chain chain;  // the block last looked at; for a row, its chain
  wz_off_t pos;          // the block to look at next
  // Of the block last looked at, as it was read (reading its row moves the
  // chain on):
  wz_off_t after;        // the position behind it (when it decodes): a deleted
                         // block's whole length, else its header and block
  wz_off_t resync;       // the next plausible block start when it is damaged:
                         // within its header bytes (isam_dyn_resync_offset),
                         // or behind them
};

enum class dyn_scan_found : uint8_t {
  kRow,           // a row starts here: its first block is read, its row is
                  // next to read through the chain
  kDeleted,       // a deleted block
  kContinuation,  // a block that continues some row
  kDamaged,       // a header that does not decode, or cannot be read: the
                  // chain's fault says which (wz_errno as isam_dyn_chain_next)
};

// Sets up a scan at pos, reading through `cache` (null: directly) with
// sequential reads of the first blocks.
void isam_dyn_scan_start(isam_dyn_scan* scan, isam_info* info, wz_off_t pos, io_cache* cache);
// Reads and classifies the block at scan->pos (scan->pos is not moved).
dyn_scan_found isam_dyn_scan_block(isam_dyn_scan* scan);

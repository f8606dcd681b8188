// Internal to the engine; programs reach it through engine/nisam_maint.h.
// Compressed tables: the decoding trees built when the table is opened and
// the readers of its rows.
//
// A compressed data file (layouts in engine/pack_header_format.h and
// engine/pack_row_format.h) holds a header that says, field by field, how
// the field was packed and which Huffman tree codes it, then the trees, then
// the rows.  _nisam_read_pack_info (open) turns the header into one
// decode_tree per tree, all tables in one allocation (share->decode_tables),
// the trees and their distinct values in another (share->decode_trees), and
// gives each field its decoder (get_unpack_function).
//
// Invariants after a successful _nisam_read_pack_info, relied on by the
// decoders without further checks:
//   * every field's huff_tree is one of the share's trees, and its decoder
//     is not null: types 0-3 have a byte tree, type 5 a value tree whose
//     value bytes hold at least one value of the field's length, type 6 a
//     value tree of at least 2 values whose value bytes hold all of them,
//     type 7 any tree; a zero count (pack flag 4) is at most the field's
//     length;
//   * a byte tree's table starts with 2^quick_table_bits entries (1 to
//     nisam_quick_table_bits bits); an entry with bit 15 set is a leaf:
//     the byte in bits 0-7 and its code length in bits 8-14; otherwise the
//     entry is the position, from the table's start, of a subtree copied
//     behind the quick table;
//   * a subtree's or a value tree's table is a list of pairs (left, right
//     entry): bit 15 set = leaf (the byte, or the value number below
//     `elements`), else the distance from the entry to its child's pair,
//     always forward and inside the table, so every walk ends at a leaf.
//
// Row decoding allocates nothing and never reads outside the row it is
// given; a row is good only when its codes end exactly in its last byte.
//
// Built by: engine/pack_info.cc, engine/pack_decode.cc,
// engine/pack_record.cc.  Tested by: tests/engine/pack_info_test.cc,
// tests/engine/pack_rows_test.cc, tests/engine/pack_keys_test.cc,
// fuzz/pack_info_fuzz.cc, fuzz/pack_row_fuzz.cc.  Measured by:
// bench/pack_decode_bench.cc.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/dyn_block_format.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"

// One Huffman decoding tree of a compressed table.
struct decode_tree {
  uint16_t* table;            // its decoding table in share->decode_tables
  uint32_t table_start;       // the table's offset in share->decode_tables, in entries
  uint32_t quick_table_bits;  // byte trees: bits of the quick table; value trees: 0
  uchar* values;              // value trees: the distinct values, back to back
  uint32_t elements;          // leaves: byte values, or distinct values
  uint32_t value_bytes;       // value trees: bytes at `values`
};

// The bytes a field takes in the record, which its decoder fills (a blob
// field: its length bytes and the blob slot).
inline uint32_t isam_field_span(const isam_recinfo& field) {
  return field.length + (field.type == FT_BLOB ? ISAM_BLOB_SLOT : 0);
}

// The bit budget of quick tables.  The checker sets it from its options;
// every read of a compressed header first clamps it to the limits.
extern uint32_t nisam_quick_table_bits;
inline constexpr uint32_t ISAM_MIN_QUICK_TABLE_BITS = 4;
inline constexpr uint32_t ISAM_MAX_QUICK_TABLE_BITS = 9;

// Reads the compressed header and trees of a compressed table whose data
// file the handle has open, fills the share's data_start, pack_prefix_bytes,
// min_pack_row, max_pack_row, decode_trees and decode_tables and the fields'
// compressed parts, and raises base.packed_record_length to the longest
// row; with fix_keys, also makes the keys carry the compressed file's
// data-pointer width (active_pointer_bytes).  0, or 1 with wz_errno: 137
// for a file shorter than the 32-byte header, 127 for a header that breaks
// its layout (nothing of it is then left allocated), the allocator's error.
int _nisam_read_pack_info(isam_info* info, bool fix_keys);

// The decoder of a field as its compressed description (base_type,
// pack_type) asks for; null for a type without one (4, above 7).
isam_unpack_fn get_unpack_function(const isam_recinfo* field);
// The field's bytes from [start, end), one byte code of its byte tree each.
void decode_bytes(isam_recinfo* field, unpack_bit_buffer* bits, uchar* start, uchar* end);
// The value number coded next with a value tree (0 when the row ran out).
uint32_t decode_pos(unpack_bit_buffer* bits, const decode_tree* tree);

// Decodes a row's bit string of `length` bytes into the record, field by
// field.  0, or -1 with wz_errno 127 (and update bit 2 cleared) when the
// codes do not end exactly at the end of the string.
int _nisam_pack_rec_unpack(isam_info* info, uchar* record, const uchar* from, uint32_t length);

// The row operations of compressed tables, as setup_functions installs
// them (the other slots refuse).  A position of ISAM_NO_POS fails without a
// new error number; a sequential read at or past the data length fails
// with 137.
int _nisam_read_pack_record(isam_info* info, wz_off_t pos, uchar* record);
int _nisam_read_rnd_pack_record(isam_info* info, uchar* record, wz_off_t pos, bool continue_flag);

// Reads (fd >= 0) or takes from block->header (fd -1) the length prefix of
// the row at pos: block->row_length and block->data_pos.  0, or 32 when the
// prefix cannot be read.
uint32_t _nisam_pack_get_block_info(dyn_block_info* block, uint32_t prefix_bytes, int fd,
                                    wz_off_t pos);

// A data file may be mapped into memory: the mapping is read as the file
// was when mapped, and a read through it faults (SIGBUS) if another process
// truncates the file meanwhile.  No program of this system maps a file.
//
// Maps the data file read-only (once per share) and switches the share's
// read and sequential-read slots and the handle's row read to the mapped
// readers.  1 when mapped; 0 when the file is shorter than its data length
// + the 7 closing bytes, or the mapping failed (wz_errno the system's).
int _nisam_memmap_file(isam_info* info);
// Takes the prefix at `header` (inside a mapping): block->row_length and the
// header bytes.  Returns the address of the row's bit string.
const uchar* _nisam_mempack_get_block_info(dyn_block_info* block, uint32_t prefix_bytes,
                                           const uchar* header);
// The mapped readers: the results and bookkeeping of _nisam_read_pack_record
// (without setting update bit 2) and _nisam_read_rnd_pack_record, with the
// same bounds checked against the mapping.
int _nisam_read_mempack_record(isam_info* info, wz_off_t pos, uchar* record);
int _nisam_read_rnd_mempack_record(isam_info* info, uchar* record, wz_off_t pos,
                                   bool continue_flag);
// Unmaps a share's mapped data file: 0, or -1 with wz_errno.
int _nisam_unmap_file(isam_info* info);

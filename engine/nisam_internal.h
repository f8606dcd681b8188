// The engine's internal operations, shared by its files and by the
// programs that work on tables below the public operations (the checker,
// the compressor, the log tool).
//
// Row operations by format, as setup_functions installs them (tested in
// this order):
//
//   compressed rows: read_record _nisam_read_pack_record, read_rnd
//     _nisam_read_rnd_pack_record; write, update, delete and compare
//     refuse with 13 (the data file is read-only);
//   dynamic rows: _nisam_read_dynamic_record, _nisam_write_blob_record
//     (with blobs) or _nisam_write_dynamic_record, _nisam_update_blob_record
//     (with blobs) or _nisam_update_dynamic_record,
//     _nisam_delete_dynamic_record, _nisam_read_rnd_dynamic_record,
//     _nisam_cmp_dynamic_record;
//   fixed rows: _nisam_read_static_record, _nisam_write_static_record,
//     _nisam_update_static_record, _nisam_delete_static_record,
//     _nisam_read_rnd_static_record, _nisam_cmp_static_record;
//
// and setup_key_functions: variable-length keys (flag & ISAM_KEY_VARIABLE)
// _nisam_seq_search and _nisam_get_key, else _nisam_bin_search and
// _nisam_get_static_key.
//
// Operations whose format is not built yet are defined in
// engine/unbuilt.cc: each fails with ISAM_E_UNSUPPORTED (132) and never
// touches a file, so a slot is never a null call.  A format that lands
// moves its operations out of that file; the dispatch above stays.
//
// Built by: engine/CMakeLists.txt.  Tested by:
// tests/engine/open_close_test.cc, tests/engine/pack_rows_test.cc.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/nisam.h"

// A deleted fixed row holds a 0 byte and the 4-byte link to the next deleted
// row: a shorter row would spill the link into the next slot.
inline constexpr uint32_t ISAM_MIN_FIXED_RECORD = 5;

// Fills the share's six row operations from base.options; for dynamic rows
// also adds base.flag_bytes to the in-memory base.packed_record_length.
void setup_functions(isam_share* share);
// Fills a key definition's search and get_key.
void setup_key_functions(isam_keydef* keydef);

// Decodes the first share->state_length bytes of a state block read from
// the index file into share->state (the file header in memory is kept),
// with the rules every reader of the state follows: a stored state of 196
// bytes or less keeps all keys in use; keys_in_use above base.keys is
// damage.  0, or ISAM_E_INDEX_CRASHED with share->state unchanged.
int _nisam_decode_state(isam_share* share, const uchar* image);

// The table checksum: start at 0; per byte, rotate left by one bit and add
// the byte.
uint32_t _nisam_checksum(const uchar* data, size_t length);

// Reads the compressed header and trees of a compressed table whose data
// file the handle has open, fills the share's data_start, pack_prefix_bytes,
// min_pack_row, max_pack_row, decode_trees and decode_tables and the fields'
// compressed parts, and raises base.packed_record_length to the longest
// row; with fix_keys, also makes the keys carry the compressed file's
// data-pointer width (active_pointer_bytes).  0, or 1 with wz_errno: 137
// for a file shorter than the 32-byte header, 127 for a header that breaks
// its layout (nothing of it is then left allocated), the allocator's error.
int _nisam_read_pack_info(isam_info* info, bool fix_keys);
// Unmaps a share's mapped data file: 0, or -1 with wz_errno.
int _nisam_unmap_file(isam_info* info);

// Operations-log entries (written only while nisam_log_file >= 0; writing
// never changes wz_errno).
void _nisam_log(int command, isam_info* info, const char* name, uint32_t length);
// A close entry is written after the share may have been freed
// (info->share is then null): it may use only the handle's own fields.
void _nisam_log_command(int command, isam_info* info, const uchar* argument, uint32_t length,
                        int result);
inline constexpr int ISAM_LOG_OPEN = 0;
inline constexpr int ISAM_LOG_CLOSE = 4;

// Blob references made by the row readers (see the blob slot in
// engine/nisam.h).  A row read starts a new epoch first: every reference
// the handle gave out before dies.
void _nisam_blob_new_read(isam_info* info);
// Gives in *ref a reference to `length` bytes of the handle's row buffer,
// valid until the next row read (0 for length 0).  0, or -1 with wz_errno
// 12 or 22 when no entry can be had (the read then fails).
int _nisam_blob_add(isam_info* info, const uchar* data, uint32_t length, uint32_t* ref);
// Frees what the reference table took from the heap (close).
void _nisam_blob_free(isam_info* info);

// Fixed-length rows.
int _nisam_read_static_record(isam_info* info, wz_off_t pos, uchar* record);
int _nisam_write_static_record(isam_info* info, const uchar* record);
int _nisam_update_static_record(isam_info* info, wz_off_t pos, const uchar* record);
int _nisam_delete_static_record(isam_info* info);
int _nisam_read_rnd_static_record(isam_info* info, uchar* record, wz_off_t pos, bool continue_flag);
int _nisam_cmp_static_record(isam_info* info, const uchar* record);

// Dynamic rows.
int _nisam_read_dynamic_record(isam_info* info, wz_off_t pos, uchar* record);
int _nisam_write_dynamic_record(isam_info* info, const uchar* record);
int _nisam_write_blob_record(isam_info* info, const uchar* record);
int _nisam_update_dynamic_record(isam_info* info, wz_off_t pos, const uchar* record);
int _nisam_update_blob_record(isam_info* info, wz_off_t pos, const uchar* record);
int _nisam_delete_dynamic_record(isam_info* info);
int _nisam_read_rnd_dynamic_record(isam_info* info, uchar* record, wz_off_t pos,
                                   bool continue_flag);
int _nisam_cmp_dynamic_record(isam_info* info, const uchar* record);

// The decoded header of one data-file block.  Compressed rows fill only
// the header bytes (their length prefix), row_length and data_pos.
inline constexpr size_t ISAM_BLOCK_HEADER_LENGTH = 11;
struct dyn_block_info {
  uchar header[ISAM_BLOCK_HEADER_LENGTH];  // the header bytes as read
  uint32_t row_length;
  uint32_t data_length;
  uint32_t block_length;
  wz_off_t data_pos;            // the byte after the header
  wz_off_t next_pos;            // next block of the row, ISAM_NO_POS when none
  uint8_t expect_continuation;  // a linked block was decoded: a continuation must follow
};

// Reads `length` bytes at pos of the data file through a handle's record
// read cache.  Flags: ISAM_READ_CACHE_CONTINUE reads on through the cache
// (sequential reading); ISAM_READ_CACHE_HEADER the bytes are an 11-byte
// block header that may end early at the end of the file.  0 when the
// buffer was filled, 1 otherwise.
inline constexpr int ISAM_READ_CACHE_CONTINUE = 1;
inline constexpr int ISAM_READ_CACHE_HEADER = 2;
int _nisam_read_cache(io_cache* cache, uchar* buffer, wz_off_t pos, uint32_t length, int flags);

// Compressed rows (engine/nisam_pack.h has the rest).  A position of
// ISAM_NO_POS fails without a new error number; a sequential read at or past
// the data length fails with 137.
int _nisam_read_pack_record(isam_info* info, wz_off_t pos, uchar* record);
int _nisam_read_rnd_pack_record(isam_info* info, uchar* record, wz_off_t pos, bool continue_flag);

// Key-page search and key expansion.
int _nisam_bin_search(isam_info* info, isam_keydef* keydef, uchar* page, const uchar* key,
                      uint32_t key_length, uint32_t search_flags, uchar** result_pos,
                      uchar* key_buffer);
int _nisam_seq_search(isam_info* info, isam_keydef* keydef, uchar* page, const uchar* key,
                      uint32_t key_length, uint32_t search_flags, uchar** result_pos,
                      uchar* key_buffer);
uint32_t _nisam_get_key(isam_keydef* keydef, uint32_t child_width, uchar** cursor,
                        const uchar* page_end, uchar* key);
uint32_t _nisam_get_static_key(isam_keydef* keydef, uint32_t child_width, uchar** cursor,
                               const uchar* page_end, uchar* key);

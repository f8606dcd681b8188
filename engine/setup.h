// Internal to the engine; programs reach it through engine/nisam_maint.h.
// Setting up a share: the row operations of its format and the operations
// of each key definition; and the table checksum.
//
// Row operations by format, as setup_functions installs them (tested in
// this order), in the order read_record, write_pos, write_record,
// update_record, delete_record, read_rnd, compare_record:
//
//   compressed rows: _nisam_read_pack_record, read_rnd
//     _nisam_read_rnd_pack_record; write_pos, write, update, delete and
//     compare refuse with 13 (the data file is read-only);
//   dynamic rows: _nisam_read_dynamic_record, isam_dynamic_row_write_pos,
//     _nisam_write_dynamic_record, _nisam_update_dynamic_record (rows
//     with blobs are packed into a buffer of their own),
//     _nisam_delete_dynamic_record, _nisam_read_rnd_dynamic_record,
//     _nisam_cmp_dynamic_record;
//   fixed rows: _nisam_read_static_record, isam_static_row_write_pos,
//     _nisam_write_static_record, _nisam_update_static_record,
//     _nisam_delete_static_record, _nisam_read_rnd_static_record,
//     _nisam_cmp_static_record;
//
// and setup_key_functions: variable-length keys (flag & ISAM_KEY_VARIABLE)
// _nisam_seq_search and _nisam_get_key, else _nisam_bin_search and
// _nisam_get_static_key.
//
// Built by: engine/setup.cc.  Tested by: tests/engine/open_close_test.cc.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/nisam.h"
#include "engine/nisam_records.h"

// Fills the share's seven row operations from base.options; for dynamic rows
// also adds base.flag_bytes to the in-memory base.packed_record_length.
void setup_functions(isam_share* share);
// Fills a key definition's search and get_key.
void setup_key_functions(isam_keydef* keydef);

// The table checksum: start at 0; per byte, rotate left by one bit and add
// the byte.
uint32_t _nisam_checksum(const uchar* data, size_t length);

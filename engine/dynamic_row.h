// Internal to the engine; programs reach it through engine/nisam_maint.h.
// The row operations of dynamic-row tables, as setup_functions installs
// them: rows are packed (engine/dynamic_row_format.h) and stored as block
// chains (engine/dyn_block_format.h, placement in engine/dyn_block.h).
// Rows are packed into the row buffer, or, in tables with blobs, into a
// buffer of their own (_nisam_pack_buffer).
//
// write_pos: where the first block of the record's row will go, from the
// block placement (isam_dyn_block_first_pos); the row is packed for it
// only when its length decides.
// write: stores the record's row as a new chain.  0; 1 with wz_errno (135
// when no chain can take the row or appends could carry the file past
// 4 GiB - 1, both before any block is written; 127 for a damaged delete
// chain; 22 for a blob reference the handle refuses; a write's error,
// the blocks written so far staying); -1 (tables with blobs) with 12 or
// 135 when no packing buffer can be had.
// update: rewrites the row at pos over its old chain, taking more blocks
// or freeing those it no longer needs.  As write; 127 for a damaged old
// chain.  A failed rewrite of the first block puts the block back from the
// handle's undo_record (given by nisam_update) and keeps the write's
// error; 127 when that cannot be done (the block may hold parts of both
// rows).
// delete: frees the chain at last_pos.  0, or 1 with 127 or the write's
// error.
// read: the row whose chain starts at pos.  0 (update bit 2); -1 for
// ISAM_NO_POS, or with 134 (a deleted or continuation block on the way),
// 127 (lengths beyond the row, the row buffer or the file; a failed read)
// or 12.  Ends a per-call lock.
// read_rnd: the row at pos or, with continue_flag, the next row from pos
// on, passing over deleted and continuation blocks.  0 (update bits 2 and
// 0x80; last_pos the row, next_pos behind its first block); 1 with 134
// for such a block at pos without continue_flag (last_pos and next_pos
// around it); -1 with 137 at or past the data's end (the state is read
// again first when the handle holds no lock), 127 for a damaged chain, or
// the error of the lock or the state read.
// compare: 0 when the chain at last_pos holds the record's packed row, or
// read check is off; else the error number, also left in wz_errno (123
// changed, deleted or out of sequence; 127; 22; 12); -1 when flushing the
// write cache fails.
//
// Built by: engine/dynamic_row.cc.  Tested by: tests/engine/dyn_block_test.cc,
// tests/engine/dyn_chain_test.cc, tests/engine/row_write_test.cc,
// tests/engine/engine_model_test.cc, tests/engine/engine_damage_test.cc,
// tests/engine/row_undo_test.cc, fuzz/dyn_block_fuzz.cc.
#pragma once

#include <cstdint>

#include "engine/nisam.h"

struct isam_dyn_chain;

int _nisam_read_dynamic_record(isam_info* info, wz_off_t pos, uchar* record);
wz_off_t isam_dynamic_row_write_pos(isam_info* info, const uchar* record);
int _nisam_write_dynamic_record(isam_info* info, const uchar* record);
int _nisam_update_dynamic_record(isam_info* info, wz_off_t pos, const uchar* record);
int _nisam_delete_dynamic_record(isam_info* info);
int _nisam_read_rnd_dynamic_record(isam_info* info, uchar* record, wz_off_t pos,
                                   bool continue_flag);
int _nisam_cmp_dynamic_record(isam_info* info, const uchar* record);

// A buffer to pack the record's row into, with its blobs (measured here,
// so the blob descriptors are set): the blobs' lengths + the in-memory
// base.packed_record_length + ISAM_BLOCK_ROOM_BEFORE + ISAM_BLOCK_ROOM_AFTER
// bytes, the row to go ISAM_BLOCK_ROOM_BEFORE bytes in; wz_no_flags_free
// frees it.  Null with 12, or 135 when the blobs alone are longer than any
// row.
uchar* _nisam_pack_buffer(isam_info* info, const uchar* record);
// Grows the row buffer of a table with blobs to hold a row of `length`
// bytes; the row buffer, or null (12) when memory is short.
uchar* fix_rec_buff_for_blob(isam_info* info, uint64_t length);
// Makes room for the row whose first block the chain has read: the
// handle's row buffer (grown for a table with blobs), or null with
// wz_errno: 127 for a row longer than any the table holds (the chain then
// refused with kRowTooLong), 12 when memory is short.
uchar* isam_dyn_row_room(isam_dyn_chain* chain);

// Internal to the engine; programs do not use it.
// The row operations of fixed-length rows, as setup_functions installs them
// (the slot layout in engine/static_row_format.h).
//
// write_pos: the head of the delete chain, else the end of the data file.
// write: appends, or reuses the most recently deleted slot (the row is
// written before the delete chain moves on; a write into it that fails
// puts the slot's deleted head back, 127 when that fails too; an append
// that fails cuts the file back to the data's end).  0; 1 on a
// read or write error (127 for a delete link, or the link read from its
// slot, that does not name another deleted slot of the file: nothing
// written); 2 with 135 when the file cannot take another row.
// update: writes the record over the slot at pos.  0, or 1 with the
// write's error, after writing back the slot's old record when the handle
// holds one (undo_record, given by nisam_update); 127 when that write
// fails too (the slot may hold parts of both).
// delete: marks the slot at last_pos deleted and makes it the head of the
// delete chain.  0, or 1 (nothing changed).
// compare: 0 when the slot at last_pos holds the record or read check is
// off; 1 with 123 when it changed; -1 on a read or cache error.
// read: 0 live row (update bit 2); 1 deleted (134); -1 for ISAM_NO_POS or
// an error (127 for a slot past the end of the file).  Ends a per-call
// lock.
// read_rnd: as read, through the record read cache when the read carries on
// from the previous one; 137 at or past the data's end, after refreshing the
// state when the handle holds no lock (another process may have appended
// rows).  Sets last_pos and next_pos.
//
// Built by: engine/static_row.cc.  Tested by: tests/engine/static_row_test.cc,
// tests/engine/open_close_test.cc, tests/engine/engine_model_test.cc,
// tests/engine/engine_damage_test.cc, tests/engine/row_undo_test.cc.
#pragma once

#include "engine/nisam.h"

int _nisam_read_static_record(isam_info* info, wz_off_t pos, uchar* record);
wz_off_t isam_static_row_write_pos(isam_info* info, const uchar* record);
int _nisam_write_static_record(isam_info* info, const uchar* record);
int _nisam_update_static_record(isam_info* info, wz_off_t pos, const uchar* record);
int _nisam_delete_static_record(isam_info* info);
int _nisam_read_rnd_static_record(isam_info* info, uchar* record, wz_off_t pos, bool continue_flag);
int _nisam_cmp_static_record(isam_info* info, const uchar* record);

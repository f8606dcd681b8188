// Internal to the engine; programs reach it through engine/nisam_maint.h.
// The data file of fixed-length rows, on disk.
//
// Slot i holds one row at bytes i x record_length .. (i + 1) x
// record_length - 1; a row's data pointer in key pages is its slot number.
// state.data_file_length is the number of slots times record_length.
//
// Live row: the caller's record, byte for byte; its first byte is not 0.
//
// Deleted row:
//   0   1  0
//   1   4  position of the next deleted row (u32, little-endian); all ones
//          ends the chain
//   5   .  the old row's bytes, left as they were
//
// The delete chain starts at state.delete_link (the most recently deleted
// row); state.deleted counts its rows and state.empty_bytes their bytes
// (record_length each).  A write takes the chain's head before it appends.
//
// A link read from the file is followed only when it names a slot of the
// file (a multiple of record_length below data_file_length) that is marked
// deleted; the decoder refuses a head that is not marked deleted or whose
// link is off the slots (ISAM_E_DATA_CRASHED), and the write that reuses a
// slot checks the mark of the slot its link names before it writes.
//
// Built by: engine/static_row_format.cc.  Tested by:
// tests/engine/static_row_test.cc.
#pragma once

#include <cstdint>

#include "runtime/wz_base.h"

// The bytes that mark a slot deleted and link it into the chain.
inline constexpr uint32_t ISAM_DELETED_ROW_HEAD = 5;

// True when the slot's first byte marks a deleted row.
bool isam_static_row_is_deleted(const uchar* row);
// Writes the head of a deleted row that links to `next` (all ones: none).
void isam_static_row_deleted_encode(uchar* head, uint32_t next);
// True when pos is the start of a slot of the file.
bool isam_static_slot_is_sound(uint64_t pos, uint32_t record_length, uint64_t data_file_length);
// Decodes the head of a slot taken from the delete chain: 0 with *next the
// slot after it in the chain; ISAM_E_DATA_CRASHED when the slot is not
// marked deleted or its link is neither all ones nor a slot of the file.
int isam_static_row_deleted_decode(const uchar* head, uint32_t record_length,
                                   uint64_t data_file_length, uint32_t* next);

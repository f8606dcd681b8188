// Internal to the engine; programs reach it through engine/nisam_maint.h.
// Placement of packed rows in the blocks of a dynamic-row data file (the
// block layout and the result bits in engine/dyn_block_format.h): where a
// row's next block goes, how a block is cut and filled, and the three chain
// operations the row slots and the checker's row writer share.
//
// The state counters change in memory only; they reach the index file
// through the caller's state write.  A write or update that fails leaves
// the data file and the counters as they were (see engine/dyn_block.cc).
//
// Built by: engine/dyn_block.cc.  Tested by: tests/engine/dyn_block_test.cc,
// tests/engine/row_write_test.cc, tests/engine/row_undo_test.cc,
// fuzz/dyn_block_fuzz.cc.
#pragma once

#include <cstdint>

#include "engine/dyn_block_format.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"

// Where the next block of a row goes: the delete chain's head, or an
// append (the data-file length grows, split += 1, update bit 0x100).  0, or
// -1 with 135 (the file full) or 127 (the head is not a deleted block).
// A head that cannot take the part is passed over for an append (a first
// block under ISAM_MIN_FIRST_BLOCK bytes must hold the whole row).
int _nisam_find_writepos(isam_info* info, uint64_t rest, bool continuation, wz_off_t* pos,
                         uint64_t* block_length);
// Where the first block of a new row of `length` packed bytes goes (the
// position its keys point at), as _nisam_find_writepos will place it,
// nothing changed: the head of the delete chain when it takes the row,
// else the end of the data file; ISAM_NO_POS with 127 for a damaged head.
// In a table whose blocks are never shorter than a first block every head
// takes one: only where isam_dyn_block_first_needs_length says so is the
// head read and the length looked at.
wz_off_t isam_dyn_block_first_pos(isam_info* info, uint64_t length);
bool isam_dyn_block_first_needs_length(const isam_share* share);
// Writes the next part of a row into the block at pos of block_length
// bytes, cutting off what it does not need; next_block is the link of a
// linked block (ISAM_NO_LINK: the delete chain's head, else the data-file
// length).  *record and *rest advance; *flag becomes 8 (continuation).  The
// row buffer has ISAM_BLOCK_ROOM_BEFORE bytes in front of *record and
// ISAM_BLOCK_ROOM_AFTER behind the row's end.  0, or 1 (127 for a block too
// short for its header and a byte of the row, nothing written).
int _nisam_write_part_record(isam_info* info, wz_off_t pos, uint64_t block_length,
                             uint32_t next_block, uchar** record, uint64_t* rest, uint32_t* flag);
// A row's first block as it was before an update rewrote it in place:
// what a rewrite that failed part-way has to put back.
struct isam_dyn_first_block {
  wz_off_t pos;                            // ISAM_NO_POS: the block was not rewritten
  uchar header[ISAM_BLOCK_HEADER_LENGTH];  // its header as read
  uint32_t header_length;
  uint32_t row_length;   // the old packed row's length
  uint32_t data_length;  // the old row's bytes in the block
  uint32_t written;      // bytes from pos the failed write covered
};

// The packed row of `length` bytes (with room around it as above) stored
// as a new chain; stored in place of the row at pos (its first block
// stays, its later blocks are freed once the new row stands); the chain at
// pos freed (continuation: pos is a later block of a row; a row's delete
// gives 0 once its first block is freed).  0, or 1.  An update whose
// rewrite of the first block fails gives the block as it was in
// *rewritten (else its pos is ISAM_NO_POS), to put back with
// isam_dyn_block_put_back.
int write_dynamic_record(isam_info* info, uchar* record, uint64_t length);
int update_dynamic_record(isam_info* info, wz_off_t pos, uchar* record, uint64_t length,
                          isam_dyn_first_block* rewritten);
int delete_dynamic_record(isam_info* info, wz_off_t pos, bool continuation);
// Writes back the first block of a failed rewrite from the old row packed
// again (`length` bytes, with room around it as above, which this takes
// for the block's header and tail): the old header, the old row's first
// bytes and zeros behind them as far as the failed write reached (a
// block's tail holds zeros; of a tail longer than ISAM_BLOCK_ROOM_AFTER,
// which no block written here has, the rest is left as it is: no reader
// looks at it).  True when the block is as it was; false for a row of
// another length than the block's, or with the write's error.
bool isam_dyn_block_put_back(isam_info* info, const isam_dyn_first_block& old, uchar* row,
                             uint64_t length);

// Internal to torvane's repairs and sorts: the session a table's repairs
// and sorts share, and the set-up and tear-down of a repair's pass.
//
// The driver makes one repair_session per table in repair and sort modes
// and hands it to rep or rep_by_sort, then to sort_records and sort_index.
// What a step sets up in it (caches, the new data file, the buffers of
// sort_info) it also takes down, so a session is empty between steps but
// for the job, the handle and the index file's name.
//
// A repair's pass (rep, rep_by_sort) stands between open_repair and
// close_repair:
//   * open_repair: read_cache over the handle's data file from the start
//     of the rows; unless --quick the handle's record cache as the write
//     cache of a new data file (the data file's new_name, its header
//     copied from the old one, the table's compressed option dropped when
//     unpacking); sort_info.record allocated; sort_info filled for a pass
//     over the whole data file (repair_rows.h), its new data type the
//     table's own, or under --unpack the format compressed rows came from.
//   * close_repair: after a failure the new data file closed and removed
//     (only while its name still denotes it) and NEW_DATA_FILE cleared;
//     always the buffers freed and both caches ended.  What the table's
//     state was is the step's to put back.
//
// Built by: programs/torvane/repair_session.cc.  Tested by:
// tests/torvane/rep_test.cc, tests/torvane/rep_by_sort_test.cc.
#pragma once

#include <cstdint>

#include "engine/nisam.h"
#include "programs/torvane/torvane.h"
#include "runtime/wz_base.h"
#include "runtime/wz_iocache.h"

// One level of the page builder of the repair by sorting keys (defined
// where that repair is built).
struct key_block_buffer;

// The state of one repair or row sort.  Positions and counts are 32-bit as
// in the files; every sum on them is taken in 64 bits.
struct repair_sort_state {
  isam_info* info;              // the open table
  uint32_t new_data_type;       // ISAM_DATA_FIXED, _DYNAMIC or _COMPRESSED: what the writer makes
  key_block_buffer* key_block;  // the page builder's levels ...
  key_block_buffer* key_block_end;  // ... and the end of their array
  uint32_t key;                     // the index being built
  uint32_t row_length;              // packed length of the current dynamic row
  uint32_t next_pos;                // where the scanner looks for the next row in the old file
  uint32_t max_pos;                 // the highest block position the scanner examined
  uint32_t pos;                     // where the keys of the current row point: its place in the new
                                    // file, or its old position when the data file is kept
  uint32_t start_pos;               // old position of the current row's first block
  uint32_t file_end;                // length of the old data file when the pass began
  uint32_t removed;                 // rows left out for a duplicate unique key
  uint32_t parts;                   // blocks the writer appended (a dynamic row of 65532 bytes
                                    // takes two): the new data file's count of parts
  uint32_t max_records;             // bound of the rows (sort capacity), later their count
  uint32_t unique;                  // distinct values met in the current key
  uint32_t buff_length;             // bytes allocated at buff
  uint8_t rewrite;                  // this pass writes a new data file
  uint8_t damage_met;               // the scanner's own: it met damage in this pass, so every row
                                    // after is checked against what follows it (cleared by the
                                    // scanner when a pass starts at the start of the rows)
  uchar* record;                    // the current row, unpacked (base.record_length bytes)
  uchar* buff;                      // the blob buffer the writer packs rows with blobs into
  isam_keydef* keydef;              // the index being built ...
  isam_keyseg* keyseg;              // ... and its segments
};

// The state a table's repairs and sorts share.
struct repair_session {
  torvane_job* job;                      // the table's job: modes, messages, new files
  isam_info* info;                       // the open table
  const char* name;                      // the table's index file, as the headings name it
  io_cache read_cache{};                 // over the old data file: scanner, row sort
  bool write_cache = false;              // the handle's record cache is set up as the write cache
  int new_data_fd = -1;                  // the new data file of the pass (the job's
                                         // data.new_name), -1 when none
  bool unpack = false;                   // compressed rows go back to the table's own format
  uint32_t new_header_length = 0;        // bytes of the new data file before its first row
  repair_sort_state sort_info{};
};

// Sets up a repair's pass (see above); async_read asks both caches to read
// and write ahead.  0, or 1 after the message ("no_memory" when no row
// buffer could be had); close_repair is called either way.
int open_repair(repair_session* session, bool async_read, const char* no_memory);
// Takes down what open_repair set up; after a failure also the new data
// file.
void close_repair(repair_session* session, bool failed);

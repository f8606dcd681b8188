// What the repairs and the row sort share below their session
// (repair_session.h): the scanner that reads the old data file row by row and
// finds its way past damage, the writer that appends a row to the new data
// file, and the insertion of a row's keys.
//
// A repair's data flow:
//
//   old data file --read_cache--> sort_get_next_record --record--> keys
//                                                        \-> sort_write_record
//                                   --handle's write cache--> new ".TMD" file
//
// Contract of the scanner and the writer:
//   * The caller sets up the session's read_cache (an io_cache of kind IO_READ over the
//     handle's data file, its buffer at the start of the rows) and, when
//     the data file is rewritten, the handle's record write cache (kind
//     IO_WRITE, its first byte at the new file's header length, opt_flag
//     ISAM_HANDLE_WRITE_CACHE set) whose fd is the new file's.
//   * Before the first call it fills the session's sort_info: info, new_data_type,
//     next_pos and max_pos (the start of the rows), pos (the new header
//     length, or anything when the data file is kept), file_end (the old
//     data file's length, also read_cache.file_end), rewrite, record (a
//     buffer of base.record_length bytes), buff null and buff_length 0;
//     and it sets the state's data_file_length to file_end for the pass
//     (the engine's chain reader bounds a dynamic row's blocks by it).
//   * sort_get_next_record leaves the next good row unpacked in
//     sort_info.record, its old position in start_pos and, when the data
//     file is kept, pos := start_pos: the position the row's keys point
//     at.  When the data file is rewritten, pos is the position the writer
//     will give the row, so keys built before sort_write_record point
//     where it goes.
//   * Bytes of the old file are untrusted: every position and length sum is
//     taken in 64 bits, no row longer than the file or the table's longest
//     row is read or allocated for, and a failed read is never taken for
//     the end of the data: an I/O error, or a read that comes back short
//     before file_end, returns 1.  After a pass the caller checks
//     read_cache.error (-1: an I/O error the scanner could not tell from
//     the end, e.g. in a refill) before it trusts the new file.
//   * The counters of the state the scanner keeps: split (every block or
//     slot met), and, when the data file is kept, deleted and empty_bytes
//     (deleted slots and blocks met).  The writer adds 1 to records per row
//     and counts the blocks it appends in sort_info.parts (cleared by the
//     caller): the new data file's parts, which a rewriting pass stores in
//     the state's split at its end.
//   * When the data file is kept (rewrite 0) the scanner cannot skip
//     damage: after the first bad block or row its message is printed and
//     the next call returns 1 with the job's error_printed set.
//   * When it is rewritten, the scanner steps over damage, and from the
//     first damage of a pass on it takes a row only when a sound block or
//     row (or the end of the data) follows the row's first block, or no
//     better start lies inside that block: one where a sound row starts
//     that a sound block follows.  Otherwise the row was damaged bytes
//     running over intact ones, and the scan goes on at the better start.
//     (Dynamic rows under --extend-check are not checked: that scan looks
//     at every byte behind a row's header, passing over nothing.)
//   * sort_info.buff (the blob buffer) belongs to the caller once the pass
//     is done: free it with wz_no_flags_free.
//
// Built by: programs/torvane/repair_rows.cc, programs/torvane/repair_write.cc,
// programs/torvane/rep.cc (saved_table: header only).  Tested by:
// tests/torvane/rep_test.cc, tests/torvane/writekeys_test.cc,
// tests/torvane/crash_test.cc.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "engine/nisam.h"
#include "engine/nisam_maint.h"
#include "programs/torvane/repair_session.h"
#include "programs/torvane/torvane.h"
#include "runtime/wz_base.h"

// The next good row of the old data file into sort_info.record.  0 with a
// row; -1 at the end of the data; 1 when the pass must fail: a read error
// (left for the caller to report with wz_errno), damage while the data
// file is kept (reported, the job's error_printed set), a dynamic row whose buffer
// cannot be had (print_error "Not enough memory for blob at %lu": the rows
// after it would be lost), a row format it cannot read.
int sort_get_next_record(repair_session* session);

// Appends the current row to the new data file in sort_info.new_data_type
// when sort_info.rewrite is set, advancing sort_info.pos past it; counts it
// in the state's records either way.  0; 1 after print_error "%d when
// writing to datafile" (a row the file's 32-bit positions or the table's
// data pointers cannot address fails with 135); 1 without a message when
// the blob buffer cannot be grown (sort_info.buff then null).  A compressed
// row is copied as the scanner left it (the handle's row_buffer and
// packed_length); a dynamic row is packed from sort_info.record and
// appended as one block (two for a packed length of 65532).  Under
// TEST_PROGRESS every 1000th row prints its count.
int sort_write_record(repair_session* session);

// For a compressed data file being rewritten: the 7 closing zero bytes
// behind the last row, and read_cache's end moved past them.  0, or 1
// after print_error "%d when writing to datafile".
int write_data_suffix(repair_session* session);

// After a pass of the session that read every row of a compressed data
// file: 1, after
// print_error, when not one row came back although the file holds more
// than its closing zero bytes; else 0.  Every row is decoded with the
// header's field descriptions and trees, so a header damaged in a way its
// decoder cannot see loses all of them at once: the repair must then fail
// before it changes either file, rather than put an empty data file in
// the place of rows that are still there.
int check_rows_found(const repair_session* session);

// Builds the keys of every index in use from `record` with the data
// pointer `pos` and inserts them.  0; -1 with wz_errno when a key could not
// be inserted: 121 for a duplicate in a unique index (error_key names it,
// duplicate_pos the row holding it), after the row's keys already inserted
// were deleted again; when deleting one of those fails, wz_errno is that
// failure's (never 121), so the caller stops: the index then holds keys of
// a row that is not written.
int writekeys(isam_info* info, const uchar* record, wz_off_t pos);

// What a repair changes of the table in memory, kept before it starts.
// put_back after a failure puts back everything while the index file is
// as it was (index_changed false: also after a repair of a copy of the
// index, which the driver gives up), else the data file's part of the
// state (the data file is the old one; the index is left as far as it was
// rebuilt).
struct saved_table {
  isam_state state;
  uint32_t update, options, data_start, data_type;
  uint32_t rows_per_key[ISAM_MAX_KEYS];
  int data_fd;

  explicit saved_table(const isam_info* info)
      : state(info->share->state),
        update(info->update),
        options(info->share->base.options),
        data_start(info->share->data_start),
        data_type(info->share->data_type),
        data_fd(info->data_fd) {
    std::copy(std::begin(info->share->base.rows_per_key), std::end(info->share->base.rows_per_key),
              rows_per_key);
  }

  void put_back(isam_info* info, bool index_changed) const {
    isam_share* share = info->share;
    info->data_fd = data_fd;
    share->base.options = options;
    share->data_start = data_start;
    share->data_type = data_type;
    isam_state& now = share->state;
    if (!index_changed) {
      now = state;
      info->update = update;
      std::copy(std::begin(rows_per_key), std::end(rows_per_key), share->base.rows_per_key);
      return;
    }
    now.records = state.records;
    now.deleted = state.deleted;
    now.delete_link = state.delete_link;
    now.empty_bytes = state.empty_bytes;
    now.split = state.split;
    now.data_file_length = state.data_file_length;
    now.create_version = state.create_version;
  }
};

// Repair by re-inserting keys: every good row of the old data file is read
// once, its keys go into emptied B-trees through the engine's own key
// insertion, and, unless the quick option keeps the data file, the row is
// appended to a new data file.  A row whose key collides with a unique key
// already inserted is left out.
//
// The handle's index file is rebuilt in place (its pages through the key
// cache); when the data file is rewritten, that is a copy of the table's
// index that the driver made and gives up after a failure, so the table
// stays as it was.  When a quick repair fails, the pages still in the
// cache are dropped unwritten and the state is put back as it was: a
// failure that comes before the cache had to write a page (a small table,
// a duplicate under the quick option) leaves the index file as it was.
// Pages written earlier, or by a final flush that failed part-way, stay
// under the old state: the check then finds the index damaged, and the
// data file is the old one, whole.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "engine/nisam.h"
#include "engine/nisam_maint.h"
#include "programs/torvane/repair_files.h"
#include "programs/torvane/repair_rows.h"
#include "programs/torvane/repair_session.h"
#include "programs/torvane/torvane.h"
#include "runtime/wz_alloc.h"
#include "runtime/wz_file.h"
#include "runtime/wz_fsops.h"
#include "runtime/wz_iocache.h"
#include "runtime/wz_keycache.h"
#include "runtime/wz_sys.h"

namespace {

// Empties every index: no roots, no free pages, no pages behind the header.
void empty_indexes(isam_share* share) {
  isam_state& state = share->state;
  state.split = state.empty_bytes = state.deleted = state.records = 0;
  for (uint32_t k = 0; k < ISAM_MAX_KEYS; k++) state.key_root[k] = state.key_free[k] = ISAM_NO_LINK;
  state.key_file_length = share->base.key_start;
}

// A duplicate of a unique key: the row is reported (and, verbose, its key
// printed) and left out.
void report_duplicate(repair_session* session) {
  isam_info* info = session->info;
  torvane_job* job = session->job;
  repair_sort_state& sort_info = session->sort_info;
  const uint32_t k = static_cast<uint32_t>(info->error_key);
  print_info(job, "Dupplicate key %2" PRIu32 " for record at %10lu against new record at %10lu",
             k + 1, static_cast<unsigned long>(sort_info.start_pos),
             static_cast<unsigned long>(info->duplicate_pos));
  if (job->opt.testflag & TEST_VERBOSE) {
    _nisam_make_key(info, k, info->last_key, sort_info.record, sort_info.pos);
    print_key(job, info->share->keydefs[k].seg, info->last_key);
  }
  sort_info.removed++;
}

// Reads every row and inserts its keys, writing it to the new data file
// when that is asked for.  0, or 1 (reported, or left for the caller to
// report with wz_errno).
int insert_rows(repair_session* session) {
  const repair_sort_state& sort_info = session->sort_info;
  int got;
  while (!(got = sort_get_next_record(session))) {
    if (!writekeys(session->info, sort_info.record, sort_info.pos)) {
      if (sort_write_record(session)) return 1;
      continue;
    }
    if (wz_errno != ISAM_E_DUPLICATE_KEY) return 1;
    report_duplicate(session);
    if (session->job->opt.rep_quick) {
      mark_error(session->job);
      return 1;
    }
  }
  return got > 0 ? 1 : 0;
}

// The end of the pass once every row is in: the new data file written out,
// the old one read without error, the counts checked, the index file cut
// to its new length.  0, or 1.
int finish_rows(repair_session* session, uint32_t deleted_at_start) {
  torvane_job* job = session->job;
  const torvane_options& opt = job->opt;
  isam_info* info = session->info;
  isam_share* share = info->share;
  isam_state& state = share->state;
  if (write_data_suffix(session)) return 1;
  if (!opt.rep_quick && wz_b_flush_io_cache(&info->record_cache, 1)) return 1;
  // A read error met where the scanner could not tell it from the end.
  if (session->read_cache.error == -1) return 1;
  if (opt.testflag & TEST_PROGRESS) {
    fputs("          \r", job->out);
    fflush(job->out);
  }
  if (opt.rep_quick && deleted_at_start + session->sort_info.removed != state.deleted) {
    print_error(job,
                "Couldn't fix table with quick recovery: Found wrong number of deleted records");
    print_error(job, "Run recovery again without -q");
    return 1;
  }
  if (wz_chsize(share->index_fd, state.key_file_length, 0, 0)) {
    print_warning(job, "Can't change size of indexfile, error: %d", wz_errno);
    return 1;
  }
  return 0;
}

}  // namespace

int writekeys(isam_info* info, const uchar* record, wz_off_t pos) {
  isam_share* share = info->share;
  uchar* key = info->last_key + share->base.max_key_length;
  for (uint32_t k = 0; k < share->state.keys_in_use; k++) {
    _nisam_make_key(info, k, key, record, pos);
    if (!_nisam_ck_write(info, k, key)) continue;
    if (wz_errno != ISAM_E_DUPLICATE_KEY) return -1;
    // The row is left out: the keys it already has go again.
    info->error_key = static_cast<int32_t>(k);
    while (k-- > 0) {
      _nisam_make_key(info, k, key, record, pos);
      if (_nisam_ck_delete(info, k, key)) {
        // The index keeps a key of a row that is not written: the repair
        // must stop, whatever the deletion's reason.
        if (wz_errno == ISAM_E_DUPLICATE_KEY) wz_errno = ISAM_E_INDEX_CRASHED;
        return -1;
      }
    }
    wz_errno = ISAM_E_DUPLICATE_KEY;
    return -1;
  }
  return 0;
}

int rep(repair_session* session) {
  torvane_job* job = session->job;
  const torvane_options& opt = job->opt;
  isam_info* info = session->info;
  isam_share* share = info->share;
  isam_state& state = share->state;
  repair_sort_state& sort_info = session->sort_info;
  print_repair_heading(job, info, session->name);
  // What a failure puts back, so that a failure before any page of the
  // new index was written leaves the index file as it was.
  const saved_table saved(info);

  init_key_cache(dflt_key_cache, nisam_block_size, opt.use_buffers, 0, 0);
  int failed = 1;
  if (open_repair(session, true, "Not Enough memory")) goto done;
  sort_info.max_records = INT32_MAX;
  // The old file's length bounds the rows the scanner reads, whatever the
  // state said; the pass sets the new length at its end.
  state.data_file_length = sort_info.file_end;
  empty_indexes(share);
  info->update = ISAM_UPD_CHANGED_SOMETIME | ISAM_UPD_WRITTEN;

  lock_memory();
  // The new index pages reach the file before the repair counts as done:
  // a failure to write them fails it like any other, and the new data file
  // goes.
  if (insert_rows(session) || check_rows_found(session) ||
      finish_rows(session, saved.state.deleted) || flush_blocks(job, share->index_fd))
    goto done;
  if (opt.rep_quick) {
    state.data_file_length = sort_info.max_pos;
  } else {
    info->data_fd = session->new_data_fd;
    state.split = sort_info.parts;
    state.data_file_length = sort_info.pos;
    job->out_flag |= NEW_DATA_FILE;
    state.create_version = static_cast<uint32_t>(time(nullptr));
  }
  if (!(opt.testflag & TEST_SILENT) && state.records != saved.state.records)
    fprintf(job->out, "Data records: %lu\n", static_cast<unsigned long>(state.records));
  if (sort_info.removed)
    print_warning(job, "%lu records have been removed",
                  static_cast<unsigned long>(sort_info.removed));
  failed = 0;

done:
  if (failed && !any_error(job))
    print_error(job, "%d for record at pos %lu", wz_errno,
                static_cast<unsigned long>(sort_info.start_pos));
  close_repair(session, failed);
  if (failed) {
    flush_key_blocks(dflt_key_cache, share->index_fd, FLUSH_IGNORE_CHANGED);
    end_key_cache(dflt_key_cache, true);
    saved.put_back(info, false);
    return 1;
  }
  if (session->unpack) {
    share->data_start = 0;
    state.header.options &= ~ISAM_OPT_COMPRESSED;
    share->data_type = sort_info.new_data_type;
  }
  return 0;
}

// The per-table driver of torvane: a table's job from its opening to its
// verdict, and the run over every table named.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "engine/nisam.h"
#include "engine/nisam_maint.h"
#include "programs/cli/file_swap.h"
#include "programs/cli/shown.h"
#include "programs/cli/table_files.h"
#include "programs/torvane/repair_rows.h"
#include "programs/torvane/repair_session.h"
#include "programs/torvane/torvane.h"
#include "runtime/wz_file.h"
#include "runtime/wz_filename.h"
#include "runtime/wz_fsops.h"
#include "runtime/wz_iocache.h"
#include "runtime/wz_keycache.h"
#include "runtime/wz_strings.h"
#include "runtime/wz_sys.h"

namespace {

// A step's result counted as one failure: 1 or -1 (a count of errors
// must not vanish in the exit status's low 8 bits).
int step(int result) { return result > 0 ? 1 : result < 0 ? -1 : 0; }

void report_open_failure(torvane_job* job, const char* name) {
  mark_error(job);  // no silent-mode header before this message
  switch (wz_errno) {
    case ENOENT:
      print_error(job, "File '%s' doesn't exist", name);
      break;
    case ISAM_E_END_OF_FILE:
      print_error(job, "Couldn't read compleat header from '%s'", name);
      break;
    case EAGAIN:
      print_error(job, "'%s' is locked. Use -w to wait until unlocked", name);
      break;
    case ISAM_E_UNSUPPORTED:
      print_error(job, "'%s' is a old type of ISAM-table", name);
      break;
    case EACCES:
      print_error(job, "You don't have permission to use '%s'", name);
      break;
    case ISAM_E_INDEX_CRASHED:
      print_error(job, "'%s' is not a ISAM-table", name);
      break;
    default:
      print_error(job, "%d when opening ISAM-table '%s'", wz_errno, name);
      break;
  }
}

// The checker may rewrite a compressed data file, and counts no read lock
// of its own: the handle's locks are the driver's.
void claim_share(isam_info* info) {
  info->share->read_locks = 0;
  info->share->base.options &= ~ISAM_OPT_READ_ONLY_DATA;
}

// Whether the index file is to be re-created before a repair or sort: a
// compressed table being unpacked, a header of another kind or version, a
// table without keys in use, a nearly full table.
bool needs_recreate(const torvane_options& opt, isam_info* info) {
  const uint32_t testflag = opt.testflag;
  if (!(testflag & (TEST_CHANGES_TABLE | TEST_ANALYZE))) return false;
  const isam_share* share = info->share;
  const isam_file_header& header = share->state.header;
  if ((testflag & TEST_UNPACK) && (share->base.options & ISAM_OPT_COMPRESSED)) return true;
  return header.state_length != ISAM_STATE_LENGTH || header.base_length != ISAM_BASE_LENGTH ||
         (opt.max_key && share->base.keys && !share->state.keys_in_use) ||
         test_if_almost_full(info) || header.format_version != nisam_file_magic[3];
}

enum class locked { kBoth, kIndexFailed, kDataFailed };

// Locks the index file through the engine (its state is read again) and
// the data file, both for reading or both for writing; from then on the
// engine neither locks nor unlocks per call.
locked lock_table(torvane_job* job, isam_info* info, int lock_type, const char* name,
                  int* data_fd) {
  if (info->lock_type == ISAM_LOCK_READ) info->lock_type = ISAM_LOCK_NONE;
  if (_nisam_readinfo(info, lock_type, 0)) {
    print_error(job, "Can't lock indexfile of '%s', error: %d", name, wz_errno);
    clear_errors(job);
    return locked::kIndexFailed;
  }
  info->share->write_locks++;
  if (lock_file(job, info->data_fd, 0, lock_type, "datafile of", name)) return locked::kDataFailed;
  info->lock_type = ISAM_LOCK_EXTERNAL;
  info->panic_lock_type = lock_type;
  *data_fd = info->data_fd;
  return locked::kBoth;
}

// Puts the job's new files in place when `result` says every step so far
// succeeded: both new files readied (status given, synced, names checked)
// before either goes in place, then the data file, then the index file
// only when the data file went in place or there was none.  A new data
// file always comes with a new index file, so once the data file is in
// place (even when its folder's sync failed) only the index file's rename
// is left, and it is made.  Returns `result` or-ed with the swaps'
// results; *index_moved tells whether the new index file is in place.
int put_new_files(torvane_job* job, int result, bool* index_moved) {
  const uint32_t out_flag = job->out_flag;
  bool data_moved = false;
  *index_moved = false;
  if (!result && (out_flag & NEW_DATA_FILE) && (out_flag & NEW_INDEX_FILE))
    result |= step(ready_new_file(job, table_part::kIndex));
  if (!result && (out_flag & NEW_DATA_FILE))
    result |= step(put_new_file(job, table_part::kData, &data_moved));
  if ((!result || data_moved) && (out_flag & NEW_INDEX_FILE))
    result |= step(put_new_file(job, table_part::kIndex, index_moved));
  return result;
}

// Writes the state back when a step changed it; then, when every step and
// the state write succeeded, puts the new files in place (data file first)
// while the table is still locked, so that no other process opens the old
// files once they are to be replaced.  Then releases what lock_table took.
//
// Once the table's own files start to change, the change only goes
// forward: a new data file in place needs its new index.  A failure from
// then on still puts the other new file in place, so that the table is
// the new one whole; the run reports the failure.
int unlock_table(torvane_job* job, isam_info* info, const char* name, int data_fd, int result) {
  const uint32_t testflag = job->opt.testflag;
  if (info->update & (ISAM_UPD_CHANGED_SOMETIME | ISAM_UPD_WRITTEN)) {
    uint32_t what = (testflag & (TEST_REPAIR | TEST_SAFE_REPAIR)) ? UPDATE_TIME | UPDATE_STAT : 0;
    if (testflag & TEST_SORT_RECORDS) what |= UPDATE_SORT;
    result |= step(update_state_info(job, info, what));
  }
  bool index_moved;
  result = put_new_files(job, result, &index_moved);
  // The engine keeps the process's lock on the index file: it lets go of
  // it once no handle counts a lock.
  info->share->write_locks--;
  _nisam_writeinfo(info, ISAM_WRITEINFO_UNLOCK);
  if (data_fd > 0) lock_file(job, data_fd, 0, ISAM_LOCK_NONE, "datafile of", name);
  info->update &= ~(ISAM_UPD_CHANGED_SOMETIME | ISAM_UPD_WRITTEN);
  return result;
}

// Repair and sort modes.  *data_fd follows the data descriptor the driver
// holds locked.
int repair_and_sort(torvane_job* job, isam_info* info, const char* name, int* data_fd,
                    bool recreated) {
  const torvane_options& opt = job->opt;
  const uint32_t testflag = opt.testflag;
  isam_share* share = info->share;
  isam_state& state = share->state;
  if (testflag & (TEST_REPAIR | TEST_SAFE_REPAIR))
    state.keys_in_use = std::min(share->base.keys, opt.max_key);

  int result = 0;
  if (opt.rep_quick) {
    torvane_check check;
    if ((result = step(chk_del(job, &check, info, testflag & ~TEST_VERBOSE)))) {
      print_error(job, "Quick-recover aborted; Run recovery without switch 'q'");
      return result;
    }
  }
  repair_session session{job, info, job->index.file.work};
  const bool by_sort = (testflag & TEST_REPAIR) &&
                       (state.keys_in_use || (opt.rep_quick && !opt.max_key && !recreated));
  if (by_sort || (testflag & (TEST_REPAIR | TEST_SAFE_REPAIR))) {
    // A repair rebuilds the index file it has open.  One that writes a new
    // data file rebuilds a copy, which goes in place after the data file:
    // until the new files are in place the table's files are as they
    // were, so a failure (or a new file's name taken by someone else)
    // leaves the table whole.  So does a quick repair whose index file is
    // not the file under the index file's name (a link not followed): the
    // link's target stays as it was.
    const bool detach =
        !opt.rep_quick || !cli_name_holds(cli_work_place(job->index.file), share->index_fd);
    const saved_table before(info);
    if (detach && (result = step(detach_index(job, info)))) return result;
    result = step(by_sort ? rep_by_sort(&session) : rep(&session));
    if (result && detach) {
      // The table's own index file was never written.
      reattach_index(job, info);
      before.put_back(info, false);
    }
  }

  if (!result && (testflag & TEST_SORT_RECORDS)) {
    uint32_t& out_flag = job->out_flag;
    if (out_flag & NEW_DATA_FILE) {
      // The repair's new data file (and a copy of the index rebuilt for
      // it) goes in place before its rows are sorted into yet another one.
      // The handle keeps the new file open.
      lock_file(job, *data_fd, 0, ISAM_LOCK_NONE, "datafile of", name);
      wz_close(*data_fd, WZ_REPORT);
      *data_fd = -1;
      bool index_moved;
      result = put_new_files(job, result, &index_moved);
      if (index_moved) {
        wz_close(job->replaced_index_fd, WZ_REPORT);
        job->replaced_index_fd = -1;
        out_flag &= ~NEW_INDEX_FILE;
      }
      if (!result &&
          lock_file(job, info->data_fd, 0, ISAM_LOCK_WRITE, "datafile", job->data.file.work))
        result = 1;
      out_flag &= ~NEW_DATA_FILE;
    }
    if (!result)
      result = step(sort_records(&session, opt.opt_sort_key, !(testflag & TEST_SAFE_REPAIR)));
    *data_fd = info->data_fd;
  }
  if (!result && (testflag & TEST_SORT_INDEX)) result = step(sort_index(&session));
  return result;
}

// Check mode: every check runs, whatever the others found.
int check_table(torvane_job* job, isam_info* info, const char* name) {
  const torvane_options& opt = job->opt;
  const uint32_t testflag = opt.testflag;
  isam_share* share = info->share;
  isam_state& state = share->state;
  FILE* out = job->out;
  if (!(testflag & TEST_SILENT) || (testflag & TEST_INFO))
    shown_printf(out, "Checking ISAM file: %s\n", name);
  if (!(testflag & TEST_SILENT))
    fprintf(out, "Data records: %7" PRId32 "   Deleted blocks: %7" PRId32 "\n",
            static_cast<int32_t>(state.records), static_cast<int32_t>(state.deleted));
  state.keys_in_use = std::min(state.keys_in_use, opt.max_key);

  torvane_check check;
  int result = step(chk_size(job, info));
  result |= step(chk_del(job, &check, info, testflag));
  result |= step(chk_key(job, &check, info));
  if (opt.rep_quick) return result;

  if (testflag & TEST_EXTEND) init_key_cache(dflt_key_cache, 1024, opt.use_buffers, 0, 0);
  io_cache rows{};
  if (init_io_cache(&rows, info->data_fd, opt.read_buffer_length, IO_READ, share->data_start, true,
                    WZ_REPORT)) {
    // Reported by the cache: the rows cannot be read.
    return 1 | flush_blocks(job, share->index_fd);
  }
  lock_memory();
  result |= step(chk_data_link(job, &check, info, &rows, testflag & TEST_EXTEND));
  result |= flush_blocks(job, share->index_fd);
  end_io_cache(&rows);
  return result;
}

// The describe mode: the table, and its counts for the totals.
void describe(torvane_run* run, const torvane_job* job, isam_info* info, const char* name) {
  run->total_files++;
  run->total_records += info->share->state.records;
  run->total_deleted += info->share->state.deleted;
  descript(job->out, job->opt, info, name);
}

// The table's files resolved, and every symbolic link among them one that
// may be followed (programs/cli/table_files.h); else the refusal is
// printed.
bool links_allowed(torvane_job* job, const char* name, cli_table_file* index,
                   cli_table_file* data) {
  if (cli_table_files(name, job->opt.opt_follow_links != 0, index, data) != CLI_LINK_REFUSED)
    return true;
  mark_error(job);  // no silent-mode header: nothing of the table was read
  print_error(job,
              "The symbolic link '%s' belongs neither to the owner of its target nor to you; "
              "'%s' is not used",
              index->refused[0] ? index->refused : data->refused, name);
  return false;
}

// Gives up the table's files and its new files' descriptors when the
// table is done (after it is closed: see forget_new_files).
struct forget_table_files {
  explicit forget_table_files(torvane_job* job) : job_(job) {}
  ~forget_table_files() { forget_new_files(job_); }
  forget_table_files(const forget_table_files&) = delete;
  forget_table_files& operator=(const forget_table_files&) = delete;

 private:
  torvane_job* job_;
};

void print_verdict(const torvane_job* job, const char* name) {
  const uint32_t testflag = job->opt.testflag;
  FILE* err = job->err;
  fflush(job->out);
  fflush(err);
  if (any_error(job)) {
    if (testflag & TEST_CHANGES_TABLE)
      shown_printf(err, "ISAM-table '%s' is not fixed because of errors\n", name);
    else if (!job->lock_failed && !(testflag & TEST_FORCE))
      shown_printf(err, "ISAM-table '%s' is corrupted\nFix it using switch \"-r\" or \"-o\"\n",
                   name);
  } else if (job->warning_printed && !(testflag & (TEST_CHANGES_TABLE | TEST_FORCE))) {
    shown_printf(err, "ISAM-table '%s' is useable but should be fixed\n", name);
  }
  fflush(err);
}

}  // namespace

int ntorvane(torvane_run* run, const char* name, const torvane_options& modes, torvane_job* job) {
  start_job(job, run, name, modes);
  torvane_options& opt = job->opt;

  const bool describe_mode = opt.testflag & TEST_DESCRIBE;
  const int open_flags = (opt.testflag & TEST_WAIT) ? ISAM_OPEN_WAIT_IF_LOCKED
                         : describe_mode            ? ISAM_OPEN_IGNORE_LOCK
                                                    : 0;
  // The table's files behind their links, looked at before anything of
  // them is read; the new files of the steps are forgotten at the end.
  cli_table_file index_file, data_file;
  if (!links_allowed(job, name, &index_file, &data_file)) return 1;
  const forget_table_files forget(job);
  isam_info* info =
      nisam_open(name, describe_mode ? ISAM_MODE_READ_ONLY : ISAM_MODE_READ_WRITE, open_flags);
  if (!info) {
    report_open_failure(job, name);
    return 1;
  }
  if (!cli_same_file(info->share->index_fd, index_file) ||
      !cli_same_file(info->data_fd, data_file)) {
    mark_error(job);
    print_error(job, "'%s' changed while it was opened; it is not used", name);
    nisam_close(info);
    return 1;
  }
  if (!take_table_files(job, &index_file, &data_file, info->share->index_fd, info->data_fd)) {
    report_open_failure(job, name);
    nisam_close(info);
    return 1;
  }
  claim_share(info);

  int result = 0;
  int data_fd = -1;  // the data descriptor the driver locked
  if (describe_mode) {
    describe(run, job, info, name);
  } else {
    // The locks come first: nothing is re-created unlocked.
    const bool recreate = needs_recreate(opt, info);
    // --analyze writes the rows per key and the state back: it locks for
    // writing too.
    const int lock_type = (opt.testflag & (TEST_CHANGES_TABLE | TEST_ANALYZE)) || recreate
                              ? ISAM_LOCK_WRITE
                              : ISAM_LOCK_READ;
    const locked locks = lock_table(job, info, lock_type, name, &data_fd);
    // Owners kept or nothing done: refused before anything changes.
    const bool refused = locks == locked::kBoth &&
                         ((opt.testflag & TEST_CHANGES_TABLE) || recreate) &&
                         !cli_owners_kept(info->share->index_fd, info->data_fd);
    if (refused)
      print_error(job,
                  "Can't give the new files of '%s' their owner; run torvane as the table's owner",
                  name);
    if (locks == locked::kBoth && !refused && recreate) {
      if (recreate_database(job, &info, name)) {
        shown_printf(job->err, "ISAM-table '%s' is not fixed because of errors\n", name);
        nisam_close(info);
        return -1;
      }
      claim_share(info);
      data_fd = info->data_fd;
      // A re-created index turns repair on for this table only.
      if (!(opt.testflag & (TEST_REPAIR | TEST_SAFE_REPAIR))) {
        opt.testflag |= TEST_REPAIR;
        if (!(opt.testflag & TEST_SILENT))
          shown_printf(job->out, "- '%s' has old table-format. Recreating index\n", name);
        opt.rep_quick = 1;
      }
    }
    if (locks == locked::kBoth && !refused) {
      result = (opt.testflag & TEST_CHANGES_TABLE)
                   ? repair_and_sort(job, info, name, &data_fd, recreate)
                   : check_table(job, info, name);
    } else {
      result = 1;  // a table that could not be locked was not handled
    }
    if (locks != locked::kIndexFailed)
      result = unlock_table(job, info, name, data_fd, result);
  }

  if (data_fd > 0 && data_fd != info->data_fd) wz_close(data_fd, WZ_REPORT);
  if (job->replaced_index_fd >= 0) {
    wz_close(job->replaced_index_fd, WZ_REPORT);
    job->replaced_index_fd = -1;
  }
  if (nisam_close(info)) {
    print_error(job, "%d when closing ISAM-table '%s'", wz_errno, name);
    return 1;
  }
  print_verdict(job, name);
  return result;
}

namespace {

// Between two tables, and before the totals, unless silent.
void separator(const torvane_run* run) {
  const uint32_t testflag = run->options.testflag;
  if ((testflag & TEST_SILENT) && !(testflag & TEST_INFO)) return;
  fputs("\n---------\n\n", run->out);
  fflush(run->out);
}

void flush_both(const torvane_run* run) {
  fflush(run->out);
  fflush(run->err);
}

}  // namespace

int run_tables(torvane_run* run, int count, char** names) {
  const torvane_options& options = run->options;
  int status = 0;
  for (int i = 0; i < count; i++) {
    torvane_job job;
    status |= ntorvane(run, names[i], options, &job);
    flush_both(run);
    // A check that found something is followed, under --force, by a safe
    // repair of the same table.
    if ((job.warning_printed || any_error(&job)) && (options.testflag & TEST_FORCE) &&
        !(options.testflag & TEST_CHANGES_TABLE)) {
      torvane_options safe_repair = options;
      safe_repair.testflag |= TEST_SAFE_REPAIR;
      status |= ntorvane(run, names[i], safe_repair, &job);
      flush_both(run);
    }
    if (i + 1 < count) separator(run);
  }
  if (run->total_files > 1) {
    separator(run);
    fprintf(run->out,
            "\nTotal of all %" PRIu32 " ISAM-files:\nData records: %8" PRIu32
            "   Deleted blocks: %8" PRIu32 "\n",
            run->total_files, run->total_records, run->total_deleted);
  }
  return status;
}

// The per-table driver of torvane and the three message functions every
// step prints through.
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
#include "programs/cli/table_files.h"
#include "programs/torvane/repair_rows.h"
#include "programs/torvane/torvane.h"
#include "runtime/wz_file.h"
#include "runtime/wz_filename.h"
#include "runtime/wz_fsops.h"
#include "runtime/wz_iocache.h"
#include "runtime/wz_keycache.h"
#include "runtime/wz_strings.h"
#include "runtime/wz_sys.h"

int error_printed = 0;
int warning_printed = 0;
uint32_t out_flag = 0;
const char* isam_file_name = nullptr;
uint32_t total_files = 0;
uint32_t total_records = 0;
uint32_t total_deleted = 0;
char temp_filename[WZ_NAME_LEN];
io_cache read_cache;

namespace {

// The table's first warning or error flushes standard output and, when
// silent, names the table first.
void message(const char* kind, const char* format, va_list args) {
  FILE* err = torvane_err();
  if (!warning_printed && !error_printed) {
    fflush(torvane_out());
    if (testflag & TEST_SILENT) fprintf(err, "%s: ISAM file %s\n", wz_progname, isam_file_name);
  }
  fprintf(err, "%s: %s: ", wz_progname, kind);
  vfprintf(err, format, args);
  putc('\n', err);
}

}  // namespace

void print_info(const char* format, ...) {
  FILE* out = torvane_out();
  va_list args;
  va_start(args, format);
  vfprintf(out, format, args);
  va_end(args);
  putc('\n', out);
}

void print_warning(const char* format, ...) {
  va_list args;
  va_start(args, format);
  message("warning", format, args);
  va_end(args);
  warning_printed = 1;
}

void print_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  message("error", format, args);
  va_end(args);
  error_printed |= 1;
}

int flush_blocks(int file) {
  if (flush_key_blocks(dflt_key_cache, file, FLUSH_RELEASE)) {
    print_error("%d when trying to write bufferts", errno);
    return 1;
  }
  end_key_cache(dflt_key_cache, true);
  return 0;
}

namespace {

// A step's result counted as one failure: 1 or -1 (a count of errors
// must not vanish in the exit status's low 8 bits).
int step(int result) { return result > 0 ? 1 : result < 0 ? -1 : 0; }

void report_open_failure(const char* name) {
  error_printed = 1;  // no silent-mode header before this message
  switch (wz_errno) {
    case ENOENT:
      print_error("File '%s' doesn't exist", name);
      break;
    case ISAM_E_END_OF_FILE:
      print_error("Couldn't read compleat header from '%s'", name);
      break;
    case EAGAIN:
      print_error("'%s' is locked. Use -w to wait until unlocked", name);
      break;
    case ISAM_E_UNSUPPORTED:
      print_error("'%s' is a old type of ISAM-table", name);
      break;
    case EACCES:
      print_error("You don't have permission to use '%s'", name);
      break;
    case ISAM_E_INDEX_CRASHED:
      print_error("'%s' is not a ISAM-table", name);
      break;
    default:
      print_error("%d when opening ISAM-table '%s'", wz_errno, name);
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
bool needs_recreate(isam_info* info) {
  if (!(testflag & (TEST_CHANGES_TABLE | TEST_ANALYZE))) return false;
  const isam_share* share = info->share;
  const isam_file_header& header = share->state.header;
  if ((testflag & TEST_UNPACK) && (share->base.options & ISAM_OPT_COMPRESSED)) return true;
  return header.state_length != ISAM_STATE_LENGTH || header.base_length != ISAM_BASE_LENGTH ||
         (max_key && share->base.keys && !share->state.keys_in_use) ||
         test_if_almost_full(info) || header.format_version != nisam_file_magic[3];
}

enum class locked { kBoth, kIndexFailed, kDataFailed };

// Locks the index file through the engine (its state is read again) and
// the data file, both for reading or both for writing; from then on the
// engine neither locks nor unlocks per call.
locked lock_table(isam_info* info, int lock_type, const char* name, int* data_fd) {
  if (info->lock_type == ISAM_LOCK_READ) info->lock_type = ISAM_LOCK_NONE;
  if (_nisam_readinfo(info, lock_type, 0)) {
    print_error("Can't lock indexfile of '%s', error: %d", name, wz_errno);
    error_printed = 0;
    return locked::kIndexFailed;
  }
  info->share->write_locks++;
  if (lock_file(info->data_fd, 0, lock_type, "datafile of", name)) return locked::kDataFailed;
  info->lock_type = ISAM_LOCK_EXTERNAL;
  info->panic_lock_type = lock_type;
  *data_fd = info->data_fd;
  return locked::kBoth;
}

// Writes the state back when a step changed it; then, when every step and
// the state write succeeded, puts the new files in place (data file first)
// while the table is still locked, so that no other process opens the old
// files once they are to be replaced.  Then releases what lock_table took.
//
// Once the table's own files start to change, the change only goes
// forward: an index rebuilt in place describes the new data file (written
// back above), and a new data file in place needs its new index.  A
// failure from then on still puts the other new file in place, so that the
// table is the new one whole; the run reports the failure.
int unlock_table(isam_info* info, const char* name, int data_fd, const char* index_name,
                 int result) {
  if (info->update & (ISAM_UPD_CHANGED_SOMETIME | ISAM_UPD_WRITTEN)) {
    uint32_t what = (testflag & (TEST_REPAIR | TEST_SAFE_REPAIR)) ? UPDATE_TIME | UPDATE_STAT : 0;
    if (testflag & TEST_SORT_RECORDS) what |= UPDATE_SORT;
    result |= step(update_state_info(info, what));
  }
  // Both new files are readied and their names checked before either goes
  // in place.  A new file goes in place although the other could not be
  // put in place before it (`forward`) only where the table's other file
  // already describes it; see put_new_file.
  bool data_moved = false, index_moved = false;
  if (!result && (out_flag & NEW_DATA_FILE) && (out_flag & NEW_INDEX_FILE))
    result |= step(ready_new_file(index_name, ".ISM", ".TMM"));
  if (!result && (out_flag & NEW_DATA_FILE))
    result |= step(put_new_file(index_name, ".ISD", ".TMD", !(out_flag & NEW_INDEX_FILE),
                                &data_moved));
  if ((!result || data_moved) && (out_flag & NEW_INDEX_FILE))
    result |= step(put_new_file(index_name, ".ISM", ".TMM", data_moved, &index_moved));
  // The engine keeps the process's lock on the index file: it lets go of
  // it once no handle counts a lock.
  info->share->write_locks--;
  _nisam_writeinfo(info, ISAM_WRITEINFO_UNLOCK);
  if (data_fd > 0) lock_file(data_fd, 0, ISAM_LOCK_NONE, "datafile of", name);
  info->update &= ~(ISAM_UPD_CHANGED_SOMETIME | ISAM_UPD_WRITTEN);
  return result;
}

// Repair and sort modes.  index_name receives the index file's name that
// temporary files and swaps are named from; *data_fd follows the data
// descriptor the driver holds locked.
int repair_and_sort(isam_info* info, const char* name, char* index_name, int* data_fd,
                    bool recreated) {
  isam_share* share = info->share;
  isam_state& state = share->state;
  if (testflag & (TEST_REPAIR | TEST_SAFE_REPAIR))
    state.keys_in_use = std::min(share->base.keys, max_key);
  strmake(index_name, table_index_file(), WZ_NAME_LEN - 1);

  int result = 0;
  if (rep_quick) {
    if ((result = step(chk_del(info, testflag & ~TEST_VERBOSE)))) {
      print_error("Quick-recover aborted; Run recovery without switch 'q'");
      return result;
    }
  }
  const bool by_sort = (testflag & TEST_REPAIR) &&
                       (state.keys_in_use || (rep_quick && !max_key && !recreated));
  if (by_sort || (testflag & (TEST_REPAIR | TEST_SAFE_REPAIR))) {
    // A repair rebuilds the index file it has open.  One that writes a new
    // data file rebuilds a copy, which goes in place after the data file:
    // until the new files are in place the table's files are as they
    // were, so a failure (or a new file's name taken by someone else)
    // leaves the table whole.  So does a quick repair whose index file is
    // not the file under the index file's name (a link not followed): the
    // link's target stays as it was.
    const bool detach = !rep_quick || !cli_name_holds(index_name, share->index_fd);
    const saved_table before(info);
    if (detach && (result = step(detach_index(info, index_name)))) return result;
    result = step(by_sort ? rep_by_sort(info, index_name) : rep(info, index_name));
    if (result && detach) {
      // The table's own index file was never written.
      reattach_index(info, index_name);
      before.put_back(info, false);
    }
  }

  if (!result && (testflag & TEST_SORT_RECORDS)) {
    if (out_flag & NEW_DATA_FILE) {
      // The repair's new data file (and a copy of the index rebuilt for
      // it) goes in place before its rows are sorted into yet another one.
      // The handle keeps the new file open.
      lock_file(*data_fd, 0, ISAM_LOCK_NONE, "datafile of", name);
      wz_close(*data_fd, WZ_REPORT);
      *data_fd = -1;
      bool moved = false;
      if (out_flag & NEW_INDEX_FILE) result |= step(ready_new_file(index_name, ".ISM", ".TMM"));
      if (!result)
        result |= step(
            put_new_file(index_name, ".ISD", ".TMD", !(out_flag & NEW_INDEX_FILE), &moved));
      if (moved && (out_flag & NEW_INDEX_FILE)) {
        bool index_moved = false;
        result |= step(put_new_file(index_name, ".ISM", ".TMM", true, &index_moved));
        if (index_moved) {
          wz_close(replaced_index_fd, WZ_REPORT);
          replaced_index_fd = -1;
          out_flag &= ~NEW_INDEX_FILE;
        }
      }
      if (!result && lock_file(info->data_fd, 0, ISAM_LOCK_WRITE, "datafile", table_data_file()))
        result = 1;
      out_flag &= ~NEW_DATA_FILE;
      read_cache.fd = info->data_fd;
    }
    if (!result)
      result = step(sort_records(info, index_name, opt_sort_key, !(testflag & TEST_SAFE_REPAIR)));
    *data_fd = info->data_fd;
  }
  if (!result && (testflag & TEST_SORT_INDEX)) result = step(sort_index(info, index_name));
  return result;
}

// Check mode: every check runs, whatever the others found.
int check_table(isam_info* info, const char* name) {
  isam_share* share = info->share;
  isam_state& state = share->state;
  FILE* out = torvane_out();
  if (!(testflag & TEST_SILENT) || (testflag & TEST_INFO))
    fprintf(out, "Checking ISAM file: %s\n", name);
  if (!(testflag & TEST_SILENT))
    fprintf(out, "Data records: %7" PRId32 "   Deleted blocks: %7" PRId32 "\n",
            static_cast<int32_t>(state.records), static_cast<int32_t>(state.deleted));
  state.keys_in_use = std::min(state.keys_in_use, max_key);

  int result = step(chk_size(info));
  result |= step(chk_del(info, testflag));
  result |= step(chk_key(info));
  if (rep_quick) return result;

  if (testflag & TEST_EXTEND) init_key_cache(dflt_key_cache, 1024, use_buffers, 0, 0);
  if (init_io_cache(&read_cache, info->data_fd, read_buffer_length, IO_READ, share->data_start,
                    true, WZ_REPORT)) {
    // Reported by the cache: the rows cannot be read.
    return 1 | flush_blocks(share->index_fd);
  }
  lock_memory();
  result |= step(chk_data_link(info, testflag & TEST_EXTEND));
  result |= flush_blocks(share->index_fd);
  end_io_cache(&read_cache);
  return result;
}

// The describe mode: the table, and its counts for the totals.
void describe(isam_info* info, const char* name) {
  total_files++;
  total_records += info->share->state.records;
  total_deleted += info->share->state.deleted;
  descript(info, name);
}

// A re-create turns repair on for its own table only.
class kept_modes {
 public:
  kept_modes() : repair_(testflag & TEST_REPAIR), quick_(rep_quick) {}
  ~kept_modes() {
    testflag = (testflag & ~TEST_REPAIR) | repair_;
    rep_quick = quick_;
  }
  kept_modes(const kept_modes&) = delete;
  kept_modes& operator=(const kept_modes&) = delete;

 private:
  uint32_t repair_;
  uint8_t quick_;
};

// The table's files resolved, and every symbolic link among them one that
// may be followed (programs/cli/table_files.h); else the refusal is
// printed.
bool links_allowed(const char* name, cli_table_file* index, cli_table_file* data) {
  if (cli_table_files(name, index, data) != CLI_LINK_REFUSED) return true;
  error_printed = 1;  // no silent-mode header: nothing of the table was read
  print_error("The symbolic link '%s' belongs neither to the owner of its target nor to you; "
              "'%s' is not used",
              index->refused[0] ? index->refused : data->refused, name);
  return false;
}

// Whether new files can be given the owner and group of the table's files.
bool owners_kept(const isam_info* info) {
  return cli_can_give_owner_of(info->share->index_fd) && cli_can_give_owner_of(info->data_fd);
}

// Gives up the table's files and its new files' descriptors when the
// table is done (after it is closed: see forget_new_files).
struct forget_table_files {
  forget_table_files() = default;
  ~forget_table_files() { forget_new_files(); }
  forget_table_files(const forget_table_files&) = delete;
  forget_table_files& operator=(const forget_table_files&) = delete;
};

void print_verdict(const char* name) {
  FILE* err = torvane_err();
  fflush(torvane_out());
  fflush(err);
  if (error_printed) {
    if (testflag & TEST_CHANGES_TABLE)
      fprintf(err, "ISAM-table '%s' is not fixed because of errors\n", name);
    else if (!(error_printed & 2) && !(testflag & TEST_FORCE))
      fprintf(err, "ISAM-table '%s' is corrupted\nFix it using switch \"-r\" or \"-o\"\n", name);
  } else if (warning_printed && !(testflag & (TEST_CHANGES_TABLE | TEST_FORCE))) {
    fprintf(err, "ISAM-table '%s' is useable but should be fixed\n", name);
  }
  fflush(err);
}

}  // namespace

int ntorvane(const char* name) {
  error_printed = warning_printed = 0;
  out_flag = 0;
  isam_file_name = name;
  kept_modes kept;

  const bool describe_mode = testflag & TEST_DESCRIBE;
  const int open_flags = (testflag & TEST_WAIT) ? ISAM_OPEN_WAIT_IF_LOCKED
                         : describe_mode        ? ISAM_OPEN_IGNORE_LOCK
                                                : 0;
  // The table's files behind their links, looked at before anything of
  // them is read; the new files of the steps are forgotten at the end.
  cli_table_file index_file, data_file;
  if (!links_allowed(name, &index_file, &data_file)) return 1;
  const forget_table_files forget;
  isam_info* info =
      nisam_open(name, describe_mode ? ISAM_MODE_READ_ONLY : ISAM_MODE_READ_WRITE, open_flags);
  if (!info) {
    report_open_failure(name);
    return 1;
  }
  if (!cli_same_file(info->share->index_fd, index_file) ||
      !cli_same_file(info->data_fd, data_file)) {
    error_printed = 1;
    print_error("'%s' changed while it was opened; it is not used", name);
    nisam_close(info);
    return 1;
  }
  set_table_files(cli_work_name(index_file, opt_follow_links),
                  cli_work_name(data_file, opt_follow_links));
  claim_share(info);

  int result = 0;
  int data_fd = -1;  // the data descriptor the driver locked
  char index_name[WZ_NAME_LEN] = "";
  if (describe_mode) {
    describe(info, name);
  } else {
    // The locks come first: nothing is re-created unlocked.
    const bool recreate = needs_recreate(info);
    // --analyze writes the rows per key and the state back: it locks for
    // writing too.
    const int lock_type = (testflag & (TEST_CHANGES_TABLE | TEST_ANALYZE)) || recreate
                              ? ISAM_LOCK_WRITE
                              : ISAM_LOCK_READ;
    const locked locks = lock_table(info, lock_type, name, &data_fd);
    // Owners kept or nothing done: refused before anything changes.
    const bool refused = locks == locked::kBoth &&
                         ((testflag & TEST_CHANGES_TABLE) || recreate) && !owners_kept(info);
    if (refused)
      print_error("Can't give the new files of '%s' their owner; run torvane as the table's owner",
                  name);
    if (locks == locked::kBoth && !refused && recreate) {
      if (recreate_database(&info, name)) {
        fprintf(torvane_err(), "ISAM-table '%s' is not fixed because of errors\n", name);
        nisam_close(info);
        return -1;
      }
      claim_share(info);
      data_fd = info->data_fd;
      if (!(testflag & (TEST_REPAIR | TEST_SAFE_REPAIR))) {
        testflag |= TEST_REPAIR;
        if (!(testflag & TEST_SILENT))
          fprintf(torvane_out(), "- '%s' has old table-format. Recreating index\n", name);
        rep_quick = 1;
      }
    }
    if (locks == locked::kBoth && !refused) {
      result = (testflag & TEST_CHANGES_TABLE)
                   ? repair_and_sort(info, name, index_name, &data_fd, recreate)
                   : check_table(info, name);
    } else {
      result = 1;  // a table that could not be locked was not handled
    }
    if (locks != locked::kIndexFailed)
      result = unlock_table(info, name, data_fd, index_name, result);
  }

  if (data_fd > 0 && data_fd != info->data_fd) wz_close(data_fd, WZ_REPORT);
  if (replaced_index_fd >= 0) {
    wz_close(replaced_index_fd, WZ_REPORT);
    replaced_index_fd = -1;
  }
  if (nisam_close(info)) {
    print_error("%d when closing ISAM-table '%s'", wz_errno, name);
    return 1;
  }
  print_verdict(name);
  return result;
}

namespace {

// Between two tables, and before the totals, unless silent.
void separator() {
  if ((testflag & TEST_SILENT) && !(testflag & TEST_INFO)) return;
  fputs("\n---------\n\n", torvane_out());
  fflush(torvane_out());
}

void flush_both() {
  fflush(torvane_out());
  fflush(torvane_err());
}

}  // namespace

int run_tables(int count, char** names) {
  int status = 0;
  for (int i = 0; i < count; i++) {
    status |= ntorvane(names[i]);
    flush_both();
    // A check that found something is followed, under --force, by a safe
    // repair of the same table.
    if ((warning_printed || error_printed) && (testflag & TEST_FORCE) &&
        !(testflag & TEST_CHANGES_TABLE)) {
      testflag |= TEST_SAFE_REPAIR;
      status |= ntorvane(names[i]);
      testflag &= ~TEST_SAFE_REPAIR;
      flush_both();
    }
    if (i + 1 < count) separator();
  }
  if (total_files > 1) {
    separator();
    fprintf(torvane_out(),
            "\nTotal of all %" PRIu32 " ISAM-files:\nData records: %8" PRIu32
            "   Deleted blocks: %8" PRIu32 "\n",
            total_files, total_records, total_deleted);
  }
  return status;
}

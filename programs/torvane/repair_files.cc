// The new files of a repair or sort: creating one beside the table's file,
// copying a byte range into it, and putting it in place of the table's
// file.
//
// Every new file is kept track of in the job, by its name, with a descriptor of
// its own (a duplicate) that stays open until the table is done: its
// status is given and its name checked through that descriptor when it
// goes in place (programs/cli/file_swap.h).  The duplicates are closed only
// after the table is closed, because closing any descriptor of a file
// drops the process's locks on it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "engine/nisam_maint.h"
#include "programs/cli/file_swap.h"
#include "programs/cli/shown.h"
#include "programs/cli/table_names.h"
#include "programs/torvane/repair_files.h"
#include "programs/torvane/torvane.h"
#include "runtime/wz_alloc.h"
#include "runtime/wz_file.h"
#include "runtime/wz_filename.h"
#include "runtime/wz_fsops.h"
#include "runtime/wz_keycache.h"
#include "runtime/wz_strings.h"
#include "runtime/wz_sys.h"

namespace {

// The table's own file of that part, and the new file that replaces it.
const char* own_file(const torvane_job* job, table_part part) {
  return part == table_part::kData ? job->data_file : job->index_file;
}
const char* new_file_of(const torvane_job* job, table_part part) {
  return part == table_part::kData ? job->new_data_file : job->new_index_file;
}

torvane_new_file* find_new_file(torvane_job* job, const char* name) {
  for (torvane_new_file& file : job->new_files)
    if (file.fd >= 0 && !strcmp(file.name, name)) return &file;
  return nullptr;
}

void report_not_ours(torvane_job* job, const char* name) {
  print_error(job, "'%s' is no longer the file torvane created; nothing was put in its place",
              name);
}

// The message of a swap's result that the runtime has not printed.
void report_failure(torvane_job* job, int result, const char* old_name, const char* new_name) {
  if (result == CLI_SWAP_NOT_OURS) report_not_ours(job, new_name);
  if (result == CLI_SWAP_NO_STATUS)
    print_error(job,
                "Can't give '%s' the owner and mode of '%s', error %d; run torvane as the "
                "table's owner",
                new_name, old_name, wz_errno);
}

}  // namespace

void name_table_files(torvane_job* job, const char* index, const char* data) {
  strmake(job->index_file, index, WZ_NAME_LEN - 1);
  strmake(job->data_file, data, WZ_NAME_LEN - 1);
  if (!cli_new_index_name(job->new_index_file, job->index_file)) job->new_index_file[0] = '\0';
  if (!cli_new_data_name(job->new_data_file, job->data_file)) job->new_data_file[0] = '\0';
}

bool keep_new_file(torvane_job* job, const char* name, int fd) {
  torvane_new_file* slot = find_new_file(job, name);
  if (slot) {
    // The same name made again: the earlier file is given up.
    ::close(slot->fd);
    slot->fd = -1;
  } else {
    slot = std::find_if(std::begin(job->new_files), std::end(job->new_files),
                        [](const torvane_new_file& file) { return file.fd < 0; });
    if (slot == std::end(job->new_files)) return false;
  }
  slot->fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  slot->ready = false;
  if (slot->fd < 0) return false;
  strmake(slot->name, name, WZ_NAME_LEN - 1);
  return true;
}

void forget_new_files(torvane_job* job) {
  for (torvane_new_file& file : job->new_files) {
    if (file.fd >= 0) ::close(file.fd);
    file.fd = -1;
  }
  job->index_file[0] = job->data_file[0] = '\0';
  job->new_index_file[0] = job->new_data_file[0] = '\0';
}

void delete_new_file(torvane_job* job, const char* name) {
  const torvane_new_file* file = find_new_file(job, name);
  if (file && cli_name_holds(name, file->fd)) wz_delete(name, WZ_REPORT);
}

int create_new_file(torvane_job* job, table_part part) {
  const char* name = new_file_of(job, part);
  int fd = name[0] ? cli_create_new_file(name, job->opt.tmpfile_createflag, 0) : -1;
  if (fd == CLI_NEW_FILE_TAKEN) {
    report_not_ours(job, name);
    return -1;
  }
  if (fd >= 0 && !keep_new_file(job, name, fd)) {
    wz_close(fd, 0);
    wz_delete(name, 0);
    fd = -1;
  }
  if (fd >= 0) return fd;
  // A new name that does not fit is reported as the index file's name.
  char shown[WZ_NAME_LEN];
  if (!name[0]) {
    const size_t length = std::min<size_t>(strlength(job->index_file), WZ_NAME_LEN - 1);
    strmake(shown, job->index_file, length);
    name = shown;
  }
  print_error(job, "Can't create new tempfile: '%s'", name);
  return -1;
}

void print_repair_heading(const torvane_job* job, const isam_info* info, const char* name) {
  if (job->opt.testflag & TEST_SILENT) return;
  FILE* out = job->out;
  shown_printf(out, "- recovering ISAM-table '%s'\n", name);
  fprintf(out, "Data records: %lu\n", static_cast<unsigned long>(info->share->state.records));
}

int filecopy(torvane_job* job, int to, int from, wz_off_t start, wz_off_t length,
             const char* what) {
  uchar local[4096];
  const uint64_t wanted =
      std::min<uint64_t>(job->opt.write_buffer_length, static_cast<uint64_t>(length));
  uchar* buffer = wanted ? static_cast<uchar*>(wz_malloc(wanted, 0)) : nullptr;
  const uint64_t size = buffer ? wanted : sizeof local;
  if (!buffer) buffer = local;
  bool failed = false;
  for (wz_off_t at = start, end = start + length; at < end && !failed;) {
    const size_t part =
        static_cast<size_t>(std::min<uint64_t>(size, static_cast<uint64_t>(end - at)));
    failed = wz_pread(from, buffer, part, at, WZ_ALL_OR_ERROR) != 0 ||
             wz_write(to, buffer, part, WZ_ALL_OR_ERROR | WZ_WAIT_IF_FULL) != 0;
    at += static_cast<wz_off_t>(part);
  }
  if (buffer != local) wz_no_flags_free(buffer);
  if (failed) {
    print_error(job, "Can't copy %s to tempfile, error %d", what, wz_errno);
    return 1;
  }
  return 0;
}

int ready_new_file(torvane_job* job, table_part part) {
  const char* old_name = own_file(job, part);
  const char* new_name = new_file_of(job, part);
  if (!old_name[0] || !new_name[0]) {
    wz_errno = ENAMETOOLONG;
    return 1;
  }
  torvane_new_file* file = find_new_file(job, new_name);
  const int result = file ? cli_ready_new_file(old_name, file->fd, WZ_REPORT) : CLI_SWAP_NOT_OURS;
  if (!result && cli_name_holds(new_name, file->fd)) {
    file->ready = true;
    return 0;
  }
  report_failure(job, result ? result : CLI_SWAP_NOT_OURS, old_name, new_name);
  return 1;
}

int put_new_file(torvane_job* job, table_part part, bool forward, bool* moved) {
  *moved = false;
  const char* old_name = own_file(job, part);
  const char* new_name = new_file_of(job, part);
  if (!old_name[0] || !new_name[0]) {
    wz_errno = ENAMETOOLONG;
    return 1;
  }
  const torvane_new_file* file = find_new_file(job, new_name);
  if (!file) {
    report_not_ours(job, new_name);
    return 1;
  }
  // A file readied before only needs its name checked and the rename.
  int result = file->ready ? cli_rename_new_file(old_name, new_name, file->fd, WZ_REPORT)
                           : cli_replace_file(old_name, new_name, file->fd,
                                              WZ_REPORT | WZ_LINK_WARNING);
  // Its status is given; only the sync failed (reported): the other file
  // needs this one, so it goes in place all the same.
  if (result == CLI_SWAP_NOT_SYNCED && forward) {
    const int renamed = cli_rename_new_file(old_name, new_name, file->fd, WZ_REPORT);
    if (renamed != CLI_SWAP_FAILED && renamed != CLI_SWAP_NOT_OURS) *moved = true;
    if (renamed == CLI_SWAP_NOT_OURS) result = renamed;
  }
  if (result == 0 || result == CLI_SWAP_DIR_NOT_SYNCED) *moved = true;
  report_failure(job, result, old_name, new_name);
  return result ? 1 : 0;
}

int change_to_newfile(torvane_job* job, table_part part) {
  bool moved;
  return put_new_file(job, part, false, &moved);
}

int detach_index(torvane_job* job, isam_info* info) {
  isam_share* share = info->share;
  if (flush_key_blocks(dflt_key_cache, share->index_fd, FLUSH_RELEASE)) {
    print_error(job, "%d when trying to write bufferts", errno);
    return 1;
  }
  // The whole file as it stands, whatever its state says: the repair
  // then works on the copy as it would on the file itself.
  struct stat st;
  if (::fstat(share->index_fd, &st)) {
    print_error(job, "%d when reading indexfile", errno);
    return 1;
  }
  const int copy = create_new_file(job, table_part::kIndex);
  if (copy < 0) return 1;
  const char* copy_name = job->new_index_file;
  int old = -1;
  if (filecopy(job, copy, share->index_fd, 0, st.st_size, "indexfile") ||
      lock_file(job, copy, 0, ISAM_LOCK_WRITE, "tempfile", copy_name)) {
    wz_close(copy, 0);
    delete_new_file(job, copy_name);
    return 1;
  }
  if (_nisam_index_file_replace(share, copy, &old)) {
    print_error(job, "%d when switching to the new indexfile", wz_errno);
    wz_close(copy, 0);
    delete_new_file(job, copy_name);
    return 1;
  }
  job->replaced_index_fd = old;
  info->last_page = ISAM_NO_POS;
  job->out_flag |= NEW_INDEX_FILE;
  return 0;
}

void reattach_index(torvane_job* job, isam_info* info) {
  isam_share* share = info->share;
  flush_key_blocks(dflt_key_cache, share->index_fd, FLUSH_IGNORE_CHANGED);
  int copy = -1;
  if (_nisam_index_file_replace(share, job->replaced_index_fd, &copy)) return;
  job->replaced_index_fd = -1;
  wz_close(copy, 0);
  if (job->new_index_file[0]) delete_new_file(job, job->new_index_file);
  info->last_page = ISAM_NO_POS;
  job->out_flag &= ~NEW_INDEX_FILE;
}

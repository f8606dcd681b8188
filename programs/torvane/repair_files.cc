// The new files of a repair or sort: creating one beside the table's file,
// copying a byte range into it, and putting it in place of the table's
// file.
//
// Everything here works in the folders the driver resolved and holds for
// the job (torvane_table_file): a new file is created, checked, renamed
// and removed relative to the folder of the table's file it replaces, and
// gets its status from the descriptor the job keeps of the file under the
// old name (the one the engine opened, or the new file put there since),
// never from whatever a name leads to later.
//
// Every descriptor the job keeps (the table's files as opened, each new
// file) is a duplicate of its own that stays open until the table is done:
// a new file's status is given and its name checked through it when it
// goes in place (programs/cli/file_swap.h).  The duplicates are closed
// only after the table is closed, because closing any descriptor of a
// file drops the process's locks on it.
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

torvane_table_file& table_file(torvane_job* job, table_part part) {
  return part == table_part::kData ? job->data : job->index;
}

// Where the part's new file stands: beside the table's file, in its held
// folder.
cli_place new_place(torvane_job* job, table_part part) {
  const torvane_table_file& file = table_file(job, part);
  return {file.file.folder.fd(), file.new_base, file.new_name};
}

// The part's new file of this job that is not in place (yet), or none.
torvane_kept_file* find_new_file(torvane_job* job, table_part part) {
  for (torvane_kept_file& file : job->kept)
    if (file.fd >= 0 && file.made && file.part == part) return &file;
  return nullptr;
}

// Keeps a duplicate of fd in a free slot: the slot, or none when there is
// no free slot or no descriptor (wz_errno set).
torvane_kept_file* keep(torvane_job* job, table_part part, int fd, bool made) {
  torvane_kept_file* slot = std::find_if(std::begin(job->kept), std::end(job->kept),
                                         [](const torvane_kept_file& file) { return file.fd < 0; });
  if (slot == std::end(job->kept)) {
    wz_errno = EMFILE;
    return nullptr;
  }
  slot->fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (slot->fd < 0) {
    wz_errno = errno;
    return nullptr;
  }
  *slot = {slot->fd, part, made, false};
  return slot;
}

// The message of a swap's result that the runtime has not printed.
void report_failure(torvane_job* job, int result, const char* old_name, const char* new_name) {
  if (result == CLI_SWAP_NOT_OURS) report_not_ours(job, new_name);
  if (result == CLI_SWAP_OLD_CHANGED)
    print_error(job, "'%s' changed while torvane worked on it; nothing was put in its place",
                old_name);
  if (result == CLI_SWAP_NO_STATUS)
    print_error(job,
                "Can't give '%s' the owner and mode of '%s', error %d; run torvane as the "
                "table's owner",
                new_name, old_name, wz_errno);
}

// The names of the part's new file beside the table's file: whole from the
// work name, and in the held folder from the work file's name there.
void name_new_file(torvane_table_file* file, table_part part) {
  char* (*compose)(char*, const char*) =
      part == table_part::kData ? cli_new_data_name : cli_new_index_name;
  if (!compose(file->new_name, file->file.work) || !compose(file->new_base, file->file.base) ||
      strchr(file->new_base, '/'))
    file->new_name[0] = file->new_base[0] = '\0';
}

}  // namespace

void report_not_ours(torvane_job* job, const char* name) {
  print_error(job, "'%s' is no longer the file torvane created; nothing was put in its place",
              name);
}

bool take_table_files(torvane_job* job, cli_table_file* index, cli_table_file* data, int index_fd,
                      int data_fd) {
  job->index.file = std::move(*index);
  job->data.file = std::move(*data);
  for (const table_part part : {table_part::kIndex, table_part::kData}) {
    torvane_table_file& file = table_file(job, part);
    name_new_file(&file, part);
    const torvane_kept_file* kept = keep(job, part, part == table_part::kData ? data_fd : index_fd,
                                         false);
    if (!kept) return false;
    file.fd = kept->fd;
  }
  return true;
}

int keep_new_file(torvane_job* job, table_part part, int fd) {
  if (torvane_kept_file* earlier = find_new_file(job, part)) {
    // The same file made again: the earlier one is given up.
    ::close(earlier->fd);
    earlier->fd = -1;
  }
  const torvane_kept_file* slot = keep(job, part, fd, true);
  return slot ? slot->fd : -1;
}

void forget_new_files(torvane_job* job) {
  for (torvane_kept_file& file : job->kept) {
    if (file.fd >= 0) ::close(file.fd);
    file.fd = -1;
  }
  for (torvane_table_file* file : {&job->index, &job->data}) {
    file->file.folder.reset();
    file->fd = -1;
  }
}

int delete_new_file(torvane_job* job, table_part part) {
  const torvane_kept_file* file = find_new_file(job, part);
  return file ? cli_remove_new_file(new_place(job, part), file->fd, WZ_REPORT) : 0;
}

int create_new_file(torvane_job* job, table_part part) {
  const cli_place at = new_place(job, part);
  int fd = at.base[0] && at.dir_fd >= 0
               ? cli_create_new_file(at, job->opt.tmpfile_createflag, 0)
               : -1;
  if (fd == CLI_NEW_FILE_TAKEN) {
    report_not_ours(job, at.shown);
    return -1;
  }
  if (fd >= 0 && keep_new_file(job, part, fd) < 0) {
    cli_remove_new_file(at, fd, 0);
    wz_close(fd, 0);
    fd = -1;
  }
  if (fd >= 0) return fd;
  // A new name that does not fit is reported as the index file's name.
  const char* name = at.shown;
  char shown[WZ_NAME_LEN];
  if (!at.base[0]) {
    const char* index = job->index.file.work;
    strmake(shown, index, std::min<size_t>(strlength(index), WZ_NAME_LEN - 1));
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
  const torvane_table_file& own = table_file(job, part);
  const cli_place at = new_place(job, part);
  if (own.fd < 0 || !at.base[0]) {
    wz_errno = ENAMETOOLONG;
    return 1;
  }
  torvane_kept_file* file = find_new_file(job, part);
  const int result =
      file ? cli_ready_new_file(own.fd, own.file.work, file->fd, WZ_REPORT) : CLI_SWAP_NOT_OURS;
  if (!result && cli_name_holds(at, file->fd)) {
    file->ready = true;
    return 0;
  }
  report_failure(job, result ? result : CLI_SWAP_NOT_OURS, own.file.work, at.shown);
  return 1;
}

int put_new_file(torvane_job* job, table_part part, bool* moved) {
  *moved = false;
  torvane_table_file& own = table_file(job, part);
  const cli_place from = new_place(job, part);
  if (own.fd < 0 || !from.base[0]) {
    wz_errno = ENAMETOOLONG;
    return 1;
  }
  torvane_kept_file* file = find_new_file(job, part);
  if (!file) {
    report_not_ours(job, from.shown);
    return 1;
  }
  // The file under the old name must still be the one the job has: the
  // new one takes its place only then, and its status is that one's.
  const cli_place to = cli_work_place(own.file);
  const cli_file_id old = cli_id_of_fd(own.fd);
  // A file readied before only needs its names checked and the rename.
  int result = file->ready ? 0
                           : cli_ready_new_file(own.fd, own.file.work, file->fd,
                                                WZ_REPORT | WZ_LINK_WARNING);
  if (!result) result = cli_rename_new_file(from, to, file->fd, old, WZ_REPORT);
  *moved = result == 0 || result == CLI_SWAP_DIR_NOT_SYNCED;
  if (*moved) {
    // The new file is the table's file now.
    own.fd = file->fd;
    file->made = false;
  }
  report_failure(job, result, own.file.work, from.shown);
  return result ? 1 : 0;
}

int change_to_newfile(torvane_job* job, table_part part) {
  bool moved;
  return put_new_file(job, part, &moved);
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
  const char* copy_name = job->index.new_name;
  int old = -1;
  if (filecopy(job, copy, share->index_fd, 0, st.st_size, "indexfile") ||
      lock_file(job, copy, 0, ISAM_LOCK_WRITE, "tempfile", copy_name)) {
    wz_close(copy, 0);
    delete_new_file(job, table_part::kIndex);
    return 1;
  }
  if (_nisam_index_file_replace(share, copy, &old)) {
    print_error(job, "%d when switching to the new indexfile", wz_errno);
    wz_close(copy, 0);
    delete_new_file(job, table_part::kIndex);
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
  delete_new_file(job, table_part::kIndex);
  info->last_page = ISAM_NO_POS;
  job->out_flag &= ~NEW_INDEX_FILE;
}

// The new files of a repair or sort: creating one beside the table's file,
// copying a byte range into it, and putting it in place of the table's
// file.
//
// Every new file is kept track of here, by its name, with a descriptor of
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
#include "programs/torvane/repair_rows.h"
#include "programs/torvane/torvane.h"
#include "runtime/wz_alloc.h"
#include "runtime/wz_file.h"
#include "runtime/wz_filename.h"
#include "runtime/wz_fsops.h"
#include "runtime/wz_keycache.h"
#include "runtime/wz_strings.h"
#include "runtime/wz_sys.h"

namespace {

// The table's files the steps work on (set_table_files).
char index_file[WZ_NAME_LEN];
char data_file[WZ_NAME_LEN];

// A new file of this table's steps.
struct new_file {
  char name[WZ_NAME_LEN];
  int fd;      // a duplicate of the creating descriptor; -1 for a free slot
  bool ready;  // its status is given and it is forced to disk
};
// A table's steps make at most a data and an index file at a time, and one
// of each again after a repair's files went in place before a sort.
new_file new_files[6] = {{"", -1, false}, {"", -1, false}, {"", -1, false},
                         {"", -1, false}, {"", -1, false}, {"", -1, false}};

bool data_side(const char* ext) { return !strcmp(ext, ".ISD") || !strcmp(ext, ".TMD"); }

// The name beside the table's file the extension belongs to (the data
// file's for ".ISD" and ".TMD" once the driver has named it, else the index
// file `name`'s); false when it cannot be composed whole.
bool name_beside(char* to, const char* name, const char* ext) {
  const char* base = data_side(ext) && data_file[0] ? data_file : name;
  return fn_format(to, base, "", ext, FNF_REPLACE_EXT | FNF_UNPACK_DIR | FNF_SAFE) != nullptr;
}

new_file* find_new_file(const char* name) {
  for (new_file& file : new_files)
    if (file.fd >= 0 && !strcmp(file.name, name)) return &file;
  return nullptr;
}

void report_not_ours(const char* name) {
  print_error("'%s' is no longer the file torvane created; nothing was put in its place", name);
}

// The message of a swap's result that the runtime has not printed.
void report_failure(int result, const char* old_name, const char* new_name) {
  if (result == CLI_SWAP_NOT_OURS) report_not_ours(new_name);
  if (result == CLI_SWAP_NO_STATUS)
    print_error("Can't give '%s' the owner and mode of '%s', error %d; run torvane as the "
                "table's owner",
                new_name, old_name, wz_errno);
}

}  // namespace

void set_table_files(const char* index, const char* data) {
  strmake(index_file, index, WZ_NAME_LEN - 1);
  strmake(data_file, data, WZ_NAME_LEN - 1);
}

const char* table_index_file() { return index_file; }

const char* table_data_file() { return data_file; }

bool keep_new_file(const char* name, int fd) {
  new_file* slot = find_new_file(name);
  if (slot) {
    // The same name made again: the earlier file is given up.
    ::close(slot->fd);
    slot->fd = -1;
  } else {
    slot = std::find_if(std::begin(new_files), std::end(new_files),
                        [](const new_file& file) { return file.fd < 0; });
    if (slot == std::end(new_files)) return false;
  }
  slot->fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  slot->ready = false;
  if (slot->fd < 0) return false;
  strmake(slot->name, name, WZ_NAME_LEN - 1);
  return true;
}

void forget_new_files() {
  for (new_file& file : new_files) {
    if (file.fd >= 0) ::close(file.fd);
    file.fd = -1;
  }
  index_file[0] = data_file[0] = '\0';
}

void delete_new_file(const char* name) {
  const new_file* file = find_new_file(name);
  if (file && cli_name_holds(name, file->fd)) wz_delete(name, WZ_REPORT);
}

int create_new_file(const char* name, const char* ext) {
  int fd = -1;
  if (name_beside(temp_filename, name, ext))
    fd = cli_create_new_file(temp_filename, tmpfile_createflag, 0);
  else
    fn_format(temp_filename, name, "", ext, FNF_REPLACE_EXT | FNF_UNPACK_DIR);
  if (fd == CLI_NEW_FILE_TAKEN) {
    report_not_ours(temp_filename);
    return -1;
  }
  if (fd >= 0 && !keep_new_file(temp_filename, fd)) {
    wz_close(fd, 0);
    wz_delete(temp_filename, 0);
    fd = -1;
  }
  if (fd < 0) print_error("Can't create new tempfile: '%s'", temp_filename);
  return fd;
}

void print_repair_heading(const isam_info* info, const char* name) {
  if (testflag & TEST_SILENT) return;
  FILE* out = torvane_out();
  fprintf(out, "- recovering ISAM-table '%s'\n", name);
  fprintf(out, "Data records: %lu\n", static_cast<unsigned long>(info->share->state.records));
}

int filecopy(int to, int from, wz_off_t start, wz_off_t length, const char* what) {
  uchar local[4096];
  const uint64_t wanted = std::min<uint64_t>(write_buffer_length, static_cast<uint64_t>(length));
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
    print_error("Can't copy %s to tempfile, error %d", what, wz_errno);
    return 1;
  }
  return 0;
}

int ready_new_file(const char* name, const char* old_ext, const char* new_ext) {
  char old_name[WZ_NAME_LEN], new_name[WZ_NAME_LEN];
  if (!name_beside(old_name, name, old_ext) || !name_beside(new_name, name, new_ext)) {
    wz_errno = ENAMETOOLONG;
    return 1;
  }
  new_file* file = find_new_file(new_name);
  const int result = file ? cli_ready_new_file(old_name, file->fd, WZ_REPORT) : CLI_SWAP_NOT_OURS;
  if (!result && cli_name_holds(new_name, file->fd)) {
    file->ready = true;
    return 0;
  }
  report_failure(result ? result : CLI_SWAP_NOT_OURS, old_name, new_name);
  return 1;
}

int put_new_file(const char* name, const char* old_ext, const char* new_ext, bool forward,
                 bool* moved) {
  *moved = false;
  char old_name[WZ_NAME_LEN], new_name[WZ_NAME_LEN];
  if (!name_beside(old_name, name, old_ext) || !name_beside(new_name, name, new_ext)) {
    wz_errno = ENAMETOOLONG;
    return 1;
  }
  const new_file* file = find_new_file(new_name);
  if (!file) {
    report_not_ours(new_name);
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
  report_failure(result, old_name, new_name);
  return result ? 1 : 0;
}

int change_to_newfile(const char* name, const char* old_ext, const char* new_ext) {
  bool moved;
  return put_new_file(name, old_ext, new_ext, false, &moved);
}

int detach_index(isam_info* info, const char* name) {
  isam_share* share = info->share;
  if (flush_key_blocks(dflt_key_cache, share->index_fd, FLUSH_RELEASE)) {
    print_error("%d when trying to write bufferts", errno);
    return 1;
  }
  // The whole file as it stands, whatever its state says: the repair
  // then works on the copy as it would on the file itself.
  struct stat st;
  if (::fstat(share->index_fd, &st)) {
    print_error("%d when reading indexfile", errno);
    return 1;
  }
  const int copy = create_new_file(name, ".TMM");
  if (copy < 0) return 1;
  int old = -1;
  if (filecopy(copy, share->index_fd, 0, st.st_size, "indexfile") ||
      lock_file(copy, 0, ISAM_LOCK_WRITE, "tempfile", temp_filename)) {
    wz_close(copy, 0);
    delete_new_file(temp_filename);
    return 1;
  }
  if (_nisam_index_file_replace(share, copy, &old)) {
    print_error("%d when switching to the new indexfile", wz_errno);
    wz_close(copy, 0);
    delete_new_file(temp_filename);
    return 1;
  }
  replaced_index_fd = old;
  info->last_page = ISAM_NO_POS;
  out_flag |= NEW_INDEX_FILE;
  return 0;
}

void reattach_index(isam_info* info, const char* name) {
  isam_share* share = info->share;
  flush_key_blocks(dflt_key_cache, share->index_fd, FLUSH_IGNORE_CHANGED);
  int copy = -1;
  if (_nisam_index_file_replace(share, replaced_index_fd, &copy)) return;
  replaced_index_fd = -1;
  wz_close(copy, 0);
  char copy_name[WZ_NAME_LEN];
  if (name_beside(copy_name, name, ".TMM")) delete_new_file(copy_name);
  info->last_page = ISAM_NO_POS;
  out_flag &= ~NEW_INDEX_FILE;
}

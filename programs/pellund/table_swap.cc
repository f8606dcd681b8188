// The replacement of a table's two files by pellund's new ones, and the
// completion of one that a kill interrupted (see
// programs/pellund/table_swap.h).
#include "programs/cli/shown.h"
#include "programs/pellund/table_swap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <utility>

#include "engine/nisam_maint.h"
#include "programs/cli/file_swap.h"
#include "runtime/wz_copy.h"
#include "runtime/wz_file.h"
#include "runtime/wz_fsops.h"
#include "runtime/wz_sys.h"

namespace {

enum class presence { kMissing, kRegular, kOther };

presence look_at(const char* name) {
  struct stat st;
  if (::lstat(name, &st)) return presence::kMissing;
  return S_ISREG(st.st_mode) ? presence::kRegular : presence::kOther;
}

// Opens a regular file without following a link.
int open_plain(const char* name, int flags) {
  return wz_open(name, flags | O_NOFOLLOW, WZ_REPORT);
}

// Step 1 for one new file: the old file's status (where one stands under
// its name) and the sync, through the descriptor.  0, or non-zero after
// the message.
int ready(FILE* err, const char* old_name, const char* new_name, int fd, wz_flags flags) {
  struct stat st;
  const int result = cli_ready_new_file(::stat(old_name, &st) == 0 ? old_name : nullptr, fd, flags);
  if (result == CLI_SWAP_NO_STATUS)
    shown_printf(err,
                 "%s: Can't give '%s' the owner and mode of '%s', error %d; run pellund as the "
                 "table's owner\n",
                 wz_progname, new_name, old_name, wz_errno);
  return result;
}

// Moves the complete, ready file `from`, open on fd, to `to`, its name
// checked first; the directory is synced.  A result of
// cli_rename_new_file, reported.
int place(FILE* err, const char* to, const char* from, int fd) {
  const int result = cli_rename_new_file(to, from, fd, WZ_REPORT);
  if (result == CLI_SWAP_NOT_OURS) report_not_ours(err, from);
  return result;
}

// The second name of the old data file.  A regular file already under the
// backup name goes (as a rename over it would take it); anything else
// there is refused.
int link_backup(FILE* err, const char* data, const char* backup_name) {
  const presence old = look_at(backup_name);
  if (old == presence::kOther) {
    shown_printf(err, "%s: '%s' exists and is not a regular file\n", wz_progname, backup_name);
    return 1;
  }
  if (old == presence::kRegular && wz_delete(backup_name, WZ_REPORT)) return 1;
  if (::link(data, backup_name)) {
    shown_printf(err, "%s: Can't link '%s' to '%s' (Errcode: %d)\n", wz_progname, data,
                 backup_name, errno);
    return 1;
  }
  return cli_sync_directory_of(backup_name, WZ_REPORT) ? 1 : 0;
}

// Reads the whole state of a pending index, open on fd: false unless it is
// a whole compressed index.
bool whole_index(int fd, isam_state* state) {
  uchar image[ISAM_STATE_LENGTH] = {};
  struct stat st;
  bool whole = wz_fstat(fd, &st, 0) == 0 &&
               wz_pread(fd, image, ISAM_FILE_HEADER_LENGTH, 0, WZ_ALL_OR_ERROR) == 0;
  isam_file_header header{};
  whole = whole && isam_file_header_decode(image, &header) == 0 &&
          (header.options & ISAM_OPT_COMPRESSED) && header.state_length <= ISAM_STATE_LENGTH &&
          header.state_length > ISAM_FILE_HEADER_LENGTH &&
          wz_pread(fd, image, header.state_length, 0, WZ_ALL_OR_ERROR) == 0;
  if (!whole) return false;
  isam_state_decode(image, header.state_length, state);
  return static_cast<uint64_t>(st.st_size) == state->key_file_length;
}

bool whole_data(int fd, uint32_t data_length) {
  uchar magic[sizeof nisam_pack_file_magic];
  struct stat st;
  return wz_fstat(fd, &st, 0) == 0 &&
         wz_pread(fd, magic, sizeof magic, 0, WZ_ALL_OR_ERROR) == 0 &&
         memcmp(magic, nisam_pack_file_magic, sizeof magic) == 0 &&
         static_cast<uint64_t>(st.st_size) == uint64_t{data_length} + ISAM_PACK_FILE_TAIL;
}

// Steps 4 and 5 (data_fd -1: the data file is in place already).  A
// directory that cannot be forced to disk after a rename does not stop
// them: the file is in place, and the table is whole only with both.  0; 1
// when a file could not be put in place; 3 when both are in place but a
// sync failed (reported).
int move_into_place(FILE* err, const table_files& files, int data_fd, int index_fd) {
  bool synced = true;
  for (const auto& [to, from, fd] : {std::tuple{files.data, files.new_data, data_fd},
                                     std::tuple{files.index, files.new_index, index_fd}}) {
    if (fd < 0) continue;
    const int result = place(err, to, from, fd);
    if (result == CLI_SWAP_DIR_NOT_SYNCED)
      synced = false;
    else if (result)
      return 1;
  }
  return synced ? 0 : 3;
}

}  // namespace

void report_not_ours(FILE* err, const char* name) {
  shown_printf(err,
               "%s: '%s' is no longer the file pellund created; nothing was put in its place\n",
               wz_progname, name);
}

int put_new_table(const table_files& files, const char* backup_name, int data_fd, int index_fd,
                  FILE* err) {
  // Both new files ready, and both still under their names, before
  // anything of the table changes.
  if (ready(err, files.data, files.new_data, data_fd, WZ_REPORT | WZ_COPY_TIME) ||
      ready(err, files.index, files.new_index, index_fd, WZ_REPORT))
    return 1;
  for (const auto& [name, fd] :
       {std::pair{files.new_data, data_fd}, std::pair{files.new_index, index_fd}}) {
    if (!cli_name_holds(name, fd)) {
      report_not_ours(err, name);
      return 1;
    }
  }
  if (backup_name && link_backup(err, files.data, backup_name)) return 1;
  if (look_at(files.index) != presence::kMissing) {
    if (wz_delete(files.index, WZ_REPORT)) return 1;
    if (cli_sync_directory_of(files.index, WZ_REPORT)) return 2;
  }
  const int moved = move_into_place(err, files, data_fd, index_fd);
  return moved == 1 ? 2 : moved;
}

int finish_pending_swap(const table_files& files, FILE* out, FILE* err) {
  if (look_at(files.index) != presence::kMissing ||
      look_at(files.new_index) != presence::kRegular)
    return 0;
  // The pending files are looked at, and put in place, through descriptors
  // opened once.
  const bool data_pending = look_at(files.new_data) != presence::kMissing;
  const int index_fd = open_plain(files.new_index, O_RDONLY);
  const int data_fd = open_plain(data_pending ? files.new_data : files.data, O_RDONLY);
  isam_state state{};
  int result;
  if (index_fd < 0 || data_fd < 0 || !whole_index(index_fd, &state) ||
      !whole_data(data_fd, state.data_file_length)) {
    shown_printf(err,
                 "%s: '%s' is missing and '%s' is not the whole new index of a compressed table; "
                 "nothing was changed\n",
                 wz_progname, files.index, files.new_index);
    result = 1;
  } else {
    const int moved = move_into_place(err, files, data_pending ? data_fd : -1, index_fd);
    if (moved != 1)
      shown_printf(out, "%s: finished putting the compressed table '%s' in place\n",
                   wz_progname, files.index);
    result = moved ? 1 : 2;
  }
  if (index_fd >= 0) wz_close(index_fd, 0);
  if (data_fd >= 0) wz_close(data_fd, 0);
  return result;
}

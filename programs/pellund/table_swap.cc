// The replacement of a table's two files by pellund's new ones, and the
// completion of one that a kill interrupted (see
// programs/pellund/table_swap.h).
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
#include "programs/cli/shown.h"
#include "runtime/wz_error.h"
#include "runtime/wz_file.h"
#include "runtime/wz_fsops.h"
#include "runtime/wz_sys.h"

namespace {

enum class presence { kMissing, kRegular, kOther };

// What stands under a name in its held folder, a link not followed.
presence look_at(const cli_place& at) {
  struct stat st;
  if (::fstatat(at.dir_fd, at.base, &st, AT_SYMLINK_NOFOLLOW)) return presence::kMissing;
  return S_ISREG(st.st_mode) ? presence::kRegular : presence::kOther;
}

// Opens a file in its held folder without following a link, and without
// waiting: something planted there that is no file (a FIFO with no writer)
// must not hold the run; the callers then refuse what is not a regular file.
int open_plain(const cli_place& at, int flags) {
  return wz_register_filename(
      ::openat(at.dir_fd, at.base, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC), at.shown,
      FILE_BY_OPEN, WZE_FILE_NOT_FOUND, WZ_REPORT);
}

// Step 1 for one new file: the status of the file opened (old_fd), or of
// a file made anew with at most the bits of `most`, and the sync, through
// the descriptors.  0, or non-zero after the message.
int ready(FILE* err, int old_fd, mode_t most, const char* old_name, const char* new_name, int fd,
          wz_flags flags) {
  const int result = old_fd >= 0 ? cli_ready_new_file(old_fd, old_name, fd, flags)
                                 : cli_ready_created_file(fd, most, flags);
  if (result == CLI_SWAP_NO_STATUS)
    shown_printf(err,
                 "%s: Can't give '%s' the owner and mode of '%s', error %d; run pellund as the "
                 "table's owner\n",
                 wz_progname, new_name, old_name, wz_errno);
  return result;
}

// Whether the table's name still leads to what the run opened there (for
// nothing: whether nothing stands there); reported when it does not.
bool unchanged(FILE* err, const cli_place& at, const cli_file_id& old) {
  if (cli_leads_to(at.dir_fd, at.base, old)) return true;
  report_changed(err, at.shown);
  return false;
}

// Moves the complete, ready file at `from`, open on fd, to `to`, where
// `old` must still stand; the folder is synced.  A result of
// cli_rename_new_file, reported.
int place(FILE* err, const cli_place& to, const cli_place& from, int fd, const cli_file_id& old) {
  const int result = cli_rename_new_file(from, to, fd, old, WZ_REPORT);
  if (result == CLI_SWAP_NOT_OURS) report_not_ours(err, from.shown);
  if (result == CLI_SWAP_OLD_CHANGED) report_changed(err, to.shown);
  return result;
}

// The second name of the old data file.  A regular file already under the
// backup name goes (as a rename over it would take it); anything else
// there is refused.
int link_backup(FILE* err, const cli_place& data, const cli_place& backup) {
  const presence old = look_at(backup);
  if (old == presence::kOther) {
    shown_printf(err, "%s: '%s' exists and is not a regular file\n", wz_progname, backup.shown);
    return 1;
  }
  if (old == presence::kRegular && cli_remove_name(backup, WZ_REPORT)) return 1;
  if (::linkat(data.dir_fd, data.base, backup.dir_fd, backup.base, 0)) {
    shown_printf(err, "%s: Can't link '%s' to '%s' (Errcode: %d)\n", wz_progname, data.shown,
                 backup.shown, errno);
    return 1;
  }
  return cli_sync_folder(backup, WZ_REPORT) ? 1 : 0;
}

// Reads the whole state of a pending index, open on fd: false unless it is
// a whole compressed index.
bool whole_index(int fd, isam_state* state) {
  uchar image[ISAM_STATE_LENGTH] = {};
  struct stat st;
  bool whole = wz_fstat(fd, &st, 0) == 0 && S_ISREG(st.st_mode) &&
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
  return wz_fstat(fd, &st, 0) == 0 && S_ISREG(st.st_mode) &&
         wz_pread(fd, magic, sizeof magic, 0, WZ_ALL_OR_ERROR) == 0 &&
         memcmp(magic, nisam_pack_file_magic, sizeof magic) == 0 &&
         static_cast<uint64_t>(st.st_size) == uint64_t{data_length} + ISAM_PACK_FILE_TAIL;
}

// Steps 4 and 5 (data_fd -1: the data file is in place already); the data
// file's name must still lead to `data`, and nothing may stand under the
// index file's.  A folder that cannot be forced to disk after a rename
// does not stop them: the file is in place, and the table is whole only
// with both.  0; 1 when a file could not be put in place; 3 when both are
// in place but a sync failed (reported).
int move_into_place(FILE* err, const table_files& files, int data_fd, const cli_file_id& data,
                    int index_fd) {
  constexpr cli_file_id kNothing{false, 0, 0};
  bool synced = true;
  for (const auto& [to, from, fd, old] :
       {std::tuple{data_place(files), new_data_place(files), data_fd, data},
        std::tuple{index_place(files), new_index_place(files), index_fd, kNothing}}) {
    if (fd < 0) continue;
    const int result = place(err, to, from, fd, old);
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

void report_changed(FILE* err, const char* name) {
  shown_printf(err, "%s: '%s' changed while pellund worked on it; nothing was put in its place\n",
               wz_progname, name);
}

int put_new_table(const table_files& files, const cli_place* backup, const old_files& old,
                  int data_fd, int index_fd, FILE* err) {
  // Both new files ready, both still under their names, and the table's
  // names still leading to the files opened, before anything of the table
  // changes.
  if (ready(err, old.data_fd, old.most, files.data, files.new_data, data_fd,
            WZ_REPORT | WZ_COPY_TIME) ||
      ready(err, old.index_fd, old.most, files.index, files.new_index, index_fd, WZ_REPORT))
    return 1;
  for (const auto& [at, fd] : {std::pair{new_data_place(files), data_fd},
                               std::pair{new_index_place(files), index_fd}}) {
    if (!cli_name_holds(at, fd)) {
      report_not_ours(err, at.shown);
      return 1;
    }
  }
  const cli_place index = index_place(files);
  if (!unchanged(err, data_place(files), old.data) || !unchanged(err, index, old.index)) return 1;
  if (backup && link_backup(err, data_place(files), *backup)) return 1;
  if (old.index.exists) {
    if (!unchanged(err, index, old.index) || cli_remove_name(index, WZ_REPORT)) return 1;
    if (cli_sync_folder(index, WZ_REPORT)) return 2;
  }
  const int moved = move_into_place(err, files, data_fd, old.data, index_fd);
  return moved == 1 ? 2 : moved;
}

int finish_pending_swap(const table_files& files, const cli_file_id& data, FILE* out, FILE* err) {
  if (files.index_dir < 0 || files.data_dir < 0 ||
      look_at(index_place(files)) != presence::kMissing ||
      look_at(new_index_place(files)) != presence::kRegular)
    return 0;
  // The pending files are looked at, and put in place, through descriptors
  // opened once.
  const bool data_pending = look_at(new_data_place(files)) != presence::kMissing;
  const int index_fd = open_plain(new_index_place(files), O_RDONLY);
  const int data_fd =
      open_plain(data_pending ? new_data_place(files) : data_place(files), O_RDONLY);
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
    const int moved =
        move_into_place(err, files, data_pending ? data_fd : -1, data, index_fd);
    if (moved != 1)
      shown_printf(out, "%s: finished putting the compressed table '%s' in place\n",
                   wz_progname, files.index);
    result = moved ? 1 : 2;
  }
  if (index_fd >= 0) wz_close(index_fd, 0);
  if (data_fd >= 0) wz_close(data_fd, 0);
  return result;
}

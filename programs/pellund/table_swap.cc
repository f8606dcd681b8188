// The replacement of a table's two files by pellund's new ones, and the
// completion of one that a kill interrupted (see
// programs/pellund/table_swap.h).
#include "programs/pellund/table_swap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "engine/nisam_maint.h"
#include "programs/cli/file_swap.h"
#include "programs/pellund/pack_state.h"
#include "programs/pellund/pellund.h"
#include "runtime/wz_copy.h"
#include "runtime/wz_file.h"
#include "runtime/wz_filename.h"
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

int sync_file(const char* name) {
  const int fd = open_plain(name, O_RDONLY);
  if (fd < 0) return 1;
  const int error = wz_sync(fd, WZ_REPORT);
  return (wz_close(fd, WZ_REPORT) || error) ? 1 : 0;
}

// Moves the complete, synced file `from` to `to`: over the old file by the
// frame's durable replacement, or by a plain rename where none exists yet;
// the directory is synced either way.
int place(const char* to, const char* from, wz_flags flags) {
  if (look_at(to) != presence::kMissing) return cli_replace_file(to, from, flags);
  if (wz_rename(from, to, WZ_REPORT)) return 1;
  return cli_sync_directory_of(to, WZ_REPORT) ? 1 : 0;
}

// The second name of the old data file.  A regular file already under the
// backup name goes (as a rename over it would take it); anything else
// there is refused.
int link_backup(const char* data, const char* backup_name) {
  const presence old = look_at(backup_name);
  if (old == presence::kOther) {
    fprintf(pellund_err(), "%s: '%s' exists and is not a regular file\n", wz_progname, backup_name);
    return 1;
  }
  if (old == presence::kRegular && wz_delete(backup_name, WZ_REPORT)) return 1;
  if (::link(data, backup_name)) {
    fprintf(pellund_err(), "%s: Can't link '%s' to '%s' (Errcode: %d)\n", wz_progname, data,
            backup_name, errno);
    return 1;
  }
  return cli_sync_directory_of(backup_name, WZ_REPORT) ? 1 : 0;
}

// Reads the whole state of a pending index: false unless it is a whole
// compressed index.
bool whole_index(const char* name, isam_state* state) {
  const int fd = open_plain(name, O_RDONLY);
  if (fd < 0) return false;
  uchar image[ISAM_STATE_LENGTH] = {};
  struct stat st;
  bool whole = wz_fstat(fd, &st, 0) == 0 &&
               wz_pread(fd, image, ISAM_FILE_HEADER_LENGTH, 0, WZ_ALL_OR_ERROR) == 0;
  isam_file_header header{};
  whole = whole && isam_file_header_decode(image, &header) == 0 &&
          (header.options & ISAM_OPT_COMPRESSED) && header.state_length <= ISAM_STATE_LENGTH &&
          header.state_length > ISAM_FILE_HEADER_LENGTH &&
          wz_pread(fd, image, header.state_length, 0, WZ_ALL_OR_ERROR) == 0;
  wz_close(fd, 0);
  if (!whole) return false;
  isam_state_decode(image, header.state_length, state);
  return static_cast<uint64_t>(st.st_size) == state->key_file_length;
}

bool whole_data(const char* name, uint32_t data_length) {
  const int fd = open_plain(name, O_RDONLY);
  if (fd < 0) return false;
  uchar magic[sizeof nisam_pack_file_magic];
  struct stat st;
  const bool whole = wz_fstat(fd, &st, 0) == 0 &&
                     wz_pread(fd, magic, sizeof magic, 0, WZ_ALL_OR_ERROR) == 0 &&
                     memcmp(magic, nisam_pack_file_magic, sizeof magic) == 0 &&
                     static_cast<uint64_t>(st.st_size) ==
                         uint64_t{data_length} + ISAM_PACK_FILE_TAIL;
  wz_close(fd, 0);
  return whole;
}

// Steps 4 and 5.  A directory that cannot be forced to disk after a rename
// does not stop them: the file is in place, and the table is whole only
// with both.  0; 1 when a file could not be put in place; 3 when both are
// in place but a sync failed (reported).
int move_into_place(const table_files& files) {
  bool synced = true;
  if (look_at(files.new_data) != presence::kMissing &&
      place(files.data, files.new_data, WZ_REPORT | WZ_COPY_TIME)) {
    if (look_at(files.new_data) != presence::kMissing) return 1;
    synced = false;
  }
  if (place(files.index, files.new_index, WZ_REPORT)) {
    if (look_at(files.new_index) != presence::kMissing) return 1;
    synced = false;
  }
  return synced ? 0 : 3;
}

}  // namespace

bool pending_table_files(const char* name, table_files* files) {
  const uint32_t data_flags = FNF_REPLACE_EXT | FNF_UNPACK_DIR | FNF_RESOLVE_LINK | FNF_SAFE;
  return fn_format(files->index, name, "", ".ISM", FNF_UNPACK_DIR | FNF_SAFE) &&
         fn_format(files->new_index, files->index, "", ".TMM",
                   FNF_REPLACE_EXT | FNF_UNPACK_DIR | FNF_SAFE) &&
         fn_format(files->data, name, "", ".ISD", data_flags) &&
         make_new_name(files->new_data, files->data);
}

int put_new_table(const table_files& files, const char* backup_name) {
  // The new files take the old ones' owner and permission bits (the data
  // file its times too) before they are forced to disk.
  if (look_at(files.index) == presence::kRegular) wz_copystat(files.index, files.new_index, 0);
  if (look_at(files.data) == presence::kRegular)
    wz_copystat(files.data, files.new_data, WZ_COPY_TIME);
  if (sync_file(files.new_data) || sync_file(files.new_index)) return 1;
  if (backup_name && link_backup(files.data, backup_name)) return 1;
  if (look_at(files.index) != presence::kMissing) {
    if (wz_delete(files.index, WZ_REPORT)) return 1;
    if (cli_sync_directory_of(files.index, WZ_REPORT)) return 2;
  }
  const int moved = move_into_place(files);
  return moved == 1 ? 2 : moved;
}

int finish_pending_swap(const char* name) {
  table_files files;
  if (!pending_table_files(name, &files)) return 0;
  if (look_at(files.index) != presence::kMissing ||
      look_at(files.new_index) != presence::kRegular)
    return 0;
  isam_state state{};
  const char* data =
      look_at(files.new_data) == presence::kMissing ? files.data : files.new_data;
  if (!whole_index(files.new_index, &state) || !whole_data(data, state.data_file_length)) {
    fprintf(pellund_err(),
            "%s: '%s' is missing and '%s' is not the whole new index of a compressed table; "
            "nothing was changed\n",
            wz_progname, files.index, files.new_index);
    return 1;
  }
  const int moved = move_into_place(files);
  if (moved == 1) return 1;
  fprintf(pellund_out(), "%s: finished putting the compressed table '%s' in place\n", wz_progname,
          files.index);
  return moved ? 1 : 2;
}

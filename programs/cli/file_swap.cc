// Creating a table's new file in a held folder and putting it durably in
// place of the old (see programs/cli/file_swap.h).
#include "programs/cli/file_swap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "runtime/wz_copy.h"
#include "runtime/wz_error.h"
#include "runtime/wz_file.h"
#include "runtime/wz_filename.h"
#include "runtime/wz_fsops.h"
#include "runtime/wz_sys.h"

namespace {

constexpr int kPrivateMode = 0600;
constexpr wz_flags kReport = WZ_FATAL | WZ_REPORT;

// The permission bits a file created here would get: the runtime's file
// mode less the process's umask.
mode_t created_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<mode_t>(wz_umask) & ~mask & 0777;
}

bool holds(int dir_fd, const char* base, int fd) {
  struct stat named;
  return ::fstatat(dir_fd, base, &named, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(named.st_mode) &&
         wz_same_file(cli_id_of_fd(fd), {true, named.st_dev, named.st_ino});
}

// The folder part of a whole name, for a message about the folder.
void folder_of(char* to, const char* shown) {
  if (!dirname_part(to, shown)) strcpy(to, "./");
}

}  // namespace

int cli_create_new_file(const cli_place& at, int open_flags, wz_flags flags) {
  if (!(open_flags & O_EXCL)) {
    // Overwriting is asked for: only a regular file of that name is taken
    // away.  A symbolic link, a directory or a device planted there stays,
    // and so does whatever a link points at.
    struct stat st;
    if (::fstatat(at.dir_fd, at.base, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISREG(st.st_mode)) {
        wz_errno = EEXIST;
        return -1;
      }
      if (cli_remove_name(at, flags)) return -1;
    } else if (errno != ENOENT) {
      wz_errno = errno;
      return -1;
    }
  }
  wz_file_id made;
  const int fd = wz_create_new_at(at.dir_fd, at.base, at.shown, kPrivateMode,
                                  open_flags & ~(O_TRUNC | O_CREAT), flags, &made);
  if (fd < 0 || holds(at.dir_fd, at.base, fd)) return fd;
  wz_close(fd, 0);
  return CLI_NEW_FILE_TAKEN;
}

bool cli_name_holds(const cli_place& at, int fd) { return holds(at.dir_fd, at.base, fd); }

int cli_ready_new_file(int old_fd, const char* old_shown, int new_fd, wz_flags flags) {
  // The status goes before the fsync, so that it reaches the disk with the
  // data.
  const int status = old_fd >= 0 ? wz_fcopystat(old_fd, old_shown, new_fd, flags) : 1;
  if (status == -1) return CLI_SWAP_FAILED;
  if (status == -2) return CLI_SWAP_NO_STATUS;
  if (status == 1) return cli_ready_created_file(new_fd, 0777, flags);
  return wz_sync(new_fd, flags) ? CLI_SWAP_NOT_SYNCED : 0;
}

int cli_ready_created_file(int new_fd, mode_t most, wz_flags flags) {
  if (::fchmod(new_fd, created_mode() & most)) {
    wz_errno = errno;
    return CLI_SWAP_NO_STATUS;
  }
  return wz_sync(new_fd, flags) ? CLI_SWAP_NOT_SYNCED : 0;
}

int cli_rename_new_file(const cli_place& from, const cli_place& to, int new_fd,
                        const cli_file_id& old, wz_flags flags) {
  if (!holds(from.dir_fd, from.base, new_fd)) return CLI_SWAP_NOT_OURS;
  if (!cli_leads_to(to.dir_fd, to.base, old)) return CLI_SWAP_OLD_CHANGED;
  if (::renameat(from.dir_fd, from.base, to.dir_fd, to.base)) {
    wz_errno = errno;
    if (flags & kReport) wz_error(WZE_RENAME, WZ_MSG_BELL_WAIT, from.shown, to.shown, wz_errno);
    return CLI_SWAP_FAILED;
  }
  return cli_sync_folder(to, flags) ? CLI_SWAP_DIR_NOT_SYNCED : 0;
}

int cli_remove_new_file(const cli_place& at, int fd, wz_flags flags) {
  return holds(at.dir_fd, at.base, fd) ? cli_remove_name(at, flags) : 0;
}

int cli_remove_name(const cli_place& at, wz_flags flags) {
  if (::unlinkat(at.dir_fd, at.base, 0) == 0) return 0;
  wz_errno = errno;
  if (flags & kReport) wz_error(WZE_DELETE, WZ_MSG_BELL_WAIT, at.shown, wz_errno);
  return -1;
}

int cli_sync_folder(const cli_place& at, wz_flags flags) {
  if (::fsync(at.dir_fd) == 0) return 0;
  wz_errno = errno;
  if (flags & WZ_REPORT) {
    char folder[WZ_NAME_LEN];
    folder_of(folder, at.shown);
    wz_error(WZE_SYNC, WZ_MSG_BELL_WAIT, folder, wz_errno);
  }
  return -1;
}

bool cli_can_give_owner(const struct stat& st) {
  const uid_t user = ::geteuid();
  if (user == 0) return true;
  if (st.st_uid != user) return false;
  if (st.st_gid == ::getegid()) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  const int got = ::getgroups(count, groups.data());
  for (int i = 0; i < got; i++)
    if (groups[static_cast<size_t>(i)] == st.st_gid) return true;
  return false;
}

bool cli_can_give_owner_of(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && cli_can_give_owner(st);
}

bool cli_owners_kept(int index_fd, int data_fd) {
  return cli_can_give_owner_of(index_fd) && cli_can_give_owner_of(data_fd);
}

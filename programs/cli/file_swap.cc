// Creating a table's new file and putting it durably in place of the old.
#include "programs/cli/file_swap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "runtime/wz_copy.h"
#include "runtime/wz_file.h"
#include "runtime/wz_filename.h"
#include "runtime/wz_fsops.h"
#include "runtime/wz_sys.h"

namespace {

constexpr int kPrivateMode = 0600;

// Forces the open file to disk and closes it: 0, or -1 with wz_errno the
// first failure's.
int sync_and_close(int fd, wz_flags flags) {
  int result = wz_sync(fd, flags);
  int saved = wz_errno;
  if (wz_close(fd, flags) && !result) return -1;
  wz_errno = saved;
  return result;
}

// The permission bits a file created here would get: the runtime's file
// mode less the process's umask.
mode_t created_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<mode_t>(wz_umask) & ~mask & 07777;
}

}  // namespace

int cli_create_new_file(const char* name, int open_flags, wz_flags flags) {
  if (!(open_flags & O_EXCL)) {
    // Overwriting is asked for: only a regular file of that name is taken
    // away.  A symbolic link, a directory or a device planted there stays,
    // and so does whatever a link points at.
    struct stat st;
    if (::lstat(name, &st) == 0) {
      if (!S_ISREG(st.st_mode)) {
        wz_errno = EEXIST;
        return -1;
      }
      if (wz_delete(name, flags)) return -1;
    } else if (errno != ENOENT) {
      wz_errno = errno;
      return -1;
    }
  }
  open_flags = (open_flags & ~O_TRUNC) | O_EXCL | O_NOFOLLOW;
  const int fd = wz_create(name, kPrivateMode, open_flags, flags);
  if (fd < 0 || cli_name_holds(name, fd)) return fd;
  wz_close(fd, 0);
  return CLI_NEW_FILE_TAKEN;
}

bool cli_name_holds(const char* name, int fd) {
  struct stat opened, named;
  return ::fstat(fd, &opened) == 0 && ::lstat(name, &named) == 0 && S_ISREG(named.st_mode) &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

int cli_sync_directory_of(const char* name, wz_flags flags) {
  char dir[WZ_NAME_LEN];
  if (!dirname_part(dir, name)) {
    dir[0] = '.';
    dir[1] = '\0';
  }
  int fd = wz_open(dir, O_RDONLY | O_DIRECTORY, flags);
  return fd < 0 ? -1 : sync_and_close(fd, flags);
}

int cli_rename_new_file(const char* name, const char* new_name, int new_fd, wz_flags flags) {
  if (!cli_name_holds(new_name, new_fd)) return CLI_SWAP_NOT_OURS;
  if (wz_rename(new_name, name, flags)) return CLI_SWAP_FAILED;
  return cli_sync_directory_of(name, flags) ? CLI_SWAP_DIR_NOT_SYNCED : 0;
}

int cli_ready_new_file(const char* old_name, int new_fd, wz_flags flags) {
  // The status goes before the fsync, so that it reaches the disk with the
  // data.
  const int status = old_name ? wz_fcopystat(old_name, new_fd, flags) : 1;
  if (status == -1) return CLI_SWAP_FAILED;
  if (status == -2) return CLI_SWAP_NO_STATUS;
  if (status == 1 && ::fchmod(new_fd, created_mode())) {
    wz_errno = errno;
    return CLI_SWAP_NO_STATUS;
  }
  return wz_sync(new_fd, flags) ? CLI_SWAP_NOT_SYNCED : 0;
}

int cli_replace_file(const char* old_name, const char* new_name, int new_fd, wz_flags flags) {
  if (int result = cli_ready_new_file(old_name, new_fd, flags)) return result;
  return cli_rename_new_file(old_name, new_name, new_fd, flags);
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

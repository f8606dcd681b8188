// Creating a table's new file and putting it durably in place of the old.
#include "programs/cli/file_swap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/wz_copy.h"
#include "runtime/wz_file.h"
#include "runtime/wz_filename.h"
#include "runtime/wz_fsops.h"
#include "runtime/wz_sys.h"

namespace {

// Forces the open file to disk and closes it: 0, or -1 with wz_errno the
// first failure's.
int sync_and_close(int fd, wz_flags flags) {
  int result = wz_sync(fd, flags);
  int saved = wz_errno;
  if (wz_close(fd, flags) && !result) return -1;
  wz_errno = saved;
  return result;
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
  return wz_create(name, 0, open_flags, flags);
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

int cli_replace_file(const char* old_name, const char* new_name, wz_flags flags) {
  // Opened first without following a link, so that nothing planted under
  // the new name is synced, given the old status or renamed.
  int fd = wz_open(new_name, O_RDONLY | O_NOFOLLOW, flags);
  if (fd < 0) return 1;
  // The status before the fsync, so that it reaches the disk with the
  // data; wz_redel gives it once more just before the rename (and warns of
  // other links to the old file when asked).
  if (wz_copystat(old_name, new_name, flags & ~WZ_LINK_WARNING) < 0) {
    int saved = wz_errno;
    wz_close(fd, 0);
    wz_errno = saved;
    return 1;
  }
  if (sync_and_close(fd, flags)) return 1;
  if (wz_redel(old_name, new_name, flags)) return 1;
  return cli_sync_directory_of(old_name, flags) ? 1 : 0;
}

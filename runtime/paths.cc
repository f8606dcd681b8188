// The current directory, absolute names and symbolic links: the file-name
// calls that ask the system.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "runtime/wz_error.h"
#include "runtime/wz_filename.h"
#include "runtime/wz_strings.h"
#include "runtime/wz_sys.h"

char curr_dir[WZ_NAME_LEN];

namespace {

constexpr size_t kMaxName = WZ_NAME_LEN - 1;

}  // namespace

int wz_getwd(char* buf, size_t size, wz_flags flags) {
  if (size < 2) {  // no room for "/" and the NUL
    wz_errno = ERANGE;
    if (flags & WZ_REPORT) wz_error(WZE_GETWD, WZ_MSG_BELL_WAIT, ERANGE);
    return -1;
  }
  if (curr_dir[0]) {
    if (buf != curr_dir) strmake(buf, curr_dir, size - 1);
    return 0;
  }
  if (!getcwd(buf, size - 1)) {
    int error = errno;
    wz_errno = error;
    if (flags & WZ_REPORT) wz_error(WZE_GETWD, WZ_MSG_BELL_WAIT, error);
    return -1;
  }
  char* end = strend(buf);
  if (end == buf || end[-1] != '/') {
    *end++ = '/';
    *end = 0;
  }
  // Only a whole directory is cached; a cut one would name another place.
  if (buf != curr_dir && static_cast<size_t>(end - buf) <= kMaxName) strmov(curr_dir, buf);
  return 0;
}

int wz_setwd(const char* dir, wz_flags flags) {
  const char* path = (!dir[0] || (dir[0] == '/' && !dir[1])) ? "/" : dir;
  if (chdir(path)) {
    int error = errno;
    wz_errno = error;
    if (flags & WZ_REPORT) wz_error(WZE_SETWD, WZ_MSG_BELL_WAIT, dir, error);
    return -1;
  }
  // Only a whole directory with its "/" is cached, as in wz_getwd: a cut
  // one would name another place.
  size_t length = strlen(dir);
  bool slash = length > 0 && dir[length - 1] == '/';
  if (test_if_hard_path(dir) && length + (slash ? 0 : 1) <= kMaxName) {
    char* end = strmov(curr_dir, dir);
    if (!slash) strmov(end, "/");
  } else {
    curr_dir[0] = 0;
  }
  return 0;
}

char* wz_load_path(char* to, const char* name, const char* prefix) {
  char buff[WZ_NAME_LEN];
  bool dot_slash = name[0] == '.' && name[1] == '/';
  bool dot_dot = name[0] == '.' && name[1] == '.';
  if ((name[0] == '~' && name[1] == '/') || test_if_hard_path(name)) {
    strmake(buff, name, kMaxName);
  } else if (dot_slash || dot_dot || !prefix) {
    const char* rest = name + (dot_slash ? 2 : 0);
    if (wz_getwd(buff, sizeof buff, 0) == 0 && strlen(buff) + strlen(rest) <= kMaxName) {
      strmov(strend(buff), rest);
    } else {
      strmake(buff, name, kMaxName);
    }
  } else {
    char* end = strmake(buff, prefix, kMaxName);
    strmake(end, name, kMaxName - static_cast<size_t>(end - buff));
  }
  strmov(to, buff);
  return to;
}

int wz_readlink(char* to, const char* name, wz_flags flags) {
  return wz_readlinkat(AT_FDCWD, to, name, flags);
}

int wz_readlinkat(int dir_fd, char* to, const char* name, wz_flags flags) {
  // Room for any target the system stores, so that one too long for a name
  // buffer is seen and refused instead of silently cut into another name.
  char buff[PATH_MAX + 1];
  ssize_t length = readlinkat(dir_fd, name, buff, sizeof buff);
  int error = length < 0 ? errno : ENAMETOOLONG;
  if (length < 0 || static_cast<size_t>(length) > kMaxName) {
    wz_errno = error;
    if (error == EINVAL) {  // not a symbolic link
      if (to != name) strmake(to, name, kMaxName);
      return 1;
    }
    if (flags & WZ_REPORT) wz_error(WZE_READLINK, 0, name, error);
    return -1;
  }
  memcpy(to, buff, static_cast<size_t>(length));
  to[length] = 0;
  return 0;
}

int wz_symlink(const char* target, const char* link_name, wz_flags flags) {
  if (symlink(target, link_name)) {
    int error = errno;
    wz_errno = error;
    if (flags & WZ_REPORT) wz_error(WZE_SYMLINK, 0, link_name, target, error);
    return -1;
  }
  return 0;
}

int wz_realpath(char* to, const char* name, wz_flags flags) {
  if (flags & WZ_RESOLVE_LINK) {
    struct stat status;
    if (lstat(name, &status) || !S_ISLNK(status.st_mode)) return 0;
  }
  // The system may write a path of any length: let it allocate the result,
  // and refuse one that does not fit rather than cut it into another name.
  int error;
  if (char* real = realpath(name, nullptr)) {
    size_t length = strlen(real);
    if (length <= kMaxName) memcpy(to, real, length + 1);
    free(real);
    if (length <= kMaxName) return 0;
    error = ENAMETOOLONG;
  } else {
    error = errno;
  }
  wz_errno = error;
  if (flags & WZ_REPORT) wz_error(WZE_REALPATH, 0, name, error);
  wz_load_path(to, name, nullptr);
  return -1;
}

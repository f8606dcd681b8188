// File copy and file sync.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/wz_copy.h"
#include "runtime/wz_error.h"
#include "runtime/wz_file.h"
#include "runtime/wz_sys.h"

namespace {

constexpr size_t kCopyPiece = 4096;
// Reads of the copy end at the end of the file, so a short read is not an
// error there whatever the caller's transfer flags say.
constexpr wz_flags kNotReadFlags = WZ_FAIL_SHORT_IO | WZ_ALL_OR_ERROR | WZ_FULL_IO;

// Copies the open source into the open target in pieces.  False on a read
// or write failure (wz_errno set by the file layer).
bool copy_contents(int from_fd, int to_fd, wz_flags flags) {
  uchar buff[kCopyPiece];
  for (;;) {
    size_t got = wz_read(from_fd, buff, sizeof buff, flags & ~kNotReadFlags);
    if (got == 0) return true;
    if (got == WZ_IO_ERROR) return false;
    if (wz_write(to_fd, buff, got, flags | WZ_ALL_OR_ERROR) == WZ_IO_ERROR) return false;
  }
}

}  // namespace

int wz_copy(const char* from, const char* to, wz_flags flags) {
  struct stat target_status;
  bool keep_target = (flags & WZ_KEEP_TARGET_MODE) && ::stat(to, &target_status) == 0;

  int from_fd = wz_open(from, O_RDONLY, flags);
  if (from_fd < 0) return -1;
  struct stat source_status;
  if (::fstat(from_fd, &source_status)) {
    wz_errno = errno;
    wz_close(from_fd, flags);
    return -1;
  }
  const struct stat& status = keep_target ? target_status : source_status;

  // The target is opened without truncation, so that a target that turns
  // out to be the source itself is refused before a byte of it is lost.
  int open_flags = O_WRONLY | ((flags & WZ_NO_OVERWRITE) ? O_EXCL : 0);
  int to_fd = wz_create(to, static_cast<int>(status.st_mode & 07777), open_flags, flags);
  if (to_fd < 0) {
    wz_close(from_fd, flags);
    return -1;
  }
  struct stat opened;
  bool ok = ::fstat(to_fd, &opened) == 0;
  if (!ok) {
    wz_errno = errno;
  } else if (opened.st_dev == source_status.st_dev && opened.st_ino == source_status.st_ino) {
    wz_errno = EINVAL;
    ok = false;
  } else if (S_ISREG(opened.st_mode) && ::ftruncate(to_fd, 0)) {
    wz_errno = errno;
    ok = false;
  }
  if (!ok && (flags & (WZ_FAIL_NOT_FOUND | WZ_FATAL | WZ_REPORT)))
    wz_error(WZE_CANT_CREATE, WZ_MSG_BELL_WAIT, to, wz_errno);

  if (ok) ok = copy_contents(from_fd, to_fd, flags);
  if (ok && !keep_target) {
    // Through the descriptor, so that nothing put under the name meanwhile
    // is changed.  Owner first: a change of owner clears the set-id bits
    // the mode restores.  Failures are ignored.
    [[maybe_unused]] int ignored = ::fchown(to_fd, status.st_uid, status.st_gid);
    ignored = ::fchmod(to_fd, status.st_mode & 07777);
    if (flags & WZ_COPY_TIME) {
      const struct timespec times[2] = {status.st_atim, status.st_mtim};
      ignored = ::futimens(to_fd, times);
    }
  }
  // Both are closed whatever happened; a failed close fails the copy.
  bool closed = wz_close(from_fd, flags) == 0;
  closed = wz_close(to_fd, flags) == 0 && closed;
  return ok && closed ? 0 : -1;
}

int wz_sync(int fd, wz_flags flags) {
  if (::fsync(fd) == 0) return 0;
  int err = errno;
  wz_errno = err ? err : -1;
  if (flags & WZ_REPORT) wz_error(WZE_SYNC, WZ_MSG_BELL_WAIT, wz_filename(fd), wz_errno);
  return -1;
}

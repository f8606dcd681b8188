// Descriptor I/O and the per-descriptor file table.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/file_table.h"
#include "runtime/wz_alloc.h"
#include "runtime/wz_error.h"
#include "runtime/wz_file.h"
#include "runtime/wz_sys.h"

file_info_entry wz_file_info_default[WZ_NFILE];
file_info_entry* wz_file_info = wz_file_info_default;
uint32_t wz_file_limit = WZ_NFILE;
uint32_t wz_disk_full_wait_secs = 60;

namespace {

constexpr wz_flags kShortIsError = WZ_FAIL_SHORT_IO | WZ_ALL_OR_ERROR;
constexpr wz_flags kReportIO = WZ_FAIL_SHORT_IO | WZ_FATAL | WZ_REPORT;
constexpr wz_flags kReportOpen = WZ_FAIL_NOT_FOUND | WZ_FATAL | WZ_REPORT;

// Linux moves at most 0x7ffff000 bytes in one read, so a larger request
// would come back short although the file holds every byte.  Reads ask for
// at most this much at a time; a piece that comes back whole is followed by
// the next, and only a piece that comes back short is a short read.
constexpr size_t kMaxReadPiece = size_t{1} << 30;
size_t piece(size_t count) { return count < kMaxReadPiece ? count : kMaxReadPiece; }

// The result of a transfer of `total` bytes that moved everything asked for.
size_t complete(size_t total, wz_flags flags) { return (flags & kShortIsError) ? 0 : total; }

// Writes through write(2), or pwrite(2) at *pos (advanced with each partial
// write) when pos is not null.  Only the descriptor write retries, once, a
// write that moved 0 bytes; an interrupted write is always repeated.
size_t write_loop(int fd, const uchar* data, size_t count, wz_off_t* pos, wz_flags flags) {
  size_t total = 0;
  unsigned waits = 0;  // full-disk waits and empty-write retries of this call
  ssize_t written;
  for (;;) {
    errno = 0;
    written = pos ? ::pwrite(fd, data, count, *pos) : ::write(fd, data, count);
    if (written >= 0 && static_cast<size_t>(written) == count) return complete(total + count, flags);
    if (written > 0) {  // partial: the rest follows
      data += written;
      total += static_cast<size_t>(written);
      count -= static_cast<size_t>(written);
      if (pos) *pos += written;
      continue;
    }
    int err = errno;
    // A write of 0 bytes without an error number is treated as the file
    // having grown too large.
    if (written == 0 && err == 0) err = EFBIG;
    wz_errno = err;
    if (err == EINTR) continue;
    if (_wz_thread_var()->abort.load()) flags &= ~WZ_WAIT_IF_FULL;
    if (err == ENOSPC && (flags & WZ_WAIT_IF_FULL)) {
      if (waits % 10 == 0)
        wz_error(WZE_DISK_FULL, WZ_MSG_BELL | WZ_MSG_NO_REFRESH, wz_filename(fd), wz_errno,
                 static_cast<int>(wz_disk_full_wait_secs));
      waits++;
      sleep(wz_disk_full_wait_secs);
      continue;
    }
    if (written == 0 && !pos && waits++ == 0) continue;
    break;
  }
  if (flags & kShortIsError) {
    if (flags & kReportIO) wz_error(WZE_WRITE, WZ_MSG_BELL_WAIT, wz_filename(fd), wz_errno);
    return WZ_IO_ERROR;
  }
  return written < 0 ? WZ_IO_ERROR : total;
}

// Reports a failed (got < 0) or short read of fd and gives the call's result.
size_t read_failed(int fd, ssize_t got, size_t total, wz_flags flags) {
  if (flags & kReportIO) {
    if (got < 0)
      wz_error(WZE_READ, WZ_MSG_BELL_WAIT, wz_filename(fd), wz_errno);
    else if (flags & kShortIsError)
      wz_error(WZE_EOF, WZ_MSG_BELL_WAIT, wz_filename(fd), wz_errno);
  }
  if (got < 0 || (flags & kShortIsError)) return WZ_IO_ERROR;
  return total;
}

}  // namespace

bool file_table_store(int fd, const char* name, file_open_kind kind, wz_flags flags) {
  char* copy = name ? wz_strdup(name, flags) : nullptr;
  if (name && !copy) return false;
  file_info_entry& entry = wz_file_info[fd];
  if (entry.type != UNOPEN) wz_no_flags_free(entry.name);
  entry.name = copy;
  entry.type = kind;
  return true;
}

void file_table_clear(int fd) {
  if (!file_table_holds(fd)) return;
  file_info_entry& entry = wz_file_info[fd];
  if (entry.type == UNOPEN) return;
  wz_no_flags_free(entry.name);
  entry.name = nullptr;
  entry.type = UNOPEN;
}

const char* wz_filename(int fd) {
  if (!file_table_holds(fd)) return "UNKNOWN";
  const file_info_entry& entry = wz_file_info[fd];
  if (entry.type == UNOPEN) return "UNOPENED";
  return entry.name ? entry.name : "UNKNOWN";
}

int wz_register_filename(int fd, const char* name, file_open_kind kind, int error_message_number,
                         wz_flags flags) {
  if (fd < 0) {
    wz_errno = errno;
  } else {
    {
      wz_mutex_guard lock(&THR_LOCK_open);
      // Counted first in every case: when the name cannot be kept, the
      // wz_close below takes the count back to what it was.
      wz_file_opened++;
      if (!file_table_holds(fd) || file_table_store(fd, name, kind, flags)) return fd;
    }
    wz_close(fd, flags);
    wz_errno = ENOMEM;
  }
  if (flags & kReportOpen) wz_error(error_message_number, WZ_MSG_BELL_WAIT, name, wz_errno);
  return -1;
}

int wz_open(const char* name, int open_flags, wz_flags flags) {
  int fd = ::open(name, open_flags, wz_umask);
  return wz_register_filename(fd, name, FILE_BY_OPEN, WZE_FILE_NOT_FOUND, flags);
}

int wz_create(const char* name, int mode, int open_flags, wz_flags flags) {
  int fd = ::open(name, open_flags | O_CREAT, mode ? mode : wz_umask);
  return wz_register_filename(fd, name, FILE_BY_CREATE, WZE_CANT_CREATE, flags);
}

int wz_create_new_at(int dir_fd, const char* name, const char* shown, int mode, int open_flags,
                     wz_flags flags, wz_file_id* made) {
  *made = {false, 0, 0};
  int fd = ::openat(dir_fd, name, open_flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    mode ? mode : wz_umask);
  struct stat st;
  if (fd >= 0 && ::fstat(fd, &st) == 0) *made = {true, st.st_dev, st.st_ino};
  // The umask may have taken bits off `mode`: fchmod gives them exactly.
  if (fd >= 0 && (!made->exists || (mode && ::fchmod(fd, static_cast<mode_t>(mode))))) {
    const int error = errno;
    ::close(fd);
    fd = -1;
    errno = error;
  }
  // A name the file table cannot keep closes the descriptor too.
  fd = wz_register_filename(fd, shown, FILE_BY_CREATE, WZE_CANT_CREATE, flags);
  if (fd < 0 && made->exists) {
    const int error = wz_errno;
    wz_remove_made_at(dir_fd, name, *made);
    *made = {false, 0, 0};
    wz_errno = error;
  }
  return fd;
}

int wz_remove_made_at(int dir_fd, const char* name, const wz_file_id& made) {
  struct stat named;
  if (::fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW)) {
    wz_errno = errno;
    return -1;
  }
  if (!wz_same_file(made, {true, named.st_dev, named.st_ino})) {
    wz_errno = EEXIST;
    return -1;
  }
  if (::unlinkat(dir_fd, name, 0) == 0) return 0;
  wz_errno = errno;
  return -1;
}

int wz_close(int fd, wz_flags flags) {
  wz_mutex_guard lock(&THR_LOCK_open);
  int result = ::close(fd);
  if (result) {
    wz_errno = errno;
    if (flags & (WZ_FATAL | WZ_REPORT))
      wz_error(WZE_CLOSE, WZ_MSG_BELL_WAIT, wz_filename(fd), wz_errno);
  }
  file_table_clear(fd);
  wz_file_opened--;
  return result;
}

wz_off_t wz_seek(int fd, wz_off_t pos, int whence, wz_flags) {
  off_t result = ::lseek(fd, pos, whence);
  if (result < 0) {
    wz_errno = errno;
    return WZ_POS_ERROR;
  }
  return result;
}

wz_off_t wz_tell(int fd, wz_flags flags) { return wz_seek(fd, 0, SEEK_CUR, flags); }

size_t wz_read(int fd, uchar* buffer, size_t count, wz_flags flags) {
  size_t total = 0;  // bytes of earlier rounds: whole pieces, or short reads under WZ_FULL_IO
  for (;;) {
    size_t ask = piece(count);
    errno = 0;
    ssize_t got = ::read(fd, buffer, ask);
    if (got >= 0 && static_cast<size_t>(got) == ask) {
      if (ask == count) return complete(total + count, flags);
      buffer += ask;
      count -= ask;
      total += ask;
      continue;
    }
    if (errno == EINTR) continue;
    wz_errno = errno ? errno : -1;
    if (got > 0 && (flags & WZ_FULL_IO)) {
      buffer += got;
      count -= static_cast<size_t>(got);
      total += static_cast<size_t>(got);
      continue;
    }
    return read_failed(fd, got, total + (got > 0 ? static_cast<size_t>(got) : 0), flags);
  }
}

size_t wz_pread(int fd, uchar* buffer, size_t count, wz_off_t pos, wz_flags flags) {
  flags &= ~WZ_FULL_IO;
  size_t total = 0;  // bytes of earlier whole pieces
  for (;;) {
    size_t ask = piece(count);
    errno = 0;
    ssize_t got = ::pread(fd, buffer, ask, pos);
    if (got >= 0 && static_cast<size_t>(got) == ask) {
      if (ask == count) return complete(total + count, flags);
      buffer += ask;
      count -= ask;
      total += ask;
      pos += static_cast<wz_off_t>(ask);
      continue;
    }
    if (errno == EINTR) continue;
    wz_errno = errno;
    return read_failed(fd, got, total + (got > 0 ? static_cast<size_t>(got) : 0), flags);
  }
}

size_t wz_write(int fd, const uchar* buffer, size_t count, wz_flags flags) {
  return write_loop(fd, buffer, count, nullptr, flags);
}

size_t wz_pwrite(int fd, const uchar* buffer, size_t count, wz_off_t pos, wz_flags flags) {
  return write_loop(fd, buffer, count, &pos, flags);
}

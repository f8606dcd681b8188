// Stream I/O: streams counted in wz_stream_opened and named in the file
// table like descriptors.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>

#include "runtime/file_table.h"
#include "runtime/wz_error.h"
#include "runtime/wz_file.h"
#include "runtime/wz_sys.h"

namespace {

// Wraps C streams so that failures land in wz_errno, are reported as the flags ask, and open
// streams are counted. Opening and closing change the counters and the file table under
// THR_LOCK_open, and the table supplies the names for messages. With either flag below, reads and
// writes return 0 for a complete transfer and WZ_IO_ERROR for a short one; without them they
// return the byte count.
constexpr wz_flags kShortIsError = WZ_FAIL_SHORT_IO | WZ_ALL_OR_ERROR;
constexpr wz_flags kReportIO = WZ_FAIL_SHORT_IO | WZ_FATAL | WZ_REPORT;

// The first three tests match the whole flag word, so O_WRONLY with O_CREAT opens as "w+" and with
// O_APPEND as "a+".
const char* stream_mode(int open_flags) {
  if (open_flags == O_RDONLY) return "r";
  if (open_flags == O_WRONLY) return "w";
  if (open_flags == O_RDWR) return "r+";
  return (open_flags & O_APPEND) ? "a+" : "w+";
}

}  // namespace

FILE* wz_fopen(const char* name, int open_flags, wz_flags flags) {
  FILE* stream = fopen(name, stream_mode(open_flags));
  if (!stream) {
    wz_errno = errno;
  } else {
    int fd = fileno(stream);
    {
      wz_mutex_guard lock(&THR_LOCK_open);
      // A descriptor beyond the table is still counted, just without a name. If the name cannot be
      // stored, the stream is closed again and the call fails with ENOMEM.
      if (!file_table_holds(fd) || file_table_store(fd, name, STREAM_BY_FOPEN, flags)) {
        wz_stream_opened++;
        return stream;
      }
    }
    fclose(stream);  // never counted
    wz_errno = ENOMEM;
  }
  if (flags & (WZ_FAIL_NOT_FOUND | WZ_FATAL | WZ_REPORT))
    wz_error(open_flags == O_RDONLY ? WZE_FILE_NOT_FOUND : WZE_CANT_CREATE, WZ_MSG_BELL_WAIT, name,
             wz_errno);
  return nullptr;
}

FILE* wz_fdopen(int fd, const char* name, int open_flags, wz_flags flags) {
  FILE* stream = fdopen(fd, stream_mode(open_flags));
  if (!stream) {
    wz_errno = errno;
    if (flags & (WZ_FATAL | WZ_REPORT)) wz_error(WZE_OPEN_STREAM, WZ_MSG_BELL_WAIT, wz_errno);
    return nullptr;
  }
  wz_mutex_guard lock(&THR_LOCK_open);
  wz_stream_opened++;
  if (file_table_holds(fd)) {
    file_info_entry& entry = wz_file_info[fd];
    if (entry.type != UNOPEN) {
      wz_file_opened--;  // the descriptor is now counted as a stream
      entry.type = STREAM_BY_FDOPEN;
    } else {
      // A name that cannot be copied leaves the entry nameless ("UNKNOWN").
      if (!file_table_store(fd, name, STREAM_BY_FDOPEN, flags)) entry.type = STREAM_BY_FDOPEN;
    }
  }
  return stream;
}

int wz_fclose(FILE* stream, wz_flags flags) {
  wz_mutex_guard lock(&THR_LOCK_open);
  // Taken first, as the stream is gone after fclose. The mutex stays held until the entry is
  // cleared, so a new open through these functions that gets the same number cannot lose its
  // entry.
  int fd = fileno(stream);
  int result = fclose(stream);
  if (result < 0) {
    wz_errno = errno;
    if (flags & (WZ_FATAL | WZ_REPORT))
      wz_error(WZE_CLOSE, WZ_MSG_BELL_WAIT, wz_filename(fd), wz_errno);
  } else {
    wz_stream_opened--;
  }
  file_table_clear(fd);
  return result;
}

size_t wz_fread(FILE* stream, uchar* buffer, size_t count, wz_flags flags) {
  // End of file leaves errno alone, so a zero afterwards means that there was no system error, and
  // wz_errno becomes -1. Reading 40 of 100 bytes then returns 40, or WZ_IO_ERROR with
  // kShortIsError.
  errno = 0;
  size_t got = fread(buffer, 1, count, stream);
  if (got != count) {
    int err = errno;
    bool failed = ferror(stream);
    if (flags & kReportIO) {
      if (failed)
        wz_error(WZE_READ, WZ_MSG_BELL_WAIT, wz_filename(fileno(stream)), err);
      else if (flags & kShortIsError)
        wz_error(WZE_EOF, WZ_MSG_BELL_WAIT, wz_filename(fileno(stream)), err);
    }
    wz_errno = err ? err : -1;
    if (failed || (flags & kShortIsError)) return WZ_IO_ERROR;
    return got;
  }
  return (flags & kShortIsError) ? 0 : got;
}

size_t wz_fwrite(FILE* stream, const uchar* buffer, size_t count, wz_flags flags) {
  // Followed by hand for the seek after an interruption. If 30 of 100 bytes went out, the retry
  // starts 30 bytes on with 70 left, and total keeps the sum.
  wz_off_t position = ftello(stream);
  size_t total = 0;
  for (;;) {
    errno = 0;
    size_t written = fwrite(buffer, 1, count, stream);
    total += written;
    if (written == count) break;
    int err = errno;
    wz_errno = err;
    buffer += written;
    position += static_cast<wz_off_t>(written);
    count -= written;
    if (err == EINTR) {
      // Go on after the bytes that were written.
      clearerr(stream);
      fseeko(stream, position, SEEK_SET);
      continue;
    }
    if (ferror(stream) || (flags & kShortIsError)) {
      if (flags & kReportIO) wz_error(WZE_WRITE, WZ_MSG_BELL_WAIT, wz_filename(fileno(stream)), err);
      return WZ_IO_ERROR;
    }
    break;
  }
  return (flags & kShortIsError) ? 0 : total;
}

wz_off_t wz_fseek(FILE* stream, wz_off_t pos, int whence, wz_flags) {
  if (fseeko(stream, pos, whence) != 0) return WZ_POS_ERROR;
  return ftello(stream);
}

wz_off_t wz_ftell(FILE* stream, wz_flags) { return ftello(stream); }

// The operations log writer (entry layout in engine/log_format.h).
//
// Every entry is built whole in one buffer and handed to the log in one
// write on its append descriptor, under THR_LOCK_isam (threads of this
// process) and a write lock on the whole log (other processes).  A write
// that the system cuts short (a full disk, a file-size limit) is taken back
// when the log was locked, so the log always holds whole entries and a
// failed entry cannot shift the ones after it.  Write errors are otherwise
// ignored, and writing an entry never changes wz_errno.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/blob.h"
#include "engine/log.h"
#include "engine/log_format.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "runtime/wz_alloc.h"
#include "runtime/wz_file.h"
#include "runtime/wz_filename.h"
#include "runtime/wz_sys.h"

const char* nisam_log_filename = "isam.log";
int log_type = 0;

namespace {

// Entries up to this length are built on the stack.
constexpr size_t kStackEntry = 1024;
constexpr uint32_t kLowBits16 = 0xFFFF;
constexpr int kLogTypeProcess = 1;

// Keeps wz_errno across the writing of one entry.
class KeepErrno {
 public:
  KeepErrno() : saved_(wz_errno) {}
  ~KeepErrno() { wz_errno = saved_; }
  KeepErrno(const KeepErrno&) = delete;
  KeepErrno& operator=(const KeepErrno&) = delete;

 private:
  int saved_;
};

// A buffer for one entry: on the stack when it is short; data() is null
// when no memory could be had (the entry is then not written).
class EntryBuffer {
 public:
  explicit EntryBuffer(size_t length) : length_(length) {
    if (length > kStackEntry) heap_ = static_cast<uchar*>(wz_malloc(length, 0));
    data_ = length > kStackEntry ? heap_ : stack_;
  }
  ~EntryBuffer() { wz_no_flags_free(heap_); }
  EntryBuffer(const EntryBuffer&) = delete;
  EntryBuffer& operator=(const EntryBuffer&) = delete;

  uchar* data() { return data_; }
  size_t length() const { return length_; }

 private:
  uchar stack_[kStackEntry];
  uchar* heap_ = nullptr;
  uchar* data_;
  size_t length_;
};

uint32_t entry_id() {
  return log_type == kLogTypeProcess ? static_cast<uint32_t>(getpid()) : wz_thread_id();
}

// Fills the head; returns where the arguments go.
uchar* start_entry(uchar* to, int command, const isam_info* info, int result) {
  isam_log_head head{static_cast<uint8_t>(command),
                     static_cast<uint16_t>(static_cast<uint32_t>(info->data_fd) & kLowBits16),
                     entry_id(), static_cast<uint16_t>(static_cast<uint32_t>(result) & kLowBits16)};
  isam_log_head_encode(head, to);
  return to + ISAM_LOG_HEAD_LENGTH;
}

void write_entry(const uchar* entry, size_t length) {
  wz_mutex_guard guard(&THR_LOCK_isam);
  int fd = nisam_log_file;
  if (fd < 0) return;
  bool locked = wz_lock(fd, WZ_F_WRLCK, 0, 0, 0) == 0;
  off_t end = locked ? lseek(fd, 0, SEEK_END) : -1;
  ssize_t written;
  do {
    written = write(fd, entry, length);
  } while (written < 0 && errno == EINTR);
  if (written > 0 && static_cast<size_t>(written) < length && end >= 0) {
    if (ftruncate(fd, end)) {
      // Nothing more can be done: the log ends inside this entry.
    }
  }
  if (locked) wz_lock(fd, WZ_F_UNLCK, 0, 0, 0);
}

}  // namespace

int nisam_log(int type) {
  wz_mutex_guard guard(&THR_LOCK_isam);
  log_type = type;
  if (type == 0) {
    if (nisam_log_file < 0) return 0;
    int result = wz_close(nisam_log_file, 0);
    nisam_log_file = -1;
    return result;
  }
  if (nisam_log_file >= 0) return 0;
  char name[WZ_NAME_LEN];
  if (!fn_format(name, nisam_log_filename, "", ".log", FNF_UNPACK_DIR | FNF_SAFE)) {
    wz_errno = ENAMETOOLONG;
    return 1;
  }
  // Not through a link, and not a device or a pipe: the log is a plain
  // file that this process appends to.
  int fd = wz_create(name, 0, O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK, 0);
  if (fd < 0) return 1;
  struct stat status;
  if (fstat(fd, &status) || !S_ISREG(status.st_mode)) {
    wz_close(fd, 0);
    wz_errno = EINVAL;
    return 1;
  }
  nisam_log_file = fd;
  return 0;
}

void _nisam_log(int command, isam_info* info, const char* name, uint32_t length) {
  KeepErrno keep;
  length = std::min(length, ISAM_LOG_MAX_NAME_LENGTH);
  size_t args_length = isam_log_args_length(command);
  EntryBuffer entry(ISAM_LOG_HEAD_LENGTH + args_length + length);
  if (!entry.data()) return;
  uchar* to = start_entry(entry.data(), command, info, 0);
  isam_log_args_encode(command, isam_log_args{0, length}, to);
  memcpy(to + args_length, name, length);
  write_entry(entry.data(), entry.length());
}

void _nisam_log_command(int command, isam_info* info, const uchar* argument, uint32_t length,
                        int result) {
  KeepErrno keep;
  if (!argument) length = 0;
  EntryBuffer entry(ISAM_LOG_HEAD_LENGTH + length);
  if (!entry.data()) return;
  uchar* to = start_entry(entry.data(), command, info, result);
  if (length) memcpy(to, argument, length);
  write_entry(entry.data(), entry.length());
}

void _nisam_log_record(int command, isam_info* info, const uchar* record, wz_off_t pos,
                       int result) {
  KeepErrno keep;
  const isam_share* share = info->share;
  uint32_t record_length = share->base.record_length;
  uint64_t row_length = record_length + _calc_total_blob_length(info, record);
  if (row_length > UINT32_MAX) return;  // L cannot say it
  // A blob whose bytes cannot be found is logged as zeros of its length,
  // and the entry then says the write failed (so it is never replayed).
  for (uint32_t b = 0; b < share->base.blobs; b++)
    if (!_nisam_blob_bytes(info, record, info->blobs[b]) && result == 0)
      result = ISAM_E_BAD_ARGUMENT;

  size_t args_length = isam_log_args_length(command);
  EntryBuffer entry(ISAM_LOG_HEAD_LENGTH + args_length + static_cast<size_t>(row_length));
  if (!entry.data()) return;
  uchar* to = start_entry(entry.data(), command, info, result);
  isam_log_args_encode(
      command, isam_log_args{static_cast<uint32_t>(pos), static_cast<uint32_t>(row_length)}, to);
  to += args_length;
  memcpy(to, record, record_length);
  to += record_length;
  for (uint32_t b = 0; b < share->base.blobs; b++) {
    const isam_blob& blob = info->blobs[b];
    if (const uchar* data = _nisam_blob_bytes(info, record, blob))
      memcpy(to, data, blob.length);
    else
      memset(to, 0, blob.length);
    to += blob.length;
  }
  write_entry(entry.data(), entry.length());
}

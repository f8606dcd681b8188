// Table locks and the write-back of the state block.
//
// Processes are kept apart by a lock on the whole index file; the handles
// of one share count their locks in the share (read_locks, write_locks),
// so that only the first lock and the last unlock move the share's hold on
// the file lock (engine/index_file.h) and read or write the state:
//
//   * the state is re-read whenever the share locks the file from having
//     no lock, and the handle then learns from the state's stamp whether
//     someone else wrote the table meanwhile;
//   * the state is written (stamped) when it changed and the last write
//     lock goes: at the last unlock, or when the last writer goes down to a
//     read lock.  The changed pages in the key cache and the handle's row
//     write cache are written first, so that a process that reads after us
//     never sees a state that names pages or rows not yet on disk;
//   * a flush of the pages that fails (a full disk) is reported by that
//     unlock; the pages it could not write stay changed in the cache, and
//     until a flush of them succeeds every change through the share fails
//     with the write's error, each trying the flush again first
//     (_nisam_unwritten_pages): no change is taken on top of pages that are
//     not on disk.  The state is still written: in memory it is the one
//     the cached pages belong to, and this process reads it back at its
//     next lock;
//   * a change through a handle without a lock locks the file for the
//     length of the call (_nisam_readinfo) and writes the state before it
//     lets go (_nisam_writeinfo).  Under a sibling's write lock it only
//     marks the state changed; under a sibling's read lock it is refused
//     (13): nothing is written while the process holds only a shared lock.
//
// A repair, sort or compression of the table by another process puts new
// files under the table's names while it holds the table's write lock; a
// handle opened before keeps the old files open, and a change through
// them would land in files that are no longer the table.  So a handle
// taking a lock from having none compares its open files (the share's
// index descriptor, its own data descriptor) with the names it opened
// them by, after the file lock is taken: once this process holds the lock,
// no such program is between its rename and its unlock.  A handle that
// already holds a lock needs no check: nothing replaces the files under
// it.  The check is also made when a sibling holds the file lock, since
// the handle's own data descriptor may be older than the sibling's.
//
// The stamp of a state write is (writer_pid, writer_count, writer_stamp):
// the writing process, the writing handle's count of state writes and its
// own stamp (its data descriptor).
#include <sys/stat.h>

#include <cerrno>

#include "engine/header_format.h"
#include "engine/index_file.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "engine/table_lock.h"
#include "runtime/wz_file.h"
#include "runtime/wz_iocache.h"
#include "runtime/wz_keycache.h"
#include "runtime/wz_sys.h"

namespace {

constexpr uint32_t kRecordCaches = ISAM_HANDLE_READ_CACHE | ISAM_HANDLE_WRITE_CACHE;
// The update bits that make a handle's current row doubtful.
constexpr uint32_t kRowDoubtful =
    ISAM_UPD_TABLE_CHANGED | ISAM_UPD_ROW_DELETED | ISAM_UPD_READ_BY_POS;

int last_error() { return wz_errno ? wz_errno : -1; }

// Moves the share's hold on the index file's lock.  0 or the error number.
int file_lock(isam_share* share, isam_file_lock level, wz_flags flags) {
  return _nisam_index_file_lock(share->index_file, &share->file_lock, level, flags) ? last_error()
                                                                                    : 0;
}

// Whether the handle's files are still the table's: for the share's index
// descriptor and the handle's data descriptor, one fstat of the descriptor
// and one stat of the name it was opened by.  0; ISAM_E_FILES_REPLACED when
// another file, or none, is under a name; or the error number of a call
// that failed otherwise.
int files_in_place(const isam_info* info) {
  const struct {
    int fd;
    const char* name;
  } files[] = {{info->share->index_fd, info->index_path}, {info->data_fd, info->data_path}};
  for (const auto& file : files) {
    struct stat open_file, named;
    if (fstat(file.fd, &open_file)) return errno ? errno : -1;
    if (stat(file.name, &named))
      return errno == ENOENT || errno == ENOTDIR ? ISAM_E_FILES_REPLACED : errno ? errno : -1;
    if (open_file.st_dev != named.st_dev || open_file.st_ino != named.st_ino)
      return ISAM_E_FILES_REPLACED;
  }
  return 0;
}

// Stamps the state with this handle's write and writes it.  0 or the error
// number.
int write_state(isam_info* info) {
  isam_share* share = info->share;
  isam_state& state = share->state;
  share->seen_pid = state.writer_pid = share->own_pid;
  info->own_count++;
  info->seen_count = state.writer_count = info->own_count;
  info->seen_stamp = state.writer_stamp = info->own_stamp;
  uchar image[ISAM_STATE_LENGTH];
  isam_state_encode(state, image);
  wz_errno = 0;
  if (wz_pwrite(share->index_fd, image, share->state_length, 0, WZ_ALL_OR_ERROR) != 0)
    return last_error();
  return 0;
}

// Read lock.  0 or the error number.
int lock_read(isam_info* info) {
  isam_share* share = info->share;
  if (info->lock_type == ISAM_LOCK_WRITE) {
    int error = 0;
    if (share->write_locks == 1) {
      // The last writer: what it wrote reaches the file before others may
      // read it.
      if (int e = _nisam_flush_pages(share, FLUSH_KEEP)) error = e;
      if ((info->opt_flag & ISAM_HANDLE_WRITE_CACHE) &&
          wz_b_flush_io_cache(&info->record_cache, 1) && !error)
        error = last_error();
      if (share->changed) {
        if (int e = write_state(info); e && !error) error = e;
        share->changed = 0;
      }
      if (int e = file_lock(share, isam_file_lock::kRead, 0)) return e;
    }
    share->write_locks--;
    share->read_locks++;
    info->lock_type = ISAM_LOCK_READ;
    return error;
  }
  if (share->read_locks == 0 && share->write_locks == 0) {
    if (int e = file_lock(share, isam_file_lock::kRead, info->lock_wait)) return e;
    int e = files_in_place(info);
    if (!e) e = _nisam_read_state(share);
    if (e) {
      file_lock(share, isam_file_lock::kUnlocked, 0);
      return e;
    }
  } else if (int e = files_in_place(info)) {
    return e;
  }
  _nisam_test_if_changed(info);
  share->read_locks++;
  info->lock_type = ISAM_LOCK_READ;
  return 0;
}

// Write lock.  0 or the error number.
int lock_write(isam_info* info) {
  isam_share* share = info->share;
  if (info->lock_type == ISAM_LOCK_READ && share->read_locks == 1) {
    if (int e = file_lock(share, isam_file_lock::kWrite, info->lock_wait)) return e;
    share->read_locks--;
    share->write_locks++;
    info->lock_type = ISAM_LOCK_WRITE;
    return 0;
  }
  // A handle that holds a read lock (beside other readers) was checked
  // when it took it.
  const bool from_none = info->lock_type != ISAM_LOCK_READ;
  if (share->write_locks == 0) {
    isam_file_lock held = share->file_lock;
    if (int e = file_lock(share, isam_file_lock::kWrite, info->lock_wait)) return e;
    int e = from_none ? files_in_place(info) : 0;
    if (!e && share->read_locks == 0) e = _nisam_read_state(share);
    if (e) {
      file_lock(share, held, 0);
      return e;
    }
  } else if (from_none) {
    if (int e = files_in_place(info)) return e;
  }
  _nisam_test_if_changed(info);
  if (info->lock_type == ISAM_LOCK_READ) share->read_locks--;
  share->write_locks++;
  info->lock_type = ISAM_LOCK_WRITE;
  return 0;
}

// Unlock.  Every step runs; the first failure is the result.
int unlock(isam_info* info) {
  isam_share* share = info->share;
  int error = 0;
  bool was_writer = info->lock_type == ISAM_LOCK_WRITE;
  uint32_t& count = info->lock_type == ISAM_LOCK_READ ? share->read_locks : share->write_locks;
  if (count) count--;
  bool last = count == 0;
  if (was_writer && share->write_locks == 0) {
    if (int e = _nisam_flush_pages(share, FLUSH_KEEP)) error = e;
  }
  if (info->opt_flag & kRecordCaches) {
    if (end_io_cache(&info->record_cache) && !error) error = last_error();
  }
  if (last) {
    if (share->changed && share->write_locks == 0) {
      if (int e = write_state(info); e && !error) error = e;
      share->changed = 0;
    }
    int e = 0;
    if (share->read_locks)
      e = file_lock(share, isam_file_lock::kRead, 0);
    else if (share->write_locks == 0)
      e = file_lock(share, isam_file_lock::kUnlocked, 0);
    if (e && !error) error = e;
  }
  info->lock_type = ISAM_LOCK_NONE;
  info->opt_flag &= ~kRecordCaches;
  return error;
}

}  // namespace

int nisam_lock_database(isam_info* info, int lock_type) {
  isam_share* share = info->share;
  if ((share->base.options & ISAM_OPT_READ_ONLY_DATA) || info->lock_type == lock_type) return 0;
  if (lock_type == ISAM_LOCK_NONE && info->lock_type == ISAM_LOCK_EXTERNAL) {
    // Locked from outside: this handle holds no count to give back.
    info->lock_type = ISAM_LOCK_NONE;
    return 0;
  }
  int error = 0;
  {
    wz_mutex_guard guard(&share->mutex);
    switch (lock_type) {
      case ISAM_LOCK_READ:
        error = lock_read(info);
        break;
      case ISAM_LOCK_WRITE:
        error = lock_write(info);
        break;
      case ISAM_LOCK_NONE:
        error = unlock(info);
        break;
      default:
        break;
    }
  }
  if (error) wz_errno = error;
  return error;
}

int _nisam_readinfo(isam_info* info, int lock_type, int check_changed) {
  isam_share* share = info->share;
  if (info->lock_type == ISAM_LOCK_NONE) {
    wz_mutex_guard guard(&share->mutex);
    if (share->read_locks == 0 && share->write_locks == 0) {
      isam_file_lock level =
          lock_type == ISAM_LOCK_WRITE ? isam_file_lock::kWrite : isam_file_lock::kRead;
      if (int e = file_lock(share, level, info->lock_wait)) {
        wz_errno = e;
        return 1;
      }
      int e = files_in_place(info);
      if (!e) e = _nisam_read_state(share);
      if (e) {
        file_lock(share, isam_file_lock::kUnlocked, 0);
        wz_errno = e;
        return 1;
      }
      if (check_changed) _nisam_test_if_changed(info);
      return 0;
    }
    if (lock_type == ISAM_LOCK_WRITE && share->write_locks == 0) {
      wz_errno = ISAM_E_NOT_ALLOWED;
      return -1;
    }
    if (int e = files_in_place(info)) {
      wz_errno = e;
      return 1;
    }
    return 0;
  }
  if (info->lock_type == ISAM_LOCK_READ && lock_type == ISAM_LOCK_WRITE) {
    wz_errno = ISAM_E_NOT_ALLOWED;
    return -1;
  }
  return 0;
}

int _nisam_flush_pages(isam_share* share, key_cache_flush_type type) {
  if (flush_key_blocks(dflt_key_cache, share->index_fd, type)) {
    share->unwritten_pages = errno ? errno : -1;
    return share->unwritten_pages;
  }
  share->unwritten_pages = 0;
  return 0;
}

int _nisam_unwritten_pages(isam_share* share) {
  wz_mutex_guard guard(&share->mutex);
  if (share->unwritten_pages && _nisam_flush_pages(share, FLUSH_KEEP)) {
    wz_errno = share->unwritten_pages;
    return -1;
  }
  return 0;
}

int _nisam_read_state(isam_share* share) {
  uchar image[ISAM_STATE_LENGTH] = {};
  wz_errno = 0;
  if (wz_pread(share->index_fd, image, share->state_length, 0, WZ_ALL_OR_ERROR) != 0)
    return last_error();
  _nisam_decode_state(share, image);
  return 0;
}

int _nisam_lock_file_for_read(isam_info* info) {
  isam_share* share = info->share;
  wz_mutex_guard guard(&share->mutex);
  if (isam_share_locked(share)) return 0;
  if (int e = file_lock(share, isam_file_lock::kRead, info->lock_wait)) {
    wz_errno = e;
    return -1;
  }
  return 0;
}

int _nisam_writeinfo(isam_info* info, int operation) {
  isam_share* share = info->share;
  wz_mutex_guard guard(&share->mutex);
  if (isam_share_locked(share)) {
    if (operation) share->changed = 1;
    return 0;
  }
  int kept = wz_errno;
  int result = 0;
  if (operation) {
    if (int e = write_state(info)) {
      result = 1;
      kept = e;
    }
  }
  if (operation != ISAM_WRITEINFO_KEEP_LOCK) {
    if (int e = file_lock(share, isam_file_lock::kUnlocked, 0); e && !result) {
      wz_errno = e;
      return 1;
    }
  }
  wz_errno = kept;
  return result;
}

void _nisam_end_call_lock(isam_info* info) {
  int kept = wz_errno;
  _nisam_writeinfo(info, ISAM_WRITEINFO_UNLOCK);
  wz_errno = kept;
}

int _nisam_test_if_changed(isam_info* info) {
  isam_share* share = info->share;
  const isam_state& state = share->state;
  if (state.writer_pid == share->seen_pid && state.writer_count == info->seen_count &&
      state.writer_stamp == info->seen_stamp)
    return (info->update & ISAM_UPD_ROW_ACTIVE) && !(info->update & kRowDoubtful) ? 0 : 1;
  // Pages cached by this process may be older than the other process's.
  if (state.writer_pid != share->own_pid) _nisam_flush_pages(share, FLUSH_RELEASE);
  share->seen_pid = state.writer_pid;
  info->seen_count = state.writer_count;
  info->seen_stamp = state.writer_stamp;
  info->update |= ISAM_UPD_TABLE_CHANGED;
  info->data_changed = 1;
  return 1;
}

// The process's open index files (see engine/index_file.h).
//
// Spare descriptors: an open looks the name up by stat() before it opens
// anything, so a file already open is never opened twice.  Only when the
// name changes hands between that stat() and the open (another process
// renames a file into place) can the new descriptor turn out to be a second
// one of a file already open.  Closing it then would drop the process's
// locks on that file, so it is kept as a spare and closed once the process
// holds no lock on the file.
#include "engine/index_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "runtime/wz_alloc.h"
#include "runtime/wz_file.h"
#include "runtime/wz_sys.h"

struct isam_spare_fd {
  int fd;
  isam_spare_fd* next;
};

namespace {

// Every open index file; guarded by THR_LOCK_isam.
isam_index_file* open_files = nullptr;

// A failed call's error number, or 137 when it left none.
int failed(int error) { return error > 0 ? error : ISAM_E_END_OF_FILE; }

isam_index_file* find(uint64_t device, uint64_t inode) {
  for (isam_index_file* file = open_files; file; file = file->next)
    if (file->device == device && file->inode == inode) return file;
  return nullptr;
}

// The level of the process's lock: the highest level any user holds.
isam_file_lock process_level(uint32_t readers, uint32_t writers) {
  if (writers) return isam_file_lock::kWrite;
  return readers ? isam_file_lock::kRead : isam_file_lock::kUnlocked;
}

int lock_type_of(isam_file_lock level) {
  switch (level) {
    case isam_file_lock::kWrite:
      return WZ_F_WRLCK;
    case isam_file_lock::kRead:
      return WZ_F_RDLCK;
    default:
      return WZ_F_UNLCK;
  }
}

// Closes the spares once the process holds no lock on the file.  Caller
// holds the entry's mutex or is its last user.
int close_spares(isam_index_file* file) {
  int result = 0;
  if (file->readers || file->writers) return 0;
  while (isam_spare_fd* spare = file->spares) {
    file->spares = spare->next;
    if (wz_close(spare->fd, 0)) result = -1;
    wz_no_flags_free(spare);
  }
  return result;
}

// A descriptor of a file that is already open: closed at once when that
// drops no lock, else kept as a spare (when no memory is left for that, it
// is closed all the same).
void add_spare(isam_index_file* file, int fd) {
  wz_mutex_guard guard(&file->mutex);
  if (file->readers || file->writers) {
    auto* spare = static_cast<isam_spare_fd*>(wz_malloc(sizeof(isam_spare_fd), 0));
    if (spare) {
      *spare = isam_spare_fd{fd, file->spares};
      file->spares = spare;
      return;
    }
  }
  wz_close(fd, 0);
}

int use(isam_index_file* file, int mode) {
  if (mode == ISAM_MODE_READ_WRITE && file->mode == ISAM_MODE_READ_ONLY) return ISAM_E_NOT_ALLOWED;
  file->users++;
  return 0;
}

}  // namespace

int _nisam_index_file_open(const char* name, int mode, isam_index_file** file) {
  struct stat status;
  if (stat(name, &status) == 0) {
    if (isam_index_file* known = find(status.st_dev, status.st_ino)) {
      if (int error = use(known, mode)) return error;
      *file = known;
      return 0;
    }
  }

  int fd_mode = ISAM_MODE_READ_WRITE;
  int fd = wz_open(name, O_RDWR | O_NONBLOCK, 0);
  if (fd < 0 && (wz_errno == EROFS || wz_errno == EACCES) && mode != ISAM_MODE_READ_WRITE) {
    fd_mode = ISAM_MODE_READ_ONLY;
    fd = wz_open(name, O_RDONLY | O_NONBLOCK, 0);
  }
  if (fd < 0) return failed(wz_errno);
  if (int error = _nisam_check_regular_file(fd)) {
    wz_close(fd, 0);
    return error;
  }
  if (fstat(fd, &status)) {
    int error = errno;
    wz_close(fd, 0);
    return failed(error);
  }
  if (isam_index_file* known = find(status.st_dev, status.st_ino)) {
    add_spare(known, fd);
    if (int error = use(known, mode)) return error;
    *file = known;
    return 0;
  }

  auto* entry = static_cast<isam_index_file*>(wz_malloc(sizeof(isam_index_file), WZ_ZERO_FILL));
  if (!entry) {
    wz_close(fd, 0);
    return ISAM_E_OUT_OF_MEMORY;
  }
  entry->device = status.st_dev;
  entry->inode = status.st_ino;
  entry->fd = fd;
  entry->mode = fd_mode;
  entry->users = 1;
  pthread_mutex_init(&entry->mutex, nullptr);
  entry->next = open_files;
  open_files = entry;
  *file = entry;
  return 0;
}

int _nisam_check_regular_file(int fd) {
  struct stat status;
  if (fstat(fd, &status)) return failed(errno);
  if (!S_ISREG(status.st_mode)) return ISAM_E_INDEX_CRASHED;
  const int flags = fcntl(fd, F_GETFL);
  if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) return failed(errno);
  return 0;
}

int _nisam_index_file_lock(isam_index_file* file, isam_file_lock* held, isam_file_lock level,
                           wz_flags flags) {
  wz_mutex_guard guard(&file->mutex);
  if (*held == level) return 0;
  uint32_t readers = file->readers, writers = file->writers;
  if (*held == isam_file_lock::kRead) readers--;
  if (*held == isam_file_lock::kWrite) writers--;
  if (level == isam_file_lock::kRead) readers++;
  if (level == isam_file_lock::kWrite) writers++;
  isam_file_lock now = process_level(file->readers, file->writers);
  isam_file_lock next = process_level(readers, writers);
  if (next != now && wz_lock(file->fd, lock_type_of(next), 0, 0, flags)) return -1;
  file->readers = readers;
  file->writers = writers;
  *held = level;
  close_spares(file);
  return 0;
}

int _nisam_index_file_replace(isam_share* share, int fd, int* old_fd) {
  isam_index_file* file = share->index_file;
  struct stat status;
  if (file->users != 1 || file->spares) {
    wz_errno = EINVAL;
    return -1;
  }
  if (fstat(fd, &status)) {
    wz_errno = errno;
    return -1;
  }
  wz_mutex_guard guard(&file->mutex);
  *old_fd = file->fd;
  file->fd = share->index_fd = fd;
  file->device = status.st_dev;
  file->inode = status.st_ino;
  file->mode = ISAM_MODE_READ_WRITE;
  return 0;
}

int _nisam_index_file_close(isam_index_file* file, isam_file_lock* held) {
  int result = 0;
  if (held && *held != isam_file_lock::kUnlocked &&
      _nisam_index_file_lock(file, held, isam_file_lock::kUnlocked, 0)) {
    // The user is gone all the same: its hold must not outlive it.
    wz_mutex_guard guard(&file->mutex);
    if (*held == isam_file_lock::kRead) file->readers--;
    if (*held == isam_file_lock::kWrite) file->writers--;
    *held = isam_file_lock::kUnlocked;
    result = -1;
  }
  if (--file->users > 0) return result;

  for (isam_index_file** link = &open_files; *link; link = &(*link)->next) {
    if (*link == file) {
      *link = file->next;
      break;
    }
  }
  // The last user is gone: no lock of this process can be lost any more.
  file->readers = file->writers = 0;
  if (close_spares(file)) result = -1;
  if (wz_close(file->fd, 0)) result = -1;
  pthread_mutex_destroy(&file->mutex);
  wz_no_flags_free(file);
  return result;
}

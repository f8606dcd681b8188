// Internal to the engine; programs reach it through engine/nisam_maint.h.
// The process's open index files: one descriptor per file, shared by every
// share of that file, and the one file lock the process holds on it.
//
// Advisory file locks belong to the process and the file, not to a
// descriptor: closing any descriptor of a file drops every lock the process
// holds on it, and a lock call on any descriptor replaces the lock the
// process holds.  So an index file is opened once per process, whatever
// name it is reached by: entries are keyed by device and inode, and the
// descriptor is closed when the last share that uses it goes.  Normally one
// share uses an entry; a second share of the same file exists only after its
// reuse was forbidden.
//
// Each user of the file lock (a share, or an open reading its header) holds
// a level: unlocked, read or write.  The process's lock on the file is the
// highest level held by any user, and a lock call is made only when that
// changes; so one share unlocking cannot take the lock away from another
// share of the same file.  It follows that the descriptor is locked and
// unlocked only through _nisam_index_file_lock, and a share's index_fd is
// never replaced on its own: a lock call made on the descriptor directly
// is not seen here, and a later move that seems to change nothing would
// be skipped.
//
// Invariants:
//   * every entry has users >= 1 and a descriptor open in `mode`;
//   * readers and writers count the users holding that level; the process
//     holds a write lock on the file while writers > 0, else a read lock
//     while readers > 0, else none (unless wz_disable_locking);
//   * a descriptor this module opened is closed only when the process can
//     hold no lock on the file (see spare descriptors in index_file.cc).
//
// Concurrency: opening and closing run under THR_LOCK_isam (the callers,
// nisam_open and nisam_close, hold it); lock moves run under the entry's own
// mutex, which a waiting lock call keeps.
//
// Built by: engine/index_file.cc.  Tested by:
// tests/engine/index_file_test.cc, tests/engine/table_lock_test.cc.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "runtime/wz_base.h"

// Levels of a user's hold on an index file's lock: their own type, so that
// they cannot be mixed up with a handle's lock types (ISAM_LOCK_*).
enum class isam_file_lock : int32_t { kUnlocked = 0, kRead = 1, kWrite = 2 };

struct isam_spare_fd;
struct isam_share;

struct isam_index_file {
  uint64_t device;
  uint64_t inode;
  int fd;
  int mode;               // ISAM_MODE_READ_WRITE or ISAM_MODE_READ_ONLY: how fd was opened
  uint32_t users;         // shares (and opens in progress) using fd
  uint32_t readers;       // users holding isam_file_lock::kRead
  uint32_t writers;       // users holding isam_file_lock::kWrite
  isam_spare_fd* spares;  // descriptors of this file that may not be closed yet
  pthread_mutex_t mutex;  // guards readers, writers and the lock calls
  isam_index_file* next;
};

// Gives in *file the entry of the index file `name` (a real path), opening
// it when the process has it nowhere open: read-write, or read-only when
// that is refused with EROFS or EACCES and mode is ISAM_MODE_READ_ONLY.  An
// entry opened read-only refuses mode ISAM_MODE_READ_WRITE with 13; a file
// that is not a regular file is no table (126).  The entry's users count
// rises by one.  0, or the error number (137 when the failing call left
// none).  Caller holds THR_LOCK_isam.
int _nisam_index_file_open(const char* name, int mode, isam_index_file** file);

// A table's files are regular files.  Their opens add O_NONBLOCK, so that
// the open of a FIFO (which waits for a writer when opened for reading)
// returns at once; this then checks the descriptor: 0 for a regular file,
// its O_NONBLOCK taken off again; 126 for anything else (a FIFO, a device
// such as /dev/zero, a directory); or the error number of fstat or fcntl.
// The caller closes the descriptor on failure.
int _nisam_check_regular_file(int fd);

// Moves a user's hold to `level`; *held is that user's
// current level.  When the process's lock on the file changes, locks with
// wz_lock and `flags` (0 or WZ_NO_WAIT).  0; or -1 with wz_errno,
// *held and the counts unchanged.
int _nisam_index_file_lock(isam_index_file* file, isam_file_lock* held, isam_file_lock level,
                           wz_flags flags);

// Switches the share to another index file: fd, a descriptor of a
// complete index file opened read-write that the caller has locked as the
// process's lock on the share's file stands, becomes the descriptor of the
// share's entry and its index_fd.  *old_fd receives the entry's old
// descriptor, still open, so that the process keeps its lock on the old
// file until the caller closes it (e.g. once the new file has taken the
// old one's name).  0; -1 with wz_errno 22 and nothing changed while
// another share uses the entry or spare descriptors of the old file wait
// (closing them would drop that lock), or with fstat's error.
int _nisam_index_file_replace(isam_share* share, int fd, int* old_fd);

// Ends a use: drops the user's hold (*held, may be null), lowers users, and
// closes the descriptor with the last user.  0, or -1 with wz_errno when
// the close failed.  Caller holds THR_LOCK_isam.
int _nisam_index_file_close(isam_index_file* file, isam_file_lock* held);

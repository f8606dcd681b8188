// Descriptor and stream I/O, the per-descriptor file table and advisory
// record locks.
//
// Every call takes the caller's wz_flags last, leaves the reason of a
// failure in wz_errno and reports it with a numbered message when the flags
// ask for it (WZ_FATAL only asks for the report here: nothing in this layer
// ends the process).
//
// Result conventions, the same for the whole layer:
//   * byte counts are size_t.  Reads and writes return the byte count, or,
//     with WZ_FAIL_SHORT_IO or WZ_ALL_OR_ERROR, 0 for a complete transfer;
//     any failure is WZ_IO_ERROR ((size_t)-1).  Callers compare against
//     WZ_IO_ERROR, never against a negative number.
//   * file positions are 64-bit (wz_off_t, handed to lseek/pread/pwrite and
//     fseeko/ftello unchanged); a failed seek or tell is WZ_POS_ERROR (-1).
//   * everything else (open, close, lock) is an int: a descriptor or 0 for
//     success, -1 for failure.
//
// The file table: wz_file_info points to wz_file_limit entries, one per
// descriptor below the limit.  An entry holds a copy of the name the file
// was opened under (owned by the table, from wz_strdup) and how it was
// opened; it is filled by a successful open and emptied by the close of its
// descriptor or stream.  Descriptors at or above the limit are counted in
// wz_file_opened / wz_stream_opened but get no entry.  THR_LOCK_open guards
// the table and both counters; wz_filename reads the table without it.
//
// Built by: runtime/file_io.cc, runtime/stream_io.cc, runtime/file_lock.cc.
// Tested by: tests/runtime/file_io_test.cc, tests/runtime/file_lock_test.cc.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "runtime/wz_base.h"

inline constexpr size_t WZ_IO_ERROR = static_cast<size_t>(-1);
inline constexpr wz_off_t WZ_POS_ERROR = -1;

// Lock types taken by wz_lock: read (shared), write (exclusive) and unlock.
inline constexpr int WZ_F_RDLCK = F_RDLCK;
inline constexpr int WZ_F_WRLCK = F_WRLCK;
inline constexpr int WZ_F_UNLCK = F_UNLCK;

// How a descriptor in the file table was opened.
enum file_open_kind : int {
  UNOPEN = 0,
  FILE_BY_OPEN = 1,
  FILE_BY_CREATE = 2,
  STREAM_BY_FOPEN = 3,
  STREAM_BY_FDOPEN = 4,
  FILE_BY_MKSTEMP = 5,  // created by the temporary-file maker
};

struct file_info_entry {
  char* name;           // copy owned by the table; null only when kind is UNOPEN
  file_open_kind type;
};

inline constexpr uint32_t WZ_NFILE = 64;
extern file_info_entry wz_file_info_default[WZ_NFILE];
extern file_info_entry* wz_file_info;  // wz_file_info_default unless replaced
extern uint32_t wz_file_limit;         // entries of wz_file_info (64)

// Record locks.
extern uint8_t wz_disable_locking;          // non-zero: wz_lock succeeds without locking
extern uint32_t wz_time_to_wait_for_lock;   // bound of a WZ_NO_WAIT wait, seconds (2)
extern volatile sig_atomic_t wz_have_got_alarm;
// The alarm-signal handler installed during a WZ_NO_WAIT wait: sets
// wz_have_got_alarm.
extern "C" void wz_set_alarm_variable(int signo);

// Interval of the full-disk wait of WZ_WAIT_IF_FULL writes, seconds (60).
extern uint32_t wz_disk_full_wait_secs;

// Opens with permission mode wz_umask; returns the descriptor or -1.
// Reports message 0 with WZ_FAIL_NOT_FOUND, WZ_FATAL or WZ_REPORT.
int wz_open(const char* name, int open_flags, wz_flags flags);
// Opens with O_CREAT added, permission mode `mode` (0: wz_umask); returns
// the descriptor or -1.  Reports message 1 like wz_open.
int wz_create(const char* name, int mode, int open_flags, wz_flags flags);

// A file's identity, device and inode (exists false: no file).
struct wz_file_id {
  bool exists;
  dev_t dev;
  ino_t ino;
};
// Whether a and b are one file that exists.
inline bool wz_same_file(const wz_file_id& a, const wz_file_id& b) {
  return a.exists && b.exists && a.dev == b.dev && a.ino == b.ino;
}

// Creates `name` relative to the folder open on dir_fd (AT_FDCWD: the
// current directory) for a file that must be this process's own: never
// over anything that stands under the name (O_EXCL), never through a
// symbolic link (O_NOFOLLOW); open_flags adds the access mode and others.
// With `mode` non-zero the file gets those permission bits exactly, the
// process's umask notwithstanding; with 0 it gets wz_umask less the
// umask, as wz_create.  Registered under `shown`.  Returns the descriptor,
// *made the file's identity; or -1 with wz_errno set (message 1 per
// flags), a file made before the failure removed again while its name
// still denotes it.
int wz_create_new_at(int dir_fd, const char* name, const char* shown, int mode, int open_flags,
                     wz_flags flags, wz_file_id* made);
// Removes `name` from the folder open on dir_fd only while it denotes,
// without following a link, the file `made`.  0 when it is removed; -1
// with wz_errno set when it is not (another file, or the removal failed).
int wz_remove_made_at(int dir_fd, const char* name, const wz_file_id& made);

// Records a descriptor that was just opened (fd < 0: the open failed and
// errno holds the reason).  Returns fd, or -1 after reporting
// error_message_number with the name and wz_errno.
int wz_register_filename(int fd, const char* name, file_open_kind kind, int error_message_number,
                         wz_flags flags);
// Closes, empties the table entry and lowers wz_file_opened even when the
// close fails.  Returns 0 or -1 (message 4 with WZ_FATAL or WZ_REPORT).
int wz_close(int fd, wz_flags flags);

// New position, or WZ_POS_ERROR with wz_errno set; no message.
wz_off_t wz_seek(int fd, wz_off_t pos, int whence, wz_flags flags);
wz_off_t wz_tell(int fd, wz_flags flags);

// Reads up to count bytes.  An interrupted read is repeated.  A short read
// sets wz_errno to -1 (wz_pread: to errno, so 0 at the end of the file).
// WZ_FULL_IO (wz_read only) keeps reading after a short read until count
// bytes came or the end of the file; a read that ends at the end of the file
// is then a short read of the whole call.
size_t wz_read(int fd, uchar* buffer, size_t count, wz_flags flags);
size_t wz_pread(int fd, uchar* buffer, size_t count, wz_off_t pos, wz_flags flags);
// Writes count bytes, continuing after partial writes and interrupts.  With
// WZ_WAIT_IF_FULL a full disk is waited out in steps of
// wz_disk_full_wait_secs (message 20 at the first and every tenth wait)
// until space is freed or the thread's abort flag is set.
size_t wz_write(int fd, const uchar* buffer, size_t count, wz_flags flags);
size_t wz_pwrite(int fd, const uchar* buffer, size_t count, wz_off_t pos, wz_flags flags);

// Advisory lock of [start, start + length) (length 0: to the end of the file
// and beyond) of type WZ_F_RDLCK, WZ_F_WRLCK or WZ_F_UNLCK.  Without
// WZ_NO_WAIT it waits for as long as it takes; with it, it tries once and
// then waits at most wz_time_to_wait_for_lock seconds.  Returns 0, or -1
// with wz_errno 11 (EAGAIN) for a lock refused by a conflicting one or by
// the time limit.  Only WZ_REPORT reports (message 10, or 11 for unlock).
int wz_lock(int fd, int lock_type, wz_off_t start, wz_off_t length, wz_flags flags);

// Streams.  Open flags choose the mode: exactly O_RDONLY "r", exactly
// O_WRONLY "w", exactly O_RDWR "r+"; otherwise "a+" with O_APPEND, else "w+".
FILE* wz_fopen(const char* name, int open_flags, wz_flags flags);
// The descriptor becomes counted as a stream; an entry already in the table
// keeps its name.
FILE* wz_fdopen(int fd, const char* name, int open_flags, wz_flags flags);
// The stream's close result (0, or EOF).  Only a successful close lowers
// wz_stream_opened; the table entry is emptied either way.
int wz_fclose(FILE* stream, wz_flags flags);
size_t wz_fread(FILE* stream, uchar* buffer, size_t count, wz_flags flags);
size_t wz_fwrite(FILE* stream, const uchar* buffer, size_t count, wz_flags flags);
// New position, or WZ_POS_ERROR (wz_errno untouched).
wz_off_t wz_fseek(FILE* stream, wz_off_t pos, int whence, wz_flags flags);
wz_off_t wz_ftell(FILE* stream, wz_flags flags);

// The registered name of a descriptor; "UNKNOWN" outside the table,
// "UNOPENED" for an empty entry.
const char* wz_filename(int fd);

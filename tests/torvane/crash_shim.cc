// A library to preload into a program under test (LD_PRELOAD) that ends
// the process with SIGKILL just before its Nth write, fsync or rename, as
// a crash at that moment would: the call never happens.  It can make the
// Nth call fail instead, or come back short, as a failing or filling disk
// would.
//
//   WZ_CRASH_AT=<n>      the call to end at, counted from 1; without it (or
//                        0) nothing is ended, the calls are only counted
//   WZ_CRASH_ON=<kinds>  which calls count: any of the letters w (write,
//                        pwrite and their vector forms, on regular files
//                        only), s (fsync, fdatasync), r (rename, renameat,
//                        renameat2), R (read, pread and their vector forms,
//                        on regular files only); default "wsr"
//   WZ_CRASH_FAIL=<errno>  call WZ_CRASH_AT returns -1 with this errno
//                        instead of ending the process
//   WZ_CRASH_TIMES=<k>   with WZ_CRASH_FAIL: k calls fail, from call
//                        WZ_CRASH_AT on (default 1); the later ones work,
//                        as after a full disk got space again
//   WZ_CRASH_SHORT=1     call WZ_CRASH_AT, a write, comes back short, as a
//                        write that meets the end of the disk or of the
//                        allowed file size does: of the bytes that would
//                        grow the file it writes only half, and returns the
//                        count written.  With WZ_CRASH_FAIL the k calls
//                        after it fail with that errno (the rest of the
//                        bytes met the same limit); a write that grows
//                        nothing meets no limit and fails whole with it
//                        (a disk does not tear a write inside its sectors)
//   WZ_CRASH_SLEEP=<ms>  every sleep(3) of the program sleeps this many
//                        milliseconds instead of its seconds, so that a run
//                        that waits out a full disk ends in test time
//   WZ_CRASH_COUNT=<file>  at the end of a run that was not ended, the
//                        number of calls counted is written there
//   WZ_CRASH_LOG=<file>  every counted call appends a line to the file:
//                        its number, its kind letter and the file it works
//                        on (the descriptor's path; a rename's source)
//
// It can also play someone else who can write the folder of a table:
//
//   WZ_SWAP_NAME=<path>  right after the program creates the file <path>
//   WZ_SWAP_TO=<path>    (an open with O_CREAT of exactly that name), the
//                        name is replaced by a symbolic link to WZ_SWAP_TO;
//                        once a run
//   WZ_SWAP_AT=sync      ... instead right after the first fsync of a
//                        descriptor open on <path>
//   WZ_SWAP_AT=open      ... instead right after the first open of <path>
//                        that opens the file itself (not a mere O_PATH
//                        look), whether it creates it or not
//   WZ_SWAP_VICTIM=<path>  the name replaced at that moment, instead of
//                        WZ_SWAP_NAME itself: a file is removed first, a
//                        folder is renamed away to "<path>.moved"
//   WZ_SWAP_OWNER=<uid>  the planted link belongs to that user (and the
//                        group of the same number), as one they made
//   WZ_CREATE_LOG=<file> every open that creates a file appends a line
//                        "<name> <permission bits in octal>": the bits
//                        fstat gives right after the open
//
// A name opened or renamed relative to a folder descriptor is taken whole:
// the folder's path (as /proc/self/fd tells it) and the name, so that the
// settings and logs speak of whole paths whatever the program passes.
//
// Built without the sanitizers, so that it sits in front of their own
// interceptors; the program under test then needs
// ASAN_OPTIONS=verify_asan_link_order=0.
//
// Built by: tests/torvane/CMakeLists.txt.  Used by:
// tests/torvane/crash_test.cc, tests/torvane/io_fault_test.cc,
// tests/torvane/repair_files_test.cc, tests/pellund/crash_test.cc,
// tests/pellund/io_fault_test.cc, tests/pellund/table_swap_test.cc,
// tests/cli/cli_test.cc.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<long> calls{0};

template <typename Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

using write_fn = ssize_t (*)(int, const void*, size_t);

// The real write, for the shim's own output: it must neither be counted
// nor fail.
ssize_t real_write(int fd, const void* data, size_t count) {
  static write_fn real = next<write_fn>("write");
  return real(fd, data, count);
}

using open_fn = int (*)(const char*, int, ...);

// The real open, for the shim's own files: they are neither logged nor
// planted on.
int real_open(const char* name, int flags, mode_t mode) {
  static open_fn real = next<open_fn>("open");
  return real(name, flags, mode);
}

// The real rename, for the moves the shim makes as someone else: they are
// not the program's renames, so neither counted, logged, ended nor failed.
int real_rename(const char* from, const char* to) {
  using fn = int (*)(const char*, const char*);
  static fn real = next<fn>("rename");
  return real(from, to);
}

long setting(const char* name, long fallback) {
  const char* value = getenv(name);
  return value && *value ? atol(value) : fallback;
}

bool counts(char kind) {
  const char* kinds = getenv("WZ_CRASH_ON");
  return strchr(kinds ? kinds : "wsr", kind) != nullptr;
}

// One line of WZ_CRASH_LOG: the call's number, kind and file.
void log_call(long n, char kind, int fd, const char* name) {
  const char* file = getenv("WZ_CRASH_LOG");
  if (!file) return;
  char path[PATH_MAX] = "?";
  if (!name) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t length = readlink(link, path, sizeof path - 1);
    path[length > 0 ? length : 1] = '\0';
    name = path;
  }
  char line[PATH_MAX + 64];
  int length = snprintf(line, sizeof line, "%ld %c %s\n", n, kind, name);
  int log = real_open(file, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (log < 0) return;
  if (length > 0) {
    [[maybe_unused]] ssize_t ignored =
        real_write(log, line, static_cast<size_t>(length) < sizeof line ? length : sizeof line - 1);
  }
  close(log);
}

enum class fault { kNone, kFail, kShort };

// Counts a call of this kind on descriptor fd (or, for a rename, the file
// named): ends the process when it is the call asked for, or says how the
// call is to go wrong (kFail: errno is set, the call returns -1).
fault before(char kind, int fd, const char* name = nullptr) {
  if (!counts(kind)) return fault::kNone;
  long n = ++calls;
  log_call(n, kind, fd, name);
  const long at = setting("WZ_CRASH_AT", 0);
  if (at <= 0 || n < at) return fault::kNone;
  const char* fail = getenv("WZ_CRASH_FAIL");
  const bool shorten = setting("WZ_CRASH_SHORT", 0) != 0;
  if (!fail && !shorten) {
    if (n == at) kill(getpid(), SIGKILL);
    return fault::kNone;
  }
  if (shorten && n == at) return kind == 'w' ? fault::kShort : fault::kNone;
  const long first = shorten ? at + 1 : at;
  if (fail && n >= first && n < first + setting("WZ_CRASH_TIMES", 1)) {
    errno = atoi(fail);
    return fault::kFail;
  }
  return fault::kNone;
}

bool regular(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

fault before_io(char kind, int fd) { return regular(fd) ? before(kind, fd) : fault::kNone; }

// The bytes a short write of count bytes at pos moves: those inside the
// file and half of those that would grow it; 0 when it grows nothing.
size_t shortened(int fd, size_t count, off_t pos) {
  struct stat st;
  if (fstat(fd, &st) != 0) return count / 2;
  size_t inside = pos < st.st_size ? static_cast<size_t>(st.st_size - pos) : 0;
  if (inside >= count) return 0;
  return inside + (count - inside) / 2;
}

// A short write of count bytes at pos: -1 with WZ_CRASH_FAIL's errno when it
// would grow nothing, else the bytes it is to move (*moved).
bool short_write(int fd, size_t count, off_t pos, size_t* moved) {
  *moved = shortened(fd, count, pos);
  if (*moved || count == 0) return true;
  const char* fail = getenv("WZ_CRASH_FAIL");
  errno = fail ? atoi(fail) : EIO;
  return false;
}

size_t vector_bytes(const struct iovec* iov, int count) {
  size_t total = 0;
  for (int i = 0; i < count; i++) total += iov[i].iov_len;
  return total;
}

// The first `left` bytes of a vector, as a vector of its own in `out`
// (IOV_MAX entries); returns its entry count.
int shortened(const struct iovec* iov, int count, size_t left, struct iovec* out) {
  int used = 0;
  for (int i = 0; i < count && i < IOV_MAX && left > 0; i++, used++) {
    out[i] = iov[i];
    if (out[i].iov_len > left) out[i].iov_len = left;
    left -= out[i].iov_len;
  }
  return used;
}

std::atomic<bool> swapped{false};

// The whole name of `path` opened or renamed relative to the folder open
// on dir: the path itself when it is absolute or relative to the current
// directory.  Into `to` (PATH_MAX bytes).
const char* whole_name(int dir, const char* path, char* to) {
  if (!path || path[0] == '/' || dir == AT_FDCWD) return path;
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
  const ssize_t length = readlink(link, to, PATH_MAX - 1);
  if (length <= 0) return path;
  to[length] = '\0';
  if (strlen(to) + 1 + strlen(path) >= PATH_MAX) return path;
  strcat(to, "/");
  strcat(to, path);
  return to;
}

// The planted link, when `path` is the name asked for (once): in place of
// WZ_SWAP_VICTIM, or of the name itself.
void swap_name(const char* path) {
  const char* name = getenv("WZ_SWAP_NAME");
  const char* to = getenv("WZ_SWAP_TO");
  if (!name || !to || !path || strcmp(name, path) != 0 || swapped.exchange(true)) return;
  const char* victim = getenv("WZ_SWAP_VICTIM");
  if (!victim || !*victim) victim = path;
  struct stat st;
  if (lstat(victim, &st) == 0 && S_ISDIR(st.st_mode)) {
    char moved[PATH_MAX];
    snprintf(moved, sizeof moved, "%s.moved", victim);
    real_rename(victim, moved);
  } else {
    unlink(victim);
  }
  [[maybe_unused]] int ignored = symlink(to, victim);
  if (const char* owner = getenv("WZ_SWAP_OWNER")) {
    const uid_t uid = static_cast<uid_t>(atol(owner));
    ignored = lchown(victim, uid, static_cast<gid_t>(uid));
  }
}

bool swap_at(const char* moment) {
  const char* at = getenv("WZ_SWAP_AT");
  return strcmp(at && *at ? at : "create", moment) == 0;
}

// After an open with `flags` gave fd: the creation's log line, and the
// planted link.
void after_open(int fd, const char* path, int flags) {
  if (fd < 0) return;
  if (!(flags & O_PATH) && swap_at("open")) swap_name(path);
  if (!(flags & O_CREAT)) return;
  if (const char* file = getenv("WZ_CREATE_LOG")) {
    struct stat st;
    if (fstat(fd, &st) == 0) {
      char line[PATH_MAX + 32];
      const int length = snprintf(line, sizeof line, "%s %o\n", path, st.st_mode & 07777);
      const int log = real_open(file, O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (log >= 0 && length > 0) {
        [[maybe_unused]] ssize_t ignored = real_write(
            log, line, static_cast<size_t>(length) < sizeof line ? length : sizeof line - 1);
      }
      if (log >= 0) close(log);
    }
  }
  if (swap_at("create")) swap_name(path);
}

// After an fsync of fd: the planted link, when asked for then.
void after_sync(int fd) {
  if (!swap_at("sync") || !getenv("WZ_SWAP_NAME")) return;
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, path, sizeof path - 1);
  if (length <= 0) return;
  path[length] = '\0';
  swap_name(path);
}

__attribute__((destructor)) void report_count() {
  const char* file = getenv("WZ_CRASH_COUNT");
  if (!file) return;
  int fd = real_open(file, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return;
  char text[32];
  int length = snprintf(text, sizeof text, "%ld\n", calls.load());
  if (length > 0) {
    [[maybe_unused]] ssize_t ignored = real_write(fd, text, static_cast<size_t>(length));
  }
  close(fd);
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* data, size_t count) {
  static write_fn real = next<write_fn>("write");
  switch (before_io('w', fd)) {
    case fault::kFail: return -1;
    case fault::kShort: {
      size_t moved;
      if (!short_write(fd, count, lseek(fd, 0, SEEK_CUR), &moved)) return -1;
      return real(fd, data, moved);
    }
    case fault::kNone: break;
  }
  return real(fd, data, count);
}

}  // extern "C"

namespace {

using pwrite_fn = ssize_t (*)(int, const void*, size_t, off_t);

// pwrite and pwrite64 through the real one.
ssize_t positioned_write(pwrite_fn real, int fd, const void* data, size_t count, off_t pos) {
  switch (before_io('w', fd)) {
    case fault::kFail: return -1;
    case fault::kShort: {
      size_t moved;
      if (!short_write(fd, count, pos, &moved)) return -1;
      return real(fd, data, moved, pos);
    }
    case fault::kNone: break;
  }
  return real(fd, data, count, pos);
}

}  // namespace

extern "C" {

ssize_t pwrite(int fd, const void* data, size_t count, off_t pos) {
  static pwrite_fn real = next<pwrite_fn>("pwrite");
  return positioned_write(real, fd, data, count, pos);
}

ssize_t pwrite64(int fd, const void* data, size_t count, off_t pos) {
  static pwrite_fn real = next<pwrite_fn>("pwrite64");
  return positioned_write(real, fd, data, count, pos);
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
  using fn = ssize_t (*)(int, const struct iovec*, int);
  static fn real = next<fn>("writev");
  struct iovec part[IOV_MAX];
  switch (before_io('w', fd)) {
    case fault::kFail: return -1;
    case fault::kShort: {
      size_t moved;
      if (!short_write(fd, vector_bytes(iov, count), lseek(fd, 0, SEEK_CUR), &moved)) return -1;
      return real(fd, part, shortened(iov, count, moved, part));
    }
    case fault::kNone: break;
  }
  return real(fd, iov, count);
}

ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t pos) {
  using fn = ssize_t (*)(int, const struct iovec*, int, off_t);
  static fn real = next<fn>("pwritev");
  struct iovec part[IOV_MAX];
  switch (before_io('w', fd)) {
    case fault::kFail: return -1;
    case fault::kShort: {
      size_t moved;
      if (!short_write(fd, vector_bytes(iov, count), pos, &moved)) return -1;
      return real(fd, part, shortened(iov, count, moved, part), pos);
    }
    case fault::kNone: break;
  }
  return real(fd, iov, count, pos);
}

ssize_t read(int fd, void* data, size_t count) {
  using fn = ssize_t (*)(int, void*, size_t);
  static fn real = next<fn>("read");
  if (before_io('R', fd) == fault::kFail) return -1;
  return real(fd, data, count);
}

ssize_t pread(int fd, void* data, size_t count, off_t pos) {
  using fn = ssize_t (*)(int, void*, size_t, off_t);
  static fn real = next<fn>("pread");
  if (before_io('R', fd) == fault::kFail) return -1;
  return real(fd, data, count, pos);
}

ssize_t pread64(int fd, void* data, size_t count, off_t pos) {
  using fn = ssize_t (*)(int, void*, size_t, off_t);
  static fn real = next<fn>("pread64");
  if (before_io('R', fd) == fault::kFail) return -1;
  return real(fd, data, count, pos);
}

ssize_t readv(int fd, const struct iovec* iov, int count) {
  using fn = ssize_t (*)(int, const struct iovec*, int);
  static fn real = next<fn>("readv");
  if (before_io('R', fd) == fault::kFail) return -1;
  return real(fd, iov, count);
}

ssize_t preadv(int fd, const struct iovec* iov, int count, off_t pos) {
  using fn = ssize_t (*)(int, const struct iovec*, int, off_t);
  static fn real = next<fn>("preadv");
  if (before_io('R', fd) == fault::kFail) return -1;
  return real(fd, iov, count, pos);
}

int fsync(int fd) {
  using fn = int (*)(int);
  static fn real = next<fn>("fsync");
  if (before('s', fd) == fault::kFail) return -1;
  const int result = real(fd);
  after_sync(fd);
  return result;
}

int fdatasync(int fd) {
  using fn = int (*)(int);
  static fn real = next<fn>("fdatasync");
  if (before('s', fd) == fault::kFail) return -1;
  const int result = real(fd);
  after_sync(fd);
  return result;
}

// The opens, for the creations they make.  A mode is passed on only when
// the flags take one.  open is openat from the current directory, and the
// 64-bit names are the same calls.
static bool takes_mode(int flags) { return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE; }

int openat(int dir, const char* path, int flags, ...) {
  using fn = int (*)(int, const char*, int, ...);
  static fn real = next<fn>("openat");
  mode_t mode = 0;
  if (takes_mode(flags)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  const int fd = real(dir, path, flags, mode);
  char whole[PATH_MAX];
  after_open(fd, whole_name(dir, path, whole), flags);
  return fd;
}
int openat64(int dir, const char* path, int flags, ...) __attribute__((alias("openat")));

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = takes_mode(flags) ? va_arg(args, mode_t) : 0;
  va_end(args);
  return openat(AT_FDCWD, path, flags, mode);
}
int open64(const char* path, int flags, ...) __attribute__((alias("open")));

int rename(const char* from, const char* to) {
  using fn = int (*)(const char*, const char*);
  static fn real = next<fn>("rename");
  if (before('r', -1, from) == fault::kFail) return -1;
  return real(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  using fn = int (*)(int, const char*, int, const char*);
  static fn real = next<fn>("renameat");
  char whole[PATH_MAX];
  if (before('r', -1, whole_name(from_dir, from, whole)) == fault::kFail) return -1;
  return real(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  using fn = int (*)(int, const char*, int, const char*, unsigned);
  static fn real = next<fn>("renameat2");
  char whole[PATH_MAX];
  if (before('r', -1, whole_name(from_dir, from, whole)) == fault::kFail) return -1;
  return real(from_dir, from, to_dir, to, flags);
}

unsigned int sleep(unsigned int seconds) {
  using fn = unsigned int (*)(unsigned int);
  static fn real = next<fn>("sleep");
  const long ms = setting("WZ_CRASH_SLEEP", -1);
  if (ms < 0) return real(seconds);
  struct timespec wait = {ms / 1000, (ms % 1000) * 1000000};
  nanosleep(&wait, nullptr);
  return 0;
}

}  // extern "C"

// A library to preload into a program under test (LD_PRELOAD) that ends
// the process with SIGKILL just before its Nth write, fsync or rename, as
// a crash at that moment would: the call never happens.  It can make the
// Nth call fail instead, as a failing disk would.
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
//   WZ_CRASH_COUNT=<file>  at the end of a run that was not ended, the
//                        number of calls counted is written there
//
// Built without the sanitizers, so that it sits in front of their own
// interceptors; the program under test then needs
// ASAN_OPTIONS=verify_asan_link_order=0.
//
// Built by: tests/torvane/CMakeLists.txt.  Used by:
// tests/torvane/crash_test.cc.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<long> calls{0};

bool counts(char kind) {
  const char* kinds = getenv("WZ_CRASH_ON");
  return strchr(kinds ? kinds : "wsr", kind) != nullptr;
}

// Counts a call of this kind; when it is the one asked for, ends the
// process or returns true with errno set (the call is to fail).
bool before(char kind) {
  if (!counts(kind)) return false;
  long n = ++calls;
  const char* at = getenv("WZ_CRASH_AT");
  if (!at || atol(at) != n) return false;
  const char* fail = getenv("WZ_CRASH_FAIL");
  if (!fail) kill(getpid(), SIGKILL);
  errno = atoi(fail);
  return true;
}

bool regular(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

template <typename Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

__attribute__((destructor)) void report_count() {
  const char* file = getenv("WZ_CRASH_COUNT");
  if (!file) return;
  int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return;
  char text[32];
  int length = snprintf(text, sizeof text, "%ld\n", calls.load());
  if (length > 0) {
    using write_fn = ssize_t (*)(int, const void*, size_t);
    static write_fn real = next<write_fn>("write");
    [[maybe_unused]] ssize_t ignored = real(fd, text, static_cast<size_t>(length));
  }
  close(fd);
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* data, size_t count) {
  using fn = ssize_t (*)(int, const void*, size_t);
  static fn real = next<fn>("write");
  if (regular(fd) && before('w')) return -1;
  return real(fd, data, count);
}

ssize_t pwrite(int fd, const void* data, size_t count, off_t pos) {
  using fn = ssize_t (*)(int, const void*, size_t, off_t);
  static fn real = next<fn>("pwrite");
  if (regular(fd) && before('w')) return -1;
  return real(fd, data, count, pos);
}

ssize_t pwrite64(int fd, const void* data, size_t count, off_t pos) {
  using fn = ssize_t (*)(int, const void*, size_t, off_t);
  static fn real = next<fn>("pwrite64");
  if (regular(fd) && before('w')) return -1;
  return real(fd, data, count, pos);
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
  using fn = ssize_t (*)(int, const struct iovec*, int);
  static fn real = next<fn>("writev");
  if (regular(fd) && before('w')) return -1;
  return real(fd, iov, count);
}

ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t pos) {
  using fn = ssize_t (*)(int, const struct iovec*, int, off_t);
  static fn real = next<fn>("pwritev");
  if (regular(fd) && before('w')) return -1;
  return real(fd, iov, count, pos);
}

ssize_t read(int fd, void* data, size_t count) {
  using fn = ssize_t (*)(int, void*, size_t);
  static fn real = next<fn>("read");
  if (regular(fd) && before('R')) return -1;
  return real(fd, data, count);
}

ssize_t pread(int fd, void* data, size_t count, off_t pos) {
  using fn = ssize_t (*)(int, void*, size_t, off_t);
  static fn real = next<fn>("pread");
  if (regular(fd) && before('R')) return -1;
  return real(fd, data, count, pos);
}

ssize_t pread64(int fd, void* data, size_t count, off_t pos) {
  using fn = ssize_t (*)(int, void*, size_t, off_t);
  static fn real = next<fn>("pread64");
  if (regular(fd) && before('R')) return -1;
  return real(fd, data, count, pos);
}

ssize_t readv(int fd, const struct iovec* iov, int count) {
  using fn = ssize_t (*)(int, const struct iovec*, int);
  static fn real = next<fn>("readv");
  if (regular(fd) && before('R')) return -1;
  return real(fd, iov, count);
}

ssize_t preadv(int fd, const struct iovec* iov, int count, off_t pos) {
  using fn = ssize_t (*)(int, const struct iovec*, int, off_t);
  static fn real = next<fn>("preadv");
  if (regular(fd) && before('R')) return -1;
  return real(fd, iov, count, pos);
}

int fsync(int fd) {
  using fn = int (*)(int);
  static fn real = next<fn>("fsync");
  if (before('s')) return -1;
  return real(fd);
}

int fdatasync(int fd) {
  using fn = int (*)(int);
  static fn real = next<fn>("fdatasync");
  if (before('s')) return -1;
  return real(fd);
}

int rename(const char* from, const char* to) {
  using fn = int (*)(const char*, const char*);
  static fn real = next<fn>("rename");
  if (before('r')) return -1;
  return real(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  using fn = int (*)(int, const char*, int, const char*);
  static fn real = next<fn>("renameat");
  if (before('r')) return -1;
  return real(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  using fn = int (*)(int, const char*, int, const char*, unsigned);
  static fn real = next<fn>("renameat2");
  if (before('r')) return -1;
  return real(from_dir, from, to_dir, to, flags);
}

}  // extern "C"

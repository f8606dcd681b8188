// Oracles of the engine's lock tests: what /proc/locks says this process
// holds on a file, what python3's fcntl.lockf may take on it from another
// process, and a forked child that does a piece of work when told to and
// holds on until released.
//
// Used by: tests/engine/table_lock_test.cc, tests/engine/index_file_test.cc.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/support/test_support.h"

namespace engine_test {

// The lock this process holds on a whole file by /proc/locks: "READ",
// "WRITE" or "" for none.
inline std::string held_lock(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status)) return "?";
  std::string locks = wz_test::held_locks(status.st_ino);
  return locks.substr(0, locks.find(' '));
}

// What another process may take on the file right now: "write", "read" or
// "none".
inline std::string other_may_take(const std::string& path) {
  int status = -1;
  std::string out = wz_test::run_command(
      "python3 -c \"\nimport fcntl, sys\nf = open(sys.argv[1], 'r+b')\nfor kind, op in (('write', "
      "fcntl.LOCK_EX), ('read', fcntl.LOCK_SH)):\n  try:\n    fcntl.lockf(f, op | fcntl.LOCK_NB)\n"
      "    print(kind); sys.exit(0)\n  except OSError:\n    pass\nprint('none')\" '" +
          path + "'",
      &status);
  EXPECT_EQ(status, 0) << out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A forked child that runs `work` when told to and reports its result.
class LockChild {
 public:
  template <typename Work>
  explicit LockChild(Work work) {
    if (pipe(go_) || pipe(done_)) ADD_FAILURE() << "pipe";
    pid_ = fork();
    if (pid_ == 0) {
      char c;
      if (read(go_[0], &c, 1) != 1) _exit(2);
      char result = work() ? 'y' : 'n';
      if (write(done_[1], &result, 1) != 1) _exit(3);
      if (read(go_[0], &c, 1) != 1) _exit(4);  // held until released
      _exit(0);
    }
  }
  // Runs the child's work; true when it succeeded.
  bool run() {
    char c = 'g', result = 0;
    if (write(go_[1], &c, 1) != 1 || read(done_[0], &result, 1) != 1) return false;
    return result == 'y';
  }
  ~LockChild() {
    char c = 'e';
    if (write(go_[1], &c, 1) != 1) ADD_FAILURE() << "child gone";
    int status = -1;
    waitpid(pid_, &status, 0);
    EXPECT_EQ(status, 0);
    for (int fd : {go_[0], go_[1], done_[0], done_[1]}) close(fd);
  }
  pid_t pid() const { return pid_; }

 private:
  int go_[2] = {-1, -1};
  int done_[2] = {-1, -1};
  pid_t pid_ = -1;
};

}  // namespace engine_test

/*
 * Starts one program with its three standard streams on pipes, feeds and reads them from a single
 * poll loop, then reaps it. The path, arguments and environment are prepared before the spawn;
 * after it, the parent's copies of the child's pipe ends must close, or end of file would never be
 * seen. One deadline covers both the pipe loop and the wait, and passing it kills the child's
 * process group. The functions that wrap a run only rewrite its program and arguments, so their
 * result still goes through the same path.
 */
#include "tests/support/program_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

#include "tests/support/test_support.h"

extern char** environ;

namespace wz_test {

namespace {

// The error number is passed in because posix_spawn returns its error, while the other calls leave
// it in errno.
std::runtime_error failure(const std::string& what, int error) {
  return std::runtime_error(what + ": " + strerror(error));
}

// The program's path: as given when it holds a "/", else the first
// executable regular file of that name in PATH.
std::string find_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // The bound is inclusive so that an empty entry after a trailing colon is still tried. With
  // "/bin:", start goes from 0 to 5, which equals the size, and the empty entry becomes ".".
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  throw std::runtime_error("program not found in PATH: " + program);
}

// This process's environment with the run's changes.
std::vector<std::string> child_environment(const std::vector<std::string>& changes) {
  // The map holds each name's current entry and order holds the names as first seen, so a replaced
  // variable keeps its place. The name ends at the first "=", so "NEW=a=b" sets NEW to "a=b".
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  auto set = [&](const std::string& entry) {
    size_t eq = entry.find('=');
    std::string name = entry.substr(0, eq);
    if (!vars.count(name)) order.push_back(name);
    vars[name] = entry;
  };
  for (char** e = environ; *e; e++) set(*e);
  for (const std::string& change : changes) {
    if (change.find('=') != std::string::npos)
      set(change);
    else
      vars.erase(change);
  }
  std::vector<std::string> result;
  for (const std::string& name : order)
    if (vars.count(name)) result.push_back(vars[name]);
  return result;
}

// The pointers lead into the strings' own buffers, so texts must outlive the result and stay
// unchanged while it is used. The closing null ends the list for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// Keeps SIGPIPE from this thread while standard input is written to a
// program that may have stopped reading; one that arrived is taken away
// before the old mask returns.
class BlockSigpipe {
 public:
  BlockSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &saved_);
  }
  ~BlockSigpipe() {
    timespec zero{};
    // The zero timeout makes this a poll that fails once no SIGPIPE is pending. Restoring the mask
    // first would deliver a pending one, whose default action ends the process.
    while (sigtimedwait(&pipe_, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  BlockSigpipe(const BlockSigpipe&) = delete;
  BlockSigpipe& operator=(const BlockSigpipe&) = delete;

 private:
  sigset_t pipe_;
  sigset_t saved_;
};

// Owns a descriptor.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

// Both arguments must be empty, since their old descriptors are overwritten without being closed.
// Close-on-exec keeps these ends out of other programs started meanwhile; the dup2 actions make
// copies without that flag.
void make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC)) throw failure("pipe", errno);
  read_end.fd = fds[0];
  write_end.fd = fds[1];
}

// Appends what is available; false at end of file.
bool drain(int fd, std::string& into) {
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Reached when the pipe is empty for now, at end of file or on a read error; only the first
    // returns true. The descriptor must be non-blocking, or the read after the last available byte
    // would wait.
    return n < 0 && errno == EAGAIN;
  }
}

}  // namespace

ProgramResult run_program(const ProgramRun& run) {
  std::string path = find_program(run.program);
  std::vector<std::string> argv_texts{run.argv0.empty() ? run.program : run.argv0};
  argv_texts.insert(argv_texts.end(), run.args.begin(), run.args.end());
  std::vector<std::string> env_texts = child_environment(run.env);
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);

  Fd in_read, in_write, out_read, out_write, err_read, err_write;
  make_pipe(in_read, in_write);
  make_pipe(out_read, out_write);
  make_pipe(err_read, err_write);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_read.fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.fd, 2);
  // Actions run in the order added, so the pipe ends are already copied to 0, 1 and 2 when
  // everything from 3 up is closed.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t no_signals, all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  posix_spawnattr_setsigmask(&attr, &no_signals);
  // An ignored signal stays ignored across exec, so the defaults are restored explicitly.
  posix_spawnattr_setsigdefault(&attr, &all_signals);
  // Group 0 means a new group whose number is the child's pid, which the kill of -pid relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  fflush(stdout);
  fflush(stderr);
  pid_t pid;
  int error = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (error) throw failure("cannot run " + path, error);
  // An open in_read here would hide that the program stopped reading, and an open write end would
  // keep the loop below from seeing end of file.
  in_read.reset();
  out_write.reset();
  err_write.reset();

  ProgramResult result;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(run.time_limit_seconds);
  // Does nothing before the deadline or after the first kill. The child has not been reaped at any
  // call, so its pid cannot have passed to another process.
  auto kill_at_deadline = [&] {
    if (result.timed_out || std::chrono::steady_clock::now() < deadline) return;
    // The whole group, so that the program's children let go of the pipes
    // too.
    kill(-pid, SIGKILL);
    result.timed_out = true;
  };
  {
    BlockSigpipe no_sigpipe;
    // Without this, writing a large input could block while the program itself waits for its
    // output to be read.
    for (Fd* fd : {&in_write, &out_read, &err_read}) fcntl(fd->fd, F_SETFL, O_NONBLOCK);
    size_t written = 0;
    if (run.input.empty()) in_write.reset();
    while (out_read.fd >= 0 || err_read.fd >= 0) {
      // poll ignores negative descriptors and reports no events for them, so closed streams can
      // stay in the array.
      pollfd fds[3] = {{out_read.fd, POLLIN, 0}, {err_read.fd, POLLIN, 0}, {in_write.fd, POLLOUT, 0}};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // A negative timeout waits without limit, so a passed deadline is clamped to 0. After the
      // kill, -1 is wanted: the pipes close as the group dies.
      int timeout = result.timed_out ? -1 : static_cast<int>(std::max<int64_t>(left.count(), 0));
      int ready = poll(fds, 3, timeout);
      if (ready < 0 && errno == EINTR) continue;
      kill_at_deadline();
      if (result.timed_out) in_write.reset();
      if (fds[0].revents && !drain(out_read.fd, result.out)) out_read.reset();
      if (fds[1].revents && !drain(err_read.fd, result.err)) err_read.reset();
      // The descriptor is checked again because the deadline may have closed it after poll filled
      // in the events.
      if (fds[2].revents && in_write.fd >= 0) {
        ssize_t n = write(in_write.fd, run.input.data() + written, run.input.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        // A program that stopped reading (EPIPE) gets no more.
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == run.input.size()) in_write.reset();
      }
    }
  }
  // A program may close its output and live on: the time limit holds
  // until it has ended.
  int wait_status;
  for (;;) {
    // Before the deadline the child is polled every 10 ms so that the limit can still be applied;
    // after the kill a blocking wait is enough.
    pid_t done = waitpid(pid, &wait_status, result.timed_out ? 0 : WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) throw failure("waitpid", errno);
    if (done == 0) {
      kill_at_deadline();
      if (!result.timed_out) usleep(10000);
    }
  }
  if (WIFEXITED(wait_status)) {
    result.status = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    result.signal = WTERMSIG(wait_status);
  }
  return result;
}

std::string built_program(const std::string& path) { return std::string(WZ_BUILD_DIR) + "/" + path; }

ProgramRun on_terminal(ProgramRun run, const std::string& streams) {
  const std::string argv0 = run.argv0.empty() ? run.program : run.argv0;
  // The script receives the streams, argument 0 and the program ahead of the original arguments.
  // "cat" with "-" on "out" becomes python3 with the script, "out", "cat", "cat", "-".
  run.args.insert(run.args.begin(), {source_dir() + "/tests/support/on_terminal.py", streams,
                                     argv0, run.program});
  run.program = "python3";
  run.argv0.clear();
  return run;
}

ProgramRun as_other_user(ProgramRun run) {
  const std::string id = std::to_string(kOtherUser);
  run.args.insert(run.args.begin(), {"--reuid=" + id, "--regid=" + id, "--clear-groups",
                                     run.program});
  run.program = "setpriv";
  // Left in place, the old argument 0 would be given to setpriv instead of the program.
  run.argv0.clear();
  return run;
}

}  // namespace wz_test

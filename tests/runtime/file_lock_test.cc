// Record locks against another process: Python's fcntl.lockf holds or probes
// the locks from a child process, and /proc/locks shows what the kernel
// holds for us.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "runtime/wz_error.h"
#include "runtime/wz_file.h"
#include "runtime/wz_sys.h"
#include "tests/support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// Python takes a lock of type argv[2] ("w" or "r") on bytes argv[3] ..
// argv[3] + argv[4] (length 0: to the end and beyond) of file argv[1].
const char* const kLockPrelude =
    "import fcntl, sys\n"
    "f = open(sys.argv[1], 'r+')\n"
    "cmd = fcntl.LOCK_EX if sys.argv[2] == 'w' else fcntl.LOCK_SH\n"
    "start, length = int(sys.argv[3]), int(sys.argv[4])\n";

// Holds the lock until its standard input is closed.
const char* const kHoldScript =
    "fcntl.lockf(f, cmd, length, start)\n"
    "print('ready', flush=True)\n"
    "sys.stdin.read()\n";

// Prints "free" when the lock could be taken at once, else "blocked" and
// the error number.
const char* const kProbeScript =
    "try:\n"
    "    fcntl.lockf(f, cmd | fcntl.LOCK_NB, length, start)\n"
    "    print('free')\n"
    "except OSError as e:\n"
    "    print('blocked', e.errno)\n";

std::string probe(const std::string& path, char type, long long start, long long length) {
  std::string command = "python3 -c \"" + std::string(kLockPrelude) + kProbeScript + "\" '" + path + "' " +
                        type + " " + std::to_string(start) + " " + std::to_string(length);
  int status = -1;
  std::string out = wz_test::run_command(command, &status);
  EXPECT_EQ(status, 0) << command;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A child process holding a lock; release() lets it go.
class LockHolder {
 public:
  LockHolder(const std::string& path, char type, long long start, long long length) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    std::string script = std::string(kLockPrelude) + kHoldScript;
    std::string type_arg(1, type), start_arg = std::to_string(start), length_arg = std::to_string(length);
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[0]);
      close(in[1]);
      close(out[0]);
      close(out[1]);
      execlp("python3", "python3", "-c", script.c_str(), path.c_str(), type_arg.c_str(), start_arg.c_str(),
             length_arg.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
    // The child's line may arrive in more than one piece.
    std::string line;
    char c;
    while (line.size() < 16 && read(from_child_, &c, 1) == 1 && c != '\n') line += c;
    ready_ = line == "ready";
  }
  ~LockHolder() { release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool ready() const { return ready_; }

  // Ends the child (and with it its lock); returns its exit status.
  int release() {
    if (pid_ <= 0) return -1;
    close(to_child_);
    close(from_child_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  bool ready_ = false;
};

std::string message(const std::string& text) { return "\awztest: " + text + "\n"; }

class FileLock : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    wz_init();
    wz_progname = "wztest";
  }
  void SetUp() override {
    path_ = dir_.file("lock.ISM");
    wz_test::write_file(path_, std::string(100, 'x'));
    fd_ = wz_open(path_.c_str(), O_RDWR, 0);
    ASSERT_GE(fd_, 0);
    struct stat st {};
    ASSERT_EQ(fstat(fd_, &st), 0);
    ino_ = st.st_ino;
  }
  void TearDown() override { wz_close(fd_, 0); }

  wz_test::TempDir dir_;
  std::string path_;
  int fd_ = -1;
  ino_t ino_ = 0;
};

TEST_F(FileLock, OurLocksAreSeenByAnotherProcess) {
  const long long far = (1LL << 32) + 5;
  struct Case {
    int type;
    long long start, length;
    std::string kernel;  // our entry in /proc/locks
    struct Probe {
      char type;
      long long start, length;
      const char* result;
    } probes[3];
  } cases[] = {
      {WZ_F_WRLCK, 0, 0, "WRITE 0 EOF\n", {{'w', 0, 1, "blocked 11"}, {'r', 5000, 1, "blocked 11"}, {'r', 0, 0, "blocked 11"}}},
      {WZ_F_RDLCK, 0, 0, "READ 0 EOF\n", {{'r', 0, 0, "free"}, {'w', 50, 1, "blocked 11"}, {'r', 7, 3, "free"}}},
      {WZ_F_WRLCK, 10, 10, "WRITE 10 19\n", {{'w', 0, 10, "free"}, {'w', 15, 2, "blocked 11"}, {'w', 20, 5, "free"}}},
      {WZ_F_WRLCK, far, 10, "WRITE 4294967301 4294967310\n",
       {{'w', 5, 10, "free"}, {'w', far + 9, 1, "blocked 11"}, {'w', far - 1, 1, "free"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kernel);
    wz_test::CaptureFd err(2);
    ASSERT_EQ(wz_lock(fd_, c.type, c.start, c.length, WZ_REPORT), 0);
    EXPECT_EQ(wz_test::held_locks(ino_), c.kernel);
    for (const auto& p : c.probes)
      EXPECT_EQ(probe(path_, p.type, p.start, p.length), p.result) << p.type << " " << p.start << " " << p.length;
    ASSERT_EQ(wz_lock(fd_, WZ_F_UNLCK, c.start, c.length, WZ_REPORT), 0);
    EXPECT_EQ(wz_test::held_locks(ino_), "");
    EXPECT_EQ(probe(path_, 'w', 0, 0), "free");
    EXPECT_EQ(err.finish(), "");
  }
}

int alarms_seen = 0;
extern "C" void count_alarm(int) { alarms_seen++; }

TEST_F(FileLock, NoWaitGivesUpAfterTheBoundedWait) {
  LockHolder holder(path_, 'w', 0, 100);
  ASSERT_TRUE(holder.ready());

  // The wait must leave the process's own alarm and handler as they were.
  struct sigaction mine {}, before {}, after {};
  mine.sa_handler = count_alarm;
  sigemptyset(&mine.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &mine, &before), 0);
  alarms_seen = 0;
  alarm(100);

  for (wz_flags flags : {WZ_NO_WAIT | WZ_REPORT, WZ_NO_WAIT | WZ_FATAL}) {
    SCOPED_TRACE(testing::Message() << "flags " << flags);
    wz_errno = 0;
    wz_test::CaptureFd err(2);
    auto started = Clock::now();
    EXPECT_EQ(wz_lock(fd_, WZ_F_WRLCK, 50, 1, flags), -1);
    auto waited = Clock::now() - started;
    EXPECT_EQ(wz_errno, EAGAIN);
    EXPECT_EQ(err.finish(), (flags & WZ_REPORT) ? message("Can't lock file (Errcode: 11)") : "");
    EXPECT_GE(waited, std::chrono::seconds(1)) << "gave up without waiting";
  }
  // A region the other process does not hold is taken at once.
  EXPECT_EQ(wz_lock(fd_, WZ_F_WRLCK, 200, 10, WZ_NO_WAIT), 0);
  EXPECT_EQ(wz_lock(fd_, WZ_F_UNLCK, 200, 10, WZ_NO_WAIT), 0);

  unsigned left = alarm(0);
  EXPECT_GE(left, 90u);
  EXPECT_LE(left, 100u);
  ASSERT_EQ(sigaction(SIGALRM, &before, &after), 0);
  EXPECT_EQ(after.sa_handler, count_alarm);
  EXPECT_EQ(alarms_seen, 0);
  EXPECT_EQ(holder.release(), 0);
}

TEST_F(FileLock, WaitsUntilTheRegionIsFree) {
  // A generous bound for the bounded wait, so a loaded machine that is slow
  // to release the other process's lock cannot turn the wait into a failure.
  auto saved_wait = wz_time_to_wait_for_lock;
  wz_time_to_wait_for_lock = 60;
  for (wz_flags flags : {0, WZ_NO_WAIT}) {
    SCOPED_TRACE(testing::Message() << "flags " << flags);
    LockHolder holder(path_, 'w', 0, 0);
    ASSERT_TRUE(holder.ready());
    std::thread releaser([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      holder.release();
    });
    auto started = Clock::now();
    EXPECT_EQ(wz_lock(fd_, WZ_F_WRLCK, 0, 0, flags), 0);
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(400));
    releaser.join();
    EXPECT_EQ(probe(path_, 'r', 0, 0), "blocked 11");
    EXPECT_EQ(wz_lock(fd_, WZ_F_UNLCK, 0, 0, 0), 0);
  }
  wz_time_to_wait_for_lock = saved_wait;
}

int interrupts_seen = 0;
extern "C" void count_interrupt(int) { interrupts_seen++; }

TEST_F(FileLock, AnotherSignalDoesNotEndTheBoundedWait) {
  // A signal other than the alarm interrupts the waiting request; the wait
  // goes on and takes the lock once the other process lets it go.
  struct sigaction mine {}, before {};
  mine.sa_handler = count_interrupt;  // no SA_RESTART: the request returns EINTR
  sigemptyset(&mine.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &mine, &before), 0);
  auto saved_wait = wz_time_to_wait_for_lock;
  wz_time_to_wait_for_lock = 60;
  interrupts_seen = 0;
  {
    LockHolder holder(path_, 'w', 0, 0);
    ASSERT_TRUE(holder.ready());
    pthread_t self = pthread_self();
    std::thread other([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      pthread_kill(self, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      holder.release();
    });
    wz_errno = 0;
    EXPECT_EQ(wz_lock(fd_, WZ_F_WRLCK, 0, 0, WZ_NO_WAIT | WZ_REPORT), 0) << wz_errno;
    other.join();
  }
  EXPECT_EQ(interrupts_seen, 1);
  EXPECT_EQ(probe(path_, 'r', 0, 0), "blocked 11");
  EXPECT_EQ(wz_lock(fd_, WZ_F_UNLCK, 0, 0, 0), 0);
  EXPECT_EQ(alarm(0), 0u) << "the wait left its alarm behind";
  wz_time_to_wait_for_lock = saved_wait;
  sigaction(SIGUSR1, &before, nullptr);
}

TEST_F(FileLock, DisabledLockingSucceedsWithoutLocking) {
  wz_disable_locking = 1;
  EXPECT_EQ(wz_lock(fd_, WZ_F_WRLCK, 0, 0, WZ_REPORT), 0);
  EXPECT_EQ(wz_lock(-1, WZ_F_WRLCK, 0, 0, WZ_REPORT), 0);
  wz_disable_locking = 0;
  EXPECT_EQ(wz_test::held_locks(ino_), "");
  EXPECT_EQ(probe(path_, 'w', 0, 0), "free");
}

TEST_F(FileLock, FailuresAreReportedOnlyWithReport) {
  int read_only = open(path_.c_str(), O_RDONLY);
  ASSERT_GE(read_only, 0);
  struct Case {
    int fd;
    int type;
    wz_flags flags;
    std::string printed;
  } cases[] = {
      {-1, WZ_F_WRLCK, WZ_REPORT, message("Can't lock file (Errcode: 9)")},
      {-1, WZ_F_RDLCK, WZ_REPORT, message("Can't lock file (Errcode: 9)")},
      {-1, WZ_F_UNLCK, WZ_REPORT, message("Can't unlock file (Errcode: 9)")},
      {-1, WZ_F_WRLCK, WZ_FATAL | WZ_FAIL_SHORT_IO | WZ_FAIL_NOT_FOUND, ""},
      {-1, WZ_F_WRLCK, WZ_NO_WAIT | WZ_REPORT, message("Can't lock file (Errcode: 9)")},
      {read_only, WZ_F_WRLCK, WZ_REPORT, message("Can't lock file (Errcode: 9)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fd << " " << c.type << " " << c.flags);
    wz_errno = 0;
    wz_test::CaptureFd err(2);
    EXPECT_EQ(wz_lock(c.fd, c.type, 0, 0, c.flags), -1);
    EXPECT_EQ(err.finish(), c.printed);
    EXPECT_EQ(wz_errno, EBADF);
  }
  close(read_only);
}

}  // namespace

// Start-up and shutdown: modes from the environment, the file-size limit's
// signal, thread records and the end-of-run reports.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "runtime/wz_file.h"
#include "runtime/wz_sys.h"
#include "tests/support/test_support.h"

namespace {

// Runs `child` in a fresh process (the environment is read once per
// process) and returns what it wrote to its pipe.
std::string in_child(const std::function<std::string()>& child) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  // Text still waiting in stdio buffers would be copied into the child and could come out twice if
  // the child flushes.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string out = child();
    if (write(fds[1], out.data(), out.size()) < 0) _exit(2);
    // _exit skips the destructors and exit handlers the child inherited, so a TempDir captured by
    // the lambda stays in place for the parent. A failed EXPECT inside the child is lost as well,
    // so results have to travel back as the returned string.
    _exit(0);
  }
  // The parent has to drop its own copy of the write end, or read() would never see end of file
  // and the loop would hang.
  close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // The pipe is drained before waiting, since a child blocked on a full pipe would never exit.
  // Death by a signal fails here.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return out;
}

void set_or_unset(const char* name, const char* value) {
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

TEST(Init, ModesAndHomeFromTheEnvironment) {
  // The expected modes are the parsed number with the owner bits added: " 022" gives 022 | 0600 =
  // 622, and "abc" parses as 0 and gives 600. Decimal 644 is octal 1204, which becomes 1604.
  // Directories get 0700 in the same way.
  struct {
    const char *umask, *umask_dir, *home;
    std::string expected;  // "file-mode dir-mode home"
  } cases[] = {
      {nullptr, nullptr, nullptr, "660 700 (null)"},
      {"644", nullptr, "/home/u", "1604 700 /home/u"},  // no leading zero: decimal 644
      {"0644", "0750", "/home/u/", "644 750 /home/u/"},
      {"abc", "0", nullptr, "600 700 (null)"},
      {" 022", "-5", nullptr, "622 700 (null)"},
  };
  for (auto& k : cases) {
    std::string got = in_child([&] {
      set_or_unset("UMASK", k.umask);
      set_or_unset("UMASK_DIR", k.umask_dir);
      set_or_unset("HOME", k.home);
      wz_init();
      char buf[2200];
      snprintf(buf, sizeof buf, "%o %o %s", wz_umask, wz_umask_dir, home_dir ? home_dir : "(null)");
      return std::string(buf);
    });
    EXPECT_EQ(got, k.expected) << (k.umask ? k.umask : "-");
  }
}

// After wz_init a write past the file-size limit fails with EFBIG; the
// process is not ended by SIGXFSZ.  The bytes below the limit are written.
TEST(Init, FileSizeLimitGivesAnError) {
  wz_test::TempDir dir;
  const std::string file = dir.file("f");
  std::string got = in_child([&] {
    // An ignored SIGXFSZ is inherited through fork, and the test would then pass without any help
    // from wz_init.
    signal(SIGXFSZ, SIG_DFL);
    const rlimit limit{10, 10};
    if (setrlimit(RLIMIT_FSIZE, &limit)) return std::string("setrlimit failed");
    wz_init();
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT, 0600);
    const uchar bytes[20] = {};
    // The limit cuts the first write short at 10 bytes; EFBIG comes from the attempt to write the
    // rest at offset 10.
    const size_t result = wz_write(fd, bytes, sizeof bytes, WZ_ALL_OR_ERROR);
    // Saved before close and wz_end, either of which might change it.
    const int error = wz_errno;
    close(fd);
    wz_end(0);
    return std::string(result == WZ_IO_ERROR ? "error " : "written ") + std::to_string(error);
  });
  EXPECT_EQ(got, "error " + std::to_string(EFBIG));
  EXPECT_EQ(wz_test::read_file(file).size(), 10u);
}

TEST(Init, SecondInitChangesNothing) {
  std::string got = in_child([] {
    setenv("UMASK", "0640", 1);
    int first = wz_init();
    // If the second call read the environment again, the mode would come out as 666.
    setenv("UMASK", "0666", 1);
    int second = wz_init();
    char buf[64];
    snprintf(buf, sizeof buf, "%d %d %o", first, second, wz_umask);
    return std::string(buf);
  });
  EXPECT_EQ(got, "0 0 640");
}

TEST(Init, ThreadRecordsAndIds) {
  std::string got = in_child([] {
    std::string out;
    // Before start-up the fallback record serves.
    wz_errno = 5;
    out += std::to_string(wz_errno) + " ";
    wz_init();
    out += std::to_string(wz_thread_id()) + " ";
    wz_errno = 9;
    uint32_t other_id = 0;
    int other_errno = -1;
    std::thread t([&] {
      wz_thread_init();
      wz_thread_init();  // a second call keeps the record
      other_id = wz_thread_id();
      other_errno = wz_errno;  // a new record starts at 0
      wz_errno = 77;
      wz_thread_end();
    });
    // The join must come before other_id and other_errno are read, as the thread writes them
    // through references.
    t.join();
    out += std::to_string(other_id) + " " + std::to_string(other_errno) + " " +
           std::to_string(wz_errno) + " " + wz_thread_name();
    wz_end(0);
    wz_errno = 3;  // after the end the fallback serves again
    out += " " + std::to_string(wz_errno);
    return out;
  });
  // The 9 shows that the other thread's 77 stayed in its own record.
  EXPECT_EQ(got, "5 1 2 0 9 no_name 3");
}

TEST(Init, AtoiOctal) {
  // A leading zero after blanks selects octal, otherwise the text is decimal. Parsing stops at the
  // first unfit character, so "08" gives 0, and a number too large for int also gives 0.
  struct {
    const char* text;
    int value;
  } cases[] = {
      {"0644", 0644}, {"644", 644},  {" 022", 022}, {"\t0750x", 0750}, {"abc", 0},
      {"", 0},        {"-5", 0},     {"08", 0},     {"99999999999", 0}, {"2147483647", 2147483647},
  };
  for (auto k : cases) EXPECT_EQ(atoi_octal(k.text), k.value) << k.text;
}

TEST(End, OpenFilesWarningAndUsageReport) {
  struct {
    int flags;
    int files, streams;
    std::string prefix;  // what stderr must start with
    bool usage;
  } cases[] = {
      {1, 1, 0, "\aprog: 1 files and 0 streams is left open\n\n", false},
      {1, 0, 2, "\aprog: 0 files and 2 streams is left open\n\n", false},
      {1, 0, 0, "", false},
      {0, 3, 3, "", false},
      {3, 0, 0, "\nUser time ", true},
  };
  for (auto& k : cases) {
    std::string got = in_child([&] {
      wz_progname = "prog";
      wz_init();
      wz_file_opened = k.files;
      wz_stream_opened = k.streams;
      // Capturing starts after wz_init, so just the output of wz_end is compared.
      wz_test::CaptureFd err(2);
      wz_end(k.flags);
      return err.finish();
    });
    EXPECT_EQ(got.substr(0, k.prefix.size()), k.prefix) << k.flags;
    if (k.usage) {
      EXPECT_NE(got.find("Voluntary context switches "), std::string::npos);
      EXPECT_NE(got.find(", System time "), std::string::npos);
    } else {
      // Without the usage report the text is fixed, so the whole output must match; an empty
      // prefix thus means silence.
      EXPECT_EQ(got, k.prefix);
    }
  }
}

}  // namespace

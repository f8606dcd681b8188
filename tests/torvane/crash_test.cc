// A repair killed at any moment loses no row.  torvane -o is ended just
// before its Nth fsync, rename or write (a preloaded library,
// crash_shim.cc) and, on a large table, by SIGKILL at random times.  After
// each kill the table's data file is the old one or the complete new one
// (never a part of it), the check passes on the old rows or reports the
// damage, and a repair run again (-o -f) leaves a table that passes the
// check, whose indexes hold exactly its rows and whose rows are every row
// of the old table.  The order of the swap's system calls is traced with
// strace.
//
// A read that fails (EIO, from the same library) fails the repair and
// leaves the table as it was: it is never taken for the end of the data.
//
// WZ_CRASH_KILLS=<n> sets the number of random kills of the large table
// (default 8); WZ_CRASH_WRITES=<n> the number of writes to end at (default
// 30, spread over all the run's writes); WZ_CRASH_READS=<n> the number of
// reads to fail (default 40, spread likewise).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/torvane/repair_fixture.h"

extern char** environ;

namespace {

using torvane_test::RepairTest;

uint32_t setting(const char* name, uint32_t fallback) {
  const char* value = getenv(name);
  return value && *value ? static_cast<uint32_t>(strtoul(value, nullptr, 10)) : fallback;
}

class CrashTest : public RepairTest {
 protected:
  // The table's files as they are now, to start every kill from.
  void keep_table() {
    kept_index_ = wz_test::read_file(index_file());
    kept_data_ = wz_test::read_file(data_file());
    kept_rows_ = sorted(rows());
  }
  void restore_table() {
    std::remove((table() + ".TMD").c_str());
    wz_test::write_file(index_file(), kept_index_);
    wz_test::write_file(data_file(), kept_data_);
  }

  // The data file an uninterrupted repair makes of the kept table.
  void make_reference() {
    restore_table();
    wz_test::ProgramResult r = torvane({"-o"});
    ASSERT_EQ(r.status, 0) << r.err;
    new_data_ = wz_test::read_file(data_file());
    ASSERT_NE(new_data_, kept_data_);
  }

  // torvane with the shim preloaded (-o, and the options given): the
  // number of calls of `kinds` it made (when at is 0), or ended at call
  // `at`, or, with `fail`, that call failed with the errno `fail`.
  wz_test::ProgramResult shimmed(const std::string& kinds, uint32_t at, int fail = 0,
                                 std::vector<std::string> options = {}) {
    std::vector<std::string> env = {"LD_PRELOAD=" WZ_CRASH_SHIM, "WZ_CRASH_ON=" + kinds,
                                    "WZ_CRASH_AT=" + std::to_string(at),
                                    "WZ_CRASH_COUNT=" + dir_.file("count"),
                                    "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
    if (fail) env.push_back("WZ_CRASH_FAIL=" + std::to_string(fail));
    options.push_back("-o");
    return torvane(options, env);
  }
  uint32_t calls(const std::string& kinds, std::vector<std::string> options = {}) {
    restore_table();
    wz_test::ProgramResult r = shimmed(kinds, 0, 0, std::move(options));
    EXPECT_EQ(r.status, 0) << r.err;
    return static_cast<uint32_t>(std::stoul(wz_test::read_file(dir_.file("count"))));
  }

  // What a killed repair left, and the repair that mends it.
  void check_after_kill(const std::string& when) {
    SCOPED_TRACE(when);
    const std::string data = wz_test::read_file(data_file());
    EXPECT_TRUE(data == kept_data_ || data == new_data_)
        << "the data file is neither the old one nor the new one";
    // The check either passes on a sound table of the old rows or reports
    // what the kill left.
    wz_test::ProgramResult check = torvane({"-e"});
    EXPECT_EQ(check.signal, 0);
    if (check.status == 0 && check.err.empty()) {
      EXPECT_EQ(sorted(rows()), kept_rows_) << "the check passes on a table that lost rows";
      EXPECT_EQ(index_check(), "") << "the check passes on a damaged index";
    } else {
      EXPECT_NE(check.err, "") << "the check fails without saying why";
    }
    wz_test::ProgramResult r = torvane({"-o", "-f"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(sorted(rows()), kept_rows_);
    EXPECT_EQ(index_check(), "");
    EXPECT_TRUE(check_passes());
    EXPECT_FALSE(wz_test::path_exists(table() + ".TMD")) << "a temporary file is left";
  }

  std::string kept_index_, kept_data_, new_data_;
  std::vector<std::string> kept_rows_;
};

TEST_F(CrashTest, EndedAtEverySyncAndRenameAndAtWritesSpreadOverTheRun) {
  make_table("fields n8 e40 b2; key unique 2@0:8; key 1@f1s", 600, 3, 100, 150);
  keep_table();
  make_reference();
  const uint32_t wanted_writes = setting("WZ_CRASH_WRITES", 30);
  for (const std::string kinds : {"s", "r", "w"}) {
    const uint32_t count = calls(kinds);
    ASSERT_GT(count, 0u) << kinds;
    const uint32_t step = kinds == "w" ? std::max(1u, count / wanted_writes) : 1;
    for (uint32_t at = 1; at <= count; at += step) {
      restore_table();
      wz_test::ProgramResult r = shimmed(kinds, at);
      ASSERT_EQ(r.signal, SIGKILL) << kinds << " " << at << ": " << r.err;
      check_after_kill(kinds + " " + std::to_string(at) + " of " + std::to_string(count));
    }
  }
}

TEST_F(CrashTest, AFailedReadIsNeverTheEndOfTheData) {
  // The least read buffer, so that the old data file is read in many
  // pieces: the failure of any one of them, or of a read of the index
  // file, fails the repair and leaves the table as it was.
  const std::vector<std::string> small = {"--read_buffer_size=16384"};
  struct Case {
    const char* description;
    uint32_t rows;
  };
  // Fixed rows: each refill of the cache.  Dynamic rows, many of them
  // split by updates: the refills and the reads of the rows' later blocks.
  for (const Case& c : {Case{"fields n8 n12; key unique 2@0:8; key 2@8:4", 8000},
                        Case{"fields n8 e40 z6; key unique 2@0:8", 2000}}) {
    SCOPED_TRACE(c.description);
    make_table(c.description, c.rows, 4, c.rows / 5, c.rows / 5);
    keep_table();
    const uint32_t count = calls("R", small);
    ASSERT_GT(count, 10u);
    const uint32_t step = std::max(1u, count / setting("WZ_CRASH_READS", 40));
    for (uint32_t at = 1; at <= count; at += step) {
      SCOPED_TRACE("read " + std::to_string(at) + " of " + std::to_string(count));
      restore_table();
      wz_test::ProgramResult r = shimmed("R", at, EIO, small);
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_NE(r.err, "");
      EXPECT_EQ(wz_test::read_file(index_file()), kept_index_);
      EXPECT_EQ(wz_test::read_file(data_file()), kept_data_);
      EXPECT_FALSE(wz_test::path_exists(table() + ".TMD"));
    }
    std::remove(index_file().c_str());
    std::remove(data_file().c_str());
  }
}

TEST_F(CrashTest, KilledAtRandomTimesOnALargeTable) {
  make_table("fields n8 e24 z6; key unique 2@0:8; key 1@f1s", 100000, 11, 0, 5000);
  keep_table();
  const auto start = std::chrono::steady_clock::now();
  make_reference();
  const auto run_time = std::chrono::steady_clock::now() - start;
  std::mt19937 gen(setting("WZ_CRASH_SEED", 1));
  const uint32_t kills = setting("WZ_CRASH_KILLS", 8);
  const std::string program = wz_test::built_program("programs/torvane/torvane");
  for (uint32_t i = 0; i < kills; i++) {
    restore_table();
    const auto delay = std::chrono::microseconds(
        gen() % std::chrono::duration_cast<std::chrono::microseconds>(run_time).count());
    std::vector<std::string> args = {"torvane", "-o", "-s", table()};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    std::this_thread::sleep_for(delay);
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    check_after_kill("kill " + std::to_string(i) + " after " +
                     std::to_string(delay.count()) + " us");
  }
}

TEST_F(CrashTest, TheNewFileIsSyncedBeforeItsRenameAndTheDirectoryAfter) {
  int status = -1;
  wz_test::run_command("strace -qq -o /dev/null true >/dev/null 2>&1", &status);
  if (status != 0) GTEST_SKIP() << "strace is not installed or cannot trace here";
  make_table("fields n8 n20; key unique 2@0:8", 200, 2, 0, 20);
  // The leak checker cannot work under a tracer.  strace -y spells each
  // descriptor with the whole path of what it is open on ("5</tmp/x>").
  const std::string trace = dir_.file("trace");
  std::string out = wz_test::run_command(
      "HOME='" + dir_.path() + "' ASAN_OPTIONS=detect_leaks=0 strace -f -qq -y "
      "-e trace=fsync,rename,renameat,renameat2 -e signal=none -o '" + trace + "' '" +
          wz_test::built_program("programs/torvane/torvane") + "' -o '" + table() + "' 2>&1",
      &status);
  ASSERT_EQ(status, 0) << out;
  // The order of the calls on the new files and their folder, by whole
  // names: a file synced, a rename's source (a name in a folder's
  // descriptor, or a name of its own).
  std::vector<std::string> events;
  std::istringstream lines(wz_test::read_file(trace));
  for (std::string line; std::getline(lines, line);) {
    const size_t open = line.find('<'), close = line.find('>', open);
    const std::string path = open != std::string::npos && close != std::string::npos
                                 ? line.substr(open + 1, close - open - 1)
                                 : "";
    const size_t quote = line.find('"');
    const std::string name =
        quote != std::string::npos ? line.substr(quote + 1, line.find('"', quote + 1) - quote - 1)
                                   : "";
    if (line.find("fsync(") != std::string::npos) {
      events.push_back("fsync " + path);
    } else if (line.find("rename") != std::string::npos && line.find("= 0") != std::string::npos) {
      events.push_back("rename " + (line.find("renameat") != std::string::npos && name[0] != '/'
                                        ? path + "/" + name
                                        : name));
    }
  }
  // The repair's copy of the index is readied first, then both files go
  // in place, the data file first.
  const std::vector<std::string> expected = {
      "fsync " + table() + ".TMM", "fsync " + table() + ".TMD", "rename " + table() + ".TMD",
      "fsync " + dir_.path(),      "rename " + table() + ".TMM", "fsync " + dir_.path()};
  EXPECT_EQ(events, expected) << wz_test::read_file(trace);
}

}  // namespace

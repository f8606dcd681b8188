// The driver on real files, running the built program: tables that cannot
// be opened, and tables that another process holds locked (Python's
// fcntl.lockf) while torvane waits, fails or goes on.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/isam_layout.h"
#include "tests/support/program_run.h"
#include "tests/support/test_support.h"
#include "tests/torvane/torvane_run.h"

namespace {

namespace layout = wz_test::isam_layout;

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table_ = dir_.file("t");
    wz_test::ProgramRun make;
    make.program = wz_test::built_program("tests/wz_make_table");
    make.args = {table_, "fields n4 e20 b2; key unique 4@f0; key 1@f1", "50", "3", "10", "5"};
    wz_test::ProgramResult r = wz_test::run_program(make);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  wz_test::ProgramResult run(std::vector<std::string> args) {
    return torvane_test::run_torvane(std::move(args), dir_.path());
  }

  std::string fill(std::string text) const {
    for (size_t at; (at = text.find("<T>")) != std::string::npos;) text.replace(at, 3, table_);
    return text;
  }

  wz_test::TempDir dir_;
  std::string table_;
};

// Another process holding a write lock on a whole file for a while.
class LockHolder {
 public:
  LockHolder(const std::string& file, const std::string& marker, double seconds) {
    std::string out = wz_test::run_command(
        "python3 -c 'import fcntl, sys, time\n"
        "f = open(sys.argv[1], \"r+b\")\n"
        "fcntl.lockf(f, fcntl.LOCK_EX)\n"
        "open(sys.argv[2], \"w\").close()\n"
        "time.sleep(float(sys.argv[3]))' '" +
        file + "' '" + marker + "' " + std::to_string(seconds) + " >/dev/null 2>&1 & echo $!");
    pid_ = std::stoi(out);
    // Until the lock is held.
    for (int i = 0; i < 1000 && access(marker.c_str(), F_OK) != 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(access(marker.c_str(), F_OK), 0) << "the lock was never taken";
  }
  ~LockHolder() { kill(pid_, SIGTERM); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

 private:
  int pid_;
};

TEST_F(DriverTest, TablesThatCannotBeOpened) {
  const std::string good = wz_test::read_file(table_ + ".ISM");
  std::string old_options = good;
  old_options[layout::kOptions] |= 0x08;
  // The unique key's i32 segment grown to 5 bytes, its key still 4 bytes
  // and the data pointer (the corruption campaign's case 3731 of seed
  // 20261217): before the definitions were checked against their keys,
  // -r rebuilt an index that the check then refused.
  std::string longer_segment = good;
  const size_t first_segment = wz_test::get_le(good, layout::kBasePos, 2) +
                               wz_test::get_le(good, layout::kBaseLength, 2) +
                               layout::kKeydefSize;
  ASSERT_EQ(wz_test::get_le(good, first_segment + layout::kSegmentLength, 2), 4u);
  wz_test::put_le(&longer_segment, first_segment + layout::kSegmentLength, 2, 5);
  // key_start off the block grid (case 65621 of seed 441217): -r built the
  // key pages there, and no child pointer can name such a page.
  std::string off_grid = good;
  const size_t key_start = wz_test::get_le(good, layout::kBasePos, 2) + layout::kBaseKeyStart;
  wz_test::put_le(&off_grid, key_start, 4, wz_test::get_le(good, key_start, 4) + 255);
  struct Case {
    std::string name;
    std::string index;  // the .ISM file's bytes; none: no such table
    std::string message;
  };
  const Case cases[] = {
      {"no table", "", "File '<T>' doesn't exist"},
      {"zeros", std::string(2048, '\0'), "'<T>' is not a ISAM-table"},
      {"cut to 10 bytes", good.substr(0, 10), "'<T>' is not a ISAM-table"},
      {"10 bytes of text", "some text\n", "'<T>' is not a ISAM-table"},
      {"unknown options", old_options, "'<T>' is a old type of ISAM-table"},
      {"a key segment longer than its key", longer_segment, "'<T>' is not a ISAM-table"},
      {"key pages off the block grid", off_grid, "'<T>' is not a ISAM-table"},
  };
  const std::string data = wz_test::read_file(table_ + ".ISD");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.index.empty()) {
      std::remove((table_ + ".ISM").c_str());
    } else {
      wz_test::write_file(table_ + ".ISM", c.index);
    }
    // Whatever the mode: the message, status 1, no verdict, nothing changed.
    for (const std::vector<std::string>& mode :
         {std::vector<std::string>{}, {"-d"}, {"-r"}, {"-s", "-S"}}) {
      std::vector<std::string> args = mode;
      args.push_back(table_);
      wz_test::ProgramResult r = run(args);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, fill("torvane: error: " + c.message + "\n"));
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(wz_test::read_file(table_ + ".ISM"), c.index);
      EXPECT_EQ(wz_test::read_file(table_ + ".ISD"), data);
    }
  }
}

TEST_F(DriverTest, LockedTableIsLeftAloneUnlessDescribed) {
  LockHolder lock(table_ + ".ISM", dir_.file("locked"), 60);
  wz_test::ProgramResult r = run({table_});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, fill("torvane: error: '<T>' is locked. Use -w to wait until unlocked\n"));
  EXPECT_EQ(r.status, 1);
  // Describing only reads: it goes on without the lock.
  r = run({"-d", table_});
  EXPECT_EQ(r.out.substr(0, r.out.find("Data records")), fill("\nISAM file:     <T>\n"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST_F(DriverTest, WaitsUntilTheLockGoes) {
  const std::string description = run({"-d", table_}).out;
  LockHolder lock(table_ + ".ISM", dir_.file("locked"), 1.5);
  auto start = std::chrono::steady_clock::now();
  wz_test::ProgramResult r = run({"-w", "-d", table_});
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(r.out, description);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST_F(DriverTest, LockedDataFileIsNoDamage) {
  LockHolder lock(table_ + ".ISD", dir_.file("locked"), 60);
  wz_test::ProgramResult r = run({table_});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, fill("torvane: error:  11 when locking datafile of '<T>'\n"));
  EXPECT_EQ(r.status, 1);
  r = run({"-r", table_});
  EXPECT_EQ(r.err, fill("torvane: error:  11 when locking datafile of '<T>'\n"
                        "ISAM-table '<T>' is not fixed because of errors\n"));
  EXPECT_EQ(r.status, 1);
}

}  // namespace

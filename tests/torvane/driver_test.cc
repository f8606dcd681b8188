// The driver on real files, running the built program: tables that cannot
// be opened, tables that another process holds locked (Python's
// fcntl.lockf) while torvane waits, fails or goes on, and a table's name
// and keys printed on a terminal.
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

namespace {

// A table's name and a duplicate key's bytes, on a terminal, show their
// control bytes and bytes outside UTF-8 as \xNN; through pipes they are
// the bytes as they are.  Ten rows of a 10-byte binary unique key, row 3
// holding row 1's key (written over the data file: the repair finds it).
TEST(DriverTerminalTest, NamesAndKeysOnATerminal) {
  wz_test::TempDir dir;
  // ESC ] ... BEL sets the window title; 0x9b is the one-byte CSI.
  const std::string name = "h\x1b]0;x\x07\x9b" "y";
  const std::string shown = "h\\x1b]0;x\\x07\\x9by";
  const std::string table = dir.file(name);
  const std::string shown_table = dir.file(shown);
  wz_test::ProgramRun make;
  make.program = wz_test::built_program("tests/wz_make_table");
  make.args = {table, "fields n10; key unique 2@f0", "10"};
  ASSERT_EQ(wz_test::run_program(make).status, 0);
  const std::string key = "k\x1b]\x9b\xc3\xa9r00";
  const std::string shown_key = "k\\x1b]\\x9b\xc3\xa9r00";
  std::string data;
  for (int i = 0; i < 10; i++) data += key + std::to_string(i == 3 ? 1 : i);
  wz_test::write_file(table + ".ISD", data);
  const std::string index = wz_test::read_file(table + ".ISM");

  struct Case {
    std::vector<std::string> args;
    std::string out, err;  // parts of the output: "@" the name, "#" the key
  };
  const Case cases[] = {
      {{"-d", table}, "\nISAM file:     @\n", ""},
      {{"-e", table}, "Checking ISAM file: @\n", "ISAM-table '@' is corrupted\n"},
      {{"-se", table}, "", "torvane: ISAM file @\ntorvane: error: "},
      {{"-rv", table}, "- recovering ISAM-table '@.ISM'\n", ""},
      {{"-rv", table}, "Key: \"#1\n", ""},
      {{table + "x"}, "", "torvane: error: File '@x' doesn't exist\n"},
  };
  auto with = [](std::string text, const std::string& as_name, const std::string& as_key) {
    for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, as_name);
    for (size_t at; (at = text.find('#')) != std::string::npos;) text.replace(at, 1, as_key);
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    wz_test::ProgramRun run;
    run.program = wz_test::built_program("programs/torvane/torvane");
    run.argv0 = "torvane";
    run.args = c.args;
    run.env = {"HOME=" + dir.path()};
    wz_test::write_file(table + ".ISD", data);
    wz_test::write_file(table + ".ISM", index);
    wz_test::ProgramResult piped = wz_test::run_program(run);
    EXPECT_NE(piped.out.find(with(c.out, table, key)), std::string::npos) << piped.out;
    EXPECT_NE(piped.err.find(with(c.err, table, key)), std::string::npos) << piped.err;
    wz_test::write_file(table + ".ISD", data);
    wz_test::write_file(table + ".ISM", index);
    wz_test::ProgramResult on_terminal = wz_test::run_program(wz_test::on_terminal(run, "out,err"));
    EXPECT_EQ(on_terminal.status, piped.status);
    EXPECT_NE(on_terminal.out.find(with(c.out, shown_table, shown_key)), std::string::npos)
        << on_terminal.out;
    EXPECT_NE(on_terminal.err.find(with(c.err, shown_table, shown_key)), std::string::npos)
        << on_terminal.err;
    for (const std::string* text : {&on_terminal.out, &on_terminal.err})
      EXPECT_EQ(text->find_first_of("\x1b\x9b"), std::string::npos) << *text;
  }
}

}  // namespace

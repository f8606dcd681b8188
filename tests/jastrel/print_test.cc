// Printing logs: the lines of -v, -vv and -vvv, the statistics, the
// filters (table list, -R, -c, -o), names under -F and -p, instance
// numbers, the -w row file, damaged logs and logs that cannot be read, and
// names on a terminal.  Logs come from the
// independent writer (log_writer.py), checked entry by entry against the
// engine's entry reader, and from the engine itself, checked against the
// independent reader (tests/engine/log_oracle.py).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/log_format.h"
#include "engine/nisam.h"
#include "runtime/wz_sys.h"
#include "tests/jastrel/jastrel_fixture.h"
#include "tests/support/table_builder.h"

namespace {

using jastrel_test::JastrelTest;

// One table's whole life; entries at 0 (open, 23 bytes), 23 (write, 22),
// 45 (update, 22), 67 (delete, 13), 80 (extra, 13), 93 (lock, 13) and 106
// (close, 9).
const std::string kLifeSpec =
    "open file=3 pid=100 name=/data/t1.ISM\n"
    "write file=3 pid=100 pos=0 row=0102030405\n"
    "update file=3 pid=100 pos=0 row=0a0b0c0d0e\n"
    "delete file=3 pid=100 result=120 pos=0\n"
    "extra file=3 pid=100 value=3\n"
    "lock file=3 pid=100 value=2\n"
    "close file=3 pid=100\n";

// Rows come in the order of the command numbers (open 0, write 1, update 2, delete 3, close 4,
// extra 5, lock 6), so close stands before extra and lock though it is the last entry of the log.
// The delete, logged with 120, gives the one error; the open does not count as one although its
// line ends in 3.
const std::string kLifeStats =
    "Commands   Used count    Errors   Recover errors\n"
    "open                1         0                0\n"
    "write               1         0                0\n"
    "update              1         0                0\n"
    "delete              1         1                0\n"
    "close               1         0                0\n"
    "extra               1         0                0\n"
    "lock                1         0                0\n"
    "Total               7         1                0\n";

class PrintTest : public JastrelTest {};

// The reader gets the bytes from the current offset on, and the length it finds for an entry leads
// to the next one. The appended eighth entry has a command the reader does not know, which checks
// the refusal as well as the seven good decodings.
TEST_F(PrintTest, WriterAgreesWithTheEngineReader) {
  const std::string log = wz_test::read_file(write_log(kLifeSpec + "9 file=1 pid=2 result=3\n"));
  struct Expected {
    uint8_t command;
    uint32_t value, length;
  };
  // Command, value and body length, in log order, so the close (4) comes last. The open's 12 is
  // the length of /data/t1.ISM; the writes' 5 is their row. Value holds the argument of extra (3)
  // and lock (2), and for the delete its position, 0.
  const Expected expected[] = {{0, 0, 12}, {1, 0, 5}, {2, 0, 5}, {3, 0, 0},
                               {5, 3, 0},  {6, 2, 0}, {4, 0, 0}};
  const uchar* bytes = reinterpret_cast<const uchar*>(log.data());
  size_t at = 0;
  isam_log_entry entry;
  for (const Expected& e : expected) {
    // This has to stop the test on failure: the step to the next entry uses entry.length, which
    // means nothing after a failed read.
    ASSERT_EQ(isam_log_entry_read(bytes + at, log.size() - at, &entry), 0) << at;
    EXPECT_EQ(entry.head.command, e.command);
    EXPECT_EQ(entry.head.file_id, 3);
    EXPECT_EQ(entry.head.process, 100u);
    // The open's logged result is 0 too. The 3 that the printed line shows after the arrow is its
    // file id.
    EXPECT_EQ(entry.head.result, e.command == 3 ? 120 : 0);
    EXPECT_EQ(entry.args.value, e.value);
    EXPECT_EQ(entry.body_length, e.length);
    at += entry.length;
  }
  // The close starts at 106 and is a bare head of 9 bytes, so 115 is where the entry with command
  // 9 begins.
  EXPECT_EQ(at, 115u);
  EXPECT_EQ(isam_log_entry_read(bytes + at, log.size() - at, &entry), -1);
  // An unknown command is told apart from a log that is cut short by the fault, as the return
  // value is -1 for damage in general. The head is filled in all the same: its result is the 3 of
  // the spec.
  EXPECT_EQ(entry.fault, log_entry_fault::kUnknownCommand);
  EXPECT_EQ(entry.head.result, 3);
}

// One -v gives the table and the operation, a second puts the process in front, a third the
// entry's offset. A lock line is followed by an empty line even in the middle of the log. The
// empty line before the statistics belongs to -v: the run without arguments starts directly with
// the heading.
TEST_F(PrintTest, LinesOfEachVerbosity) {
  write_log(kLifeSpec);
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // The first, second and fourth cases name no log and so read isam.log, the name the second -v
  // case spells out. Three separate -v add up to the third level.
  const Case cases[] = {
      // No arguments: "isam.log", statistics only.
      {{}, kLifeStats},
      {{"-v"},
       "/data/t1: open -> 3\n"
       "/data/t1: write at 0, length=5 -> 0\n"
       "/data/t1: update at 0, length=5 -> 0\n"
       "/data/t1: delete at 0 -> 120\n"
       "/data/t1: extra(3) -> 0\n"
       "/data/t1: lock(2) -> 0\n\n"
       "/data/t1: close -> 0\n\n" +
           kLifeStats},
      {{"-vv", "isam.log"},
       "  100 /data/t1: open -> 3\n"
       "  100 /data/t1: write at 0, length=5 -> 0\n"
       "  100 /data/t1: update at 0, length=5 -> 0\n"
       "  100 /data/t1: delete at 0 -> 120\n"
       "  100 /data/t1: extra(3) -> 0\n"
       "  100 /data/t1: lock(2) -> 0\n\n"
       "  100 /data/t1: close -> 0\n\n" +
           kLifeStats},
      {{"-v", "-v", "-v"},
       "        0:  100 /data/t1: open -> 3\n"
       "       23:  100 /data/t1: write at 0, length=5 -> 0\n"
       "       45:  100 /data/t1: update at 0, length=5 -> 0\n"
       "       67:  100 /data/t1: delete at 0 -> 120\n"
       "       80:  100 /data/t1: extra(3) -> 0\n"
       "       93:  100 /data/t1: lock(2) -> 0\n\n"
       "      106:  100 /data/t1: close -> 0\n\n" +
           kLifeStats},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    wz_test::ProgramResult r = run(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

// Logged u32 values print as the unsigned numbers they are.
TEST_F(PrintTest, PositionsPrintUnsigned) {
  // Read as signed, 4294967295 would print as -1 and 3000000000 as -1294967296. This holds for
  // positions; the argument of an extra does print signed, as the extra(-1) in
  // InstancesWarningsAndUnknownTables shows.
  write_log(
      "open file=1 name=/t.ISM\n"
      "write file=1 pos=4294967295 row=00\n"
      "delete file=1 pos=3000000000\n");
  EXPECT_EQ(run({"-v"}).out,
            "/t: open -> 1\n"
            "/t: write at 4294967295, length=1 -> 0\n"
            "/t: delete at 3000000000 -> 0\n\n"
            "Commands   Used count    Errors   Recover errors\n"
            "open                1         0                0\n"
            "write               1         0                0\n"
            "delete              1         0                0\n"
            "Total               3         0                0\n");
}

// Names go through three steps here: backslashes become slashes, -p drops leading components, and
// -F puts its folder in front with a single slash between, whether or not the folder was given
// with one. Both options take their value joined or as the next argument.
TEST_F(PrintTest, NamesOfTables) {
  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::string shown;
  };
  // The empty part before a leading slash counts as a component. With -p1, /data/t1.ISM loses just
  // that slash and becomes data/t1; with -p2 it loses data as well. In the twelve-folder name, -p
  // 12 removes the slash and the folders 1 to 11, which leaves 12/t. In t.x.y the cut is at the
  // first dot, not the last.
  const Case cases[] = {
      {"/data/t1.ISM", {"-F", "/var", "-p1"}, "/var/data/t1"},
      {"\\data\\t1.ISM", {"-F", "/var", "-p1"}, "/var/data/t1"},
      {"/data/t1.ISM", {"-F/var/", "-p2"}, "/var/t1"},
      {"\\data\\t1.ISM", {"-F", "/var", "-p", "2"}, "/var/t1"},
      // More components asked than the name has: all of them go.
      {"/data/t1.ISM", {"-p9"}, "t1"},
      {"/1/2/3/4/5/6/7/8/9/10/11/12/t.ISM", {"-p", "12"}, "12/t"},
      {"/1/2/3/4/5/6/7/8/9/10/11/12/t.ISM", {"-p2"}, "2/3/4/5/6/7/8/9/10/11/12/t"},
      // The extension is cut after the last directory only.
      {"/a.b/t", {}, "/a.b/t"},
      {"rel/t.x.y", {"-F", "d"}, "d/rel/t"},
  };
  std::vector<std::string> specs;
  for (const Case& c : cases) specs.push_back("open file=7 name=" + c.name + "\n");
  // One log for each case, in the order of the cases, so that logs[i] belongs to cases[i].
  const std::vector<std::string> logs = write_logs(specs);
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.options;
    args.push_back("-v");
    args.push_back(logs[i]);
    wz_test::ProgramResult r = run(args);
    // Just the first line counts here; the statistics after it are left out. If there is no
    // newline at all, npos + 1 wraps to 0 and the comparison sees an empty string, which fails.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), c.shown + ": open -> 7\n");
    EXPECT_EQ(r.status, 0);
  }
}

TEST_F(PrintTest, InstancesWarningsAndUnknownTables) {
  // The leading newline is the empty line that -v puts between the entries and the statistics.
  const std::string stats_head = "\nCommands   Used count    Errors   Recover errors\n";
  std::string many_opens;
  // The same name under 1000 different file ids, none of them closed: id n becomes instance n, so
  // the write to file 1000 must show as /t<1000>, four digits long.
  for (int id = 1; id <= 1000; id++) many_opens += "open file=" + std::to_string(id) + " name=/t.ISM\n";
  many_opens += "write file=1000 row=00\n";
  // The opens are missing from the printed lines because -R selects rows, updates and deletes, yet
  // they are counted: 1000 opens and 1 write make 1001.
  const std::string many_opens_out = "/t<1000>: write at 0, length=1 -> 0\n" + stats_head +
                                     "open             1000         0                0\n"
                                     "write               1         0                0\n"
                                     "Total            1001         0                0\n";
  struct Case {
    std::string spec;
    std::vector<std::string> args;
    std::string out;
  };
  // In the first case files 3 and 4 are instances 1 and 2. When 3 closes, 2 is the highest left,
  // so file 5 becomes 3 and the free number 1 is not reused. Once they are all closed, file 6
  // starts again at 1, and instance 1 prints without a number. In the -P case process 7 has opened
  // nothing, so its write belongs to Unknown.
  const Case cases[] = {
      // Another file id: a second instance; after the first closes, a
      // third open gets the highest remaining instance plus one.
      {"open file=3 name=/d/t.ISM\nopen file=4 name=/d/t.ISM\nclose file=3\n"
       "open file=5 name=/d/t.ISM\nclose file=4\nclose file=5\nopen file=6 name=/d/t.ISM\n",
       {"-v"},
       "/d/t: open -> 3\n/d/t<2>: open -> 4\n/d/t: close -> 0\n/d/t<3>: open -> 5\n"
       "/d/t<2>: close -> 0\n/d/t<3>: close -> 0\n/d/t: open -> 6\n" +
           stats_head +
           "open                4         0                0\n"
           "close               3         0                0\n"
           "Total               7         0                0\n"},
      // The same process and file id: a warning, and the first entry stays.
      {"open file=3 pid=1 name=/d/a.ISM\nopen file=3 pid=2 name=/d/b.ISM\nwrite file=3 pos=9 row=aa\n",
       {"-v"},
       "/d/a: open -> 3\n"
       "\nWarning: /d/a is opened with same process and filenumber\n"
       "Maybe you should use the -P option ?\n"
       "/d/b: open -> 3\n/d/a: write at 9, length=1 -> 0\n" +
           stats_head +
           "open                2         0                0\n"
           "write               1         0                0\n"
           "Total               3         0                0\n"},
      // -P keeps the processes apart.
      {"open file=3 pid=1 name=/d/a.ISM\nopen file=3 pid=2 name=/d/b.ISM\n"
       "write file=3 pid=2 pos=9 row=aa\nwrite file=3 pid=7 pos=9 row=aa\n",
       {"-v", "-P"},
       "/d/a: open -> 3\n/d/b: open -> 3\n/d/b: write at 9, length=1 -> 0\n"
       "Unknown: write at 9, length=1 -> 0\n" +
           stats_head +
           "open                2         0                0\n"
           "write               2         0                0\n"
           "Total               4         0                0\n"},
      // Display names have room for any instance.
      {many_opens, {"-v", "-R", "/t.ISM", "-1"}, many_opens_out},
      {"write file=9 result=5 pos=1 row=00\nextra file=9 value=4294967295\nclose file=9\n",
       {"-v"},
       "Unknown: write at 1, length=1 -> 5\nUnknown: extra(-1) -> 0\nUnknown: close -> 0\n" +
           stats_head +
           "write               1         1                0\n"
           "close               1         0                0\n"
           "extra               1         0                0\n"
           "Total               3         1                0\n"},
  };
  std::vector<std::string> specs;
  for (const Case& c : cases) specs.push_back(c.spec);
  const std::vector<std::string> logs = write_logs(specs);
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.spec);
    std::vector<std::string> args = c.args;
    // The log goes after the options. For the -R case that makes the order table, -1, log: the -1
    // is taken as the position and not as an option.
    args.push_back(logs[i]);
    wz_test::ProgramResult r = run(args);
    EXPECT_EQ(r.out, c.out);
    // Neither a second open under the same id nor entries of tables that were not opened make the
    // run fail.
    EXPECT_EQ(r.status, 0);
  }
}

TEST_F(PrintTest, Filters) {
  // An open here takes 9 bytes of head, 2 of name length and 9 of name, 20 in all, so the first
  // write is at 40. File 8 has no open entry, which gives the filters an entry without a table.
  write_log(
      "open file=1 name=/d/t1.ISM\n"
      "open file=2 name=/d/t2.ISM\n"
      "write file=1 pos=0 row=11\n"
      "write file=2 pos=0 row=22\n"
      "write file=1 pos=7 row=33\n"
      "update file=1 pos=0 row=44\n"
      "delete file=1 pos=0\n"
      "extra file=1 value=5\n"
      "write file=8 pos=0 row=55\n"
      "close file=2\n");
  const std::string head = "\nCommands   Used count    Errors   Recover errors\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // A table list changes what is counted, while -R changes what is printed. With -R alone the
  // total stays at the log's 10 entries; with /d/t1 in the list it is 6, with or without -R. The
  // log must be named when tables follow, as the first plain argument is taken for it. With -c0
  // there are no statistics either, and -o 40 skips both opens, so the writes have no table to be
  // named by.
  const Case cases[] = {
      // Table names after the log restrict counting and printing.
      {{"-v", "isam.log", "/d/t1"},
       "/d/t1: open -> 1\n/d/t1: write at 0, length=1 -> 0\n/d/t1: write at 7, length=1 -> 0\n"
       "/d/t1: update at 0, length=1 -> 0\n/d/t1: delete at 0 -> 0\n/d/t1: extra(5) -> 0\n" +
           head +
           "open                1         0                0\n"
           "write               2         0                0\n"
           "update              1         0                0\n"
           "delete              1         0                0\n"
           "extra               1         0                0\n"
           "Total               6         0                0\n"},
      // -R: the rows, updates and deletes of one table at one position
      // (-1: any); nothing else is printed.
      {{"-v", "-R", "/d/t1.ISM", "0"},
       "/d/t1: write at 0, length=1 -> 0\n/d/t1: update at 0, length=1 -> 0\n"
       "/d/t1: delete at 0 -> 0\n" +
           head +
           "open                2         0                0\n"
           "write               4         0                0\n"
           "update              1         0                0\n"
           "delete              1         0                0\n"
           "close               1         0                0\n"
           "extra               1         0                0\n"
           "Total              10         0                0\n"},
      {{"-v", "-R/d/t1.ISM", "-1", "isam.log", "/d/t1"},
       "/d/t1: write at 0, length=1 -> 0\n/d/t1: write at 7, length=1 -> 0\n"
       "/d/t1: update at 0, length=1 -> 0\n/d/t1: delete at 0 -> 0\n" +
           head +
           "open                1         0                0\n"
           "write               2         0                0\n"
           "update              1         0                0\n"
           "delete              1         0                0\n"
           "extra               1         0                0\n"
           "Total               6         0                0\n"},
      // The entry limit, and the start offset (the third entry is at 40).
      {{"-v", "-c1"}, "/d/t1: open -> 1\n" + head +
                          "open                1         0                0\n"
                          "Total               1         0                0\n"},
      {{"-v", "-c0"}, ""},
      {{"-v", "-o", "40", "-c", "2"},
       "Unknown: write at 0, length=1 -> 0\nUnknown: write at 0, length=1 -> 0\n" + head +
           "write               2         0                0\n"
           "Total               2         0                0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    wz_test::ProgramResult r = run(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, 0);
  }
}

// The file holds the bare rows of writes and updates in log order, with nothing between them and
// no lengths. The write with an empty row therefore leaves no trace in it.
TEST_F(PrintTest, RowFileHoldsTheSelectedRows) {
  write_log(
      "open file=1 name=/d/t1.ISM\n"
      "open file=2 name=/d/t2.ISM\n"
      "write file=1 pos=0 row=0001020304\n"
      "write file=2 pos=0 row=ffff\n"
      "update file=1 pos=0 row=05060708090a\n"
      "write file=1 pos=20 row=\n"
      "write file=1 pos=40 row=0b0c\n");
  struct Case {
    std::vector<std::string> args;
    std::string rows;
  };
  // The first case joins the rows of both tables. The second loses ffff, the row of t2. The third
  // keeps the two rows of t1 at position 0 and drops 0b0c, which was written at 40.
  const Case cases[] = {
      {{"-w", "rows"}, "0001020304ffff05060708090a0b0c"},
      {{"-wrows", "isam.log", "/d/t1"}, "000102030405060708090a0b0c"},
      {{"-w", "rows", "-R", "/d/t1.ISM", "0"}, "000102030405060708090a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // The three runs write to the same name, rows, in the test's folder, so the comparison also
    // requires that a run replaces what the one before it left there.
    EXPECT_EQ(run(c.args).status, 0);
    wz_test::write_file(dir_.file("expected"), wz_test::unhex(c.rows));
    int status = -1;
    // cmp exits with 0 for files that are equal in length and in every byte, so surplus bytes at
    // the end fail as well.
    wz_test::run_command("cmp '" + dir_.file("rows") + "' '" + dir_.file("expected") + "'",
                         &status);
    EXPECT_EQ(status, 0);
  }
}

// Where the log breaks off decides the outcome. Inside a head it is an ordinary end with status 0;
// after a complete head it is an error with status 1. The statistics gathered up to that point are
// printed in both cases.
TEST_F(PrintTest, DamagedLogs) {
  const std::string open = "open file=1 name=/t.ISM\n";
  const std::string body_error = "Got error -1 when reading from logfile\n";
  // Without the Total row, as that differs by case, and without an empty line in front, as these
  // runs have no -v.
  const std::string stats =
      "Commands   Used count    Errors   Recover errors\n"
      "open                1         0                0\n";
  struct Case {
    std::string spec;
    std::string out, err;
    int status;
  };
  // A delete, write or update whose arguments or body are cut short is still counted, so its total
  // is 2. The open that claims 65535 bytes of name is not, and with nothing counted there are no
  // statistics, just as for the empty log. An unknown command ends the reading: the close after
  // command 9 does not show in the totals.
  const Case cases[] = {
      {"", "", "", 0},
      // Inside a head: the log ends there.
      {open + "close file=1\ncut 1\n", stats + "Total               1         0                0\n",
       "", 0},
      {open + "raw 04\n", stats + "Total               1         0                0\n", "", 0},
      // Inside the arguments or the body, and lengths past the end.
      {open + "delete file=1 pos=5\ncut 2\n",
       stats + "delete              1         0                0\n"
               "Total               2         0                0\n",
       body_error, 1},
      {open + "write file=1 pos=0 row=00112233\ncut 2\n",
       stats + "write               1         0                0\n"
               "Total               2         0                0\n",
       body_error, 1},
      {open + "update file=1 pos=0 length=0xFFFFFFFF row=0011\n",
       stats + "update              1         0                0\n"
               "Total               2         0                0\n",
       body_error, 1},
      {"open file=1 length=65535 name=/t.ISM\n", "", body_error, 1},
      // An unknown command: no row of its own in the statistics (7 would
      // be counted as a re-open).
      {open + "7 file=1\n", stats + "Total               1         0                0\n",
       "Error: found unknown command 7 in logfile, aborted\n", 1},
      {open + "9 file=1 pid=4\nclose file=1\n", stats + "Total               1         0                0\n",
       "Error: found unknown command 9 in logfile, aborted\n", 1},
      {open + "255\n", stats + "Total               1         0                0\n",
       "Error: found unknown command 255 in logfile, aborted\n", 1},
  };
  std::vector<std::string> specs;
  for (const Case& c : cases) specs.push_back(c.spec);
  const std::vector<std::string> logs = write_logs(specs);
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.spec);
    wz_test::ProgramResult r = run({logs[i]});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

// A log read that fails is no end of the log: a log that is a folder
// (EISDIR), and a read that fails with EIO (made so by the preloaded
// library of the torvane tests).  Nothing was read: no statistics.
TEST_F(PrintTest, ReadErrorsOfTheLog) {
  // Opening a folder for reading succeeds on Linux and the failure comes with the first read, so
  // this reaches the read error and not the message for a log that cannot be opened. EISDIR is the
  // 21 below.
  ASSERT_EQ(mkdir(dir_.file("folder.log").c_str(), 0755), 0);
  wz_test::ProgramResult r = run({"-v", "folder.log"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Got error 21 when reading from logfile\n");
  EXPECT_EQ(r.status, 1);

  write_log("open file=1 name=/t.ISM\nclose file=1\n");
  // LD_PRELOAD takes effect when a program starts, hence the built program with its own
  // environment. The address sanitizer would refuse to start with another library loaded ahead of
  // its runtime, unless its link order check is off. The 5 given to the library is the error
  // number the message must show.
  r = run_built({"-v", "isam.log"}, {},
                {"LD_PRELOAD=" WZ_CRASH_SHIM, "ASAN_OPTIONS=verify_asan_link_order=0",
                 "WZ_CRASH_ON=R", "WZ_CRASH_AT=1", "WZ_CRASH_FAIL=5"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Got error 5 when reading from logfile\n");
  EXPECT_EQ(r.status, 1);
}

// What a log names and what the replay reports of it, on a terminal: a
// name's control bytes and bytes outside UTF-8 as \xNN; through pipes, the
// log's bytes.  The runtime's message about a log named so, likewise.
TEST_F(PrintTest, NamesOnATerminal) {
  // ESC ] 0 ; ... BEL sets the window title; 0x9b is the one-byte CSI.
  const std::string name = "t\x1b]0;owned\x07\x9b" "2J\xc3\xa9";
  // The two last bytes, c3 a9, are valid UTF-8 for one letter and stay as they are. The 9b is a
  // continuation byte with nothing before it, so it is escaped like the control bytes.
  const std::string shown = "t\\x1b]0;owned\\x07\\x9b2J\xc3\xa9";
  // The second open reuses file 1, which brings up the warning with the first table's name in it.
  // The first entry stays in force, so the extra and the close are also printed under that name.
  write_log("open file=1 name=" + name + ".ISM\nopen file=1 name=u.ISM\nextra file=1 value=3\n"
            "close file=1\n");
  struct Case {
    std::vector<std::string> args;
    std::string out, err;  // parts of the output, "@" standing for the name
  };
  // Three ways for the name to get out: the printed lines and the warning on the standard output,
  // the replay's message about a failed open, and the runtime's message about a log that does not
  // exist. Error 2 is ENOENT.
  const Case cases[] = {
      {{"-v", "isam.log"},
       "@: open -> 1\n"
       "\nWarning: @ is opened with same process and filenumber\n"
       "Maybe you should use the -P option ?\n"
       "u: open -> 1\n@: extra(3) -> 0\n@: close -> 0\n",
       ""},
      // The table does not exist: the open fails.
      {{"-u", "isam.log"}, "", "In table @:\nGot error 2, expected 0 on command open at 0\n"},
      {{"-v", name + ".log"}, "", ": File '@.log' not found (Errcode: 2)\n"},
  };
  // Puts the name in place of each @. The loop ends because neither form of the name contains an @
  // itself; a name with one would keep it running forever.
  auto with = [](std::string text, const std::string& as) {
    for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, as);
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    wz_test::ProgramResult piped = run_built(c.args);
    EXPECT_NE(piped.out.find(with(c.out, name)), std::string::npos) << piped.out;
    EXPECT_NE(piped.err.find(with(c.err, name)), std::string::npos) << piped.err;
    // The same arguments again, now with both output streams on a terminal. Parts of the text are
    // searched for, since the statistics and the program's own name surround them.
    wz_test::ProgramResult shown_run = run_built(c.args, {}, {}, "out,err");
    EXPECT_EQ(shown_run.status, piped.status);
    EXPECT_NE(shown_run.out.find(with(c.out, shown)), std::string::npos) << shown_run.out;
    EXPECT_NE(shown_run.err.find(with(c.err, shown)), std::string::npos) << shown_run.err;
    // Beyond the expected lines, no raw ESC or 9b may stand anywhere in either stream. The letter
    // that is kept, c3 a9, contains neither byte, so it cannot set this off.
    for (const std::string* text : {&shown_run.out, &shown_run.err})
      EXPECT_EQ(text->find_first_of("\x1b\x9b"), std::string::npos) << *text;
  }
}

// Claimed lengths cost nothing before the log is known to hold them: the
// built program, whose allocations above a few MiB fail, reads a name and
// a row of 4 GiB - 1 bytes.
TEST_F(PrintTest, ClaimedLengthsAllocateNothing) {
  if (!wz_test::kAddressSanitizer) GTEST_SKIP() << "needs the address sanitizer's allocation limit";
  // The largest values the two length fields can hold: 2 bytes for a name, 4 for a row. The logs
  // get the names 0.log and 1.log.
  write_logs({"open file=1 length=65535 name=/t.ISM\n",
              "open file=1 name=/t.ISM\nwrite file=1 length=0xFFFFFFFF row=00\n"});
  for (const char* log : {"0.log", "1.log"}) {
    SCOPED_TRACE(log);
    // With allocator_may_return_null a request above the 16 MiB limit returns null instead of
    // ending the program. The sanitizer still writes a warning about it, which would break the
    // exact comparison of err below.
    wz_test::ProgramResult r =
        run_built({log}, {}, {"ASAN_OPTIONS=max_allocation_size_mb=16:allocator_may_return_null=1"});
    EXPECT_EQ(r.err, "Got error -1 when reading from logfile\n");
    EXPECT_EQ(r.status, 1);
  }
}

// A log the engine wrote of its own operations, printed by jastrel -vvv,
// against the lines made from the independent reader's view of it.
TEST_F(PrintTest, EngineLogAgainstTheIndependentReader) {
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  // The engine puts isam.log into the current folder, so the test moves to its own one and goes
  // back before the log is printed.
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  ASSERT_EQ(wz_init(), 0);
  ASSERT_EQ(wz_test::create_table("t", "fields n4 e10 b2; key unique 4@f0"), 0);
  // Logging starts after the table is made and before it is opened, so that the log begins with
  // the open entry. The later lines take their table name from it.
  ASSERT_EQ(nisam_log(1), 0);
  isam_info* info = nisam_open("t", ISAM_MODE_READ_WRITE, 0);
  ASSERT_NE(info, nullptr);
  // The 20 bytes are 4 of id, 10 of text and 6 for the blob: a length of 2 bytes at 14 and a
  // reference of 4 bytes at 16.
  uchar record[20] = {};
  const std::string blob = "blob bytes";
  for (uchar id = 1; id <= 3; id++) {
    record[0] = id;
    memset(record + 4, 'a' + id, 10);
    uint32_t ref = 0;
    // The blob is registered first because the record carries the reference this returns, not the
    // bytes. The lengths are 3, 6 and 9 of the 10 bytes, so the three rows differ in logged
    // length.
    ASSERT_EQ(nisam_blob_register(info, reinterpret_cast<const uchar*>(blob.data()), id * 3, &ref),
              0);
    record[14] = static_cast<uchar>(id * 3);
    record[15] = 0;
    memcpy(record + 16, &ref, 4);
    ASSERT_EQ(nisam_write(info, record), 0);
  }
  EXPECT_EQ(nisam_write(info, record), -1);  // a duplicate: logged with 121
  uchar old_record[20];
  // The delete is given the row as it was just read from position 0, so the read has to come
  // first.
  ASSERT_EQ(nisam_rrnd(info, old_record, 0), 0);
  EXPECT_EQ(nisam_delete(info, old_record), 0);
  EXPECT_EQ(nisam_extra(info, ISAM_EXTRA_RESET), 0);
  // Closed while logging is still on, so that the close entry is part of the log.
  EXPECT_EQ(nisam_close(info), 0);
  nisam_log(0);
  wz_end(0);
  ASSERT_EQ(chdir(saved), 0);

  int status = -1;
  std::istringstream entries(wz_test::run_command(
      "python3 '" + wz_test::source_dir() + "/tests/engine/log_oracle.py' '" +
          dir_.file("isam.log") + "'",
      &status));
  ASSERT_EQ(status, 0);
  // Indexed by the command number in the log, so the order matters: close is 4, before extra and
  // lock.
  const char* names[] = {"open", "write", "update", "delete", "close", "extra", "lock"};
  std::string expected;
  std::map<std::string, int> used;
  std::string shown;
  for (std::string line; std::getline(entries, line);) {
    std::map<std::string, std::string> f;
    std::istringstream words(line);
    // Turns a line of key=value words into a map. The name comes as hex digits and is decoded
    // further down, so a space inside a name could not split it into two words.
    for (std::string word; words >> word;) f[word.substr(0, word.find('='))] = word.substr(word.find('=') + 1);
    const int command = std::stoi(f["command"]);
    char prefix[64];
    // The same columns as -vvv prints: the offset right-aligned in 9, a colon, the process in 5.
    // Offset 23 and process 100 give seven spaces, 23, a colon, two spaces and 100.
    snprintf(prefix, sizeof prefix, "%9s:%5s ", f["at"].c_str(), f["process"].c_str());
    std::string text;
    if (command == 0) {
      const std::string name = wz_test::unhex(f["name"]);
      // Kept for the entries that follow, which carry a file id and no name. One variable is
      // enough because the log has a single table.
      shown = name.substr(0, name.rfind('.'));
      text = shown + ": open -> " + f["file"];
    } else if (command == 1 || command == 2) {
      text = shown + ": " + names[command] + " at " + f["pos"] + ", length=" + f["length"] +
             " -> " + f["result"];
    } else if (command == 3) {
      // A delete's position is found under value in the independent reader's output, while writes
      // and updates have it under pos.
      text = shown + ": delete at " + f["value"] + " -> " + f["result"];
    } else if (command == 5) {
      text = shown + ": extra(" + f["value"] + ") -> " + f["result"];
    } else {
      text = shown + ": " + names[command] + " -> " + f["result"];
    }
    expected += prefix + text + "\n";
    used[names[command]]++;
  }
  // Three rows and the refused duplicate: a write that fails is logged like the others.
  EXPECT_EQ(used["write"], 4);
  wz_test::ProgramResult r = run({"-vvv"});
  // The cut falls before the newline that ends the last entry line, so one is added back to match
  // the expected text. The statistics are checked separately, where the duplicate makes 1 error in
  // 4 writes.
  EXPECT_EQ(r.out.substr(0, r.out.find("\n\nCommands")) + "\n", expected);
  EXPECT_NE(r.out.find("write               4         1                0\n"), std::string::npos);
  EXPECT_EQ(r.status, 0);
}

}  // namespace

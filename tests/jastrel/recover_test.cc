// Replay of logs written by the independent writer on tables the test
// makes: recover mode's counts and messages, rows found by key, writes
// landing elsewhere, the lock and extra rules, rows cut short, -P, names
// that would leave -F's folder, and the least-recently-used rule under an
// open-file limit against a model of it (lru_model.py).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "runtime/wz_alloc.h"
#include "runtime/wz_sys.h"
#include "programs/jastrel/table_names.h"
#include "tests/jastrel/jastrel_fixture.h"
#include "tests/support/table_builder.h"

namespace {

using jastrel_test::JastrelTest;

// Rows of 12 bytes: an i32 id (unique) and 8 bytes of text.
const char kFixed[] = "fields n4 n8; key unique 4@f0";
constexpr uint32_t kRow = 12;

std::string row_hex(uint32_t id, char text) {
  return wz_test::hex(wz_test::le_bytes(id, 4) + std::string(8, text));
}

class RecoverTest : public JastrelTest {
 protected:
  // A table of the ids given (row i at position i * kRow), then the ids
  // listed in `deleted` deleted.
  std::string make_table(const std::string& name, const std::vector<uint32_t>& ids,
                         const std::vector<uint32_t>& deleted = {},
                         const char* description = kFixed) {
    const std::string table = dir_.file(name);
    wz_init();
    EXPECT_EQ(wz_test::create_table(table, description), 0);
    isam_info* info = nisam_open(table.c_str(), ISAM_MODE_READ_WRITE, 0);
    EXPECT_NE(info, nullptr);
    std::vector<wz_off_t> positions;
    for (uint32_t id : ids) {
      std::string record = wz_test::unhex(row_hex(id, 'a'));
      EXPECT_EQ(nisam_write(info, reinterpret_cast<const uchar*>(record.data())), 0);
      positions.push_back(info->last_pos);
    }
    uchar old[kRow];
    for (uint32_t id : deleted) {
      for (size_t i = 0; i < ids.size(); i++)
        if (ids[i] == id) {
          EXPECT_EQ(nisam_rrnd(info, old, positions[i]), 0);
          EXPECT_EQ(nisam_delete(info, old), 0);
        }
    }
    nisam_close(info);
    wz_end(0);
    return table;
  }

  // The rows of a fixed table as "id:text" by position, deleted ones as "-".
  std::string rows(const std::string& table) {
    const std::string data = wz_test::read_file(table + ".ISD");
    std::string out;
    for (size_t at = 0; at + kRow <= data.size(); at += kRow) {
      if (data[at] == 0) {
        out += "- ";
        continue;
      }
      out += std::to_string(wz_test::get_le(data, at, 4)) + ":" + data.substr(at + 4, 1) + " ";
    }
    return out;
  }

  // A table of the test's folder as the log names it: relative to the
  // folder, where the replay runs.
  std::string logged(const std::string& table) {
    return table.substr(dir_.path().size() + 1) + ".ISM";
  }
  std::string open_line(const std::string& table, int file = 1, int pid = 0) {
    return "open file=" + std::to_string(file) + " pid=" + std::to_string(pid) +
           " name=" + logged(table) + "\n";
  }
};

TEST_F(RecoverTest, MissingRowsCountOrStop) {
  // Rows 2 and 3 are missing from the table the log is replayed on.
  const std::string t = make_table("t", {1, 2, 3, 4}, {2, 3});
  const std::string open = open_line(t);
  write_log(open + "update file=1 pos=12 row=" + row_hex(2, 'x') +
            "\ndelete file=1 pos=24\nupdate file=1 pos=36 row=" + row_hex(4, 'y') +
            "\nwrite file=1 pos=48 row=" + row_hex(5, 'z') + "\nclose file=1\n");
  // The second entry follows the open entry's head, length and name.
  const std::string update_at = std::to_string(11 + logged(t).size());
  wz_test::ProgramResult r = run({"-u"});
  EXPECT_EQ(r.err,
            "In table t:\nGot error 134, expected 0 on command update at " + update_at + "\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(rows(t), "1:a - - 4:a ");

  r = run({"-r", "-v"});
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("error: Didn't find row to update with wi_rrnd\n"), std::string::npos);
  EXPECT_NE(r.out.find("Tables updated successfully\n"), std::string::npos);
  EXPECT_NE(r.out.find("\nupdate              2         0                1\n"
                       "delete              1         0                1\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.status, 0);
  // The update of row 4 and the write went on; the write took a freed place.
  EXPECT_EQ(rows(t), "1:a - 5:z 4:y ");
}

// Each replayed operation whose outcome differs from the logged one: fatal
// without recover mode, a recover error (with its line under -v) with it.
TEST_F(RecoverTest, OutcomesThatDiffer) {
  // Ids 1 and 3 at 0 and 24; the place at 12 is free.
  const std::string t = make_table("t", {1, 2, 3}, {2});
  const std::string open = open_line(t);
  const std::string second = std::to_string(11 + logged(t).size());
  struct Case {
    std::string entry;
    std::vector<std::string> args;
    std::string err, out_line;
    int status;
  };
  const Case cases[] = {
      // A write of a key the table holds already.
      {"write file=1 pos=12 row=" + row_hex(3, 'w'), {"-u"},
       "In table t:\nGot error 121, expected 0 on command write at " + second + "\n", "", 1},
      {"write file=1 pos=12 row=" + row_hex(3, 'w'), {"-r"}, "",
       "write               1         0                1\n", 0},
      // A delete of a row that is not there.
      {"delete file=1 pos=12", {"-u"},
       "In table t:\nGot error 134, expected 0 on command delete at " + second + "\n", "", 1},
      {"delete file=1 pos=12", {"-r"}, "", "delete              1         0                1\n", 0},
      // An update to a key another row holds.
      {"update file=1 pos=0 row=" + row_hex(3, 'u'), {"-u"},
       "In table t:\nGot error 121, expected 0 on command update at " + second + "\n", "", 1},
      {"update file=1 pos=0 row=" + row_hex(3, 'u'), {"-r", "-v"}, "",
       "error: Got result -1 from wi_update instead of 0\n", 0},
  };
  std::vector<std::string> specs;
  for (const Case& c : cases) specs.push_back(open + c.entry + "\nclose file=1\n");
  const std::vector<std::string> logs = write_logs(specs);
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.entry + " " + c.args[0]);
    std::vector<std::string> args = c.args;
    args.push_back(logs[i]);
    wz_test::ProgramResult r = run(args);
    EXPECT_EQ(r.err, c.err);
    EXPECT_NE(r.out.find(c.out_line), std::string::npos) << r.out;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(rows(t), "1:a - 3:a ");
  }

  // A table that cannot be opened stops the replay at its open entry.
  write_log(open_line(dir_.file("missing")) + "close file=1\n");
  wz_test::ProgramResult r = run({"-u"});
  EXPECT_EQ(r.err, "In table missing:\nGot error 2, expected 0 on command open at 0\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(RecoverTest, SecondRecoverFindsRowsByKey) {
  // Row 4 lives at 0 here; the log updates it at 36 (past the data).
  const std::string spec = "update file=1 pos=36 row=" + row_hex(4, 'n') + "\nclose file=1\n";
  const std::string t = make_table("t", {4, 1});
  write_log(open_line(t) + spec);
  wz_test::ProgramResult r = run({"-r"});
  EXPECT_NE(r.out.find("update              1         0                1\n"), std::string::npos);
  EXPECT_EQ(rows(t), "4:a 1:a ");
  r = run({"-r", "-r"});
  EXPECT_NE(r.out.find("update              1         0                0\n"), std::string::npos);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(rows(t), "4:n 1:a ");
}

// The message names the table, on the line before it: here the second of
// two tables of the log, whose first took its write where it was logged.
TEST_F(RecoverTest, WriteLandingElsewhere) {
  const std::string t = make_table("t", {1});
  const std::string u = make_table("u", {1});
  write_log(open_line(u, 1) + open_line(t, 2) + "write file=1 pos=12 row=" + row_hex(2, 'v') +
            "\nwrite file=2 pos=36 row=" + row_hex(5, 'w') + "\nclose file=1\nclose file=2\n");
  wz_test::ProgramResult r = run({"-u"});
  // (The message has no newline of its own: the statistics' empty line
  // ends it.)
  EXPECT_EQ(r.out.substr(0, r.out.find("Commands")),
            "Trying to update ISAM files according to log 'isam.log'\n"
            "In table t:\n"
            "error: Wrote at position: 12, should have been 36\n");
  EXPECT_EQ(r.status, 1);
}

// A close that fails names its table: at the log's close entry, and at
// the end of a log that ends without closing its table (the log of a run
// that was cut short), where the replay closes it.  Every write after the
// row's fails (EIO, by the preloaded library of the torvane tests): the
// close's.
TEST_F(RecoverTest, AFailedCloseNamesItsTable) {
  struct Case {
    const char* table;
    bool close_entry;
  };
  for (const Case& c : {Case{"t", false}, Case{"u", true}}) {
    SCOPED_TRACE(c.close_entry ? "at the close entry" : "at the end");
    const std::string t = make_table(c.table, {1});
    // The write entry follows the open entry's head, length and name; the
    // close entry the write's head, position, length and row.
    const size_t write_at = 11 + logged(t).size();
    const size_t close_at = write_at + 9 + 8 + kRow;
    write_log(open_line(t) + "write file=1 pos=12 row=" + row_hex(2, 'w') + "\n" +
              (c.close_entry ? "close file=1\n" : ""));
    wz_test::ProgramResult r =
        run_built({"-u", "isam.log"}, {},
                  {"LD_PRELOAD=" WZ_CRASH_SHIM, "ASAN_OPTIONS=verify_asan_link_order=0",
                   "WZ_CRASH_ON=w", "WZ_CRASH_AT=2", "WZ_CRASH_FAIL=5", "WZ_CRASH_TIMES=100"});
    EXPECT_EQ(r.err, "In table " + std::string(c.table) +
                         ":\nGot error 5, expected 0 on command close at " +
                         std::to_string(c.close_entry ? close_at : write_at) + "\n");
    EXPECT_EQ(r.status, 1);
  }
}

TEST_F(RecoverTest, LocksAndExtras) {
  const std::string t = make_table("t", {1});
  const std::string open = open_line(t);
  const std::string second = std::to_string(11 + logged(t).size());
  struct Case {
    std::string spec;
    std::vector<std::string> args;
    std::string err_start, err_end;
    int status;
  };
  const Case cases[] = {
      // A lock that differs is fatal even when recovering.
      {open + "lock file=1 result=11 value=2\nclose file=1\n", {"-r"},
       "In table t:\nGot error 0, expected 11 on command lock at " + second + "\n", "",
       1},
      {open + "lock file=1 value=2\nlock file=1 value=3\nclose file=1\n", {"-u"}, "", "", 0},
      // An extra that differs only warns.
      {open + "extra file=1 result=5 value=3\nclose file=1\n", {"-u"},
       "In table t:\nWarning: error ",
       ", expected 5 on command extra at " + second + "\n", 0},
      {open + "extra file=1 value=3\nextra file=1 value=4\nclose file=1\n", {"-u"}, "", "", 0},
  };
  std::vector<std::string> specs;
  for (const Case& c : cases) specs.push_back(c.spec);
  const std::vector<std::string> logs = write_logs(specs);
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].spec);
    std::vector<std::string> args = cases[i].args;
    args.push_back(logs[i]);
    wz_test::ProgramResult r = run(args);
    EXPECT_EQ(r.err.substr(0, cases[i].err_start.size()), cases[i].err_start);
    EXPECT_GE(r.err.size(), cases[i].err_end.size());
    EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), cases[i].err_end.size())),
              cases[i].err_end);
    if (cases[i].err_start.empty() && cases[i].err_end.empty()) {
      EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(r.status, cases[i].status);
  }
}

// Outcomes that hang on the handle's lock, or a sibling's, are those of a
// replay without a lock of its own: the replay's lock stands aside around
// them (without that, each of these would differ).  An extra refused for
// want of a lock returns, and is logged with, 1.
TEST_F(RecoverTest, EntriesThatDependOnLocks) {
  auto write = [](int file, uint32_t pos, uint32_t id, char text, int result = 0) {
    return "write file=" + std::to_string(file) + " result=" + std::to_string(result) +
           " pos=" + std::to_string(pos) + " row=" + row_hex(id, text) + "\n";
  };
  auto records = [](const std::string& table) {
    wz_init();
    isam_info* info = nisam_open(table.c_str(), ISAM_MODE_READ_ONLY, 0);
    EXPECT_NE(info, nullptr);
    uint64_t n = info ? info->share->state.records : 0;
    if (info) nisam_close(info);
    wz_end(0);
    return n;
  };
  struct Case {
    std::string what, entries;
    std::string rows;
  };
  const Case cases[] = {
      {"a write cache needs a lock", "extra file=1 result=1 value=14\n" + write(1, 12, 2, 'w'),
       "1:a 2:w "},
      // Kept keys: the second write of id 2 is a duplicate.
      {"dropping the keys needs a lock",
       "extra file=1 result=1 value=16\n" + write(1, 12, 2, 'k') + write(1, 24, 2, 'k', 121),
       "1:a 2:k "},
      // The state of the rows written reaches the file.
      {"locked from outside", "extra file=1 value=9\n" + write(1, 12, 2, 'o') + write(1, 24, 3, 'o'),
       "1:a 2:o 3:o "},
      // A sibling's read lock refuses writes; after its unlock they go.
      {"a sibling's read lock",
       "open file=2 name=t.ISM\nlock file=1 value=1\n" + write(2, 12, 2, 'r', 13) +
           "lock file=1 value=3\n" + write(2, 12, 3, 's') + "close file=2\n",
       "1:a 3:s "},
      // Two shares of one file: each write sees the other's.
      {"two shares", "extra file=1 value=21\nopen file=2 name=t.ISM\n" + write(1, 12, 2, 'x') +
                         write(2, 24, 3, 'y') + write(1, 36, 4, 'z') + "close file=2\n",
       "1:a 2:x 3:y 4:z "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string t = make_table("t", {1});
    write_log(open_line(t) + c.entries + "close file=1\n");
    wz_test::ProgramResult r = run({"-u"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(rows(t), c.rows);
    EXPECT_EQ(records(t), static_cast<uint64_t>(std::count(c.rows.begin(), c.rows.end(), ' ')));
    for (const char* ext : {".ISM", ".ISD"}) unlink((t + ext).c_str());
  }

  // A dynamic table's read cache needs a lock too.
  const std::string d = make_table("d", {}, {}, "fields n4 e20 b3; key unique 4@f0");
  write_log(open_line(d) + "extra file=1 result=1 value=3\nclose file=1\n");
  wz_test::ProgramResult r = run({"-u"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// A row shorter than its record and the blobs it declares never reaches
// the engine (a sanitizer would report the overrun).
TEST_F(RecoverTest, RowsCutShortAreRefused) {
  const std::string t = make_table("t", {}, {}, "fields n4 e20 b3; key unique 4@f0");
  const std::string record = wz_test::hex(wz_test::le_bytes(9, 4) + std::string(20, 'r')) +
                             "e80300" + "00000000";  // a blob of 1000 bytes
  write_logs({open_line(t) + "write file=1 row=00112233\n",
              open_line(t) + "write file=1 row=" + record + "0102030405\n",
              open_line(t) + "write file=1 row=" + record + std::string(2002, 'a') + "\n"});
  for (const char* log : {"0.log", "1.log", "2.log"}) {
    SCOPED_TRACE(log);
    wz_test::ProgramResult r = run({"-u", log});
    EXPECT_EQ(r.err, "Got error -1 when reading from logfile\n");
    EXPECT_EQ(r.status, 1);
  }
}

TEST_F(RecoverTest, ProcessesAndFolders) {
  const std::string t1 = make_table("t1", {});
  const std::string t2 = make_table("t2", {});
  write_log(open_line(t1, 3, 1) + open_line(t2, 3, 2) + "write file=3 pid=2 row=" +
            row_hex(2, 'b') + "\nwrite file=3 pid=1 row=" + row_hex(1, 'a') +
            "\nclose file=3 pid=1\nclose file=3 pid=2\n");
  wz_test::ProgramResult r = run({"-u", "-P"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(rows(t1), "1:a ");
  EXPECT_EQ(rows(t2), "2:b ");

  // Under -F, a name that climbs out of the folder is not opened.
  mkdir(dir_.file("sub").c_str(), 0700);
  write_log("open file=1 name=/x/../t1.ISM\nwrite file=1 pos=12 row=" + row_hex(7, 'c') +
            "\nclose file=1\n");
  r = run({"-u", "-F", dir_.file("sub"), "-p1"});
  EXPECT_EQ(r.err, "Error: /x/../t1.ISM leaves the directory " + dir_.file("sub") +
                       "; it is not opened\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(rows(t1), "1:a ");
}

// Eight tables used in turn where seven may be open: the re-opens the
// least-recently-used rule needs, as the model counts them; the log's close
// entries then find tables closed for room and still end well.
TEST_F(RecoverTest, LeastRecentlyUsedUnderALimit) {
  std::string spec;
  for (int i = 1; i <= 8; i++) spec += open_line(make_table("t" + std::to_string(i), {}), i);
  const int order[] = {1, 2, 3, 4, 5, 6, 7, 8, 8, 1, 3, 2, 5, 4, 1, 8, 6, 2, 7, 3};
  int id = 1;
  for (int table : order)
    spec += "write file=" + std::to_string(table) + " row=" +
            row_hex(static_cast<uint32_t>(id++), 'l') + "\n";
  for (int table : {3, 1, 8, 2, 4, 5, 6, 7}) spec += "close file=" + std::to_string(table) + "\n";
  // (Recover mode: the writes' logged positions are not compared.)
  write_log(spec);
  int status = -1;
  const std::string model = wz_test::run_command("python3 '" + wz_test::source_dir() +
                                                     "/tests/jastrel/lru_model.py' '" +
                                                     dir_.file("isam.log.spec") + "' 7",
                                                 &status);
  ASSERT_EQ(status, 0);
  wz_test::ProgramResult r = run_built({"-r"}, {"prlimit", "--nofile=20:20", "--"});
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("Tables updated successfully\n"), std::string::npos);
  EXPECT_NE(r.out.find("Had to do " + model + " re-open because of too few possibly open files\n"),
            std::string::npos)
      << r.out << "model: " << model;
  EXPECT_NE(model, "0");
  EXPECT_EQ(r.status, 0);

  // The table closed for room is met again after every other one closed:
  // it is opened again with nothing to close first.
  spec.clear();
  for (int i = 1; i <= 8; i++) spec += open_line(dir_.file("t" + std::to_string(i)), i);
  for (int i = 2; i <= 8; i++) spec += "close file=" + std::to_string(i) + "\n";
  spec += "extra file=1 value=0\nclose file=1\n";
  write_log(spec);
  r = run_built({"-u"}, {"prlimit", "--nofile=20:20", "--"});
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("Had to do 1 re-open because of too few possibly open files\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.status, 0);

  // Six files leave room for no table by the rule, and one is kept open
  // all the same: two tables used in turn take a re-open at each entry
  // after their opens.
  spec = open_line(dir_.file("t1"), 1) + open_line(dir_.file("t2"), 2);
  for (int i = 0; i < 4; i++) spec += "extra file=" + std::to_string(1 + i % 2) + " value=0\n";
  spec += "close file=1\nclose file=2\n";
  write_log(spec);
  r = run_built({"-u"}, {"prlimit", "--nofile=6:6", "--"});
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("Had to do 6 re-open because of too few possibly open files\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.status, 0);
}

// The table of open tables' own rule: a re-open closes another table
// first, and fails when none is open or its table cannot be opened (the
// entry stays closed).
TEST_F(RecoverTest, ReopenNeedsAnOpenTableToClose) {
  const std::string t = make_table("t", {1});
  wz_init();
  // The replay's folder is the test's: its tables pass the checks of a
  // re-open.
  jastrel_options options;
  options.filepath = dir_.path().c_str();
  jastrel_state state{&options, stdout, stderr};
  table_folder replay_folder;
  log_file_table files;
  init_file_tree(&files);
  files.state = &state;
  files.folder = &replay_folder;
  auto entry = [&](uint32_t file_id, const std::string& name) {
    log_file_info info{};
    info.file_id = file_id;
    info.instance = 1;
    info.log_name = wz_strdup(name.c_str(), 0);
    info.show_name = wz_strdup(name.c_str(), 0);
    info.open_name = wz_strdup(name.c_str(), 0);
    info.closed = 1;
    info.used = 1;
    info.last_access = file_id;
    return add_file(&files, &info);
  };
  log_file_info* first = entry(1, t);
  log_file_info* second = entry(2, t);
  log_file_info* missing = entry(3, dir_.file("missing"));
  EXPECT_EQ(reopen_closed_file(&files, first), 1);
  EXPECT_EQ(first->closed, 1);
  ASSERT_EQ(open_closed_file(&files, first), 0);
  EXPECT_EQ(reopen_closed_file(&files, second), 0);
  EXPECT_EQ(first->closed, 1);
  EXPECT_EQ(second->closed, 0);
  EXPECT_EQ(files.re_open_count, 2u);
  // A table that cannot be opened: the other one was closed for it all
  // the same, and the entry stays closed.
  EXPECT_EQ(reopen_closed_file(&files, missing), 1);
  EXPECT_EQ(missing->closed, 1);
  EXPECT_EQ(missing->handle, nullptr);
  EXPECT_EQ(second->closed, 1);
  EXPECT_EQ(files.re_open_count, 2u);
  EXPECT_EQ(delete_file_tree(&files), 0);
  wz_end(0);
}

}  // namespace

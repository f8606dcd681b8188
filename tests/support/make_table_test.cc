// The sample-table generator run as a program: the README's table (rows,
// updates and deletes, its indexes checked from the layout by the
// independent key-tree reader), unique keys made without a repeat where
// they can be, the same table with or without the write cache and from the
// same seed, the operations log (read back by the engine's log reader;
// none left when the table cannot be opened or locked; written in the
// folder it was made in, whatever its name leads to later), and the
// refusals, each with its message and no table left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/log_format.h"
#include "engine/nisam.h"
#include "runtime/wz_sys.h"
#include "tests/support/isam_layout.h"
#include "tests/support/key_tree.h"
#include "tests/support/program_run.h"
#include "tests/support/test_support.h"

namespace {

using wz_test::ProgramResult;

ProgramResult make_table(const std::vector<std::string>& args) {
  return wz_test::run_program({.program = wz_test::built_program("tests/wz_make_table"), .args = args});
}

// Checks the table's indexes from the file layout with the independent
// key-tree reader: sound trees of `rows` keys each, `rows` rows in the
// state.  Returns the trees.
std::vector<wz_test::TreeWalk> expect_sound_index(const std::string& table, uint32_t rows) {
  const std::string index = wz_test::read_file(table + ".ISM");
  const std::string data = wz_test::read_file(table + ".ISD");
  namespace layout = wz_test::isam_layout;
  if (index.size() < layout::kStateEnd) {
    ADD_FAILURE() << table << ": no index file to read";
    return {};
  }
  EXPECT_EQ(wz_test::get_le(index, layout::kStateRecords, 4), rows);
  EXPECT_EQ(data.size(), wz_test::get_le(index, layout::kStateDataFileLength, 4));

  isam_info* info = nisam_open(table.c_str(), ISAM_MODE_READ_ONLY, 0);
  EXPECT_NE(info, nullptr) << wz_errno;
  if (!info) return {};
  std::vector<wz_test::KeyLayout> keys;
  std::vector<uint32_t> roots, free;
  for (uint32_t k = 0; k < info->share->base.keys; k++) {
    keys.push_back(wz_test::key_layout(info->share, k));
    roots.push_back(static_cast<uint32_t>(wz_test::get_le(index, layout::kStateKeyRoots + 4 * k, 4)));
    free.push_back(static_cast<uint32_t>(wz_test::get_le(index, layout::kStateKeyFree + 4 * k, 4)));
  }
  EXPECT_EQ(nisam_close(info), 0);
  const size_t base = wz_test::get_le(index, layout::kBasePos, 2);
  EXPECT_EQ(wz_test::get_le(index, base + layout::kBaseKeys, 4), keys.size());
  const wz_test::IndexFileCheck check = wz_test::check_index_file(
      keys, index, roots, free, wz_test::get_le(index, layout::kStateKeyFileLength, 4));
  EXPECT_EQ(check.error, "");
  EXPECT_EQ(check.trees.size(), keys.size());
  for (const wz_test::TreeWalk& tree : check.trees) EXPECT_EQ(tree.keys.size(), rows);
  return check.trees;
}

// An operations log read back by the engine's log reader: the entries of
// each command, those with a result other than 0, the open entry's name.
struct LogCounts {
  uint32_t entries[ISAM_LOG_LAST_COMMAND + 1] = {};
  uint32_t failed[ISAM_LOG_LAST_COMMAND + 1] = {};
  std::string open_name;
  bool whole = true;  // every byte belongs to a whole entry
};

LogCounts read_log(const std::string& file) {
  const std::string bytes = wz_test::read_file(file);
  const uchar* at = reinterpret_cast<const uchar*>(bytes.data());
  LogCounts counts;
  for (size_t left = bytes.size(); left;) {
    isam_log_entry entry;
    if (isam_log_entry_read(at, left, &entry)) {
      counts.whole = false;
      break;
    }
    counts.entries[entry.head.command]++;
    if (entry.head.result) counts.failed[entry.head.command]++;
    if (entry.head.command == ISAM_LOG_OPEN)
      counts.open_name.assign(reinterpret_cast<const char*>(entry.body), entry.body_length);
    at += entry.length;
    left -= entry.length;
  }
  return counts;
}

// Runs the generator from inside `folder` (names relative to it), with
// the environment settings ("NAME=value ...") given.
ProgramResult make_table_in(const std::string& folder, const std::string& args,
                            const std::string& settings = "") {
  ProgramResult r;
  r.out = wz_test::run_command("cd '" + folder + "' && " + settings + " '" +
                                   wz_test::built_program("tests/wz_make_table") + "' " + args +
                                   " 2>&1",
                               &r.status);
  return r;
}

TEST(MakeTableTest, TheReadmeTable) {
  wz_test::TempDir dir;
  const std::string table = dir.file("t");
  ProgramResult r = make_table({table, "fields n4 e20 b2; key 4@f0", "1000", "7", "200", "100"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string index = wz_test::read_file(table + ".ISM");
  namespace layout = wz_test::isam_layout;
  EXPECT_EQ(r.out, table + ": 900 rows, 200 updated, 100 deleted, data file " +
                       std::to_string(wz_test::get_le(index, layout::kStateDataFileLength, 4)) + " bytes\n");
  expect_sound_index(table, 900);
}

// Unique keys: a binary or integer segment in a normal field takes every
// value of its space without a repeat (the log holds no refused write); a
// key without one, and one whose values are used up, is made again after a
// refused write until a value is free.
TEST(MakeTableTest, UniqueKeysRepeatOnlyWhereTheyCannotBeMade) {
  wz_test::TempDir dir;
  struct Case {
    const char* description;
    const char* rows;
    const char* updates;
    const char* deletes;
    uint32_t left;          // rows in the table, or
    const char* err;        // the end of the message when the run fails
    int refused_writes;     // writes logged as refused: exactly, or -1 some
    int refused_updates;    // the same for updates
  };
  const Case cases[] = {
      // Every value of the byte but 0 (a first byte of 0 marks a deleted
      // fixed row); the updates take the last 5, then repeat.
      {"fields n1 n8; key unique 2@0:1", "255", "0", "0", 255, "", 0, 0},
      {"fields n1 n8; key unique 2@0:1", "250", "120", "10", 240, "", 0, -1},
      {"fields n1 n8; key unique 2@0:1", "256", "0", "0", 0, "row 255 not written (error 121)\n", -1, 0},
      {"fields n1 e8; key unique 2@0:1", "200", "100", "20", 180, "", 0, -1},
      // Integers in fixed and dynamic rows; a second unique index that
      // starts with the same bytes is unique through them, one on bytes
      // that overlap them is left random (8 bytes: no repeat to expect).
      {"fields n4 n4; key unique 4@f1", "3000", "500", "100", 2900, "", 0, 0},
      {"fields n8 e8; key unique 3@0:2 1@f1; key unique 10@f0", "3000", "500", "0", 3000, "", 0, 0},
      {"fields n4 n4; key unique 4@f0; key unique 4@f0 9@f1", "2000", "300", "0", 2000, "", 0, 0},
      {"fields e8 n2; key unique 1@f0s 8@f1", "2000", "0", "0", 2000, "", 0, 0},
      // Text compares by its collation, not its bytes: made at random.
      {"fields n1 e8; key unique 1@0:1", "100", "0", "0", 100, "", -1, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.description) + " " + c.rows);
    const std::string table = dir.file("t" + std::to_string(n));
    const std::string log = dir.file("t" + std::to_string(n++) + ".log");
    ProgramResult r = make_table({"--log=" + log, table, c.description, c.rows, "3", c.updates, c.deletes});
    const LogCounts counts = read_log(log);
    EXPECT_TRUE(counts.whole);
    if (c.refused_writes >= 0)
      EXPECT_EQ(counts.failed[ISAM_LOG_WRITE], static_cast<uint32_t>(c.refused_writes));
    else
      EXPECT_GT(counts.failed[ISAM_LOG_WRITE], 0u);
    if (c.refused_updates >= 0)
      EXPECT_EQ(counts.failed[ISAM_LOG_UPDATE], static_cast<uint32_t>(c.refused_updates));
    else
      EXPECT_GT(counts.failed[ISAM_LOG_UPDATE], 0u);
    if (*c.err) {
      EXPECT_EQ(r.status, 1);
      ASSERT_GE(r.err.size(), strlen(c.err)) << r.err;
      EXPECT_EQ(r.err.substr(r.err.size() - strlen(c.err)), c.err);
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    expect_sound_index(table, c.left);
  }
}

// The run holds one write lock, a key cache and (without a log) the write
// cache: the same seed makes the same files with and without the write
// cache and run after run, and another seed other rows.
TEST(MakeTableTest, TheSameSeedMakesTheSameTable) {
  wz_test::TempDir dir;
  const char* const descriptions[] = {
      "fields n4 e20 p8 n6; key unique 4@f0; key 1@f1s",
      "fields n4 e20 b2; key unique 4@f0; key 1@f1",
      "fields n24 n4 n36; key unique 9@f1; key 1@f0",
  };
  int n = 0;
  for (const char* description : descriptions) {
    SCOPED_TRACE(description);
    const std::string name = dir.file("t" + std::to_string(n++));
    const std::vector<std::string> args = {description, "1000", "5", "150", "100"};
    auto make = [&](const std::string& table, std::vector<std::string> before, const char* seed) {
      std::vector<std::string> all = before;
      all.push_back(table);
      all.insert(all.end(), args.begin(), args.end());
      all[all.size() - 3] = seed;
      ProgramResult r = make_table(all);
      EXPECT_EQ(r.status, 0) << r.err;
      std::vector<std::vector<wz_test::TreeKey>> keys;
      for (const wz_test::TreeWalk& tree : expect_sound_index(table, 900)) keys.push_back(tree.keys);
      return keys;
    };
    const auto trees = make(name + "a", {}, "5");
    EXPECT_EQ(make(name + "b", {}, "5"), trees);
    EXPECT_EQ(make(name + "c", {"--log=" + name + "c.log"}, "5"), trees);
    make(name + "d", {}, "6");
    const std::string data = wz_test::read_file(name + "a.ISD");
    EXPECT_EQ(wz_test::read_file(name + "b.ISD"), data);
    EXPECT_EQ(wz_test::read_file(name + "c.ISD"), data);
    EXPECT_NE(wz_test::read_file(name + "d.ISD"), data);
  }
}

// --log: the log of the run, named as given with ".log" added to a name
// without an extension, made new (never through a link, only for its
// owner); its open entry names the table as the generator was given it.
TEST(MakeTableTest, TheLogOfTheRun) {
  wz_test::TempDir dir;
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
  struct Case {
    std::string args;
    std::string log;   // the file it makes, in dir
    std::string name;  // the open entry's
  };
  const Case cases[] = {
      {"--log=ops t 'fields n4 e20 b2; key unique 4@f0; key 1@f1' 500 7 60 40", "ops.log", "t.ISM"},
      {"--log=sub/run.txt sub/t 'fields n4 n8; key 1@f1' 300 2 10 250", "sub/run.txt", "sub/t.ISM"},
      {"--log=" + dir.file("abs.log") + " " + dir.file("abs") + " 'fields n4 n8' 20", "abs.log",
       dir.file("abs.ISM")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    ProgramResult r = make_table_in(dir.path(), c.args);
    ASSERT_EQ(r.status, 0) << r.out;
    struct stat st;
    ASSERT_EQ(lstat(dir.file(c.log).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const LogCounts counts = read_log(dir.file(c.log));
    EXPECT_TRUE(counts.whole);
    EXPECT_EQ(counts.open_name, c.name);
    // One open and one close; a write for each row, an update and a delete
    // for each one changed (none refused: no key repeats).
    uint32_t rows = 0, updates = 0, deletes = 0;
    const std::string numbers = c.args.substr(c.args.rfind('\'') + 1);
    uint32_t seed = 0;
    ASSERT_GE(sscanf(numbers.c_str(), "%u %u %u %u", &rows, &seed, &updates, &deletes), 1);
    const uint32_t expected[] = {1, rows, updates, deletes, 1, 0, 0};
    for (int command = 0; command <= ISAM_LOG_LAST_COMMAND; command++) {
      EXPECT_EQ(counts.entries[command], expected[command]) << "command " << command;
      EXPECT_EQ(counts.failed[command], 0u) << "command " << command;
    }
  }

  // Refused before any table is made: a log that exists (also as a link),
  // one in a folder that does not, an empty name, the option without "=".
  ASSERT_EQ(symlink(dir.file("nowhere").c_str(), dir.file("link.log").c_str()), 0);
  const std::pair<std::string, std::string> refusals[] = {
      {"--log=ops t2 'fields n4 e20' 5",
       "wz_make_table: cannot create the log ops.log: File exists (error 17)\n"},
      {"--log=link t2 'fields n4 e20' 5",
       "wz_make_table: cannot create the log link.log: File exists (error 17)\n"},
      {"--log=none/x t2 'fields n4 e20' 5",
       "wz_make_table: cannot create the log none/x.log: No such file or directory (error 2)\n"},
      {"--log= t2 'fields n4 e20' 5", "usage: wz_make_table [--log=<file>] <table> <description> "
                                       "<rows> [<seed> [<updates> [<deletes>]]]\n"},
      {"--log ops2 t2 'fields n4 e20' 5", "usage: wz_make_table [--log=<file>] <table> <description> "
                                           "<rows> [<seed> [<updates> [<deletes>]]]\n"},
  };
  for (const auto& [args, message] : refusals) {
    SCOPED_TRACE(args);
    ProgramResult r = make_table_in(dir.path(), args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, message);
    EXPECT_NE(access(dir.file("t2.ISM").c_str(), F_OK), 0);
    EXPECT_NE(access(dir.file("t2.ISD").c_str(), F_OK), 0);
  }
  // A refused description leaves no log either.
  ProgramResult r = make_table_in(dir.path(), "--log=bad t2 'fields q4' 5");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(access(dir.file("bad.log").c_str(), F_OK), 0);
}

// A log is left only by a run that made its table and could open and lock
// it: a read of the index file made to fail (by the preloaded
// crash_shim.cc) at the open's header read, or at the lock's read of the
// state, removes the log made for the run.
TEST(MakeTableTest, NoLogIsLeftForATableThatCannotBeOpenedOrLocked) {
  wz_test::TempDir dir;
  struct Case {
    int read;  // the read of the index file that fails
    std::string message;
  };
  const Case cases[] = {
      {1, "wz_make_table: cannot open t (error 5)\n"},
      {3, "wz_make_table: cannot lock t (error 5)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    for (const char* name : {"t.ISM", "t.ISD", "ops.log"}) unlink(dir.file(name).c_str());
    ProgramResult r = make_table_in(
        dir.path(), "--log=ops t 'fields n4 n8' 5",
        std::string("LD_PRELOAD=" WZ_CRASH_SHIM " ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0 ") +
            "WZ_CRASH_ON=R WZ_CRASH_FAIL=5 WZ_CRASH_AT=" + std::to_string(c.read));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.message);
    EXPECT_FALSE(wz_test::path_exists(dir.file("ops.log")));
  }
  // Without the failure the same run keeps its log.
  unlink(dir.file("ops.log").c_str());
  ProgramResult r = make_table_in(dir.path(), "--log=ops t2 'fields n4 n8' 5");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(wz_test::path_exists(dir.file("ops.log")));
}

// The log is written in the folder it was made in: that folder swapped for
// a link to another right after the log was made there (by the preloaded
// crash_shim.cc) leaves the other folder as it was.
TEST(MakeTableTest, TheLogIsWrittenInTheFolderItWasMadeIn) {
  wz_test::TempDir dir;
  const std::string made = dir.file("made"), other = dir.file("other");
  ASSERT_EQ(mkdir(made.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
  ProgramResult r = make_table_in(
      dir.path(), "--log=made/ops t 'fields n4 n8' 5",
      std::string("LD_PRELOAD=" WZ_CRASH_SHIM " ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0 ") +
          "WZ_SWAP_AT=create WZ_SWAP_NAME=" + made + "/ops.log WZ_SWAP_VICTIM=" + made +
          " WZ_SWAP_TO=" + other);
  ASSERT_TRUE(S_ISLNK(wz_test::lstat_of(made).st_mode)) << "the folder was not swapped";
  EXPECT_EQ(wz_test::run_command("ls -A '" + other + "'"), "");
  EXPECT_EQ(r.status, 0) << r.out;
  const LogCounts counts = read_log(made + ".moved/ops.log");
  EXPECT_TRUE(counts.whole);
  EXPECT_EQ(counts.open_name, "t.ISM");
  EXPECT_EQ(counts.entries[ISAM_LOG_WRITE], 5u);
}

TEST(MakeTableTest, Refusals) {
  wz_test::TempDir dir;
  const std::string existing = dir.file("old");
  ASSERT_EQ(make_table({existing, "fields n4 e20", "1"}).status, 0);
  struct Case {
    std::vector<std::string> args;
    std::string last_line;  // of standard error
    std::string table;      // whose files must not exist afterwards, if any
  };
  const Case cases[] = {
      {{dir.file("none/t"), "fields n8", "10"},
       "wz_make_table: no folder '" + dir.file("none") + "' for the table '" + dir.file("none/t") + "'\n",
       dir.file("none/t")},
      {{dir.file("old.ISM/t"), "fields n8", "10"},
       "wz_make_table: no folder '" + dir.file("old.ISM") + "' for the table '" + dir.file("old.ISM/t") + "'\n",
       ""},
      {{dir.file("small"), "fields n4", "10"},
       "wz_make_table: cannot create " + dir.file("small") +
           ": the engine refused the description's definitions (error 22)\n",
       dir.file("small")},
      {{existing, "fields n4 e20", "1"}, "wz_make_table: cannot create " + existing + ": File exists (error 17)\n",
       ""},
      {{dir.file("bad"), "fields q4", "10"}, "", dir.file("bad")},
      {{dir.file("bad"), "fields n8", "ten"}, "", dir.file("bad")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    ProgramResult r = make_table(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    if (!c.last_line.empty()) {
      ASSERT_GE(r.err.size(), c.last_line.size()) << r.err;
      EXPECT_EQ(r.err.substr(r.err.size() - c.last_line.size()), c.last_line);
    } else {
      EXPECT_EQ(r.err.rfind("wz_make_table: ", 0) == 0 || r.err.rfind("usage: wz_make_table", 0) == 0, true)
          << r.err;
    }
    if (!c.table.empty()) {
      EXPECT_NE(access((c.table + ".ISM").c_str(), F_OK), 0);
      EXPECT_NE(access((c.table + ".ISD").c_str(), F_OK), 0);
    }
  }
}

}  // namespace

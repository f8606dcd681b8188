// The sample-table generator run as a program: the README's table (rows,
// updates and deletes, one index, checked from the layout by the
// independent key-tree reader) and its refusals, each with its message
// and no table left behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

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

// Checks the table's one index from the file layout with the independent
// key-tree reader: a sound tree of `rows` keys, `rows` rows in the state.
void expect_sound_index(const std::string& table, uint32_t rows) {
  const std::string index = wz_test::read_file(table + ".ISM");
  const std::string data = wz_test::read_file(table + ".ISD");
  namespace layout = wz_test::isam_layout;
  EXPECT_EQ(wz_test::get_le(index, layout::kStateRecords, 4), rows);
  EXPECT_EQ(data.size(), wz_test::get_le(index, layout::kStateDataFileLength, 4));

  isam_info* info = nisam_open(table.c_str(), ISAM_MODE_READ_ONLY, 0);
  ASSERT_NE(info, nullptr) << wz_errno;
  ASSERT_EQ(info->share->base.keys, 1u);
  const wz_test::KeyLayout key = wz_test::key_layout(info->share, 0);
  ASSERT_EQ(nisam_close(info), 0);
  const size_t base = wz_test::get_le(index, layout::kBasePos, 2);
  EXPECT_EQ(wz_test::get_le(index, base + layout::kBaseKeys, 4), 1u);
  const wz_test::IndexFileCheck check = wz_test::check_index_file(
      {key}, index, {static_cast<uint32_t>(wz_test::get_le(index, layout::kStateKeyRoots, 4))},
      {static_cast<uint32_t>(wz_test::get_le(index, layout::kStateKeyFree, 4))},
      wz_test::get_le(index, layout::kStateKeyFileLength, 4));
  EXPECT_EQ(check.error, "");
  ASSERT_EQ(check.trees.size(), 1u);
  EXPECT_EQ(check.trees[0].keys.size(), rows);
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

// A unique key narrower than the rows asked for repeats: a row (or an
// update) whose key is taken is made again, until the key has no value
// left.
TEST(MakeTableTest, RepeatedUniqueKeysAreMadeAgain) {
  wz_test::TempDir dir;
  struct Case {
    const char* description;
    const char* rows;
    const char* updates;
    const char* deletes;
    uint32_t left;     // rows in the table, or
    const char* err;   // the end of the message when the run fails
  };
  const Case cases[] = {
      {"fields n1 n8; key unique 2@0:1", "250", "120", "10", 240, ""},
      {"fields n1 e8; key unique 2@0:1", "200", "100", "20", 180, ""},
      {"fields n1 n8; key unique 2@0:1", "257", "0", "0", 0, " not written (error 121)\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.description) + " " + c.rows);
    const std::string table = dir.file("t" + std::to_string(n++));
    ProgramResult r = make_table({table, c.description, c.rows, "3", c.updates, c.deletes});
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

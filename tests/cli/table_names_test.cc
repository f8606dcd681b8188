// The names of a table's files: each kind of name from table names with and
// without a folder, an extension or a "~", checked against names written
// out and against a model built on std::filesystem; and the names that do
// not fit, which must be refused rather than cut.
#include "programs/cli/table_names.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "runtime/wz_filename.h"
#include "runtime/wz_sys.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kHome = "/home/tester";

// Each test runs with a home folder of its own, so that "~" has a known
// meaning.
class TableNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_home_ = home_dir;
    strcpy(home_, kHome);
    home_dir = home_;
  }
  void TearDown() override { home_dir = saved_home_; }

  char* saved_home_ = nullptr;
  char home_[WZ_NAME_LEN];
};

// The model: `folder` ("~" expanded, cleaned) joined with the base name
// of `file` up to its first "." followed by `ext`; with `keep_ext` a base
// name that has a "." is taken whole.
std::string model(const std::string& folder, const std::string& file, const std::string& ext,
                  bool keep_ext = false) {
  std::string base = fs::path(file).filename().string();
  const size_t dot = base.find('.');
  if (dot == std::string::npos || !keep_ext) base = base.substr(0, dot) + ext;
  std::string dir = folder;
  if (dir == "~" || dir.starts_with("~/")) dir = kHome + dir.substr(1);
  if (dir.empty()) return base;
  return (fs::path(dir).lexically_normal() / base).string();
}

std::string folder_of(const std::string& file) { return fs::path(file).parent_path().string(); }

using name_function = char* (*)(char*, const char*);

struct kind {
  const char* what;
  name_function make;
  const char* ext;
  bool keep_ext;  // the table's name keeps an extension it has
};

constexpr kind kKinds[] = {
    {"index", cli_index_name, ".ISM", true},   {"data", cli_data_name, ".ISD", false},
    {"new index", cli_new_index_name, ".TMM", false},
    {"new data", cli_new_data_name, ".TMD", false},
    {"old", cli_old_name, ".OLD", false},
};

std::string made(name_function make, const std::string& from) {
  char to[WZ_NAME_LEN];
  const char* result = make(to, from.c_str());
  return result ? result : "<refused>";
}

TEST_F(TableNamesTest, NamesWrittenOut) {
  const struct {
    name_function make;
    const char* from;
    const char* expected;
  } cases[] = {
      {cli_index_name, "t", "t.ISM"},
      {cli_index_name, "t.ISM", "t.ISM"},
      {cli_index_name, "t.x", "t.x"},
      {cli_index_name, "db.x/t", "db.x/t.ISM"},  // a "." in the folder is no extension
      {cli_index_name, "~/db/t", "/home/tester/db/t.ISM"},
      {cli_index_name, "/db/./a/../t", "/db/t.ISM"},
      {cli_data_name, "t", "t.ISD"},
      {cli_data_name, "t.ISM", "t.ISD"},
      {cli_data_name, "t.x.ISM", "t.ISD"},
      {cli_data_name, "db.x/t.ISM", "db.x/t.ISD"},
      {cli_data_name, "~/t", "/home/tester/t.ISD"},
      {cli_new_index_name, "db/t.ISM", "db/t.TMM"},
      {cli_new_data_name, "db/t.ISD", "db/t.TMD"},
      {cli_new_data_name, "db/t.ISM", "db/t.TMD"},
      {cli_old_name, "/db/t.ISD", "/db/t.OLD"},
      {cli_old_name, "t", "t.OLD"},
  };
  for (const auto& c : cases) EXPECT_EQ(made(c.make, c.from), c.expected) << c.from;
}

TEST_F(TableNamesTest, EveryKindMatchesTheModel) {
  const char* tables[] = {"t",          "t.ISM",        "t.ISD",     "t.a.b",
                          "db/t",       "db/t.ISM",     "/db/t.ISM", "db.x/t",
                          "~/t",        "~/db/t.ISM",   "a/b/../t",  "/a/./b//t.ISD",
                          "../up/t",    "d1/d2/d3/t.x"};
  for (const kind& k : kKinds)
    for (const char* table : tables)
      EXPECT_EQ(made(k.make, table), model(folder_of(table), table, k.ext, k.keep_ext))
          << k.what << " of " << table;
}

TEST_F(TableNamesTest, NameInAnotherFolder) {
  const struct {
    const char* file;
    const char* dir;
    const char* ext;
    const char* expected;
  } cases[] = {
      {"db/t.ISD", "/tmp", ".TMD", "/tmp/t.TMD"},
      {"db/t.ISD", "/tmp/", ".TMD", "/tmp/t.TMD"},
      {"/db/t.x.ISD", "work", ".TMD", "work/t.TMD"},
      {"db/t", "~/tmp", ".TMD", "/home/tester/tmp/t.TMD"},
      {"db/t.ISD", "/tmp/a/../b", ".OLD", "/tmp/b/t.OLD"},
      {"db/t.ISD", "", ".TMD", "t.TMD"},
  };
  for (const auto& c : cases) {
    char to[WZ_NAME_LEN];
    const char* result = cli_name_in(to, c.file, c.dir, c.ext);
    ASSERT_NE(result, nullptr) << c.file << " in " << c.dir;
    EXPECT_EQ(std::string(result), c.expected) << c.file << " in " << c.dir;
    EXPECT_EQ(std::string(result), model(c.dir, c.file, c.ext)) << c.file << " in " << c.dir;
  }
}

// The result may be written over the name it is made from.
TEST_F(TableNamesTest, IntoTheNamesOwnBuffer) {
  for (const kind& k : kKinds) {
    char buffer[WZ_NAME_LEN] = "~/db/t.ISM";
    ASSERT_EQ(k.make(buffer, buffer), buffer) << k.what;
    EXPECT_EQ(std::string(buffer), model("~/db", "t.ISM", k.ext, k.keep_ext)) << k.what;
  }
  char buffer[WZ_NAME_LEN] = "db/t.ISD";
  ASSERT_EQ(cli_name_in(buffer, buffer, "/tmp", ".TMD"), buffer);
  EXPECT_EQ(std::string(buffer), "/tmp/t.TMD");
}

// A name that fits exactly is made; one byte more, and the name is refused
// with ENAMETOOLONG, never cut into the name of another file.
TEST_F(TableNamesTest, NamesThatDoNotFitAreRefused) {
  // Every result below is the folder, "t" and a four-letter extension.
  const size_t fits = WZ_NAME_LEN - 1 - std::strlen("t.ISM");
  for (const kind& k : kKinds) {
    for (const size_t folder_length : {fits, fits + 1}) {
      const std::string folder = "/" + std::string(folder_length - 2, 'd') + "/";
      const std::string table = folder + "t";
      const bool too_long = folder_length > fits;
      wz_errno = 0;
      EXPECT_EQ(made(k.make, table), too_long ? "<refused>" : folder + "t" + k.ext)
          << k.what << ", folder of " << folder_length;
      EXPECT_EQ(wz_errno, too_long ? ENAMETOOLONG : 0) << k.what;
    }
    // A base name of 256 characters is refused in any folder.
    EXPECT_EQ(made(k.make, "db/" + std::string(255, 'b')), "db/" + std::string(255, 'b') + k.ext)
        << k.what;
    EXPECT_EQ(made(k.make, "db/" + std::string(256, 'b')), "<refused>") << k.what;
  }

  // A folder that had to be cut counts as too long even when cleaning it
  // would make it short again.
  const std::string long_way = "/db/" + std::string(WZ_NAME_LEN, 'x') + "/../";
  EXPECT_EQ(made(cli_index_name, long_way + "t"), "<refused>");
  char to[WZ_NAME_LEN];
  wz_errno = 0;
  EXPECT_EQ(cli_name_in(to, "db/t.ISD", long_way.c_str(), ".TMD"), nullptr);
  EXPECT_EQ(wz_errno, ENAMETOOLONG);
  EXPECT_EQ(cli_name_in(to, ("db/" + std::string(256, 'b')).c_str(), "/tmp", ".TMD"), nullptr);
}

}  // namespace

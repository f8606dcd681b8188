// Directory listing: entries against Python's os.listdir, sorted byte-wise
// as Python sorts bytes, status records against os.stat.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/wz_error.h"
#include "runtime/wz_fsops.h"
#include "runtime/wz_sys.h"
#include "tests/runtime/fs_fixture.h"
#include "tests/support/test_support.h"

namespace {

using fs_test::with_errcode;

// Python's listing of a directory (bytes names, hex-encoded one a line so
// that any byte survives), with "." and ".." added as readdir gives them;
// sorted as Python sorts bytes, or in the system's order.
std::vector<std::string> py_listing(const std::string& dir, bool sorted) {
  std::string out = wz_test::run_command(
      std::string("python3 -c 'import os, sys\n"
                  "names = os.listdir(os.fsencode(sys.argv[1])) + [b\".\", b\"..\"]\n") +
      (sorted ? "names.sort()\n" : "") + "for n in names: print(n.hex())' '" + dir + "'");
  std::vector<std::string> names;
  std::istringstream in(out);
  for (std::string hex; in >> hex;) {
    std::string name;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) name += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    names.push_back(name);
  }
  return names;
}

std::vector<std::string> names_of(const struct wz_dir* listing) {
  std::vector<std::string> names;
  for (uint32_t i = 0; i < listing->count; i++) names.push_back(listing->entries[i].name);
  return names;
}

class DirList : public fs_test::FsTest {
 protected:
  // Enough entries to grow the entry array past its first 1024 and the
  // name pool past its first 32 KB block; names with bytes above 127 and
  // of every length up to the system's limit.
  void populate() {
    for (int i = 0; i < 1500; i++) wz_test::write_file(path("table_number_" + std::to_string(i * 7919 % 1500) + ".ISD"), "");
    for (const char* n : {"Z", "a", "_", "10", "9", "B.ISM", "\xe9t\xe9", "\x7f", "z", "~", " lead"})
      wz_test::write_file(path(n), "x");
    wz_test::write_file(path(std::string(255, 'L')), "");
    ASSERT_EQ(mkdir(path("sub").c_str(), 0700), 0);
  }
};

TEST(DirectoryFileName, AddsTheSlashAndTheCurrentDirectory) {
  struct {
    std::string name, expected;
  } cases[] = {
      {"", "./"},
      {"a", "a/"},
      {"a/", "a/"},
      {"/", "/"},
      {"/x/y", "/x/y/"},
      {std::string(1022, 'd'), std::string(1022, 'd') + "/"},
      {std::string(1030, 'd'), std::string(1022, 'd') + "/"},
  };
  for (const auto& c : cases) {
    char to[WZ_NAME_LEN];
    EXPECT_EQ(directory_file_name(to, c.name.c_str()), to);
    EXPECT_EQ(std::string(to), c.expected) << c.name.size();
  }
}

TEST_F(DirList, SortedByteWiseLikePython) {
  populate();
  struct wz_dir* listing = wz_dir(dir_.path().c_str(), WZ_REPORT);
  ASSERT_NE(listing, nullptr);
  EXPECT_EQ(names_of(listing), py_listing(dir_.path(), true));
  EXPECT_GT(listing->count, 1024u);
  for (uint32_t i = 0; i < listing->count; i++) EXPECT_EQ(listing->entries[i].status, nullptr);
  wz_dirend(listing);
  EXPECT_TRUE(messages().empty());
}

TEST_F(DirList, UnsortedKeepsTheSystemsOrder) {
  populate();
  struct wz_dir* listing = wz_dir(dir_.path().c_str(), WZ_DONT_SORT);
  ASSERT_NE(listing, nullptr);
  std::vector<std::string> got = names_of(listing), expected = py_listing(dir_.path(), false);
  // Python leaves "." and ".." out; readdir gives them wherever it likes.
  auto dots = [](const std::string& n) { return n == "." || n == ".."; };
  EXPECT_EQ(std::count_if(got.begin(), got.end(), dots), 2);
  got.erase(std::remove_if(got.begin(), got.end(), dots), got.end());
  expected.erase(std::remove_if(expected.begin(), expected.end(), dots), expected.end());
  EXPECT_EQ(got, expected);
  EXPECT_FALSE(std::is_sorted(got.begin(), got.end()));
  wz_dirend(listing);
}

TEST_F(DirList, EmptyNameListsTheCurrentDirectory) {
  wz_test::write_file(path("b"), "");
  wz_test::write_file(path("a"), "");
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  struct wz_dir* listing = wz_dir("", 0);
  ASSERT_EQ(chdir(saved), 0);
  ASSERT_NE(listing, nullptr);
  EXPECT_EQ(names_of(listing), (std::vector<std::string>{".", "..", "a", "b"}));
  wz_dirend(listing);

  // An empty directory still has its two entries.
  ASSERT_EQ(mkdir(path("empty").c_str(), 0700), 0);
  listing = wz_dir((path("empty") + "/").c_str(), 0);
  ASSERT_NE(listing, nullptr);
  EXPECT_EQ(names_of(listing), (std::vector<std::string>{".", ".."}));
  wz_dirend(listing);
}

TEST_F(DirList, StatusOfEveryEntry) {
  wz_test::write_file(path("t.ISD"), std::string(5000, 'd'));
  wz_test::write_file(path("t.ISM"), std::string(1024, 'i'));
  ASSERT_EQ(chmod(path("t.ISM").c_str(), 0604), 0);
  ASSERT_EQ(mkdir(path("sub").c_str(), 0750), 0);
  ASSERT_EQ(symlink("t.ISD", path("link").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", path("dangling").c_str()), 0);

  struct wz_dir* listing = wz_dir(dir_.path().c_str(), WZ_WANT_STAT);
  ASSERT_NE(listing, nullptr);
  EXPECT_EQ(names_of(listing), (std::vector<std::string>{".", "..", "dangling", "link", "sub", "t.ISD", "t.ISM"}));
  EXPECT_TRUE(messages().empty());
  const struct stat zero {};
  for (uint32_t i = 0; i < listing->count; i++) {
    const wz_dir_entry& e = listing->entries[i];
    SCOPED_TRACE(e.name);
    ASSERT_NE(e.status, nullptr);
    auto oracle = fs_test::py_stat(dir_.path() + "/" + e.name);
    if (!oracle.exists) {  // the dangling link: a zero-filled record
      EXPECT_EQ(memcmp(e.status, &zero, sizeof zero), 0);
      continue;
    }
    EXPECT_EQ(static_cast<uint64_t>(e.status->st_ino), oracle.ino);
    EXPECT_EQ(e.status->st_mode & 07777, oracle.mode);
    EXPECT_EQ(static_cast<uint64_t>(e.status->st_size), oracle.size);
  }
  wz_dirend(listing);

  // A failed status is reported with the caller's flags, the listing stands.
  listing = wz_dir(dir_.path().c_str(), WZ_WANT_STAT | WZ_REPORT);
  ASSERT_NE(listing, nullptr);
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_EQ(messages()[0].number, WZE_STAT);
  EXPECT_EQ(messages()[0].text, with_errcode("Can't get stat of '" + dir_.path() + "/dangling'", ENOENT));
  wz_dirend(listing);
}

TEST_F(DirList, FailuresReportMessage12) {
  wz_test::write_file(path("file"), "");
  struct {
    std::string name;
    int error;
  } cases[] = {
      {path("missing"), ENOENT},
      {path("file"), ENOTDIR},
      {std::string(1023, 'd'), ENAMETOOLONG},  // cut, it would list another directory
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 80));
    for (wz_flags flags : {0, int{WZ_REPORT}, int{WZ_FATAL}}) {
      clear_messages();
      wz_errno = 0;
      EXPECT_EQ(wz_dir(c.name.c_str(), flags), nullptr);
      EXPECT_EQ(wz_errno, c.error);
      if (flags) {
        ASSERT_EQ(messages().size(), 1u);
        EXPECT_EQ(messages()[0].number, WZE_READ_DIR);
        EXPECT_EQ(messages()[0].flags, 36);
        // A name too long for the message stays unsubstituted.
        std::string shown = c.name.size() < 200 ? c.name : "%s";
        EXPECT_EQ(messages()[0].text, with_errcode("Can't read dir of '" + shown + "'", c.error));
      } else {
        EXPECT_TRUE(messages().empty());
      }
    }
  }
  wz_dirend(nullptr);
}

}  // namespace

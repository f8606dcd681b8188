// A table's files behind symbolic links: where a chain of links leads
// (relative targets from the link's own folder, whatever the current
// directory), and which links may be followed at all: those of the user
// running, of the target's owner, or of root.
#include "programs/cli/table_files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "runtime/wz_sys.h"
#include "tests/support/test_support.h"

namespace {

class TableFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(wz_init(), 0);
    char real[PATH_MAX];
    ASSERT_NE(::realpath(dir_.path().c_str(), real), nullptr);
    root_ = real;
    ASSERT_EQ(::mkdir(path("A").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(path("B").c_str(), 0755), 0);
  }
  void TearDown() override { wz_end(0); }

  std::string path(const std::string& name) const { return root_ + "/" + name; }
  void link(const std::string& target, const std::string& name, uid_t owner = 0) {
    ASSERT_EQ(::symlink(target.c_str(), path(name).c_str()), 0);
    if (owner) {
      ASSERT_EQ(::lchown(path(name).c_str(), owner, owner), 0);
    }
  }

  wz_test::TempDir dir_;
  std::string root_;
};

TEST_F(TableFilesTest, WhereLinksLead) {
  wz_test::write_file(path("A/x.ISM"), "index");
  wz_test::write_file(path("B/x.ISD"), "data");
  link(path("A/x.ISM"), "abs.ISM");  // absolute
  link("A/x.ISM", "rel.ISM");        // relative to the link's folder
  link("rel.ISM", "two.ISM");        // a chain
  link("A/none.ISM", "dangling.ISM");
  link("loop2.ISM", "loop1.ISM");
  link("loop1.ISM", "loop2.ISM");
  struct stat index_st;
  ASSERT_EQ(::stat(path("A/x.ISM").c_str(), &index_st), 0);

  // From another directory, so that a relative target is never taken from
  // the current one.
  char saved[PATH_MAX];
  ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(::chdir(path("B").c_str()), 0);
  struct Case {
    const char* name;
    bool link;
    bool exists;
    std::string target;
  };
  const Case cases[] = {
      {"A/x.ISM", false, true, path("A/x.ISM")},
      {"abs.ISM", true, true, path("A/x.ISM")},
      {"rel.ISM", true, true, path("A/x.ISM")},
      {"two.ISM", true, true, path("A/x.ISM")},
      {"dangling.ISM", true, false, path("A/none.ISM")},
      {"none.ISM", false, false, path("none.ISM")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cli_table_file file;
    EXPECT_EQ(cli_resolve_file(path(c.name).c_str(), &file), 0);
    EXPECT_EQ(file.name, path(c.name));
    EXPECT_EQ(file.link, c.link);
    EXPECT_EQ(file.exists, c.exists);
    EXPECT_EQ(file.target, c.target);
    if (c.exists) {
      EXPECT_EQ(file.dev, index_st.st_dev);
      EXPECT_EQ(file.ino, index_st.st_ino);
    }
  }
  cli_table_file file;
  EXPECT_EQ(cli_resolve_file(path("loop1.ISM").c_str(), &file), -1);
  EXPECT_EQ(wz_errno, ELOOP);
  EXPECT_EQ(file.target, path("loop1.ISM"));
  EXPECT_FALSE(file.exists);
  ASSERT_EQ(::chdir(saved), 0);

  // A table's two names, composed as the engine composes them, each
  // resolved on its own: here into two folders.
  link(path("A/x.ISM"), "t.ISM");
  link(path("B/x.ISD"), "t.ISD");
  cli_table_file index, data;
  for (const std::string& table : {path("t"), path("t.ISM")}) {
    ASSERT_EQ(cli_table_files(table.c_str(), &index, &data), 0);
    EXPECT_EQ(index.name, path("t.ISM"));
    EXPECT_EQ(data.name, path("t.ISD"));
    EXPECT_EQ(cli_work_name(index, true), path("A/x.ISM"));
    EXPECT_EQ(cli_work_name(data, true), path("B/x.ISD"));
    EXPECT_EQ(cli_work_name(data, false), path("t.ISD"));
  }
  const int fd = ::open(path("B/x.ISD").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(cli_same_file(fd, data));
  EXPECT_FALSE(cli_same_file(fd, index));
  ::close(fd);
}

TEST_F(TableFilesTest, OnlyLinksOfTheUserOfTheTargetsOwnerOrOfRootAreFollowed) {
  const std::string why = wz_test::other_user_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  const unsigned other = wz_test::kOtherUser, third = 12345;
  // A file only root may read, and one of the other user's.
  wz_test::write_file(path("A/secret"), "root's");
  ASSERT_EQ(::chmod(path("A/secret").c_str(), 0600), 0);
  wz_test::write_file(path("A/own"), "other's");
  ASSERT_EQ(::chown(path("A/own").c_str(), other, other), 0);
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  link(path("A/secret"), "others_to_secret", other);
  link(path("A/own"), "others_to_own", other);
  link(path("A/secret"), "roots_to_secret");
  link(path("A/own"), "thirds_to_own", third);
  link("others_to_secret", "roots_to_others");  // a good link, then a bad one
  link(path("A/none"), "others_dangling", other);

  struct Case {
    const char* name;
    const char* refused_as_root;   // the link refused, or "" when followed
    const char* refused_as_other;  // the same for the other user
  };
  const Case cases[] = {
      {"others_to_secret", "others_to_secret", ""},  // the other user's own link
      {"others_to_own", "", ""},                     // the target's owner's
      {"roots_to_secret", "", ""},                   // root's
      {"thirds_to_own", "thirds_to_own", "thirds_to_own"},
      {"roots_to_others", "others_to_secret", ""},
      {"others_dangling", "others_dangling", ""},    // no target: only its owner's
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cli_table_file file;
    const int result = cli_resolve_file(path(c.name).c_str(), &file);
    const std::string refused = c.refused_as_root;
    EXPECT_EQ(result, refused.empty() ? 0 : CLI_LINK_REFUSED);
    if (!refused.empty()) {
      EXPECT_EQ(file.refused, path(refused));
    }
    const std::string as_other = c.refused_as_other;
    const std::string expected = as_other.empty() ? "" : path(as_other);
    EXPECT_EQ(wz_test::run_as_other_user([&] {
                cli_table_file seen;
                const int got = cli_resolve_file(path(c.name).c_str(), &seen);
                if (got != (expected.empty() ? 0 : CLI_LINK_REFUSED)) return 10;
                return expected == seen.refused || (expected.empty() && !seen.refused[0]) ? 0 : 11;
              }),
              0)
        << "as the other user";
  }

  // A table is refused when either of its files is; the index's link is
  // named first.
  link("A/secret", "t.ISD", other);
  wz_test::write_file(path("t.ISM"), "index");
  cli_table_file index, data;
  EXPECT_EQ(cli_table_files(path("t").c_str(), &index, &data), CLI_LINK_REFUSED);
  EXPECT_EQ(index.refused[0], '\0');
  EXPECT_EQ(data.refused, path("t.ISD"));
}

}  // namespace

// A table's files behind symbolic links: where a chain of links leads
// (relative targets from the link's own folder, whatever the current
// directory), which links may be followed at all (those of the user
// running, of the target's owner, or of root), the folder each file is
// worked on in, held from the resolution on, and the check that a work
// name still leads to the file opened.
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
#include "tests/cli/link_fixture.h"
#include "tests/support/test_support.h"

namespace {

class TableFilesTest : public LinkFolderTest {
 protected:
  void SetUp() override {
    LinkFolderTest::SetUp();
    ASSERT_EQ(::mkdir(path("A").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(path("B").c_str(), 0755), 0);
  }
  // The real path of the folder a resolved file is worked in.
  static std::string folder_of(const cli_table_file& file) {
    char link[64], real[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", file.folder.fd());
    const ssize_t length = ::readlink(link, real, sizeof real - 1);
    return length > 0 ? std::string(real, static_cast<size_t>(length)) : "";
  }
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
    EXPECT_EQ(cli_resolve_file(path(c.name).c_str(), true, &file), 0);
    EXPECT_EQ(file.name, path(c.name));
    EXPECT_EQ(file.link, c.link);
    EXPECT_EQ(file.exists, c.exists);
    EXPECT_EQ(file.target, c.target);
    // Links followed, the work file is the target, in its own folder.
    EXPECT_EQ(file.work, c.target);
    EXPECT_EQ(file.base, c.target.substr(c.target.rfind('/') + 1));
    EXPECT_EQ(folder_of(file), c.target.substr(0, c.target.rfind('/')));
    if (c.exists) {
      EXPECT_EQ(file.dev, index_st.st_dev);
      EXPECT_EQ(file.ino, index_st.st_ino);
    }
  }
  cli_table_file file;
  EXPECT_EQ(cli_resolve_file(path("loop1.ISM").c_str(), true, &file), -1);
  EXPECT_EQ(wz_errno, ELOOP);
  EXPECT_EQ(file.target, path("loop1.ISM"));
  EXPECT_FALSE(file.exists);
  EXPECT_FALSE(file.folder.held());
  ASSERT_EQ(::chdir(saved), 0);

  // A table's two names, composed as the engine composes them, each
  // resolved on its own: here into two folders.
  link(path("A/x.ISM"), "t.ISM");
  link(path("B/x.ISD"), "t.ISD");
  cli_table_file index, data;
  for (const std::string& table : {path("t"), path("t.ISM")}) {
    ASSERT_EQ(cli_table_files(table.c_str(), true, &index, &data), 0);
    EXPECT_EQ(index.name, path("t.ISM"));
    EXPECT_EQ(data.name, path("t.ISD"));
    EXPECT_EQ(index.work, path("A/x.ISM"));
    EXPECT_EQ(data.work, path("B/x.ISD"));
    EXPECT_EQ(folder_of(data), path("B"));
    // Links not followed, the work file is the link itself, in its folder.
    ASSERT_EQ(cli_table_files(table.c_str(), false, &index, &data), 0);
    EXPECT_EQ(data.work, path("t.ISD"));
    EXPECT_STREQ(data.base, "t.ISD");
    EXPECT_EQ(folder_of(data), root_);
    EXPECT_EQ(data.target, path("B/x.ISD"));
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
    const int result = cli_resolve_file(path(c.name).c_str(), true, &file);
    const std::string refused = c.refused_as_root;
    EXPECT_EQ(result, refused.empty() ? 0 : CLI_LINK_REFUSED);
    if (!refused.empty()) {
      EXPECT_EQ(file.refused, path(refused));
    }
    const std::string as_other = c.refused_as_other;
    const std::string expected = as_other.empty() ? "" : path(as_other);
    EXPECT_EQ(wz_test::run_as_other_user([&] {
                cli_table_file seen;
                const int got = cli_resolve_file(path(c.name).c_str(), true, &seen);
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
  EXPECT_EQ(cli_table_files(path("t").c_str(), true, &index, &data), CLI_LINK_REFUSED);
  EXPECT_EQ(index.refused[0], '\0');
  EXPECT_EQ(data.refused, path("t.ISD"));
  // Not following the link to the work file does not spare it the rule:
  // the program still opens what it leads to.
  EXPECT_EQ(cli_table_files(path("t").c_str(), false, &index, &data), CLI_LINK_REFUSED);
  EXPECT_EQ(data.refused, path("t.ISD"));
  EXPECT_FALSE(data.folder.held());
}

// The folders are held from the resolution on: a folder on the way that
// is swapped for a link afterwards changes nothing the held folder names.
TEST_F(TableFilesTest, TheWorkFolderIsTheOneResolvedWhateverItsPathLeadsToLater) {
  ASSERT_EQ(::mkdir(path("B/d").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(path("elsewhere").c_str(), 0755), 0);
  wz_test::write_file(path("B/d/x.ISD"), "data");
  wz_test::write_file(path("elsewhere/x.ISD"), "other");
  link("B/d/x.ISD", "t.ISD");
  cli_table_file data;
  ASSERT_EQ(cli_resolve_file(path("t.ISD").c_str(), true, &data), 0);
  ASSERT_EQ(::rename(path("B/d").c_str(), path("B/gone").c_str()), 0);
  ASSERT_EQ(::symlink(path("elsewhere").c_str(), path("B/d").c_str()), 0);
  EXPECT_EQ(folder_of(data), path("B/gone"));
  struct stat st;
  ASSERT_EQ(::fstatat(data.folder.fd(), data.base, &st, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_EQ(st.st_ino, wz_test::lstat_of(path("B/gone/x.ISD")).st_ino);
}

// A work name still leads to the file opened only while, looked up again
// in its held folder the same way, it reaches that very file.
TEST_F(TableFilesTest, StillLeadsOnlyToTheFileOpened) {
  wz_test::write_file(path("A/x.ISD"), "data");
  wz_test::write_file(path("A/y.ISD"), "other");
  wz_test::write_file(path("t2.ISD"), "plain");
  enum class Change { kNone, kFileReplaced, kLinkRetargeted, kLinkToTheSameFile, kRemoved };
  struct Case {
    const char* name;  // resolved, then opened
    bool follow;
    Change change;
    bool leads;
  };
  const Case cases[] = {
      {"t.ISD", true, Change::kNone, true},
      {"t.ISD", false, Change::kNone, true},
      {"t.ISD", true, Change::kFileReplaced, false},
      {"t.ISD", false, Change::kLinkRetargeted, false},
      {"t.ISD", false, Change::kLinkToTheSameFile, true},
      {"t.ISD", true, Change::kLinkRetargeted, true},  // the target's folder is worked in
      {"t2.ISD", true, Change::kFileReplaced, false},
      {"t2.ISD", true, Change::kRemoved, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " follow " << c.follow << " change "
                                    << static_cast<int>(c.change));
    ::unlink(path("t.ISD").c_str());
    link(path("A/x.ISD"), "t.ISD");
    cli_table_file file;
    ASSERT_EQ(cli_resolve_file(path(c.name).c_str(), c.follow, &file), 0);
    const int fd = ::open(path(c.name).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(cli_same_file(fd, file));
    const std::string work = file.work;
    switch (c.change) {
      case Change::kNone:
        break;
      case Change::kFileReplaced:
        ASSERT_EQ(::rename(work.c_str(), (work + ".old").c_str()), 0);
        wz_test::write_file(work, "new");
        break;
      case Change::kLinkRetargeted:
        ASSERT_EQ(::unlink(path("t.ISD").c_str()), 0);
        link(path("A/y.ISD"), "t.ISD");
        break;
      case Change::kLinkToTheSameFile:
        ASSERT_EQ(::unlink(path("t.ISD").c_str()), 0);
        link("A/x.ISD", "t.ISD");
        break;
      case Change::kRemoved:
        ASSERT_EQ(::unlink(work.c_str()), 0);
        break;
    }
    EXPECT_EQ(cli_still_leads(file, cli_id_of_fd(fd)), c.leads);
    ::close(fd);
    if (c.change == Change::kFileReplaced) {
      ASSERT_EQ(::rename((work + ".old").c_str(), work.c_str()), 0);
    }
    if (c.change == Change::kRemoved) wz_test::write_file(work, "plain");
  }
}

}  // namespace

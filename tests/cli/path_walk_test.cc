// A name walked one component at a time: it ends where the system's own
// lookup ends (glibc's stat and realpath are the oracle), every link on
// the way is judged by the rule of the programs (the user running, root,
// or the owner of what the link leads to, folders included), and the
// folder it ends in is held, whatever its path leads to afterwards.
#include "programs/cli/path_walk.h"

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

// The system's own lookup, links followed.
struct stat stat_of(const std::string& name) {
  struct stat st{};
  EXPECT_EQ(::stat(name.c_str(), &st), 0) << name;
  return st;
}

class PathWalkTest : public LinkFolderTest {
 protected:
  void SetUp() override {
    LinkFolderTest::SetUp();
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    for (const char* folder : {"A", "A/sub", "B", "secret"})
      ASSERT_EQ(::mkdir(path(folder).c_str(), 0755), 0);
    ASSERT_EQ(::chmod(path("secret").c_str(), 0700), 0);
    wz_test::write_file(path("A/sub/f"), "f");
    wz_test::write_file(path("B/g"), "g");
    wz_test::write_file(path("secret/s"), "s");
  }
};

TEST_F(PathWalkTest, EndsWhereTheSystemsLookupEnds) {
  link("A/sub", "to_sub");            // a folder link, relative
  link(path("A"), "to_A");            // absolute
  link("../../B", "A/sub/up");        // a link whose target climbs from the link's folder
  link("to_sub/f", "to_f");           // a chain through a folder link
  link("sub/../../B/g", "A/via_dots");
  link("/", "to_root");
  struct Case {
    const char* name;
    bool link;  // the last component named is a link
  };
  const Case cases[] = {
      {"A/sub/f", false},        {"to_sub/f", false},   {"to_A/sub/f", false},
      {"A/sub/up/g", false},     {"to_f", true},        {"A/via_dots", true},
      {"to_A/sub/../sub/f", false}, {"A/./sub//f", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cli_walk walk;
    ASSERT_EQ(cli_walk_name(AT_FDCWD, path(c.name).c_str(), true, &walk), 0);
    ASSERT_TRUE(walk.exists);
    const struct stat expected = stat_of(path(c.name));
    EXPECT_EQ(walk.st.st_ino, expected.st_ino);
    EXPECT_EQ(walk.link, c.link);
    char real[PATH_MAX];
    ASSERT_NE(::realpath(path(c.name).c_str(), real), nullptr);
    EXPECT_EQ(std::string(walk.folder_path) + walk.base, real);
    struct stat in_folder;
    ASSERT_EQ(::fstatat(walk.folder.fd(), walk.base, &in_folder, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(in_folder.st_ino, expected.st_ino);
  }

  // From a held folder, as from the current directory.
  cli_walk from_a;
  ASSERT_EQ(cli_walk_name(AT_FDCWD, path("A/sub/f").c_str(), true, &from_a), 0);
  cli_walk relative;
  ASSERT_EQ(cli_walk_name(from_a.folder.fd(), "../../B/g", true, &relative), 0);
  EXPECT_EQ(relative.st.st_ino, stat_of(path("B/g")).st_ino);
}

TEST_F(PathWalkTest, TheLastComponentAndTheFailures) {
  link("B/g", "to_g");
  link("none", "dangling");
  link("loop2", "loop1");
  link("loop1", "loop2");
  cli_walk walk;
  // Not following the end: the link itself.
  ASSERT_EQ(cli_walk_name(AT_FDCWD, path("to_g").c_str(), false, &walk), 0);
  EXPECT_TRUE(walk.exists);
  EXPECT_TRUE(walk.link);
  EXPECT_TRUE(S_ISLNK(walk.st.st_mode));
  EXPECT_STREQ(walk.base, "to_g");
  // A missing end is no failure; its folder is held.
  for (const char* missing : {"A/none", "dangling"}) {
    SCOPED_TRACE(missing);
    ASSERT_EQ(cli_walk_name(AT_FDCWD, path(missing).c_str(), true, &walk), 0);
    EXPECT_FALSE(walk.exists);
    EXPECT_TRUE(walk.folder.held());
  }
  struct Failure {
    const char* name;
    int error;
  };
  const Failure failures[] = {
      {"none/f", ENOENT}, {"B/g/x", ENOTDIR}, {"loop1", ELOOP}, {"A/", EISDIR}, {"A/..", EISDIR},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(cli_walk_name(AT_FDCWD, path(f.name).c_str(), true, &walk), -1);
    EXPECT_EQ(wz_errno, f.error);
    EXPECT_FALSE(walk.folder.held());
  }
}

// Folders on the way are links too: each is followed only when it belongs
// to the user running, to root, or to the owner of the folder it leads to.
TEST_F(PathWalkTest, LinksOnTheWayFollowTheRule) {
  const std::string why = wz_test::other_user_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  const unsigned other = wz_test::kOtherUser;
  ASSERT_EQ(::mkdir(path("own").c_str(), 0755), 0);
  ASSERT_EQ(::chown(path("own").c_str(), other, other), 0);
  wz_test::write_file(path("own/o"), "o");
  link(path("secret"), "others_to_secret", other);
  link(path("own"), "others_to_own", other);
  link(path("secret"), "roots_to_secret");
  link("others_to_secret", "roots_to_others");
  link("../secret/s", "A/deep", other);
  struct Case {
    const char* name;
    const char* refused;  // as root: the link refused, or "" when followed
  };
  const Case cases[] = {
      {"others_to_secret/s", "others_to_secret"},
      {"others_to_own/o", ""},
      {"roots_to_secret/s", ""},
      {"roots_to_others/s", "others_to_secret"},
      {"A/deep", "A/deep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cli_walk walk;
    const std::string refused = c.refused;
    // Neither following the end nor not changes what is judged on the way.
    for (const bool follow_last : {true, false}) {
      const int result = cli_walk_name(AT_FDCWD, path(c.name).c_str(), follow_last, &walk);
      if (!follow_last && std::string(c.name) == "A/deep") {
        EXPECT_EQ(result, 0) << "the last link is only looked at";
        continue;
      }
      EXPECT_EQ(result, refused.empty() ? 0 : CLI_LINK_REFUSED);
      if (!refused.empty()) {
        EXPECT_EQ(walk.refused, path(refused));
        EXPECT_FALSE(walk.folder.held());
      }
    }
  }
  // The other user follows their own links; they are refused nothing here
  // (the secret folder itself stops them with its mode).
  EXPECT_EQ(wz_test::run_as_other_user([&] {
              cli_walk walk;
              if (cli_walk_name(AT_FDCWD, path("others_to_own/o").c_str(), true, &walk)) return 10;
              return cli_walk_name(AT_FDCWD, path("others_to_secret/s").c_str(), true, &walk) == -1
                         ? 0
                         : 11;
            }),
            0);
}

// The folder a walk ends in is held: renamed away and replaced by a link
// to another folder, it is still the one the descriptor names.
TEST_F(PathWalkTest, TheHeldFolderStaysTheFolderWalked) {
  cli_walk walk;
  ASSERT_EQ(cli_walk_name(AT_FDCWD, path("A/sub/f").c_str(), true, &walk), 0);
  ASSERT_EQ(::rename(path("A/sub").c_str(), path("A/moved").c_str()), 0);
  ASSERT_EQ(::symlink(path("secret").c_str(), path("A/sub").c_str()), 0);
  struct stat st;
  ASSERT_EQ(::fstatat(walk.folder.fd(), "f", &st, 0), 0);
  EXPECT_EQ(st.st_ino, stat_of(path("A/moved/f")).st_ino);
  EXPECT_NE(::fstatat(walk.folder.fd(), "s", &st, 0), 0);
}

}  // namespace

// The new file of a table: created in a held folder only where nothing
// stands (or, when overwriting, only over a regular file), and put in
// place of the old one with the status of the file the program opened, by
// a rename within that folder (the same inode, nothing copied), only while
// the old name still leads to the file opened.  The order of fsync and
// rename is traced in tests/torvane/crash_test.cc.
#include "programs/cli/file_swap.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>

#include "runtime/wz_file.h"
#include "runtime/wz_fsops.h"
#include "runtime/wz_sys.h"
#include "tests/support/test_support.h"

namespace {

class FileSwapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(wz_init(), 0);
    folder_ = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folder_, 0);
  }
  void TearDown() override {
    ::close(folder_);
    wz_end(0);
  }
  // A name of the test's folder, held by its descriptor.  The places keep
  // pointers into bases_, whose strings never move.
  cli_place place(const std::string& name) {
    const std::string base = name.substr(name.rfind('/') + 1);
    bases_.push_back(base);
    return {folder_, bases_.back().c_str(), name.c_str()};
  }
  // An open of the old file, as a program opens the table it works on.
  static int open_old(const std::string& name) { return ::open(name.c_str(), O_RDONLY); }

  wz_test::TempDir dir_;
  int folder_ = -1;
  std::deque<std::string> bases_;
};

TEST_F(FileSwapTest, CreatesOnlyWhereNothingStandsOrOverARegularFile) {
  enum class Planted { kNothing, kRegular, kLinkToFile, kDanglingLink, kDirectory };
  struct Case {
    Planted planted;
    bool overwrite;
    bool created;
  };
  const Case cases[] = {
      {Planted::kNothing, false, true},        {Planted::kNothing, true, true},
      {Planted::kRegular, false, false},       {Planted::kRegular, true, true},
      {Planted::kLinkToFile, false, false},    {Planted::kLinkToFile, true, false},
      {Planted::kDanglingLink, false, false},  {Planted::kDanglingLink, true, false},
      {Planted::kDirectory, false, false},     {Planted::kDirectory, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "planted " << static_cast<int>(c.planted) << " overwrite "
                                    << c.overwrite);
    const std::string name = dir_.file("t" + std::to_string(n) + ".TMD");
    const std::string target = dir_.file("target" + std::to_string(n++));
    switch (c.planted) {
      case Planted::kNothing:
        break;
      case Planted::kRegular:
        wz_test::write_file(name, "old bytes");
        break;
      case Planted::kLinkToFile:
        wz_test::write_file(target, "the target");
        ASSERT_EQ(::symlink(target.c_str(), name.c_str()), 0);
        break;
      case Planted::kDanglingLink:
        ASSERT_EQ(::symlink(target.c_str(), name.c_str()), 0);
        break;
      case Planted::kDirectory:
        ASSERT_EQ(::mkdir(name.c_str(), 0700), 0);
        break;
    }
    const int flags = O_RDWR | O_TRUNC | (c.overwrite ? 0 : O_EXCL);
    int fd = cli_create_new_file(place(name), flags, 0);
    if (c.created) {
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, "new", 3), 3);
      EXPECT_EQ(wz_close(fd, 0), 0);
      struct stat st = wz_test::lstat_of(name);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0600u) << "private until it is complete";
      EXPECT_EQ(wz_test::read_file(name), "new");
      continue;
    }
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(wz_errno, EEXIST);
    // What stood there is left as it was, and nothing is made through it.
    switch (c.planted) {
      case Planted::kRegular:
        EXPECT_EQ(wz_test::read_file(name), "old bytes");
        break;
      case Planted::kLinkToFile:
        EXPECT_TRUE(S_ISLNK(wz_test::lstat_of(name).st_mode));
        EXPECT_EQ(wz_test::read_file(target), "the target");
        break;
      case Planted::kDanglingLink:
        EXPECT_TRUE(S_ISLNK(wz_test::lstat_of(name).st_mode));
        EXPECT_FALSE(wz_test::path_exists(target));
        break;
      case Planted::kDirectory:
        EXPECT_TRUE(S_ISDIR(wz_test::lstat_of(name).st_mode));
        break;
      case Planted::kNothing:
        break;
    }
  }
}

TEST_F(FileSwapTest, TheNewFileTakesTheOpenedFilesPlaceModeAndOwner) {
  const std::string old_name = dir_.file("t.ISD"), new_name = dir_.file("t.TMD");
  wz_test::write_file(old_name, "old rows");
  ASSERT_EQ(::chmod(old_name.c_str(), 0640), 0);
  const struct stat old_st = wz_test::lstat_of(old_name);
  const int old_fd = open_old(old_name);
  const int fd = cli_create_new_file(place(new_name), O_RDWR | O_EXCL, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "new rows", 8), 8);
  const struct stat new_st = wz_test::lstat_of(new_name);

  ASSERT_EQ(cli_ready_new_file(old_fd, old_name.c_str(), fd, 0), 0);
  ASSERT_EQ(cli_rename_new_file(place(new_name), place(old_name), fd, cli_id_of_fd(old_fd), 0), 0);
  wz_close(fd, 0);
  ::close(old_fd);
  EXPECT_FALSE(wz_test::path_exists(new_name));
  EXPECT_EQ(wz_test::read_file(old_name), "new rows");
  const struct stat st = wz_test::lstat_of(old_name);
  EXPECT_EQ(st.st_ino, new_st.st_ino) << "renamed, not copied";
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, old_st.st_uid);
  EXPECT_EQ(st.st_gid, old_st.st_gid);
}

TEST_F(FileSwapTest, ALinkNotFollowedIsReplacedItselfAndItsTargetLeftAlone) {
  const std::string real = dir_.file("real.ISD"), link = dir_.file("t.ISD"),
                    new_name = dir_.file("t.TMD");
  wz_test::write_file(real, "old rows");
  ASSERT_EQ(::chmod(real.c_str(), 0604), 0);
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  const int old_fd = open_old(link);  // the engine opens through the link
  const int fd = cli_create_new_file(place(new_name), O_RDWR | O_EXCL, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "new rows", 8), 8);

  ASSERT_EQ(cli_ready_new_file(old_fd, link.c_str(), fd, 0), 0);
  ASSERT_EQ(cli_rename_new_file(place(new_name), place(link), fd, cli_id_of_fd(old_fd), 0), 0);
  wz_close(fd, 0);
  ::close(old_fd);
  EXPECT_TRUE(S_ISREG(wz_test::lstat_of(link).st_mode));
  EXPECT_EQ(wz_test::lstat_of(link).st_mode & 07777, 0604u) << "the mode of the file opened";
  EXPECT_EQ(wz_test::read_file(link), "new rows");
  EXPECT_EQ(wz_test::read_file(real), "old rows");
}

// Someone who can write the folder replaces the table's own name after
// the program opened the file: by a link to a set-user-ID program, by
// another file, or by nothing.  The new file still takes the status of
// the file opened (never a set-id bit), and is not put in the place.
TEST_F(FileSwapTest, AnOldNameThatNoLongerLeadsToTheFileOpenedIsNotReplaced) {
  enum class Swap { kLinkToPrivileged, kOtherFile, kRemoved };
  for (const Swap swap : {Swap::kLinkToPrivileged, Swap::kOtherFile, Swap::kRemoved}) {
    SCOPED_TRACE(static_cast<int>(swap));
    const std::string old_name = dir_.file("t.ISD"), new_name = dir_.file("t.TMD"),
                      privileged = dir_.file("program");
    wz_test::write_file(old_name, "old rows");
    ASSERT_EQ(::chmod(old_name.c_str(), 0640), 0);
    wz_test::write_file(privileged, "a program");
    ASSERT_EQ(::chmod(privileged.c_str(), 04755), 0);
    const int old_fd = open_old(old_name);
    const int fd = cli_create_new_file(place(new_name), O_RDWR | O_EXCL, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "new rows", 8), 8);
    ASSERT_EQ(::unlink(old_name.c_str()), 0);
    if (swap == Swap::kLinkToPrivileged) {
      ASSERT_EQ(::symlink(privileged.c_str(), old_name.c_str()), 0);
    }
    if (swap == Swap::kOtherFile) wz_test::write_file(old_name, "other rows");
    const struct stat privileged_before = wz_test::lstat_of(privileged);

    ASSERT_EQ(cli_ready_new_file(old_fd, old_name.c_str(), fd, 0), 0);
    struct stat mine;
    ASSERT_EQ(::fstat(fd, &mine), 0);
    EXPECT_EQ(mine.st_mode & 07777, 0640u);
    EXPECT_EQ(cli_rename_new_file(place(new_name), place(old_name), fd, cli_id_of_fd(old_fd), 0),
              CLI_SWAP_OLD_CHANGED);
    EXPECT_EQ(wz_test::read_file(new_name), "new rows") << "the new file stays where it was";
    const struct stat privileged_after = wz_test::lstat_of(privileged);
    EXPECT_EQ(privileged_after.st_ino, privileged_before.st_ino);
    EXPECT_EQ(privileged_after.st_mode, privileged_before.st_mode);
    EXPECT_EQ(wz_test::read_file(privileged), "a program");
    if (swap == Swap::kOtherFile) {
      EXPECT_EQ(wz_test::read_file(old_name), "other rows");
    }
    wz_close(fd, 0);
    ::close(old_fd);
    for (const std::string& name : {old_name, new_name, privileged}) ::unlink(name.c_str());
  }
}

TEST_F(FileSwapTest, FailuresLeaveBothFilesAsTheyWere) {
  // The opened file's status cannot be read: nothing is given or renamed.
  const std::string new_name = dir_.file("t.TMD"), old_name = dir_.file("t.ISD");
  wz_test::write_file(old_name, "old rows");
  const int fd = cli_create_new_file(place(new_name), O_RDWR | O_EXCL, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "new rows", 8), 8);
  const int closed = open_old(old_name);
  ::close(closed);
  EXPECT_EQ(cli_ready_new_file(closed, old_name.c_str(), fd, 0), CLI_SWAP_FAILED);
  EXPECT_EQ(wz_errno, EBADF);
  EXPECT_EQ(wz_test::read_file(new_name), "new rows");
  EXPECT_EQ(wz_test::read_file(old_name), "old rows");

  // The new name gone: nothing to rename, the old file stays.
  const int old_fd = open_old(old_name);
  EXPECT_EQ(cli_rename_new_file(place(dir_.file("none.TMD")), place(old_name), fd,
                                cli_id_of_fd(old_fd), 0),
            CLI_SWAP_NOT_OURS);
  EXPECT_EQ(wz_test::read_file(old_name), "old rows");
  ::close(old_fd);
  wz_close(fd, 0);
}

TEST_F(FileSwapTest, ANameThatNoLongerHoldsTheNewFileIsNeitherChangedNorRenamed) {
  // Someone who can write the folder replaces the new file's name, by a
  // link to another file or by a file of their own, after it was created.
  for (const bool by_link : {true, false}) {
    SCOPED_TRACE(by_link ? "a link" : "a regular file");
    const std::string old_name = dir_.file("t.ISD"), new_name = dir_.file("t.TMD"),
                      victim = dir_.file("victim");
    wz_test::write_file(old_name, "old rows");
    ASSERT_EQ(::chmod(old_name.c_str(), 0640), 0);
    wz_test::write_file(victim, "someone's bytes");
    ASSERT_EQ(::chmod(victim.c_str(), 0604), 0);
    const int old_fd = open_old(old_name);
    const int fd = cli_create_new_file(place(new_name), O_RDWR | O_EXCL, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "new rows", 8), 8);
    ASSERT_EQ(::unlink(new_name.c_str()), 0);
    if (by_link)
      ASSERT_EQ(::symlink(victim.c_str(), new_name.c_str()), 0);
    else
      ASSERT_EQ(::link(victim.c_str(), new_name.c_str()), 0);
    const struct stat old_before = wz_test::lstat_of(old_name),
                      victim_before = wz_test::lstat_of(victim);

    EXPECT_FALSE(cli_name_holds(place(new_name), fd));
    ASSERT_EQ(cli_ready_new_file(old_fd, old_name.c_str(), fd, WZ_COPY_TIME), 0);
    EXPECT_EQ(cli_rename_new_file(place(new_name), place(old_name), fd, cli_id_of_fd(old_fd), 0),
              CLI_SWAP_NOT_OURS);
    // Nor is it removed as a new file of this run.
    EXPECT_EQ(cli_remove_new_file(place(new_name), fd, 0), 0);
    EXPECT_TRUE(wz_test::path_exists(new_name));
    EXPECT_EQ(wz_test::read_file(old_name), "old rows");
    EXPECT_EQ(wz_test::lstat_of(old_name).st_ino, old_before.st_ino);
    const struct stat victim_after = wz_test::lstat_of(victim);
    EXPECT_EQ(victim_after.st_mode, victim_before.st_mode);
    EXPECT_EQ(victim_after.st_uid, victim_before.st_uid);
    EXPECT_EQ(victim_after.st_mtim.tv_sec, victim_before.st_mtim.tv_sec);
    EXPECT_EQ(victim_after.st_mtim.tv_nsec, victim_before.st_mtim.tv_nsec);
    EXPECT_EQ(wz_test::read_file(victim), "someone's bytes");
    // The status went to the file this process made, through its descriptor.
    struct stat mine;
    ASSERT_EQ(::fstat(fd, &mine), 0);
    EXPECT_EQ(mine.st_mode & 07777, 0640u);
    EXPECT_EQ(wz_close(fd, 0), 0);
    ::close(old_fd);
    for (const std::string& name : {old_name, new_name, victim}) ::unlink(name.c_str());
  }
}

// The folder is held: swapped for a link to another folder after the new
// file was made, the rename still happens in the folder held, and the
// other folder is left as it was.
TEST_F(FileSwapTest, EverythingHappensInTheHeldFolder) {
  const std::string sub = dir_.file("sub"), moved = dir_.file("moved"),
                    elsewhere = dir_.file("elsewhere");
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
  wz_test::write_file(sub + "/t.ISD", "old rows");
  wz_test::write_file(elsewhere + "/t.ISD", "someone's rows");
  const int held = ::open(sub.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  const std::string old_shown = sub + "/t.ISD", new_shown = sub + "/t.TMD";
  const cli_place old_place{held, "t.ISD", old_shown.c_str()},
      new_place{held, "t.TMD", new_shown.c_str()};
  const int old_fd = ::openat(held, "t.ISD", O_RDONLY);
  const int fd = cli_create_new_file(new_place, O_RDWR | O_EXCL, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "new rows", 8), 8);
  ASSERT_EQ(::rename(sub.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), sub.c_str()), 0);

  ASSERT_EQ(cli_ready_new_file(old_fd, old_shown.c_str(), fd, 0), 0);
  EXPECT_EQ(cli_rename_new_file(new_place, old_place, fd, cli_id_of_fd(old_fd), 0), 0);
  EXPECT_EQ(wz_test::read_file(moved + "/t.ISD"), "new rows");
  EXPECT_FALSE(wz_test::path_exists(moved + "/t.TMD"));
  EXPECT_EQ(wz_test::read_file(elsewhere + "/t.ISD"), "someone's rows");
  EXPECT_FALSE(wz_test::path_exists(elsewhere + "/t.TMD"));
  EXPECT_EQ(cli_sync_folder(old_place, 0), 0);
  wz_close(fd, 0);
  ::close(old_fd);
  ::close(held);
}

TEST_F(FileSwapTest, WhereNothingStandsTheNewFileGetsTheModeOfAFileCreatedThere) {
  const std::string name = dir_.file("new.ISD"), new_name = dir_.file("new.TMD");
  const int fd = cli_create_new_file(place(new_name), O_RDWR | O_EXCL, 0);
  ASSERT_GE(fd, 0);
  {
    const wz_test::ScopedUmask under_022(022);
    EXPECT_EQ(cli_ready_new_file(-1, nullptr, fd, 0), 0);
  }
  // Something that appeared under the name meanwhile is not replaced.
  wz_test::write_file(name, "someone's");
  const cli_file_id nothing{false, 0, 0};
  EXPECT_EQ(cli_rename_new_file(place(new_name), place(name), fd, nothing, 0),
            CLI_SWAP_OLD_CHANGED);
  ASSERT_EQ(::unlink(name.c_str()), 0);
  EXPECT_EQ(cli_rename_new_file(place(new_name), place(name), fd, nothing, 0), 0);
  EXPECT_EQ(wz_test::lstat_of(name).st_mode & 07777,
            static_cast<mode_t>(wz_umask) & ~static_cast<mode_t>(022) & 0777);
  EXPECT_FALSE(wz_test::path_exists(new_name));
  EXPECT_EQ(wz_close(fd, 0), 0);
}

TEST_F(FileSwapTest, OwnersKeptOrNothingDone) {
  const std::string why = wz_test::other_user_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  // Root's table file, 0644, in a folder the other user can write; and one
  // of the other user's own.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  const std::string roots = dir_.file("root.ISD"), own = dir_.file("own.ISD");
  wz_test::write_file(roots, "root's rows");
  ASSERT_EQ(::chmod(roots.c_str(), 0644), 0);
  wz_test::write_file(own, "own rows");
  ASSERT_EQ(::chown(own.c_str(), wz_test::kOtherUser, wz_test::kOtherUser), 0);
  ASSERT_EQ(::chmod(own.c_str(), 0640), 0);
  EXPECT_TRUE(cli_can_give_owner(wz_test::lstat_of(roots))) << "root can give any owner";

  const int result = wz_test::run_as_other_user([&] {
    if (cli_can_give_owner(wz_test::lstat_of(roots))) return 10;
    if (!cli_can_give_owner(wz_test::lstat_of(own))) return 11;
    for (const std::string& old_name : {roots, own}) {
      const std::string new_name = old_name + ".new";
      const int old_fd = open_old(old_name);
      const int fd = cli_create_new_file(place(new_name), O_RDWR | O_EXCL, 0);
      if (old_fd < 0 || fd < 0 || ::write(fd, "new rows", 8) != 8) return 12;
      if (cli_owners_kept(old_fd, old_fd) != (old_name == own)) return 15;
      int got = cli_ready_new_file(old_fd, old_name.c_str(), fd, 0);
      if (!got)
        got = cli_rename_new_file(place(new_name), place(old_name), fd, cli_id_of_fd(old_fd), 0);
      ::close(fd);
      ::close(old_fd);
      if (old_name == roots && got != CLI_SWAP_NO_STATUS) return 13;
      if (old_name == own && got != 0) return 14;
    }
    return 0;
  });
  EXPECT_EQ(result, 0)
      << "10, 11, 15: wrong answer; 13: root's file replaced; 14: own file not";
  EXPECT_EQ(wz_test::read_file(roots), "root's rows");
  EXPECT_EQ(wz_test::lstat_of(roots).st_uid, 0u);
  EXPECT_EQ(wz_test::read_file(own), "new rows");
  const struct stat st = wz_test::lstat_of(own);
  EXPECT_EQ(st.st_uid, wz_test::kOtherUser);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(FileSwapTest, TheHeldFolderIsSynced) {
  EXPECT_EQ(cli_sync_folder(place(dir_.file("t.ISD")), 0), 0);
  const cli_place closed{-1, "t.ISD", "nosuch/t.ISD"};
  EXPECT_EQ(cli_sync_folder(closed, 0), -1);
  EXPECT_EQ(wz_errno, EBADF);
}

}  // namespace

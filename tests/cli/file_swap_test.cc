// The new file of a table: created only where nothing stands (or, when
// overwriting, only over a regular file), and put in place of the old one
// with its owner and mode, by a rename (the same inode, nothing copied).
// The order of fsync and rename is traced in tests/torvane/crash_test.cc.
#include "programs/cli/file_swap.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "runtime/wz_file.h"
#include "runtime/wz_sys.h"
#include "tests/support/test_support.h"

namespace {

class FileSwapTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(wz_init(), 0); }
  void TearDown() override { wz_end(0); }
  wz_test::TempDir dir_;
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
    int fd = cli_create_new_file(name.c_str(), flags, 0);
    if (c.created) {
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, "new", 3), 3);
      EXPECT_EQ(wz_close(fd, 0), 0);
      struct stat st = wz_test::lstat_of(name);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      const mode_t process_mask = ::umask(0);
      ::umask(process_mask);
      EXPECT_EQ(st.st_mode & 0777, static_cast<mode_t>(wz_umask) & ~process_mask & 0777);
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

TEST_F(FileSwapTest, TheNewFileTakesTheOldOnesPlaceModeAndOwner) {
  const std::string old_name = dir_.file("t.ISD"), new_name = dir_.file("t.TMD");
  wz_test::write_file(old_name, "old rows");
  ASSERT_EQ(::chmod(old_name.c_str(), 0640), 0);
  wz_test::write_file(new_name, "new rows");
  ASSERT_EQ(::chmod(new_name.c_str(), 0600), 0);
  const struct stat old_st = wz_test::lstat_of(old_name), new_st = wz_test::lstat_of(new_name);

  ASSERT_EQ(cli_replace_file(old_name.c_str(), new_name.c_str(), 0), 0);
  EXPECT_FALSE(wz_test::path_exists(new_name));
  EXPECT_EQ(wz_test::read_file(old_name), "new rows");
  const struct stat st = wz_test::lstat_of(old_name);
  EXPECT_EQ(st.st_ino, new_st.st_ino) << "renamed, not copied";
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, old_st.st_uid);
  EXPECT_EQ(st.st_gid, old_st.st_gid);
}

TEST_F(FileSwapTest, ALinkIsReplacedItselfAndItsTargetLeftAlone) {
  const std::string real = dir_.file("real.ISD"), link = dir_.file("t.ISD"),
                    new_name = dir_.file("t.TMD");
  wz_test::write_file(real, "old rows");
  ASSERT_EQ(::chmod(real.c_str(), 0604), 0);
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  wz_test::write_file(new_name, "new rows");

  ASSERT_EQ(cli_replace_file(link.c_str(), new_name.c_str(), 0), 0);
  EXPECT_TRUE(S_ISREG(wz_test::lstat_of(link).st_mode));
  EXPECT_EQ(wz_test::lstat_of(link).st_mode & 07777, 0604u) << "the mode of the file the link named";
  EXPECT_EQ(wz_test::read_file(link), "new rows");
  EXPECT_EQ(wz_test::read_file(real), "old rows");
}

TEST_F(FileSwapTest, FailuresLeaveBothFilesAsTheyWere) {
  // No old file: its status cannot be given to the new one.
  const std::string missing = dir_.file("gone.ISD"), new_name = dir_.file("t.TMD");
  wz_test::write_file(new_name, "new rows");
  EXPECT_EQ(cli_replace_file(missing.c_str(), new_name.c_str(), 0), 1);
  EXPECT_EQ(wz_errno, ENOENT);
  EXPECT_EQ(wz_test::read_file(new_name), "new rows");
  EXPECT_FALSE(wz_test::path_exists(missing));

  // No new file: nothing to force to disk, the old file stays.
  const std::string old_name = dir_.file("t.ISD");
  wz_test::write_file(old_name, "old rows");
  EXPECT_EQ(cli_replace_file(old_name.c_str(), dir_.file("none.TMD").c_str(), 0), 1);
  EXPECT_EQ(wz_errno, ENOENT);
  EXPECT_EQ(wz_test::read_file(old_name), "old rows");

  // A new "file" that is a symbolic link is not followed to be synced, and
  // never renamed over the table's file.
  const std::string planted = dir_.file("p.TMD");
  ASSERT_EQ(::symlink(new_name.c_str(), planted.c_str()), 0);
  ASSERT_EQ(::chmod(old_name.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(new_name.c_str(), 0644), 0);
  EXPECT_EQ(cli_replace_file(old_name.c_str(), planted.c_str(), 0), 1);
  EXPECT_EQ(wz_errno, ELOOP);
  EXPECT_EQ(wz_test::read_file(old_name), "old rows");
  EXPECT_EQ(wz_test::lstat_of(new_name).st_mode & 07777, 0644u) << "the link's target kept its mode";
  EXPECT_TRUE(S_ISLNK(wz_test::lstat_of(planted).st_mode));
}

TEST_F(FileSwapTest, TheDirectoryOfANameIsSynced) {
  EXPECT_EQ(cli_sync_directory_of(dir_.file("t.ISD").c_str(), 0), 0);
  EXPECT_EQ(cli_sync_directory_of("t.ISD", 0), 0) << "the current directory";
  EXPECT_EQ(cli_sync_directory_of(dir_.file("nosuch/t.ISD").c_str(), 0), -1);
  EXPECT_EQ(wz_errno, ENOENT);
}

}  // namespace

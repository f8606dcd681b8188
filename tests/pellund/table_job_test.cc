// The names a run derives once per table: the files replaced (the links'
// targets, or with --backup the names themselves), the new files beside
// them, the backup's name beside the name given, and where the rows are
// written with --tmpdir; and a name that does not fit.
#include "programs/pellund/table_job.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>

#include "tests/support/test_support.h"

namespace {

TEST(TableJobTest, NamesOfEachKind) {
  wz_test::TempDir dir;
  const std::string d = dir.path();
  wz_test::write_file(dir.file("t.ISM"), "index");
  wz_test::write_file(dir.file("t.ISD"), "data");
  ASSERT_EQ(mkdir(dir.file("tmp").c_str(), 0700), 0);
  ASSERT_EQ(symlink("t.ISM", dir.file("l.ISM").c_str()), 0);
  ASSERT_EQ(symlink("t.ISD", dir.file("l.ISD").c_str()), 0);
  ASSERT_EQ(symlink(".", dir.file("here").c_str()), 0);  // the folder itself
  char real[PATH_MAX];
  ASSERT_NE(realpath(d.c_str(), real), nullptr);
  const std::string r = real;

  struct Case {
    std::string name;
    bool backup;
    std::string tmp_dir;
    std::string index, data, new_index, new_data, backup_name, work;
  };
  const Case cases[] = {
      {d + "/t", false, "", d + "/t.ISM", d + "/t.ISD", d + "/t.TMM", d + "/t.TMD", d + "/t.OLD",
       d + "/t.TMD"},
      {d + "/t.ISM", true, "", d + "/t.ISM", d + "/t.ISD", d + "/t.TMM", d + "/t.TMD",
       d + "/t.OLD", d + "/t.TMD"},
      // Links followed: their targets, named from the folder's real path;
      // the backup stays beside the name given.
      {d + "/l", false, "", r + "/t.ISM", r + "/t.ISD", r + "/t.TMM", r + "/t.TMD", d + "/l.OLD",
       r + "/t.TMD"},
      {d + "/l", true, "", d + "/l.ISM", d + "/l.ISD", d + "/l.TMM", d + "/l.TMD", d + "/l.OLD",
       d + "/l.TMD"},
      // Another folder takes the rows; the table's own folder is no other
      // place, however it is written: tidied as text, or through a link,
      // which no tidying of the names resolves.
      {d + "/t", false, d + "/tmp/", d + "/t.ISM", d + "/t.ISD", d + "/t.TMM", d + "/t.TMD",
       d + "/t.OLD", d + "/tmp/t.TMD"},
      {d + "/t", false, d + "/tmp/../", d + "/t.ISM", d + "/t.ISD", d + "/t.TMM", d + "/t.TMD",
       d + "/t.OLD", d + "/t.TMD"},
      {d + "/t", false, d + "/here/", d + "/t.ISM", d + "/t.ISD", d + "/t.TMM", d + "/t.TMD",
       d + "/t.OLD", d + "/t.TMD"},
      {d + "/here/t", false, d + "/", d + "/here/t.ISM", d + "/here/t.ISD", d + "/here/t.TMM",
       d + "/here/t.TMD", d + "/here/t.OLD", d + "/here/t.TMD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.backup ? " backup " : " ") + c.tmp_dir);
    table_job job;
    ASSERT_TRUE(make_table_job(&job, c.name.c_str(), c.backup, c.tmp_dir.c_str()));
    EXPECT_EQ(job.look, 0);
    EXPECT_EQ(job.files.index, c.index);
    EXPECT_EQ(job.files.data, c.data);
    EXPECT_EQ(job.files.new_index, c.new_index);
    EXPECT_EQ(job.files.new_data, c.new_data);
    EXPECT_EQ(job.backup, c.backup_name);
    EXPECT_EQ(job.work, c.work);
  }
}

// A folder for the rows in which the name does not fit leaves the table's
// other names whole and no place to write the rows.
TEST(TableJobTest, RowsFolderTooLong) {
  wz_test::TempDir dir;
  wz_test::write_file(dir.file("t.ISM"), "index");
  wz_test::write_file(dir.file("t.ISD"), "data");
  const std::string tmp_dir = "/" + std::string(WZ_NAME_LEN - 6, 'x') + "/";
  table_job job;
  ASSERT_TRUE(make_table_job(&job, dir.file("t").c_str(), false, tmp_dir.c_str()));
  EXPECT_EQ(job.files.new_data, dir.file("t.TMD"));
  EXPECT_STREQ(job.work, "");
}

// The folders are held from the look on: the data file's, and the folder
// of --tmpdir the rows go to.  Moved away and replaced afterwards, they
// are still the folders the job names its files in.
TEST(TableJobTest, FoldersAreHeldFromTheLook) {
  wz_test::TempDir dir;
  wz_test::write_file(dir.file("t.ISM"), "index");
  wz_test::write_file(dir.file("t.ISD"), "data");
  ASSERT_EQ(mkdir(dir.file("tmp").c_str(), 0700), 0);
  table_job job;
  ASSERT_TRUE(make_table_job(&job, dir.file("t").c_str(), false, dir.file("tmp/").c_str()));
  const struct stat tmp = wz_test::lstat_of(dir.file("tmp"));
  const struct stat table = wz_test::lstat_of(dir.path());
  ASSERT_EQ(rename(dir.file("tmp").c_str(), dir.file("tmp.moved").c_str()), 0);
  ASSERT_EQ(mkdir(dir.file("tmp").c_str(), 0700), 0);

  const cli_place work = work_place(job);
  EXPECT_STREQ(work.base, "t.TMD");
  EXPECT_EQ(work.shown, dir.file("tmp/t.TMD"));
  for (const auto& [fd, st] : {std::pair{work.dir_fd, tmp}, {job.files.data_dir, table},
                               {job.files.index_dir, table}}) {
    struct stat held;
    ASSERT_EQ(fstat(fd, &held), 0);
    EXPECT_EQ(held.st_dev, st.st_dev);
    EXPECT_EQ(held.st_ino, st.st_ino);
  }
}

}  // namespace

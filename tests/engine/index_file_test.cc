// The process's open index files: every name of one file reaches one
// share, named by the file's real path; a second share of one file uses
// the same descriptor, and neither share can take the other's lock away.
// /proc/locks and python3's fcntl.lockf are the oracles of the locks.
#include "engine/index_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "runtime/wz_file.h"
#include "runtime/wz_filename.h"
#include "runtime/wz_sys.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/lock_oracle.h"
#include "tests/support/test_support.h"

namespace {

using engine_test::EngineTest;
using engine_test::held_lock;
using engine_test::other_may_take;

class IndexFile : public EngineTest {
 protected:
  void TearDown() override { EXPECT_EQ(nisam_open_list, nullptr) << "a test left a handle open"; }
  isam_info* open(const std::string& name = "") {
    isam_info* info = nisam_open((name.empty() ? table() : name).c_str(), ISAM_MODE_READ_WRITE, 0);
    EXPECT_NE(info, nullptr) << wz_errno;
    return info;
  }
};

// Every spelling of a table's name, and every name of its index file,
// reaches one share, whose name is the file's real path.
TEST_F(IndexFile, OneFileOneShare) {
  create("fields n10; key unique 1@f0");
  ASSERT_EQ(mkdir(dir_.file("sub").c_str(), 0700), 0);
  ASSERT_EQ(symlink(index_file().c_str(), dir_.file("sub/soft.ISM").c_str()), 0);
  ASSERT_EQ(symlink(data_file().c_str(), dir_.file("sub/soft.ISD").c_str()), 0);
  ASSERT_EQ(link(index_file().c_str(), dir_.file("hard.ISM").c_str()), 0);
  ASSERT_EQ(symlink(data_file().c_str(), dir_.file("hard.ISD").c_str()), 0);
  char real[PATH_MAX];
  ASSERT_NE(realpath(index_file().c_str(), real), nullptr);

  int32_t files = wz_file_opened;
  char saved_dir[WZ_NAME_LEN];
  ASSERT_EQ(wz_getwd(saved_dir, sizeof saved_dir, 0), 0);
  ASSERT_EQ(wz_setwd(dir_.path().c_str(), 0), 0);
  std::vector<isam_info*> handles;
  for (const char* name : {"t", "./t", "sub/../t", "sub/soft", "t.ISM", "hard"})
    handles.push_back(open(name));
  ASSERT_EQ(wz_setwd(saved_dir, 0), 0);
  for (isam_info* info : handles) {
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->share, handles[0]->share);
  }
  EXPECT_STREQ(handles[0]->share->unique_name, real);
  EXPECT_EQ(handles[0]->share->open_count, handles.size());
  EXPECT_EQ(wz_file_opened, files + 1 + static_cast<int32_t>(handles.size()));
  for (isam_info* info : handles) EXPECT_EQ(nisam_close(info), 0);
  EXPECT_EQ(wz_file_opened, files);
}

// A second share of one file (once reuse is forbidden) uses the same
// descriptor and shares the process's lock: opening, locking or closing it
// cannot take away the first share's lock.
TEST_F(IndexFile, SecondShareKeepsTheFirstSharesLock) {
  create("fields n10; key unique 1@f0");
  isam_info* first = open();
  ASSERT_NE(first, nullptr);
  {
    wz_mutex_guard guard(&THR_LOCK_isam);
    first->share->reuse_version = 0;
  }
  ASSERT_EQ(nisam_lock_database(first, ISAM_LOCK_WRITE), 0);
  isam_info* second = open();  // reads its header under a read lock of its own
  ASSERT_NE(second, nullptr);
  ASSERT_NE(second->share, first->share);
  EXPECT_EQ(second->share->index_fd, first->share->index_fd);
  EXPECT_EQ(second->share->index_file, first->share->index_file);
  EXPECT_EQ(held_lock(index_file()), "WRITE");

  ASSERT_EQ(nisam_lock_database(second, ISAM_LOCK_READ), 0);
  EXPECT_EQ(held_lock(index_file()), "WRITE");
  ASSERT_EQ(nisam_lock_database(second, ISAM_LOCK_NONE), 0);
  EXPECT_EQ(held_lock(index_file()), "WRITE");
  EXPECT_EQ(nisam_close(second), 0);
  EXPECT_EQ(held_lock(index_file()), "WRITE");
  EXPECT_EQ(other_may_take(index_file()), "none");

  // The other way round: the first share goes down, the second still reads.
  second = open();
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(nisam_lock_database(second, ISAM_LOCK_READ), 0);
  ASSERT_EQ(nisam_lock_database(first, ISAM_LOCK_NONE), 0);
  EXPECT_EQ(held_lock(index_file()), "READ");
  EXPECT_EQ(nisam_close(first), 0);
  EXPECT_EQ(held_lock(index_file()), "READ");
  EXPECT_EQ(nisam_close(second), 0);
  EXPECT_EQ(held_lock(index_file()), "");
}

// A share of a file opened read-only serves no read-write open, also when
// its reuse is forbidden.
TEST_F(IndexFile, ReadOnlyDescriptorRefusesReadWriteShares) {
  create("fields n10; key unique 1@f0");
  isam_info* reader = nisam_open(table().c_str(), ISAM_MODE_READ_ONLY, 0);
  ASSERT_NE(reader, nullptr) << wz_errno;
  // As when the file could be opened only for reading (a read-only file
  // system).
  reader->share->index_file->mode = ISAM_MODE_READ_ONLY;
  reader->share->index_mode = ISAM_MODE_READ_ONLY;
  {
    wz_mutex_guard guard(&THR_LOCK_isam);
    reader->share->reuse_version = 0;
  }
  int32_t files = wz_file_opened;
  wz_errno = 0;
  EXPECT_EQ(nisam_open(table().c_str(), ISAM_MODE_READ_WRITE, 0), nullptr);
  EXPECT_EQ(wz_errno, ISAM_E_NOT_ALLOWED);
  EXPECT_EQ(wz_file_opened, files);
  isam_info* second = nisam_open(table().c_str(), ISAM_MODE_READ_ONLY, 0);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second->share, reader->share);
  EXPECT_EQ(second->share->index_fd, reader->share->index_fd);
  EXPECT_EQ(second->share->index_mode, ISAM_MODE_READ_ONLY);
  EXPECT_EQ(nisam_close(second), 0);
  EXPECT_EQ(nisam_close(reader), 0);
}

}  // namespace

// Row writes on a disk where only the index file must grow and cannot:
// batches of writes under a table lock, with and without the key cache.
// A write that needs a new key page fails (with the key cache: the flush
// at the unlock fails, and every change after it until a flush succeeds);
// no row whose write returned 0 may lose a key, and a failed write leaves
// no key behind.  Once there is room again the table goes on, and after it
// is closed and opened again every index read back from the file's bytes
// (tests/support/key_tree.h) holds exactly the keys of the rows whose
// writes returned 0, each of which reads back by key.
//
// The disk is full in one of two ways: a small tmpfs in a mount namespace
// of the test's own (skipped where one cannot be made), or a file-size
// limit (RLIMIT_FSIZE) a little above the index file's end, the data file
// staying below it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <map>
#include <string>
#include <vector>

#include "engine/nisam.h"
#include "runtime/wz_keycache.h"
#include "runtime/wz_sys.h"
#include "tests/engine/insert_fixture.h"
#include "tests/engine/key_model.h"
#include "tests/support/key_tree.h"

namespace {

using engine_test::le_bytes;

uchar* bytes(std::string& s) { return reinterpret_cast<uchar*>(s.data()); }

enum class Full { kTmpfs, kFileSize };

struct FullDiskCase {
  const char* name;
  Full full;
  bool key_cache;
  const char* description;  // field 0 a text of 40 bytes, field 1 an id
};

void PrintTo(const FullDiskCase& c, std::ostream* out) { *out << c.name; }

// A mount namespace of this process alone (as root, or in a user namespace
// of its own) with a tmpfs of `bytes` on dir.  False when either cannot be
// had.
bool mount_private_tmpfs(const std::string& dir, size_t bytes) {
  if (unshare(CLONE_NEWNS) != 0) {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    auto put = [](const char* file, const std::string& text) {
      int fd = open(file, O_WRONLY);
      if (fd < 0) return false;
      bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      close(fd);
      return ok;
    };
    if (!put("/proc/self/setgroups", "deny") ||
        !put("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !put("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
      return false;
  }
  // Nothing mounted here may reach the namespace the test was started in.
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  const std::string size = "size=" + std::to_string(bytes);
  return mount("tmpfs", dir.c_str(), "tmpfs", 0, size.c_str()) == 0;
}

class FullDisk : public engine_test::InsertTable,
                 public ::testing::WithParamInterface<FullDiskCase> {
 protected:
  static constexpr uint32_t kRowsBefore = 152;
  static constexpr int kBatches = 30;
  static constexpr int kBatch = 4;

  void SetUp() override {
    if (GetParam().full == Full::kTmpfs) {
      if (!mount_private_tmpfs(dir_.path(), kTmpfsBytes)) GTEST_SKIP() << "no tmpfs of our own";
      mounted_ = true;
    }
    signal(SIGXFSZ, SIG_IGN);
    ASSERT_NO_FATAL_FAILURE(make(GetParam().description));
    if (GetParam().key_cache) {
      ASSERT_GT(init_key_cache(dflt_key_cache, 1024, 256 * 1024, 0, 0), 0);
    }
  }
  void TearDown() override {
    lift();
    close();
    end_key_cache(dflt_key_cache, true);
    if (mounted_) umount2(dir_.path().c_str(), MNT_DETACH);
  }

  // Row i: a text that puts its key anywhere in the index (a fixed row
  // never starts with 0, the mark of a deleted one), and its id.
  std::string row(uint32_t i) const {
    return "k" + le_bytes((i * 2654435761u) >> 7, 4) + std::string(35, 'k') + le_bytes(i + 1, 4);
  }
  // One batch under a write lock: each write's result (0, or its error
  // number) and the unlock's.
  int batch(uint32_t first, std::vector<int>* results) {
    EXPECT_EQ(nisam_lock_database(info_, ISAM_LOCK_WRITE), 0) << wz_errno;
    for (uint32_t i = first; i < first + kBatch; i++) {
      std::string r = row(i);
      wz_errno = 0;
      const int result = nisam_write(info_, bytes(r));
      EXPECT_TRUE(result == 0 || (result == -1 && wz_errno != 0)) << result;
      if (result == 0) written_[static_cast<uint32_t>(info_->last_pos / share_->base.record_length)] = r;
      results->push_back(result ? wz_errno : 0);
    }
    return nisam_lock_database(info_, ISAM_LOCK_NONE);
  }
  // What a write gets from the full disk.
  int full_error() const { return GetParam().full == Full::kTmpfs ? ENOSPC : EFBIG; }

  // The disk is full: the index cannot grow past its end (a page or two
  // more on the file-size limit); the data file has room.
  void fill_up() {
    const uint64_t end = share_->state.key_file_length;
    if (GetParam().full == Full::kFileSize) {
      rlimit limit;
      ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved_limit_), 0);
      limit = saved_limit_;
      limit.rlim_cur = static_cast<rlim_t>(end + 2 * nisam_block_size);
      ASSERT_LT(share_->state.data_file_length + kBatches * kBatch * share_->base.record_length,
                limit.rlim_cur);
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
      limited_ = true;
      return;
    }
    // The data file is extended with bytes beforehand (a tmpfs gives no
    // room to a file with holes); a filler takes the rest.
    std::string zeros(kBatches * kBatch * share_->base.record_length, '\0');
    ASSERT_EQ(pwrite(info_->data_fd, zeros.data(), zeros.size(), share_->state.data_file_length),
              static_cast<ssize_t>(zeros.size()));
    int fd = ::open(dir_.file("filler").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    while (write(fd, block.data(), 1) > 0) {
    }
    ::close(fd);
    // A full disk otherwise waits for room.
    _wz_thread_var()->abort = 1;
    filled_ = true;
  }
  // Room again.
  void lift() {
    if (limited_) setrlimit(RLIMIT_FSIZE, &saved_limit_);
    if (filled_) {
      unlink(dir_.file("filler").c_str());
      _wz_thread_var()->abort = 0;
    }
    limited_ = filled_ = false;
  }

  void expect_indexes_hold_the_written_rows() {
    wz_test::IndexFileCheck check = check_file();
    ASSERT_EQ(check.error, "");
    for (uint32_t k = 0; k < share_->base.keys; k++) {
      engine_test::KeyModel keys(&layouts_[k]);
      for (const auto& [row_number, record] : written_)
        keys.add(tree_key(k, record, row_number).segments, row_number);
      EXPECT_EQ(check.trees[k].keys, keys.in_order()) << "index " << k;
    }
    EXPECT_EQ(share_->state.records, written_.size());
    for (const auto& [row_number, record] : written_) {
      for (uint32_t k = 0; k < share_->base.keys; k++) {
        std::string key = wz_test::search_value(layouts_[k], record);
        std::string got(record.size(), '\0');
        ASSERT_EQ(nisam_rkey(info_, bytes(got), static_cast<int>(k), bytes(key), 0, ISAM_RKEY_EQUAL),
                  0)
            << "row " << row_number << ", index " << k << ": " << wz_errno;
        EXPECT_EQ(got, record);
      }
    }
  }

  static constexpr size_t kTmpfsBytes = 512 * 1024;
  bool mounted_ = false;
  bool limited_ = false;
  bool filled_ = false;
  rlimit saved_limit_{};
  std::map<uint32_t, std::string> written_;  // by row number
};

TEST_P(FullDisk, NoRowWrittenLosesAKeyAndNoFailedRowLeavesOne) {
  std::vector<int> results;
  for (uint32_t i = 0; i < kRowsBefore; i += kBatch) ASSERT_EQ(batch(i, &results), 0);
  ASSERT_NO_FATAL_FAILURE(fill_up());

  int failed_writes = 0, failed_unlocks = 0;
  uint32_t next = kRowsBefore;
  for (int b = 0; b < kBatches; b++, next += kBatch) {
    SCOPED_TRACE(testing::Message() << "batch " << b);
    results.clear();
    const int unlock = batch(next, &results);
    for (int r : results) {
      if (r == 0) continue;
      failed_writes++;
      EXPECT_EQ(r, full_error());
    }
    if (GetParam().key_cache && failed_unlocks) {
      // The pages a flush could not write stay changed in the cache; until
      // a flush of them succeeds every change fails with the write's error.
      EXPECT_EQ(results, std::vector<int>(kBatch, full_error()));
    }
    if (unlock) {
      failed_unlocks++;
      EXPECT_EQ(unlock, full_error());
    }
  }
  EXPECT_GT(failed_writes, 0);
  if (GetParam().key_cache) {
    // Every unlock tries the flush again.
    EXPECT_GT(failed_unlocks, 1);
  }
  ASSERT_NO_FATAL_FAILURE(lift());

  // With room again the next batch writes every row.
  results.clear();
  EXPECT_EQ(batch(next, &results), 0);
  EXPECT_EQ(results, std::vector<int>(kBatch, 0));
  close();
  ASSERT_NO_FATAL_FAILURE(open());
  expect_indexes_hold_the_written_rows();
}

// A close while the disk is still full: the pages the cache could not
// write are dropped with the file (its descriptor may serve another file
// next), and the close says so.
class FullDiskKeyCache : public FullDisk {};

TEST_P(FullDiskKeyCache, CloseReportsPagesItCouldNotWrite) {
  std::vector<int> results;
  for (uint32_t i = 0; i < kRowsBefore; i += kBatch) ASSERT_EQ(batch(i, &results), 0);
  ASSERT_NO_FATAL_FAILURE(fill_up());
  int unlock = 0;
  for (uint32_t next = kRowsBefore; !unlock; next += kBatch) {
    ASSERT_LT(next, kRowsBefore + kBatches * kBatch) << "the index never grew";
    unlock = batch(next, &results);
  }
  EXPECT_EQ(unlock, full_error());
  EXPECT_GT(dflt_key_cache->blocks_changed, 0u);
  wz_errno = 0;
  EXPECT_EQ(nisam_close(info_), -1);
  info_ = nullptr;
  EXPECT_EQ(wz_errno, full_error());
  EXPECT_EQ(dflt_key_cache->blocks_changed, 0u);
}

const FullDiskCase kFixedKeys[] = {
    {"FileSize", Full::kFileSize, false, "fields n40 n4; key unique 4@f1; key 2@f0"},
    {"FileSizeKeyCache", Full::kFileSize, true, "fields n40 n4; key unique 4@f1; key 2@f0"},
    {"Tmpfs", Full::kTmpfs, false, "fields n40 n4; key unique 4@f1; key 2@f0"},
    {"TmpfsKeyCache", Full::kTmpfs, true, "fields n40 n4; key unique 4@f1; key 2@f0"},
};
const FullDiskCase kPackedKeys[] = {
    {"FileSize", Full::kFileSize, false, "fields n40 n4; key unique 4@f1; key packed 2@f0s"},
    {"FileSizeKeyCache", Full::kFileSize, true, "fields n40 n4; key unique 4@f1; key packed 2@f0s"},
    {"Tmpfs", Full::kTmpfs, false, "fields n40 n4; key unique 4@f1; key packed 2@f0s"},
    {"TmpfsKeyCache", Full::kTmpfs, true, "fields n40 n4; key unique 4@f1; key packed 2@f0s"},
};
std::string case_name(const ::testing::TestParamInfo<FullDiskCase>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(FixedKeys, FullDisk, ::testing::ValuesIn(kFixedKeys), case_name);
INSTANTIATE_TEST_SUITE_P(PackedKeys, FullDisk, ::testing::ValuesIn(kPackedKeys), case_name);
INSTANTIATE_TEST_SUITE_P(FixedKeys, FullDiskKeyCache,
                         ::testing::Values(kFixedKeys[1], kFixedKeys[3]), case_name);
INSTANTIATE_TEST_SUITE_P(PackedKeys, FullDiskKeyCache,
                         ::testing::Values(kPackedKeys[1], kPackedKeys[3]), case_name);

}  // namespace

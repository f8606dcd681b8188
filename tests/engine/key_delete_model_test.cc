// Key deletion against a model: seeded runs of interleaved inserts and
// deletes into fixed, space-packed, prefix-packed, descending and unique
// indexes, each result checked against a std::multimap of the keys, the
// whole index file walked from its bytes after every batch, and every run
// ending by deleting every key: no root left and every page of the key
// area back on its index's free chain.  A failing case names its seed and
// step; the same seed replays it.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/key_delete.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "engine/table_lock.h"
#include "tests/engine/insert_fixture.h"
#include "tests/engine/key_model.h"

namespace {

using engine_test::InsertTable;
using engine_test::KeyModel;

// i32 and 60 bytes of binary (fixed keys, fifteen to a page); space-packed binary and i16;
// prefix-packed binary; descending space- and prefix-packed binary and
// i16; prefix- and space-packed text with space-packed numeric text; a
// unique u16.  Values share long prefixes, so that keys keep prefixes of
// the keys before them.
constexpr const char* kTable =
    "fields n4 n12 n2 n5 n2 n60; rows 100000; key 4@f0 2@f5; key 2@f1s 3@f2; "
    "key packed 2@f1 4@f0; key packed 2@f1sd 3@f2; key packed 1@f1s 7@f3s; key unique 8@f4";

class DeleteModel : public InsertTable, public ::testing::WithParamInterface<uint32_t> {
 protected:
  void SetUp() override {
    make(kTable);
    for (const wz_test::KeyLayout& layout : layouts_) models_.emplace_back(&layout);
    rows_in_.assign(share_->base.keys, {});
    gen_.seed(GetParam());
  }

  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen_); }
  std::string record() {
    std::string text(12, ' ');
    int length = pick(0, 12);
    for (int i = 0; i < length; i++) text[i] = "aab"[pick(0, 2)];
    std::string number = std::to_string(pick(-99, 999));
    return engine_test::le_bytes(static_cast<uint64_t>(pick(-20, 20)), 4) + text +
           engine_test::le_bytes(static_cast<uint64_t>(pick(-2, 2)), 2) +
           std::string(5 - number.size(), ' ') + number +
           engine_test::le_bytes(static_cast<uint64_t>(pick(0, 4000)), 2) + std::string(60, 'f');
  }

  // Inserts the row into every index; a unique index may refuse it.
  void insert_row(uint32_t row) {
    for (uint32_t k = 0; k < share_->base.keys; k++) {
      wz_test::TreeKey key = tree_key(k, rows_[row], row);
      uint32_t found;
      bool duplicate =
          models_[k].duplicate(key.segments, row, keydef(k)->flag & ISAM_KEY_UNIQUE, &found);
      int result = insert(k, rows_[row], row);
      ASSERT_EQ(result, duplicate ? -1 : 0) << "index " << k << ", error " << wz_errno;
      if (!duplicate) {
        models_[k].add(key.segments, row);
        rows_in_[k].insert(row);
      }
    }
  }
  int remove(uint32_t k, uint32_t row) {
    std::string key = key_of(k, rows_[row], row);
    return _nisam_ck_delete(info_, k, reinterpret_cast<const uchar*>(key.data()));
  }
  // Deletes the row's key from every index that holds it; from one that
  // does not, the delete fails with 126 and writes nothing.
  void delete_row(uint32_t row) {
    for (uint32_t k = 0; k < share_->base.keys; k++) {
      SCOPED_TRACE("index " + std::to_string(k));
      if (rows_in_[k].count(row)) {
        ASSERT_EQ(remove(k, row), 0) << wz_errno;
        ASSERT_TRUE(models_[k].remove(tree_key(k, rows_[row], row).segments, row));
        rows_in_[k].erase(row);
      } else {
        std::string before = image();
        ASSERT_EQ(remove(k, row), -1);
        ASSERT_EQ(wz_errno, ISAM_E_INDEX_CRASHED);
        ASSERT_TRUE(image() == before);
      }
    }
  }
  void check_against_models() { engine_test::expect_indexes_hold(check_file(), models_); }

  std::mt19937 gen_;
  std::vector<std::string> rows_;
  std::vector<KeyModel> models_;
  std::vector<std::set<uint32_t>> rows_in_;  // by index: the rows it holds
};

TEST_P(DeleteModel, InterleavedInsertsAndDeletesMatchTheModelDownToAnEmptyIndex) {
  constexpr int kBatches = 14, kBatch = 150;
  std::vector<uint32_t> live;
  int deepest = 0;
  for (int batch = 0; batch < kBatches; batch++) {
    // Grow for the first half, then shrink: the trees rise and fall.
    const int insert_share = batch < kBatches / 2 ? 7 : 3;
    for (int step = 0; step < kBatch; step++) {
      SCOPED_TRACE("seed " + std::to_string(GetParam()) + ", batch " + std::to_string(batch) +
                   ", step " + std::to_string(step));
      if (live.empty() || pick(0, 9) < insert_share) {
        // A new row, or a new row with an earlier row's values.
        rows_.push_back(!rows_.empty() && pick(0, 3) == 0
                            ? rows_[pick(0, static_cast<int>(rows_.size()) - 1)]
                            : record());
        live.push_back(static_cast<uint32_t>(rows_.size() - 1));
        ASSERT_NO_FATAL_FAILURE(insert_row(live.back()));
      } else if (pick(0, 19) == 0) {
        // A row deleted before, or never inserted into some index.
        ASSERT_NO_FATAL_FAILURE(delete_row(pick(0, static_cast<int>(rows_.size()) - 1)));
      } else {
        size_t at = static_cast<size_t>(pick(0, static_cast<int>(live.size()) - 1));
        uint32_t row = live[at];
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
        ASSERT_NO_FATAL_FAILURE(delete_row(row));
      }
    }
    SCOPED_TRACE("seed " + std::to_string(GetParam()) + ", after batch " + std::to_string(batch));
    ASSERT_NO_FATAL_FAILURE(check_against_models());
    deepest = std::max(deepest, check_file().trees[0].height);
  }
  EXPECT_GE(deepest, 3);
  // Every key goes.
  for (size_t i = 0; i < live.size(); i++) {
    SCOPED_TRACE("seed " + std::to_string(GetParam()) + ", final delete " + std::to_string(i));
    ASSERT_NO_FATAL_FAILURE(delete_row(live[i]));
    if (i % 50 == 0) {
      ASSERT_NO_FATAL_FAILURE(check_against_models());
    }
  }
  wz_test::IndexFileCheck check = check_file();
  ASSERT_EQ(check.error, "");
  size_t free_pages = 0;
  for (uint32_t k = 0; k < share_->base.keys; k++) {
    EXPECT_EQ(share_->state.key_root[k], ISAM_NO_LINK) << "index " << k;
    free_pages += check.free_pages[k].size();
  }
  EXPECT_EQ(free_pages * nisam_block_size,
            share_->state.key_file_length - share_->base.key_start);
}

// Writes at or past `bytes` into any file fail (EFBIG) while it lives, so
// that pages behind the limit cannot be written or freed while those in
// front of it can: a deletion fails part-way through its rearrangement.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(uint64_t bytes) {
    signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limit = old_;
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &old_); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_;
};

// Page writes that fail mid-delete: each delete gives 0 or -1, and after
// it the walker reads the whole index file without crashing, and further
// deletes and inserts still give 0 or -1 (the sanitizers watch for
// overruns).  A delete that succeeded leaves a sound file.
TEST_P(DeleteModel, FailedPageWritesLeaveFilesTheWalkerReads) {
  for (uint32_t row = 0; row < 500; row++) {
    rows_.push_back(record());
    ASSERT_NO_FATAL_FAILURE(insert_row(row));
  }
  const uint64_t start = share_->base.key_start;
  int failed = 0;
  for (int round = 0; round < 150; round++) {
    SCOPED_TRACE("seed " + std::to_string(GetParam()) + ", round " + std::to_string(round));
    const uint64_t pages = (share_->state.key_file_length - start) / nisam_block_size;
    const uint64_t limit = start + static_cast<uint64_t>(pick(0, static_cast<int>(pages))) *
                                       nisam_block_size;
    const uint32_t k = static_cast<uint32_t>(pick(0, static_cast<int>(share_->base.keys) - 1));
    const uint32_t row = static_cast<uint32_t>(pick(0, static_cast<int>(rows_.size()) - 1));
    const bool sound_before = check_file().error.empty();
    int result;
    {
      FileSizeLimit guard(limit);
      result = remove(k, row);
    }
    ASSERT_TRUE(result == 0 || result == -1) << result;
    wz_test::IndexFileCheck check = check_file();  // must not crash
    if (result == 0 && sound_before) {
      EXPECT_EQ(check.error, "");
    }
    if (result == -1 && wz_errno != ISAM_E_INDEX_CRASHED) failed++;
    // The handle goes on working on whatever the file now holds.
    rows_.push_back(record());
    for (uint32_t j = 0; j < share_->base.keys; j++) {
      int again = insert(j, rows_.back(), static_cast<uint32_t>(rows_.size() - 1));
      ASSERT_TRUE(again == 0 || again == -1) << again;
    }
  }
  EXPECT_GT(failed, 0);
}

// Out of memory part-way: the test program is linked with malloc wrapped
// (tests/CMakeLists.txt), and the n-th heap request from then on fails.
// A delete takes every buffer it may need before the first page changes,
// so a failed request gives -1 with 12 and leaves every index as it was;
// the same delete then succeeds.
int failing_request = -1;  // requests that succeed before one fails; -1 none
extern "C" void* __real_malloc(size_t size);
extern "C" void* __wrap_malloc(size_t size) {
  if (failing_request == 0) {
    failing_request = -1;
    errno = ENOMEM;
    return nullptr;
  }
  if (failing_request > 0) failing_request--;
  return __real_malloc(size);
}

TEST_P(DeleteModel, RunningOutOfMemoryChangesNoPage) {
  for (uint32_t row = 0; row < 400; row++) {
    rows_.push_back(record());
    ASSERT_NO_FATAL_FAILURE(insert_row(row));
  }
  int refused = 0;
  for (uint32_t row = 0; row < 400; row += 2) {
    SCOPED_TRACE("seed " + std::to_string(GetParam()) + ", row " + std::to_string(row));
    for (uint32_t k = 0; k < share_->base.keys; k++) {
      if (!rows_in_[k].count(row)) continue;
      for (int n = 0;; n++) {
        SCOPED_TRACE("index " + std::to_string(k) + ", request " + std::to_string(n));
        const std::string before = image();
        failing_request = n;
        const int result = remove(k, row);
        const bool failed_a_request = failing_request == -1;
        failing_request = -1;
        if (result == 0) {
          ASSERT_FALSE(failed_a_request) << "a delete without its buffer succeeded";
          ASSERT_TRUE(models_[k].remove(tree_key(k, rows_[row], row).segments, row));
          rows_in_[k].erase(row);
          break;
        }
        ASSERT_EQ(result, -1);
        ASSERT_TRUE(failed_a_request) << wz_errno;
        ASSERT_EQ(wz_errno, ENOMEM);
        ASSERT_TRUE(image() == before);
        refused++;
      }
    }
    if (row % 40 == 0) {
      ASSERT_NO_FATAL_FAILURE(check_against_models());
    }
  }
  ASSERT_NO_FATAL_FAILURE(check_against_models());
  EXPECT_GT(refused, 0);
}

// Damaged pages: bytes of the key area changed at random, then deletes of
// keys that were there.  Each gives 0 or -1, and none reads or writes
// outside its buffers (the sanitizers watch); some deletes reach the
// damage and give 126.
TEST_P(DeleteModel, DamagedPagesGiveErrorsNotOverruns) {
  for (uint32_t row = 0; row < 400; row++) {
    rows_.push_back(record());
    ASSERT_NO_FATAL_FAILURE(insert_row(row));
  }
  const uint64_t start = share_->base.key_start, end = share_->state.key_file_length;
  ASSERT_EQ(_nisam_writeinfo(info_, ISAM_WRITEINFO_WRITE), 0);
  close();
  const std::string file = wz_test::read_file(index_file());
  int crashed = 0;
  for (int round = 0; round < 6; round++) {
    SCOPED_TRACE("seed " + std::to_string(GetParam()) + ", round " + std::to_string(round));
    std::string damaged = file;
    for (int i = 0; i < 40; i++)
      damaged[static_cast<size_t>(start) + pick(0, static_cast<int>(end - start) - 1)] =
          static_cast<char>(pick(0, 255));
    wz_test::write_file(index_file(), damaged);
    ASSERT_NO_FATAL_FAILURE(open());
    for (uint32_t row = 0; row < rows_.size(); row += 3) {
      for (uint32_t k = 0; k < share_->base.keys; k++) {
        wz_errno = 0;
        int result = remove(k, row);
        ASSERT_TRUE(result == 0 || result == -1) << result;
        // A failure always says why.
        if (result == -1) {
          EXPECT_NE(wz_errno, 0) << "row " << row << ", index " << k;
        }
        // (A key the index never held gives 126 undamaged too.)
        crashed += result == -1 && wz_errno == ISAM_E_INDEX_CRASHED && rows_in_[k].count(row);
      }
    }
    close();
  }
  EXPECT_GT(crashed, 0) << "no delete reached the damage";
}

INSTANTIATE_TEST_SUITE_P(Seeds, DeleteModel, ::testing::Values(1u, 20261216u, 7919u, 4242u));

}  // namespace

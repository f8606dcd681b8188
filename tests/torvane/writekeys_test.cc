// The keys of one row inserted by the repair (writekeys): all of them, or,
// after a duplicate in a unique index, none; and when taking the row's
// earlier keys away fails (the key deletion is made to fail here), an
// error the repair cannot take for a duplicate.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "engine/key_format.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "engine/search.h"
#include "programs/torvane/repair_rows.h"
#include "runtime/wz_sys.h"
#include "tests/support/table_builder.h"
#include "tests/support/test_support.h"

namespace {

// Key deletions fail with this error once set (0: they work).
int failing_delete = 0;

}  // namespace

// The repair's key deletion, wrapped (see tests/torvane/CMakeLists.txt).
int real_ck_delete(isam_info* info, uint32_t k, const uchar* key) asm(
    "__real__Z16_nisam_ck_deleteP9isam_infojPKh");
int fake_ck_delete(isam_info* info, uint32_t k, const uchar* key) asm(
    "__wrap__Z16_nisam_ck_deleteP9isam_infojPKh");
int fake_ck_delete(isam_info* info, uint32_t k, const uchar* key) {
  if (failing_delete) {
    wz_errno = failing_delete;
    return -1;
  }
  return real_ck_delete(info, k, key);
}

namespace {

class WritekeysTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(wz_init(), 0); }

  void SetUp() override {
    failing_delete = 0;
    // Three unique keys of 4 bytes each; the rows are never written, only
    // their keys (positions 12 apart).
    ASSERT_EQ(wz_test::create_table(dir_.file("t"), "fields n4 n4 n4; key unique 2@0:4; "
                                                    "key unique 2@4:4; key unique 2@8:4"),
              0);
    info_ = nisam_open(dir_.file("t").c_str(), ISAM_MODE_READ_WRITE, 0);
    ASSERT_NE(info_, nullptr);
    ASSERT_EQ(nisam_lock_database(info_, ISAM_LOCK_WRITE), 0);
  }
  void TearDown() override {
    EXPECT_EQ(nisam_lock_database(info_, ISAM_LOCK_NONE), 0);
    EXPECT_EQ(nisam_close(info_), 0);
  }

  static std::string row(uint32_t a, uint32_t b, uint32_t c) {
    return wz_test::le_bytes(a, 4) + wz_test::le_bytes(b, 4) + wz_test::le_bytes(c, 4);
  }
  int write(const std::string& record, wz_off_t pos) {
    return writekeys(info_, reinterpret_cast<const uchar*>(record.data()), pos);
  }
  // Whether index k holds the key the record gives it at pos (the key and
  // its data pointer).
  bool holds(uint32_t k, const std::string& record, wz_off_t pos) {
    uchar key[ISAM_MAX_KEY_BUFFER];
    _nisam_make_key(info_, k, key, reinterpret_cast<const uchar*>(record.data()), pos);
    return _nisam_search(info_, &info_->share->keydefs[k], key, 0, ISAM_SF_SAME,
                         info_->share->state.key_root[k]) == 0 &&
           info_->last_pos == pos;
  }

  wz_test::TempDir dir_;
  isam_info* info_ = nullptr;
};

TEST_F(WritekeysTest, ARowGetsAllItsKeysOrNone) {
  const std::string first = row(1, 1, 1), second = row(2, 2, 2);
  ASSERT_EQ(write(first, 0), 0);
  ASSERT_EQ(write(second, 12), 0);
  struct Case {
    std::string record;
    int32_t error_key;  // the index of the duplicate
  };
  const Case cases[] = {{row(1, 3, 3), 0}, {row(3, 2, 3), 1}, {row(3, 3, 1), 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error_key);
    EXPECT_EQ(write(c.record, 24), -1);
    EXPECT_EQ(wz_errno, ISAM_E_DUPLICATE_KEY);
    EXPECT_EQ(info_->error_key, c.error_key);
    EXPECT_EQ(info_->duplicate_pos, c.error_key == 1 ? 12 : 0);
    for (uint32_t k = 0; k < 3; k++) EXPECT_FALSE(holds(k, c.record, 24)) << "index " << k;
  }
  for (uint32_t k = 0; k < 3; k++) {
    EXPECT_TRUE(holds(k, first, 0));
    EXPECT_TRUE(holds(k, second, 12));
  }
  // A row without keys in use has nothing to insert.
  info_->share->state.keys_in_use = 0;
  EXPECT_EQ(write(first, 36), 0);
  info_->share->state.keys_in_use = 3;
}

TEST_F(WritekeysTest, AnUndoThatFailsIsNeverTakenForADuplicate) {
  ASSERT_EQ(write(row(1, 1, 1), 0), 0);
  uint32_t n = 2;
  for (const int error : {ISAM_E_INDEX_CRASHED, ISAM_E_DUPLICATE_KEY}) {
    SCOPED_TRACE(error);
    failing_delete = error;
    // Its first two keys are new, the third is row 1's.
    EXPECT_EQ(write(row(n, n, 1), 12 * n), -1);
    n++;
    EXPECT_NE(wz_errno, ISAM_E_DUPLICATE_KEY) << "the repair would go on past orphan keys";
    failing_delete = 0;
  }
}

}  // namespace

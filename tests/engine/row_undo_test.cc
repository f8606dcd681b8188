// Row changes on tables with indexes in use, where keys are deleted as
// well as inserted: a change failing part-way (a duplicate key, a failing
// row operation) leaves every index as it was, an update changes only the
// indexes whose keys differ, and a delete takes all of its row's keys.
// The indexes are read back from the file's bytes by the test-side walker
// (tests/support/key_tree.h) and compared with a model of the rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "runtime/wz_sys.h"
#include "tests/engine/insert_fixture.h"
#include "tests/engine/key_model.h"
#include "tests/support/key_tree.h"
#include "tests/support/test_support.h"

namespace {

using engine_test::le_bytes;

uchar* bytes(std::string& s) { return reinterpret_cast<uchar*>(s.data()); }

// Three unique 32-bit keys, one per field.
constexpr const char* kThreeKeys =
    "fields n4 n4 n4; key unique 4@f0; key unique 4@f1; key unique 4@f2";
constexpr uint32_t kIndexes = 3;

std::string row_of(uint32_t a, uint32_t b, uint32_t c) {
  return le_bytes(a, 4) + le_bytes(b, 4) + le_bytes(c, 4);
}
// The rows written by fill(): row i holds i + 1, 1000 + i, 2000 + i.
std::string nth_row(uint32_t i) { return row_of(i + 1, 1000 + i, 2000 + i); }

class RowUndo : public engine_test::InsertTable {
 protected:
  // Writes n rows through nisam_write; the model maps row number to row.
  void fill(uint32_t n) {
    for (uint32_t i = 0; i < n; i++) {
      std::string row = nth_row(i);
      ASSERT_EQ(nisam_write(info_, bytes(row)), 0) << i << ": " << wz_errno;
      ASSERT_EQ(info_->last_pos, position(i));
      model_[i] = row;
    }
  }
  // The keys index k should hold for the model's rows, in index order.
  std::vector<wz_test::TreeKey> expected_keys(uint32_t k) const {
    engine_test::KeyModel keys(&layouts_[k]);
    for (const auto& [row, record] : model_) keys.add(tree_key(k, record, row).segments, row);
    return keys.in_order();
  }
  // The whole index file is sound and every index holds the model's keys.
  void expect_indexes_match_the_model() {
    wz_test::IndexFileCheck check = check_file();
    ASSERT_EQ(check.error, "");
    for (uint32_t k = 0; k < kIndexes; k++)
      EXPECT_EQ(check.trees[k].keys, expected_keys(k)) << "index " << k;
    EXPECT_EQ(share_->state.records, model_.size());
  }
  // Makes row `row` the current row.
  std::string read_row(uint32_t row) {
    std::string rec(share_->base.record_length, '\0');
    EXPECT_EQ(nisam_rrnd(info_, bytes(rec), position(row)), 0) << wz_errno;
    return rec;
  }

  std::map<uint32_t, std::string> model_;
};

// A duplicate on the second index: the first index's key of the new row is
// taken out again, the failure names index 1 and the row holding the key,
// and it is logged with its result.
TEST_F(RowUndo, ADuplicateOnTheSecondIndexTakesTheFirstKeyBack) {
  make(kThreeKeys);
  fill(10);
  const char* saved_log_name = nisam_log_filename;
  const std::string log_name = dir_.file("isam");
  nisam_log_filename = log_name.c_str();
  ASSERT_EQ(nisam_log(1), 0);
  std::string row = row_of(50, 1003, 2050);
  wz_errno = 0;
  EXPECT_EQ(nisam_write(info_, bytes(row)), -1);
  const int error = wz_errno;
  ASSERT_EQ(nisam_log(0), 0);
  nisam_log_filename = saved_log_name;
  EXPECT_EQ(error, ISAM_E_DUPLICATE_KEY);
  EXPECT_EQ(info_->error_key, 1);
  EXPECT_EQ(info_->duplicate_pos, position(3));
  expect_indexes_match_the_model();
  // One write entry: command 1, result 121 at offset 7.
  std::string log = wz_test::read_file(dir_.file("isam.log"));
  ASSERT_EQ(log.size(), 9 + 8 + share_->base.record_length);
  EXPECT_EQ(log[0], 1);
  EXPECT_EQ(engine_test::get_le(log, 7, 2), uint64_t{ISAM_E_DUPLICATE_KEY});

  // The first key is really gone: the same first key with a free second
  // one is written.
  row = row_of(50, 1050, 2050);
  ASSERT_EQ(nisam_write(info_, bytes(row)), 0) << wz_errno;
  model_[10] = row;
  expect_indexes_match_the_model();
}

// An update that changes only the second index's key leaves the pages of
// the other indexes byte for byte as they were.
TEST_F(RowUndo, AnUpdateChangesOnlyTheIndexesWhoseKeysDiffer) {
  make(kThreeKeys);
  fill(20);
  wz_test::IndexFileCheck before = check_file();
  ASSERT_EQ(before.error, "");
  const std::string image_before = image();
  std::string rec = read_row(5);
  std::string row = row_of(6, 1500, 2005);
  ASSERT_EQ(nisam_update(info_, bytes(rec), bytes(row)), 0) << wz_errno;
  model_[5] = row;
  expect_indexes_match_the_model();
  wz_test::IndexFileCheck after = check_file();
  const std::string image_after = image();
  for (uint32_t k : {0u, 2u}) {
    SCOPED_TRACE(testing::Message() << "index " << k);
    ASSERT_EQ(after.trees[k].pages, before.trees[k].pages);
    for (uint64_t page : after.trees[k].pages)
      EXPECT_EQ(image_after.substr(page, keydef_length(k)),
                image_before.substr(page, keydef_length(k)));
  }
  EXPECT_NE(after.trees[1].keys, before.trees[1].keys);
  // The new key reads the row; the old one finds nothing.
  ASSERT_EQ(nisam_rkey(info_, bytes(rec), 1, bytes(row) + 4, 0, ISAM_RKEY_EQUAL), 0);
  EXPECT_EQ(info_->last_pos, position(5));
  EXPECT_EQ(rec, row);
  std::string old_key = le_bytes(1005, 4);
  EXPECT_NE(nisam_rkey(info_, bytes(rec), 1, bytes(old_key), 0, ISAM_RKEY_EQUAL), 0);
  EXPECT_EQ(wz_errno, ISAM_E_KEY_NOT_FOUND);
}

// An update whose new key collides on some index puts back the old keys of
// every index it changed before, and the row stays as it was.
TEST_F(RowUndo, ACollidingUpdateRestoresTheOldKeys) {
  struct {
    const char* what;
    uint32_t a, b, c;  // the new row of row 5
    int32_t error_key;
    uint32_t holder;  // the row holding the colliding key
  } cases[] = {
      {"first index", 4, 1500, 2500, 0, 3},
      {"second index", 600, 1007, 2500, 1, 7},
      {"third index, two changed before", 600, 1500, 2009, 2, 9},
      {"third index, the second unchanged", 600, 1005, 2001, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make(kThreeKeys);
    model_.clear();
    fill(12);
    std::string rec = read_row(5);
    std::string row = row_of(c.a, c.b, c.c);
    wz_errno = 0;
    EXPECT_EQ(nisam_update(info_, bytes(rec), bytes(row)), -1);
    EXPECT_EQ(wz_errno, ISAM_E_DUPLICATE_KEY);
    EXPECT_EQ(info_->error_key, c.error_key);
    EXPECT_EQ(info_->duplicate_pos, position(c.holder));
    expect_indexes_match_the_model();
    EXPECT_EQ(read_row(5), model_[5]);
  }
}

// Without a current row (after a delete) update and delete give 120 and
// change nothing.
TEST_F(RowUndo, ChangesAfterADeleteFindNoCurrentRow) {
  make(kThreeKeys);
  fill(5);
  std::string rec = read_row(2);
  ASSERT_EQ(nisam_delete(info_, bytes(rec)), 0) << wz_errno;
  model_.erase(2);
  std::string row = row_of(70, 1070, 2070);
  wz_errno = 0;
  EXPECT_EQ(nisam_update(info_, bytes(rec), bytes(row)), -1);
  EXPECT_EQ(wz_errno, ISAM_E_KEY_NOT_FOUND);
  wz_errno = 0;
  EXPECT_EQ(nisam_delete(info_, bytes(rec)), -1);
  EXPECT_EQ(wz_errno, ISAM_E_KEY_NOT_FOUND);
  expect_indexes_match_the_model();
}

// Deletes take every key of their rows, through page merges and root
// collapses, and the index file stays sound.
TEST_F(RowUndo, DeletesTakeTheirRowsKeys) {
  make(kThreeKeys);
  fill(400);
  for (uint32_t i = 0; i < 400; i++) {
    if (i % 5 == 0) continue;
    SCOPED_TRACE(testing::Message() << "row " << i);
    std::string rec = read_row(i);
    ASSERT_EQ(nisam_delete(info_, bytes(rec)), 0) << wz_errno;
    model_.erase(i);
    if (i % 97 == 0) expect_indexes_match_the_model();
  }
  expect_indexes_match_the_model();
  // What another open finds.
  open();
  expect_indexes_match_the_model();
}

// A row operation that fails after the keys were changed: the keys are put
// back as they were, whichever change it was.
int failing_write(isam_info*, const uchar*) {
  wz_errno = ISAM_E_DATA_CRASHED;
  return -1;
}
int failing_update(isam_info*, wz_off_t, const uchar*) {
  wz_errno = ISAM_E_DATA_CRASHED;
  return -1;
}
int failing_delete(isam_info*) {
  wz_errno = ISAM_E_DATA_CRASHED;
  return -1;
}

TEST_F(RowUndo, AFailingRowOperationLeavesNoStrayKey) {
  enum class Change { kWrite, kUpdate, kDelete };
  for (Change change : {Change::kWrite, Change::kUpdate, Change::kDelete}) {
    SCOPED_TRACE(static_cast<int>(change));
    make(kThreeKeys);
    model_.clear();
    fill(300);
    std::string rec = read_row(150);
    std::string row = row_of(900, 1900, 2900);
    wz_errno = 0;
    int result = 0;
    switch (change) {
      case Change::kWrite:
        share_->write_record = failing_write;
        result = nisam_write(info_, bytes(row));
        break;
      case Change::kUpdate:
        share_->update_record = failing_update;
        result = nisam_update(info_, bytes(rec), bytes(row));
        break;
      case Change::kDelete:
        share_->delete_record = failing_delete;
        result = nisam_delete(info_, bytes(rec));
        break;
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(wz_errno, ISAM_E_DATA_CRASHED);
    expect_indexes_match_the_model();
    // Reopening puts the row operations back.
    open();
    expect_indexes_match_the_model();
  }
}

}  // namespace

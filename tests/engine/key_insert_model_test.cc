// Key insertion against a model: many seeded inserts, with equal keys and
// repeated rows, into fixed, space-packed, prefix-packed, descending and
// unique indexes, each checked against a std::multimap of the keys in the
// model's order, and the whole index file walked from its bytes after
// every batch (key order and count, used lengths, every key expanding, no
// page reached twice, pages in trees and free pages covering the key area).
// A failing case names its seed and step; the same seed replays it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "engine/table_lock.h"
#include "tests/engine/insert_fixture.h"
#include "tests/engine/key_model.h"

namespace {

using engine_test::InsertTable;

// i32 and 100 bytes of binary (fixed keys, nine to a page); space-packed
// binary and i16; prefix-packed binary; descending space- and
// prefix-packed binary and i16; prefix- and space-packed text and
// space-packed numeric text; a unique u16.
constexpr const char* kTable =
    "fields n4 n10 n2 n5 n100 n2; rows 100000; key 4@f0 2@f4; key 2@f1s 3@f2; "
    "key packed 2@f1 4@f0; key packed 2@f1sd 3@f2; key packed 1@f1s 7@f3s; key unique 8@f5";

using Model = engine_test::KeyModel;

class InsertModel : public InsertTable, public ::testing::WithParamInterface<uint32_t> {
 protected:
  void SetUp() override {
    make(kTable);
    for (const wz_test::KeyLayout& layout : layouts_) models_.emplace_back(&layout);
    gen_.seed(GetParam());
  }

  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen_); }
  std::string word(size_t width, size_t longest, const char* alphabet) {
    std::string text(width, ' ');
    int length = pick(0, static_cast<int>(longest));
    size_t letters = strlen(alphabet);
    for (int i = 0; i < length; i++) text[i] = alphabet[pick(0, static_cast<int>(letters) - 1)];
    return text;
  }
  std::string random_record() {
    std::string number = std::to_string(pick(-300, 3000));
    std::string binary = word(100, 12, "ab");
    for (size_t i = 12; i < binary.size(); i++) binary[i] = static_cast<char>('A' + i % 26);
    return engine_test::le_bytes(static_cast<uint64_t>(pick(-40, 40)), 4) + word(10, 6, "abAB") +
           engine_test::le_bytes(static_cast<uint64_t>(pick(-3, 3)), 2) +
           std::string(5 - number.size(), ' ') + number + binary +
           engine_test::le_bytes(static_cast<uint64_t>(pick(0, 3000)), 2);
  }

  // Inserts the row into every index and checks each result against the
  // model.
  void insert_row(const std::string& record, uint32_t row) {
    for (uint32_t k = 0; k < share_->base.keys; k++) {
      SCOPED_TRACE("index " + std::to_string(k));
      wz_test::TreeKey key = tree_key(k, record, row);
      uint32_t found = 0;
      bool unique = keydef(k)->flag & ISAM_KEY_UNIQUE;
      bool duplicate = models_[k].duplicate(key.segments, row, unique, &found);
      info_->duplicate_pos = ISAM_NO_POS;
      int result = insert(k, record, row);
      if (duplicate) {
        ASSERT_EQ(result, -1);
        ASSERT_EQ(wz_errno, ISAM_E_DUPLICATE_KEY);
        ASSERT_EQ(info_->duplicate_pos, position(found));
      } else {
        ASSERT_EQ(result, 0) << wz_errno;
        models_[k].add(key.segments, row);
      }
    }
  }

  void check_against_models() { engine_test::expect_indexes_hold(check_file(), models_); }

  std::mt19937 gen_;
  std::vector<Model> models_;
};

TEST_P(InsertModel, ManyInsertsMatchTheModelAndTheFileStaysSound) {
  constexpr int kBatches = 12, kBatch = 120;
  std::vector<std::string> rows;
  for (int batch = 0; batch < kBatches; batch++) {
    for (int step = 0; step < kBatch; step++) {
      SCOPED_TRACE("seed " + std::to_string(GetParam()) + ", batch " + std::to_string(batch) +
                   ", step " + std::to_string(step));
      int choice = pick(0, 9);
      if (choice == 0 && !rows.empty()) {
        // The same row again: a duplicate in every index.
        uint32_t row = static_cast<uint32_t>(pick(0, static_cast<int>(rows.size()) - 1));
        ASSERT_NO_FATAL_FAILURE(insert_row(rows[row], row));
        continue;
      }
      // A new row, or a new row with an earlier row's values.
      std::string record = choice <= 2 && !rows.empty()
                               ? rows[pick(0, static_cast<int>(rows.size()) - 1)]
                               : random_record();
      rows.push_back(record);
      ASSERT_NO_FATAL_FAILURE(insert_row(record, static_cast<uint32_t>(rows.size() - 1)));
    }
    SCOPED_TRACE("seed " + std::to_string(GetParam()) + ", after batch " + std::to_string(batch));
    ASSERT_NO_FATAL_FAILURE(check_against_models());
  }
  // The fixed index grew several levels deep.
  EXPECT_GE(check_file().trees[0].height, 3);
}

// An index file that reaches its largest length: the insert that cannot
// have its pages fails with 136 before changing anything, and the tree
// holds exactly the keys inserted before it.
TEST_P(InsertModel, AFullIndexFileStaysWalkableAndComplete) {
  share_->base.max_key_file_length = share_->base.key_start + 24 * nisam_block_size;
  std::vector<std::string> rows;
  int refused = 0;
  for (uint32_t row = 0; refused < 20 && row < 5000; row++) {
    SCOPED_TRACE("seed " + std::to_string(GetParam()) + ", row " + std::to_string(row));
    std::string record = random_record();
    uint32_t k = row % share_->base.keys;
    wz_test::TreeKey key = tree_key(k, record, row);
    uint32_t found;
    if (models_[k].duplicate(key.segments, row, keydef(k)->flag & ISAM_KEY_UNIQUE, &found))
      continue;
    std::string before = image();
    isam_state state = share_->state;
    int result = insert(k, record, row);
    if (result == 0) {
      models_[k].add(key.segments, row);
      continue;
    }
    ASSERT_EQ(result, -1);
    ASSERT_EQ(wz_errno, ISAM_E_INDEX_FULL);
    ASSERT_TRUE(image() == before);
    ASSERT_EQ(share_->state.key_file_length, state.key_file_length);
    ASSERT_EQ(share_->state.key_root[k], state.key_root[k]);
    refused++;
  }
  EXPECT_EQ(refused, 20);
  EXPECT_LE(share_->state.key_file_length, share_->base.max_key_file_length);
  ASSERT_NO_FATAL_FAILURE(check_against_models());
}

// Damaged pages: bytes of the key area changed at random, then more
// inserts.  Each gives 0, or -1 with 126 (or 121 where the unique index
// holds the value), and none reads or writes outside its buffers (the
// sanitizers watch); some inserts reach the damage and give 126.
TEST_P(InsertModel, DamagedPagesGiveErrorsNotOverruns) {
  for (uint32_t row = 0; row < 400; row++) {
    std::string record = random_record();
    for (uint32_t k = 0; k < share_->base.keys; k++) insert(k, record, row);
  }
  const uint64_t start = share_->base.key_start, end = share_->state.key_file_length;
  ASSERT_EQ(_nisam_writeinfo(info_, ISAM_WRITEINFO_WRITE), 0);
  close();
  std::string file = wz_test::read_file(index_file());
  int crashed = 0;
  for (int round = 0; round < 6; round++) {
    SCOPED_TRACE("seed " + std::to_string(GetParam()) + ", round " + std::to_string(round));
    std::string damaged = file;
    for (int i = 0; i < 40; i++) {
      size_t at = static_cast<size_t>(start) + pick(0, static_cast<int>(end - start) - 1);
      damaged[at] = static_cast<char>(pick(0, 255));
    }
    wz_test::write_file(index_file(), damaged);
    ASSERT_NO_FATAL_FAILURE(open());
    for (uint32_t row = 1000; row < 1100; row++) {
      std::string record = random_record();
      for (uint32_t k = 0; k < share_->base.keys; k++) {
        wz_errno = 0;
        int result = insert(k, record, row);
        ASSERT_TRUE(result == 0 || result == -1) << result;
        if (result == -1) {
          ASSERT_TRUE(wz_errno == ISAM_E_INDEX_CRASHED || wz_errno == ISAM_E_DUPLICATE_KEY)
              << "index " << k << ", row " << row << ", error " << wz_errno;
          crashed += wz_errno == ISAM_E_INDEX_CRASHED;
        }
      }
    }
    close();
  }
  EXPECT_GT(crashed, 0) << "no insert reached the damage";
}

INSTANTIATE_TEST_SUITE_P(Seeds, InsertModel, ::testing::Values(1u, 20261216u, 7919u));

}  // namespace

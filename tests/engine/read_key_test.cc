// Reads by key in every mode, with whole keys and leading parts, against a
// std::multimap of (key, row) in index order; the errors of a read by key;
// reads in key-only mode; reads by position from the start to the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/index_file.h"
#include "engine/key_format.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "engine/read_key.h"
#include "engine/search.h"
#include "engine/table_lock.h"
#include "tests/engine/tree_fixture.h"
#include "tests/support/key_tree.h"
#include "tests/support/test_support.h"

namespace {

using engine_test::TreeTable;
using engine_test::right_aligned;
using wz_test::le_bytes;

// i32 with duplicates; prefix-packed space-packed text and an i16; a
// descending i16 and binary; space-packed numeric text; a unique u32.
constexpr const char* kTable =
    "fields n4 n8 n2 n5 n4; key 4@f0; key packed 1@f1s 3@f2; key 3@f2d 2@f3; key 7@f3s; "
    "key unique 9@f4";

std::string random_record(std::mt19937& gen, uint32_t id) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen); };
  std::string text(8, ' ');
  int length = pick(0, 6);
  for (int i = 0; i < length; i++) text[i] = "abAB"[pick(0, 3)];
  int number = pick(-99, 999);
  std::string record = le_bytes(pick(-12, 12) * 256 + 1, 4) + text + le_bytes(pick(-4, 4), 2) +
                       right_aligned(std::to_string(number == 0 ? 7 : number), 5) +
                       le_bytes(id * 3 + 1, 4);
  return record;
}

class ReadKey : public TreeTable {
 protected:
  // The model's answer to a read in `mode` of the probe's first
  // `segments` segments: the row, or -1 for 120.
  int64_t expected(uint32_t k, const std::string& probe_record, size_t segments, int mode) {
    wz_test::KeyLayout part = layouts_[k];
    part.segments.resize(std::min(segments, part.segments.size()));
    std::string probe =
        wz_test::key_from_record(part, reinterpret_cast<const uchar*>(probe_record.data()));
    const Model& model = models_[k];
    // [lower, upper): the keys equal to the probe on those segments.
    Model::const_iterator lower, upper;
    if (part.segments.size() == layouts_[k].segments.size()) {
      lower = model.lower_bound(probe);
      upper = model.upper_bound(probe);
    } else {
      auto order = [&](const Model::value_type& e) {
        return wz_test::model_key_order(part, e.first, probe);
      };
      lower = std::partition_point(model.begin(), model.end(),
                                   [&](const auto& e) { return order(e) < 0; });
      upper =
          std::partition_point(lower, model.end(), [&](const auto& e) { return order(e) == 0; });
    }
    const bool equal = lower != upper;
    auto row = [](Model::const_iterator i) { return static_cast<int64_t>(i->second); };
    switch (mode) {
      case ISAM_RKEY_EQUAL:
      case ISAM_RKEY_LEADING_PART:
        return equal ? row(lower) : -1;
      case ISAM_RKEY_EQUAL_OR_GREATER:
        return lower != model.end() ? row(lower) : -1;
      case ISAM_RKEY_EQUAL_OR_SMALLER:
        return equal ? row(lower) : lower != model.begin() ? row(std::prev(lower)) : -1;
      case ISAM_RKEY_GREATER:
        return upper != model.end() ? row(upper) : -1;
      case ISAM_RKEY_SMALLER:
        return lower != model.begin() ? row(std::prev(lower)) : -1;
      case ISAM_RKEY_LAST_EQUAL:
        return equal ? row(std::prev(upper)) : -1;
      default:  // ISAM_RKEY_LAST_EQUAL_OR_SMALLER
        return upper != model.begin() ? row(std::prev(upper)) : -1;
    }
  }
  int rkey(uint32_t k, const std::string& value, uint32_t length, int mode, std::string* row) {
    row->assign(share_->base.record_length, '?');
    return nisam_rkey(info_, reinterpret_cast<uchar*>(row->data()), static_cast<int>(k),
                      reinterpret_cast<const uchar*>(value.data()), length, mode);
  }
};

TEST_F(ReadKey, EveryModeAgainstTheModel) {
  std::mt19937 gen(4711);
  std::vector<std::string> records;
  for (uint32_t i = 0; i < 100; i++) records.push_back(random_record(gen, i));
  for (uint32_t per_page : {3u, 1000u}) {
    SCOPED_TRACE(testing::Message() << "keys per page " << per_page);
    build(kTable, records, per_page);
    // The reads lock for their call, or run under the caller's lock.
    bool locked = per_page == 1000;
    if (locked) {
      ASSERT_EQ(nisam_lock_database(info_, ISAM_LOCK_READ), 0);
    }
    // Probes: half of the stored values and as many new ones.
    std::vector<std::string> probes;
    for (uint32_t i = 0; i < 100; i += 2) probes.push_back(records[i]);
    for (uint32_t i = 0; i < 50; i++) probes.push_back(random_record(gen, 1000 + i));
    for (uint32_t k = 0; k < share_->base.keys; k++) {
      SCOPED_TRACE(testing::Message() << "index " << k);
      const size_t segments = layouts_[k].segments.size();
      for (size_t used = segments; used >= 1; used--) {
        SCOPED_TRACE(testing::Message() << "segments used " << used);
        for (const std::string& probe : probes) {
          std::string value = value_of(k, probe, used);
          // The whole key: its full length, or 0; a leading part: its bytes.
          uint32_t length =
              used == segments && probe[0] % 2 ? 0 : static_cast<uint32_t>(value.size());
          for (int mode = 0; mode < ISAM_RKEY_MODES; mode++) {
            int64_t row = expected(k, probe, used, mode);
            std::string got;
            wz_errno = 0;
            int result = rkey(k, value, length, mode, &got);
            if (row < 0) {
              ASSERT_EQ(result, -1) << "mode " << mode;
              ASSERT_EQ(wz_errno, ISAM_E_KEY_NOT_FOUND) << "mode " << mode;
              ASSERT_EQ(info_->last_pos, ISAM_NO_POS);
              continue;
            }
            ASSERT_EQ(result, 0) << "mode " << mode << " errno " << wz_errno;
            ASSERT_EQ(info_->last_pos, position(static_cast<uint32_t>(row))) << "mode " << mode;
            ASSERT_EQ(got, records[row]) << "mode " << mode;
            ASSERT_EQ(info_->last_index, static_cast<int>(k));
            ASSERT_TRUE(info_->update & ISAM_UPD_ROW_ACTIVE);
          }
        }
        if (used == 1) break;
      }
    }
    // Every read locked for its call only.
    EXPECT_EQ(share_->file_lock, locked ? isam_file_lock::kRead : isam_file_lock::kUnlocked);
    if (locked) {
      EXPECT_EQ(nisam_lock_database(info_, ISAM_LOCK_NONE), 0);
    }
    close();
  }
}

// A value held by several rows, on pages of 2 and 3 keys so that its keys
// span pages and levels: mode 0 reads the first of them in index order
// (the lowest row), mode 6 the last; it is the greatest value, so mode 3
// finds nothing (120, update bit 0x10) and mode 4 the key before the first.
TEST_F(ReadKey, DuplicatesGiveTheFirstAndTheLast) {
  std::mt19937 gen(77);
  std::vector<std::string> records;
  for (uint32_t i = 0; i < 40; i++) records.push_back(random_record(gen, i));
  const std::string top = le_bytes(13 * 256 + 1, 4);  // above every random value
  const std::vector<uint32_t> rows = {2, 5, 9, 17, 25, 31};
  for (uint32_t row : rows) records[row].replace(0, 4, top);
  for (uint32_t per_page : {2u, 3u}) {
    SCOPED_TRACE(testing::Message() << "keys per page " << per_page);
    build(kTable, records, per_page);
    ASSERT_GE(trees_[0].height, 3);
    // The key before the first duplicate, by the model.
    uint32_t before = 0;
    for (size_t i = 0; i < sorted_[0].size(); i++)
      if (sorted_[0][i].row == rows.front()) before = sorted_[0][i - 1].row;
    std::string got;
    struct {
      int mode;
      int64_t row;  // -1: 120
    } cases[] = {
        {ISAM_RKEY_EQUAL, rows.front()},
        {ISAM_RKEY_EQUAL_OR_GREATER, rows.front()},
        {ISAM_RKEY_LEADING_PART, rows.front()},
        {ISAM_RKEY_LAST_EQUAL, rows.back()},
        {ISAM_RKEY_LAST_EQUAL_OR_SMALLER, rows.back()},
        {ISAM_RKEY_SMALLER, before},
        {ISAM_RKEY_GREATER, -1},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.mode);
      wz_errno = 0;
      info_->update = 0;
      if (c.row < 0) {
        EXPECT_EQ(rkey(0, top, 0, c.mode, &got), -1);
        EXPECT_EQ(wz_errno, ISAM_E_KEY_NOT_FOUND);
        EXPECT_TRUE(info_->update & ISAM_UPD_NEXT_FOUND);
        continue;
      }
      ASSERT_EQ(rkey(0, top, 0, c.mode, &got), 0);
      EXPECT_EQ(info_->last_pos, position(static_cast<uint32_t>(c.row)));
      EXPECT_EQ(got, records[c.row]);
    }
    // Mode 2 reads one of the equal keys.
    ASSERT_EQ(rkey(0, top, 0, ISAM_RKEY_EQUAL_OR_SMALLER, &got), 0);
    EXPECT_EQ(got.substr(0, 4), top);
    close();
  }
}

// The format's leading-part cases on a 10-byte space-packed text segment:
// the first 2 bytes "ab" find "ab", "ab " and "abc"; the first 5 bytes
// "ab   " find "ab" only.
TEST_F(ReadKey, LeadingPartsOfASegment) {
  std::vector<std::string> records;
  for (const char* text : {"abd", "ab", "abc", "a", "ab ", "b", "abcdefg"})
    records.push_back(std::string(text) + std::string(10 - strlen(text), ' ') + "xx");
  build("fields n10 n2; key 1@f0s", records, 3);
  // Index order: "a", "ab" (row 1), "ab " (row 4), "abc", "abcdefg",
  // "abd", "b".
  // Each case: the value, the mode, and the row found, named by its text
  // or, where two keys are equal, by its row number; null: not found.
  struct Case {
    const char* value;
    int mode;
    const char* text;
    int row;
  } cases[] = {
      {"ab", ISAM_RKEY_LEADING_PART, nullptr, 1},
      // Every key that "ab" leads counts as equal: the next greater is "b".
      {"ab", ISAM_RKEY_GREATER, "b", -1},
      {"ab", ISAM_RKEY_SMALLER, "a", -1},
      // "ab   " matches "ab" and "ab " only.
      {"ab   ", ISAM_RKEY_GREATER, "abc", -1},
      {"ab   ", ISAM_RKEY_LAST_EQUAL_OR_SMALLER, "ab", -1},
      // The last of the keys "ab" leads, whatever pages they lie on.
      {"ab", ISAM_RKEY_LAST_EQUAL, "abd", -1},
      {"ab", ISAM_RKEY_LAST_EQUAL_OR_SMALLER, "abd", -1},
      {"abc", ISAM_RKEY_LAST_EQUAL, "abcdefg", -1},
      {"ab   ", ISAM_RKEY_LAST_EQUAL, nullptr, 4},
      {"abz", ISAM_RKEY_LEADING_PART, nullptr, -1},
      {"abz", ISAM_RKEY_EQUAL_OR_SMALLER, "abd", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.value + "\" mode " + std::to_string(c.mode));
    std::string got;
    const int result = rkey(0, c.value, static_cast<uint32_t>(strlen(c.value)), c.mode, &got);
    if (!c.text && c.row < 0) {
      ASSERT_EQ(result, -1);
      EXPECT_EQ(wz_errno, ISAM_E_KEY_NOT_FOUND);
      continue;
    }
    ASSERT_EQ(result, 0);
    if (c.text) {
      EXPECT_EQ(got.substr(0, 10), std::string(c.text) + std::string(10 - strlen(c.text), ' '));
    } else {
      EXPECT_EQ(info_->last_pos, position(static_cast<uint32_t>(c.row)));
    }
  }
}

TEST_F(ReadKey, ErrorsOfAReadByKey) {
  std::mt19937 gen(1);
  std::vector<std::string> records;
  for (uint32_t i = 0; i < 30; i++) records.push_back(random_record(gen, i));
  build(kTable, records, 4);
  std::string got, value = value_of(0, records[3]);
  struct {
    const char* what;
    int index;
    int mode;
    int error;
  } cases[] = {
      {"no index read yet", -1, 0, ISAM_E_WRONG_INDEX},
      {"an index past the keys", 5, 0, ISAM_E_WRONG_INDEX},
      {"a negative index", -2, 0, ISAM_E_WRONG_INDEX},
      {"mode 8", 0, 8, ISAM_E_BAD_ARGUMENT},
      {"mode -1", 0, -1, ISAM_E_BAD_ARGUMENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    wz_errno = 0;
    EXPECT_EQ(nisam_rkey(info_, reinterpret_cast<uchar*>(got.data()), c.index,
                         reinterpret_cast<const uchar*>(value.data()), 0, c.mode),
              -1);
    EXPECT_EQ(wz_errno, c.error);
  }
  // After a read, -1 is the index last read.
  ASSERT_EQ(rkey(0, value, 0, ISAM_RKEY_EQUAL, &got), 0);
  got.assign(got.size(), '?');
  EXPECT_EQ(nisam_rkey(info_, reinterpret_cast<uchar*>(got.data()), -1,
                       reinterpret_cast<const uchar*>(value.data()), 0, ISAM_RKEY_EQUAL),
            0);
  EXPECT_EQ(info_->last_index, 0);

  // Fewer keys in use: the others are refused.
  share_->state.keys_in_use = 2;
  EXPECT_EQ(rkey(2, value_of(2, records[0]), 0, ISAM_RKEY_EQUAL, &got), -1);
  EXPECT_EQ(wz_errno, ISAM_E_WRONG_INDEX);
  share_->state.keys_in_use = share_->base.keys;

  // The greatest value read for "greater": 120, update bit 0x10, and the
  // search value as the current key.
  uint32_t unique = 4;
  const Entry& greatest = sorted_[unique].back();
  std::string top = value_of(unique, records[greatest.row]);
  EXPECT_EQ(rkey(unique, top, 0, ISAM_RKEY_GREATER, &got), -1);
  EXPECT_EQ(wz_errno, ISAM_E_KEY_NOT_FOUND);
  EXPECT_TRUE(info_->update & ISAM_UPD_NEXT_FOUND);
  EXPECT_EQ(info_->last_pos, ISAM_NO_POS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info_->last_key), 4), top);
}

TEST_F(ReadKey, AnEmptyIndexFindsNothing) {
  build(kTable, {}, 4);
  std::mt19937 gen(2);
  std::string probe = random_record(gen, 1), got;
  for (uint32_t k = 0; k < share_->base.keys; k++) {
    for (int mode = 0; mode < ISAM_RKEY_MODES; mode++) {
      wz_errno = 0;
      EXPECT_EQ(rkey(k, value_of(k, probe), 0, mode, &got), -1) << k << " " << mode;
      EXPECT_EQ(wz_errno, ISAM_E_KEY_NOT_FOUND) << k << " " << mode;
    }
  }
}

// A key whose row has been deleted is never a success.
TEST_F(ReadKey, AKeyOfADeletedRow) {
  std::mt19937 gen(3);
  std::vector<std::string> records;
  for (uint32_t i = 0; i < 12; i++) records.push_back(random_record(gen, i));
  build(kTable, records, 4);
  info_->last_pos = position(5);
  ASSERT_EQ(share_->delete_record(info_), 0);
  std::string got, value = value_of(4, records[5]);
  wz_errno = 0;
  EXPECT_EQ(rkey(4, value, 0, ISAM_RKEY_EQUAL, &got), -1);
  EXPECT_EQ(wz_errno, ISAM_E_ROW_DELETED);
  EXPECT_EQ(info_->last_pos, ISAM_NO_POS);
  EXPECT_FALSE(info_->update & ISAM_UPD_ROW_ACTIVE);
  EXPECT_EQ(share_->file_lock, isam_file_lock::kUnlocked);
}

// In key-only mode a read by key fills the key's fields from the key: text
// comes back as its sort-key image.
TEST_F(ReadKey, KeyOnlyReads) {
  std::vector<std::string> records = {std::string("\x05\0\0\0", 4) + "abc     " +
                                      std::string("\x02\0", 2) + "   42" +
                                      std::string("\x01\0\0\0", 4)};
  build(kTable, records, 4);
  info_->read_record = _nisam_read_key_record;
  std::string got;
  ASSERT_EQ(rkey(1, value_of(1, records[0]), 0, ISAM_RKEY_EQUAL, &got), 0);
  std::string expected(got.size(), '?');
  expected.replace(4, 8, "ABC     ");
  expected.replace(12, 2, std::string("\x02\0", 2));
  EXPECT_EQ(got, expected);
  ASSERT_EQ(rkey(3, value_of(3, records[0]), 0, ISAM_RKEY_EQUAL, &got), 0);
  EXPECT_EQ(got.substr(14, 5), "   42");
  // No key read on this handle: 124.
  info_->last_index = -1;
  wz_errno = 0;
  EXPECT_EQ(_nisam_read_key_record(info_, 0, reinterpret_cast<uchar*>(got.data())), -1);
  EXPECT_EQ(wz_errno, ISAM_E_WRONG_INDEX);
  EXPECT_EQ(_nisam_read_key_record(info_, ISAM_NO_POS, reinterpret_cast<uchar*>(got.data())), -1);
}

// Right after open, reading on starts at the first row: deleted, it is 1
// with 134, and the next read goes on after it.
TEST_F(ReadKey, ReadingOnFromOpenWithTheFirstRowDeleted) {
  std::mt19937 gen(6);
  std::vector<std::string> records;
  for (uint32_t i = 0; i < 3; i++) records.push_back(random_record(gen, i));
  build(kTable, records, 4);
  info_->last_pos = position(0);
  ASSERT_EQ(share_->delete_record(info_), 0);
  ASSERT_EQ(_nisam_writeinfo(info_, ISAM_WRITEINFO_WRITE), 0);
  open();
  EXPECT_EQ(info_->last_pos, ISAM_NO_POS);
  std::string got(share_->base.record_length, '?');
  uchar* into = reinterpret_cast<uchar*>(got.data());
  wz_errno = 0;
  EXPECT_EQ(nisam_rrnd(info_, into, ISAM_NO_POS), 1);
  EXPECT_EQ(wz_errno, ISAM_E_ROW_DELETED);
  EXPECT_EQ(info_->last_pos, static_cast<wz_off_t>(share_->data_start));
  ASSERT_EQ(nisam_rrnd(info_, into, ISAM_NO_POS), 0);
  EXPECT_EQ(got, records[1]);
}

// Reads by position: -1 reads on from the last row read, from the first
// row after open; a deleted row is 1 with 134; the end is 137.
TEST_F(ReadKey, ReadsByPosition) {
  std::mt19937 gen(5);
  std::vector<std::string> records;
  for (uint32_t i = 0; i < 6; i++) records.push_back(random_record(gen, i));
  build(kTable, records, 4);
  info_->last_pos = position(2);
  ASSERT_EQ(share_->delete_record(info_), 0);
  info_->last_pos = ISAM_NO_POS;
  std::string got(share_->base.record_length, '?');
  uchar* into = reinterpret_cast<uchar*>(got.data());
  for (uint32_t i = 0; i < records.size(); i++) {
    wz_errno = 0;
    int result = nisam_rrnd(info_, into, ISAM_NO_POS);
    if (i == 2) {
      EXPECT_EQ(result, 1);
      EXPECT_EQ(wz_errno, ISAM_E_ROW_DELETED);
    } else {
      ASSERT_EQ(result, 0) << i;
      EXPECT_EQ(got, records[i]);
    }
    EXPECT_EQ(info_->last_pos, position(i));
  }
  wz_errno = 0;
  EXPECT_EQ(nisam_rrnd(info_, into, ISAM_NO_POS), -1);
  EXPECT_EQ(wz_errno, ISAM_E_END_OF_FILE);
  EXPECT_EQ(nisam_rrnd(info_, into, position(4)), 0);
  EXPECT_EQ(got, records[4]);
  EXPECT_EQ(nisam_rrnd(info_, into, ISAM_NO_POS), 0);
  EXPECT_EQ(got, records[5]);
  // A read by position forgets the index.
  EXPECT_EQ(info_->last_index, -1);
  EXPECT_EQ(share_->file_lock, isam_file_lock::kUnlocked);
}

// Extra 7 saves the position of a read by key and turns reads into
// key-only ones; extra 8 comes back to the saved row and key, with rows
// read again, and reading on from the restored key follows the saved
// index, not the pages of the reads made in between.
TEST_F(ReadKey, KeyOnlyReadsBetweenSaveAndReturn) {
  std::mt19937 gen(7);
  std::vector<std::string> records;
  for (uint32_t i = 0; i < 40; i++) records.push_back(random_record(gen, i));
  build(kTable, records, 3);
  const uint32_t unique = 4;
  // A row in the middle of the unique index, and the row after it there.
  const Entry& saved = sorted_[unique][10];
  const Entry& after = sorted_[unique][11];
  std::string got;
  ASSERT_EQ(rkey(unique, value_of(unique, records[saved.row]), 0, ISAM_RKEY_EQUAL, &got), 0);
  ASSERT_EQ(got, records[saved.row]);
  uchar saved_key[ISAM_MAX_KEY_BUFFER];
  const uint32_t saved_length =
      _nisam_make_key(info_, unique, saved_key,
                      reinterpret_cast<const uchar*>(records[saved.row].data()),
                      position(saved.row));

  ASSERT_EQ(nisam_extra(info_, ISAM_EXTRA_SAVE_KEY_ONLY), 0);
  // Another index, another row: only the key's fields are filled.
  const uint32_t other = 1;
  const uint32_t row = sorted_[other][0].row;
  ASSERT_EQ(rkey(other, value_of(other, records[row]), 0, ISAM_RKEY_EQUAL, &got), 0);
  // Its fields (bytes 4-11 space-packed text, 12-13 an i16) from the key:
  // the text as its sort-key image.
  const std::string expanded = wz_test::key_from_record(
      layouts_[other], reinterpret_cast<const uchar*>(records[row].data()));
  const size_t n = static_cast<uint8_t>(expanded[0]);
  std::string key_only(got.size(), '?');
  key_only.replace(4, 8, expanded.substr(1, n) + std::string(8 - n, ' '));
  key_only.replace(12, 2, expanded.substr(1 + n, 2));
  EXPECT_EQ(got, key_only);
  EXPECT_EQ(info_->last_index, static_cast<int>(other));

  ASSERT_EQ(nisam_extra(info_, ISAM_EXTRA_RESTORE_ROW_READS), 0);
  EXPECT_EQ(info_->last_index, static_cast<int>(unique));
  EXPECT_EQ(info_->last_pos, position(saved.row));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info_->last_key), saved_length),
            std::string(reinterpret_cast<char*>(saved_key), saved_length));
  EXPECT_TRUE(info_->update & ISAM_UPD_TABLE_CHANGED);
  EXPECT_TRUE(info_->update & ISAM_UPD_ROW_ACTIVE);
  // Reading on from the restored key gives the next key of the saved index.
  ASSERT_EQ(_nisam_search_next(info_, keydef(unique), info_->last_key, ISAM_SF_BIGGER,
                               root(unique)),
            0);
  EXPECT_EQ(info_->last_pos, position(after.row));
  // Whole rows again.
  ASSERT_EQ(rkey(other, value_of(other, records[row]), 0, ISAM_RKEY_EQUAL, &got), 0);
  EXPECT_EQ(got, records[row]);
}

// Extra 16 on a locked handle takes every index out of use: a read by key
// on any index, or on the last one used, is then 124.
TEST_F(ReadKey, NoReadsByKeyAfterTheKeysAreDropped) {
  std::mt19937 gen(8);
  std::vector<std::string> records;
  for (uint32_t i = 0; i < 10; i++) records.push_back(random_record(gen, i));
  build(kTable, records, 4);
  ASSERT_EQ(nisam_lock_database(info_, ISAM_LOCK_READ), 0);
  std::string got;
  ASSERT_EQ(rkey(0, value_of(0, records[2]), 0, ISAM_RKEY_EQUAL, &got), 0);
  ASSERT_EQ(nisam_extra(info_, ISAM_EXTRA_NO_KEYS), 0);
  for (int index = -1; index < static_cast<int>(share_->base.keys); index++) {
    SCOPED_TRACE(testing::Message() << "index " << index);
    const uint32_t k = index < 0 ? 0 : static_cast<uint32_t>(index);
    wz_errno = 0;
    got.assign(share_->base.record_length, '?');
    EXPECT_EQ(nisam_rkey(info_, reinterpret_cast<uchar*>(got.data()), index,
                         reinterpret_cast<const uchar*>(value_of(k, records[2]).data()), 0,
                         ISAM_RKEY_EQUAL),
              -1);
    EXPECT_EQ(wz_errno, ISAM_E_WRONG_INDEX);
    EXPECT_EQ(got, std::string(share_->base.record_length, '?'));
  }
  ASSERT_EQ(nisam_lock_database(info_, ISAM_LOCK_NONE), 0);
}

}  // namespace

// Tables whose indexes are written by the test-side tree builder
// (tests/support/key_tree.h): rows go in through the fixed-row slots, keys
// are built from the rows by the layout and ordered in a std::multimap by
// the model of key order, and written bottom-up as pages; the engine then
// only reads them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "engine/table_lock.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/key_tree.h"

namespace engine_test {

// A table of every kind of index: i32 with duplicates; prefix-packed text
// and an i16; a descending i32 and 3 bytes of binary; a unique u32;
// space-packed numeric text.
inline constexpr const char* kTreeTable =
    "fields n4 n10 n2 n5 n3 n4; key 4@f0; key packed 1@f1s 3@f2; key 4@f0d 2@f4; "
    "key unique 9@f5; key 7@f3s";

// Seeded records for kTreeTable.
inline std::vector<std::string> random_records(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen); };
  std::vector<std::string> records;
  for (size_t row = 0; row < n; row++) {
    std::string text(10, ' ');
    int length = pick(0, 9);
    for (int i = 0; i < length; i++) text[i] = "abcAB "[pick(0, 5)];
    int number = pick(-999, 9999);
    std::string record = wz_test::le_bytes(pick(-20, 20), 4) + text +
                         wz_test::le_bytes(pick(-5, 5), 2) +
                         right_aligned(std::to_string(number == 0 ? 1 : number), 5) +
                         std::string(1, "xyz"[pick(0, 2)]) + std::string(2, "pq"[pick(0, 1)]) +
                         wz_test::le_bytes(row * 7919 % 100003, 4);
    record[0] = record[0] ? record[0] : '\x40';  // a live row never begins with 0
    records.push_back(record);
  }
  return records;
}

class TreeTable : public EngineTest {
 protected:
  struct Entry {
    wz_test::TreeKey key;
    uint32_t row;
  };

  void TearDown() override { close(); }
  void close() {
    if (info_) {
      EXPECT_EQ(nisam_close(info_), 0);
    }
    info_ = nullptr;
  }
  void open(int mode = ISAM_MODE_READ_WRITE) {
    close();
    info_ = nisam_open(table().c_str(), mode, 0);
    ASSERT_NE(info_, nullptr) << wz_errno;
    share_ = info_->share;
  }

  // Creates the table, writes the records as rows 0, 1, ... and writes
  // every index as a tree of at most keys_per_page keys a page; then opens
  // the table.
  void build(const std::string& description, const std::vector<std::string>& records,
             uint32_t keys_per_page) {
    close();
    std::remove(index_file().c_str());
    std::remove(data_file().c_str());
    create(description);
    open();
    records_ = records;
    for (const std::string& r : records) {
      ASSERT_EQ(r.size(), share_->base.record_length);
      ASSERT_EQ(share_->write_record(info_, reinterpret_cast<const uchar*>(r.data())), 0);
    }
    share_->state.records = static_cast<uint32_t>(records.size());
    ASSERT_EQ(_nisam_writeinfo(info_, ISAM_WRITEINFO_WRITE), 0);
    layouts_.clear();
    for (uint32_t k = 0; k < share_->base.keys; k++)
      layouts_.push_back(wz_test::key_layout(share_, k));
    close();
    models_.clear();
    sorted_.assign(layouts_.size(), {});
    trees_.clear();
    uint64_t pos = layouts_.empty() ? 0 : layouts_[0].key_start;
    for (uint32_t k = 0; k < layouts_.size(); k++) {
      const wz_test::KeyLayout& layout = layouts_[k];
      // Rows in row order: equal keys stay in the order of their rows, as
      // the index orders them by their data pointers.
      models_.emplace_back(ModelLess{&layouts_[k]});
      for (uint32_t row = 0; row < records.size(); row++) {
        const uchar* record = reinterpret_cast<const uchar*>(records[row].data());
        models_[k].emplace(wz_test::key_from_record(layout, record), row);
      }
      std::vector<Entry>& entries = sorted_[k];
      for (const auto& [key, row] : models_[k]) entries.push_back({{key, row}, row});
      std::vector<wz_test::TreeKey> keys;
      for (const Entry& e : entries) keys.push_back(e.key);
      trees_.push_back(wz_test::build_tree(layout, keys, keys_per_page, pos));
      wz_test::install_tree(index_file(), k, trees_.back());
      pos = trees_.back().end;
    }
    open();
  }

  isam_keydef* keydef(uint32_t k) { return &share_->keydefs[k]; }
  wz_off_t root(uint32_t k) { return isam_link_pos(share_->state.key_root[k]); }
  wz_off_t position(uint32_t row) const {
    return static_cast<wz_off_t>(row) * share_->base.record_length;
  }
  // The search value of a record for index k: its segments' bytes back to
  // back, the first `segments` of them.
  std::string value_of(uint32_t k, const std::string& record, size_t segments = 99) const {
    return wz_test::search_value(layouts_[k], record, segments);
  }

  // The model of an index: its keys (expanded segments) in the model's
  // order, each with its row.
  struct ModelLess {
    const wz_test::KeyLayout* layout;
    bool operator()(const std::string& a, const std::string& b) const {
      return wz_test::model_key_order(*layout, a, b) < 0;
    }
  };
  using Model = std::multimap<std::string, uint32_t, ModelLess>;

  isam_info* info_ = nullptr;
  isam_share* share_ = nullptr;
  std::vector<std::string> records_;
  std::vector<Model> models_;
  std::vector<wz_test::KeyLayout> layouts_;
  std::vector<std::vector<Entry>> sorted_;  // each model's entries in order
  std::vector<wz_test::BuiltTree> trees_;
};

}  // namespace engine_test

// The keys of one index as a model: a std::multimap of expanded segments
// in the model's order of keys (tests/support/key_tree.h), each with its
// row, knowing nothing of the engine's code.  The index order the walker
// reads back is the model's order with equal keys by data pointer.
//
// Used by: tests/engine/key_insert_model_test.cc,
// tests/engine/key_delete_model_test.cc, tests/engine/engine_model_pack_test.cc,
// tests/engine/read_model.h, tests/engine/row_undo_test.cc.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tests/support/key_tree.h"

namespace engine_test {

class KeyModel {
 public:
  explicit KeyModel(const wz_test::KeyLayout* layout) : layout_(layout), keys_(Less{layout}) {}

  // The row of a key that makes inserting `key` of `row` a duplicate: any
  // equal key in a unique index, the same key of the same row otherwise.
  bool duplicate(const std::string& key, uint32_t row, bool unique, uint32_t* found) const {
    auto [from, to] = keys_.equal_range(key);
    for (auto it = from; it != to; ++it) {
      if (unique || it->second == row) {
        *found = it->second;
        return true;
      }
    }
    return false;
  }
  void add(const std::string& key, uint32_t row) { keys_.emplace(key, row); }
  // Removes the key of `row`; false when the model does not hold it.
  bool remove(const std::string& key, uint32_t row) {
    auto [from, to] = keys_.equal_range(key);
    for (auto it = from; it != to; ++it) {
      if (it->second == row) {
        keys_.erase(it);
        return true;
      }
    }
    return false;
  }
  // Index order: the model's order of keys, equal keys by data pointer.
  std::vector<wz_test::TreeKey> in_order() const {
    std::vector<wz_test::TreeKey> keys;
    for (const auto& [key, row] : keys_) keys.push_back({key, row});
    std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
      return wz_test::model_key_less(*layout_, a, b);
    });
    return keys;
  }
  size_t size() const { return keys_.size(); }

 private:
  struct Less {
    const wz_test::KeyLayout* layout;
    bool operator()(const std::string& a, const std::string& b) const {
      return wz_test::model_key_order(*layout, a, b) < 0;
    }
  };
  const wz_test::KeyLayout* layout_;
  std::multimap<std::string, uint32_t, Less> keys_;
};

// The index file as the walker read it holds exactly the models' keys,
// index by index, in index order.
inline void expect_indexes_hold(const wz_test::IndexFileCheck& check,
                                const std::vector<KeyModel>& models) {
  ASSERT_EQ(check.error, "");
  ASSERT_EQ(check.trees.size(), models.size());
  for (size_t k = 0; k < models.size(); k++) {
    SCOPED_TRACE("index " + std::to_string(k));
    ASSERT_EQ(check.trees[k].keys.size(), models[k].size());
    ASSERT_TRUE(check.trees[k].keys == models[k].in_order());
  }
}

}  // namespace engine_test

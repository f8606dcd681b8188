// The model side of the engine's differential tests: a table's live rows
// by position and, per index, an ordered std::set of key images, knowing
// nothing of the engine's code; what a read by key must find in each read
// mode, for whole values and for leading parts; checks of an open handle
// against the model: reads by key, walks in key order both ways, a whole
// sequential scan, and the index file read by the independent page
// walker; and an operations log read back by the engine's log decoder.
//
// Leading parts.  A search value holds the index's segments back to back
// as in a row; a length L (0: the whole key) keeps the first L bytes of
// them; what each read mode finds is the read model's
// (tests/engine/read_model.h), shared with the compressed tables' test.
//
// The checks report through GoogleTest assertions; callers wrap them in
// ASSERT_NO_FATAL_FAILURE.
//
// Used by: tests/engine/engine_model_test.cc.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "engine/key_format.h"
#include "engine/log_format.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "engine/search.h"
#include "tests/engine/read_model.h"
#include "tests/support/key_tree.h"
#include "tests/support/test_support.h"

namespace engine_model {

inline const uchar* bytes(const std::string& s) { return reinterpret_cast<const uchar*>(s.data()); }
inline uchar* bytes(std::string& s) { return reinterpret_cast<uchar*>(s.data()); }

// The content of a record as it compares across reads (blobs resolved),
// e.g. wz_test::RowMaker::content of the handle that read it.
using RowContent = std::function<std::string(const std::string& record)>;

struct ModelRow {
  std::string record;   // the key fields are read from it
  std::string content;  // every field, blobs resolved
};

// The rows of a table and the keys of each of its indexes, each index an
// ordered std::set of (key image, data pointer) in index order: the
// model's order of keys, equal keys by data pointer.
class TableModel {
 public:
  explicit TableModel(const isam_share* share)
      : fixed_(share->data_type != ISAM_DATA_DYNAMIC),
        record_length_(share->base.record_length) {
    for (uint32_t k = 0; k < share->base.keys; k++) {
      layouts_.push_back(wz_test::key_layout(share, k));
      unique_.push_back((share->keydefs[k].flag & ISAM_KEY_UNIQUE) != 0);
    }
    for (const wz_test::KeyLayout& layout : layouts_) keys_.emplace_back(IndexLess{&layout});
    order_.resize(layouts_.size());
    order_current_.assign(layouts_.size(), false);
  }
  TableModel(const TableModel&) = delete;
  TableModel& operator=(const TableModel&) = delete;

  uint32_t indexes() const { return static_cast<uint32_t>(layouts_.size()); }
  const wz_test::KeyLayout& layout(uint32_t k) const { return layouts_[k]; }
  const std::vector<wz_test::KeyLayout>& layouts() const { return layouts_; }
  bool unique(uint32_t k) const { return unique_[k]; }
  uint32_t record_length() const { return record_length_; }
  // Key pages point at fixed rows by row number, at other rows by position.
  uint32_t data_pointer(wz_off_t pos) const {
    return static_cast<uint32_t>(fixed_ ? pos / record_length_ : pos);
  }
  wz_off_t position(uint32_t data_pointer) const {
    return fixed_ ? static_cast<wz_off_t>(data_pointer) * record_length_ : data_pointer;
  }

  const std::map<wz_off_t, ModelRow>& rows() const { return rows_; }
  size_t size() const { return rows_.size(); }
  bool holds(wz_off_t pos) const { return rows_.count(pos) != 0; }
  const ModelRow& row(wz_off_t pos) const { return rows_.at(pos); }

  // Adds a row; false when the position already holds one.
  bool add(wz_off_t pos, const std::string& record, const std::string& content) {
    if (!rows_.emplace(pos, ModelRow{record, content}).second) return false;
    for (uint32_t k = 0; k < indexes(); k++) {
      keys_[k].insert({key(k, record), data_pointer(pos)});
      order_current_[k] = false;
    }
    return true;
  }
  // Removes the row at pos; false when there is none or an index lacks its
  // key.
  bool remove(wz_off_t pos) {
    auto it = rows_.find(pos);
    if (it == rows_.end()) return false;
    for (uint32_t k = 0; k < indexes(); k++) {
      if (keys_[k].erase({key(k, it->second.record), data_pointer(pos)}) != 1) return false;
      order_current_[k] = false;
    }
    rows_.erase(it);
    return true;
  }

  // The first unique index on which `record` equals the key of a live row
  // other than the one at `except`, and that row's position.
  bool collision(const std::string& record, wz_off_t except, uint32_t* index,
                 wz_off_t* holder) const {
    for (uint32_t k = 0; k < indexes(); k++) {
      if (!unique_[k]) continue;
      const std::string want = key(k, record);
      for (auto it = keys_[k].lower_bound({want, 0});
           it != keys_[k].end() && wz_test::model_key_order(layouts_[k], it->segments, want) == 0;
           ++it) {
        if (position(it->data_pointer) != except) {
          *index = k;
          *holder = position(it->data_pointer);
          return true;
        }
      }
    }
    return false;
  }

  // The keys of index k in index order.
  const std::vector<wz_test::TreeKey>& in_order(uint32_t k) const {
    if (!order_current_[k]) {
      order_[k].assign(keys_[k].begin(), keys_[k].end());
      order_current_[k] = true;
    }
    return order_[k];
  }
  size_t key_count(uint32_t k) const { return keys_[k].size(); }
  std::string key(uint32_t k, const std::string& record) const {
    return wz_test::key_from_record(layouts_[k], bytes(record));
  }
  std::map<wz_off_t, std::string> contents() const {
    std::map<wz_off_t, std::string> out;
    for (const auto& [pos, row] : rows_) out[pos] = row.content;
    return out;
  }

 private:
  struct IndexLess {
    const wz_test::KeyLayout* layout;
    bool operator()(const wz_test::TreeKey& a, const wz_test::TreeKey& b) const {
      return wz_test::model_key_less(*layout, a, b);
    }
  };
  bool fixed_;
  uint32_t record_length_;
  std::vector<wz_test::KeyLayout> layouts_;
  std::vector<bool> unique_;
  std::vector<std::set<wz_test::TreeKey, IndexLess>> keys_;
  mutable std::vector<std::vector<wz_test::TreeKey>> order_;
  mutable std::vector<bool> order_current_;
  std::map<wz_off_t, ModelRow> rows_;
};

// The full width of a search value.
inline uint32_t value_width(const wz_test::KeyLayout& layout) {
  uint32_t width = 0;
  for (const wz_test::KeySegmentLayout& seg : layout.segments) width += seg.length;
  return width;
}

// What nisam_rkey must find: nothing (an empty list), or the position it
// returns; worked out by the read model of tests/engine/read_model.h from
// the index's keys.
inline std::vector<wz_off_t> expect_read_key(const TableModel& model, uint32_t k,
                                             const std::string& value, uint32_t length,
                                             int mode) {
  // The value as a record, each segment's bytes at its place.
  std::string image(model.record_length(), '\0');
  size_t at = 0;
  for (const wz_test::KeySegmentLayout& seg : model.layout(k).segments) {
    if (at < value.size()) image.replace(seg.start, std::min<size_t>(seg.length, value.size() - at),
                                         value, at, seg.length);
    at += seg.length;
  }
  if (length >= value_width(model.layout(k))) length = 0;
  const std::vector<wz_test::TreeKey>& keys = model.in_order(k);
  const int64_t found = engine_test::ReadModel::find(model.layout(k), keys, image, length, mode);
  if (found < 0) return {};
  return {model.position(keys[static_cast<size_t>(found)].data_pointer)};
}

// nisam_rkey against the model: result, error number, the row found and
// its bytes; after a failure no current row.
inline void check_read_key(isam_info* info, const TableModel& model, const RowContent& content,
                           uint32_t k, const std::string& value, uint32_t length, int mode) {
  SCOPED_TRACE("read by key: index " + std::to_string(k) + ", mode " + std::to_string(mode) +
               ", length " + std::to_string(length) + ", value " + wz_test::hex(value));
  const std::vector<wz_off_t> want = expect_read_key(model, k, value, length, mode);
  std::string rec(model.record_length(), '\0');
  wz_errno = 0;
  const int result = nisam_rkey(info, bytes(rec), static_cast<int>(k), bytes(value), length, mode);
  if (want.empty()) {
    ASSERT_EQ(result, -1) << "found the row at " << info->last_pos;
    ASSERT_EQ(wz_errno, ISAM_E_KEY_NOT_FOUND);
    ASSERT_EQ(info->last_pos, ISAM_NO_POS);
    if (mode == ISAM_RKEY_GREATER) {
      ASSERT_TRUE(info->update & ISAM_UPD_NEXT_FOUND);
    }
    return;
  }
  ASSERT_EQ(result, 0) << wz_errno;
  ASSERT_TRUE(std::find(want.begin(), want.end(), info->last_pos) != want.end())
      << "found the row at " << info->last_pos << ", the model's is at " << want.front();
  ASSERT_EQ(content(rec), model.row(info->last_pos).content);
}

// The rows of index k walked in key order from its first (or last) key by
// the positioned search, each key and row equal to the model's.  Takes a
// read lock for the walk when the handle holds none.
inline void check_walk(isam_info* info, const TableModel& model, uint32_t k, bool forward) {
  SCOPED_TRACE(std::string("walk of index ") + std::to_string(k) +
               (forward ? " forward" : " backward"));
  std::vector<wz_test::TreeKey> want = model.in_order(k);
  if (!forward) std::reverse(want.begin(), want.end());
  const bool lock = info->lock_type == ISAM_LOCK_NONE;
  if (lock) {
    ASSERT_EQ(nisam_lock_database(info, ISAM_LOCK_READ), 0);
  }
  isam_keydef* keydef = &info->share->keydefs[k];
  const wz_off_t root = isam_link_pos(info->share->state.key_root[k]);
  int result = forward ? _nisam_search_first(info, keydef, root)
                       : _nisam_search_last(info, keydef, root);
  size_t i = 0;
  for (; result == 0 && i < want.size(); i++) {
    const std::string current(reinterpret_cast<const char*>(info->last_key),
                              want[i].segments.size());
    if (info->last_pos != model.position(want[i].data_pointer) || current != want[i].segments) {
      ADD_FAILURE() << "key " << i << ": " << wz_test::hex(current) << " of the row at "
                    << info->last_pos << " where the model has " << wz_test::hex(want[i].segments)
                    << " of the row at " << model.position(want[i].data_pointer);
      break;
    }
    result = _nisam_search_next(info, keydef, info->last_key,
                                forward ? ISAM_SF_BIGGER : ISAM_SF_SMALLER, root);
  }
  const int error = wz_errno;
  if (lock) {
    EXPECT_EQ(nisam_lock_database(info, ISAM_LOCK_NONE), 0);
  }
  if (::testing::Test::HasFatalFailure() || i < want.size()) {
    ASSERT_EQ(i, want.size()) << "the walk ended early (error " << error << ")";
    return;
  }
  ASSERT_NE(result, 0) << "the walk goes on past the model's last key";
  ASSERT_EQ(error, ISAM_E_KEY_NOT_FOUND);
}

// Every row by a sequential read from the start.
inline std::map<wz_off_t, std::string> scan(isam_info* info, const RowContent& content) {
  std::map<wz_off_t, std::string> rows;
  std::string rec(info->share->base.record_length, '\0');
  EXPECT_EQ(nisam_extra(info, ISAM_EXTRA_RESET_POSITION), 0);
  int result;
  size_t guard = 0;
  while ((result = nisam_rrnd(info, bytes(rec), ISAM_NO_POS)) >= 0) {
    if (result == 0) rows[info->last_pos] = content(rec);
    if (++guard > 10000000) break;
  }
  EXPECT_EQ(wz_errno, ISAM_E_END_OF_FILE);
  return rows;
}

// The index file read by the independent walker: sound, every index's
// keys equal to the model's in index order, an index without keys without
// a root.
inline void check_index_file(const TableModel& model, const isam_state& state,
                             const std::string& index_image) {
  std::vector<uint32_t> roots, frees;
  for (uint32_t k = 0; k < model.indexes(); k++) {
    roots.push_back(state.key_root[k]);
    frees.push_back(state.key_free[k]);
  }
  wz_test::IndexFileCheck check = wz_test::check_index_file(model.layouts(), index_image, roots,
                                                            frees, state.key_file_length);
  ASSERT_EQ(check.error, "");
  for (uint32_t k = 0; k < model.indexes(); k++) {
    SCOPED_TRACE("index " + std::to_string(k));
    if (model.key_count(k) == 0) {
      ASSERT_EQ(state.key_root[k], ISAM_NO_LINK);
    }
    const std::vector<wz_test::TreeKey>& want = model.in_order(k);
    const std::vector<wz_test::TreeKey>& got = check.trees[k].keys;
    for (size_t i = 0; i < std::min(want.size(), got.size()); i++)
      ASSERT_TRUE(got[i] == want[i]) << "key " << i << ": " << wz_test::hex(got[i].segments) << "/"
                                     << got[i].data_pointer << " where the model has "
                                     << wz_test::hex(want[i].segments) << "/"
                                     << want[i].data_pointer;
    ASSERT_EQ(got.size(), want.size());
  }
}

// One expected log entry; value: the row position of a change that
// succeeded, the code of an extra operation, else unchecked; record: the
// record bytes of a write or update (blob slots as the caller gave them).
struct LogEntry {
  int command;
  uint16_t file_id;
  int result;  // -1: not checked (close)
  int64_t value;
  std::string record;
  bool operator==(const LogEntry&) const = default;
};
inline std::ostream& operator<<(std::ostream& out, const LogEntry& e) {
  return out << "{command " << e.command << ", file " << e.file_id << ", result " << e.result
             << ", value " << e.value << ", record " << wz_test::hex(e.record) << "}";
}

// The entries of an operations log image as the engine's decoder reads
// them, in the form of LogEntry: the value of a write, update or delete
// that succeeded, the code of an extra; the first record_length bytes of
// every write and update; no result for a close.  The entries must tile
// the image exactly.
inline void read_log(const std::string& image, uint32_t record_length,
                     std::vector<LogEntry>* entries) {
  size_t at = 0;
  while (at < image.size()) {
    ASSERT_LE(at + ISAM_LOG_HEAD_LENGTH, image.size()) << "a cut entry at " << at;
    isam_log_head head;
    ASSERT_EQ(isam_log_head_decode(bytes(image) + at, &head), 0) << "entry at " << at;
    at += ISAM_LOG_HEAD_LENGTH;
    const size_t args_length = isam_log_args_length(head.command);
    ASSERT_LE(at + args_length, image.size());
    isam_log_args args{};
    isam_log_args_decode(head.command, bytes(image) + at, &args);
    at += args_length;
    LogEntry e{head.command, head.file_id, head.result, -1, ""};
    if (head.command == ISAM_LOG_OPEN) at += args.length;
    if (head.command == ISAM_LOG_WRITE || head.command == ISAM_LOG_UPDATE) {
      ASSERT_GE(args.length, record_length);
      ASSERT_LE(at + args.length, image.size());
      e.record = image.substr(at, record_length);
      at += args.length;
    }
    if (head.command == ISAM_LOG_EXTRA || (head.command != ISAM_LOG_OPEN && head.result == 0 &&
                                           head.command != ISAM_LOG_CLOSE))
      e.value = args.value;
    if (head.command == ISAM_LOG_CLOSE) e.result = -1;
    entries->push_back(e);
  }
  ASSERT_EQ(at, image.size());
}

}  // namespace engine_model

// The public engine against a model: seeded, replayable runs of writes,
// updates, deletes, reads by key and by position, and close and re-open,
// on a fixed-row table and a dynamic-row table (stripped, skip-zero and
// blob fields), each with a unique u32 index and a non-unique space-packed
// text index.  After each step the result (row, error number, error_key,
// duplicate_pos) equals the model's: a map of rows by position and a
// std::multimap of keys per index.  Every few hundred steps the index file
// walked equals the models, a scan returns exactly the model's rows, the
// row count matches, and a dynamic data file passes the block walker.
//
// The mix forces unique collisions (ids from a small range, and ids taken
// from live rows), rows outgrowing their blocks (long text and blobs), and
// twice deletes every row and fills the table again.
//
// WZ_MODEL_STEPS raises the steps per seed; a failure names seed and step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/nisam.h"
#include "runtime/wz_sys.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/key_model.h"
#include "tests/support/dyn_walker.h"
#include "tests/support/key_tree.h"
#include "tests/support/row_maker.h"
#include "tests/support/test_support.h"

namespace {

using engine_test::KeyModel;

const auto* const kRuntime =
    ::testing::AddGlobalTestEnvironment(new engine_test::RuntimeEnvironment);

uchar* bytes(std::string& s) { return reinterpret_cast<uchar*>(s.data()); }
const uchar* bytes(const std::string& s) { return reinterpret_cast<const uchar*>(s.data()); }

// Both tables open with the 12-byte text (never starting with byte 0, so
// that a fixed row is never read as deleted) and the u32 id.
constexpr size_t kTextStart = 0, kTextLength = 12, kIdStart = 12;

struct ModelCase {
  const char* name;
  const char* description;
  bool dynamic;
  uint32_t seed;
};

uint32_t steps_per_seed() {
  const char* env = std::getenv("WZ_MODEL_STEPS");
  long n = env ? std::strtol(env, nullptr, 10) : 0;
  return n > 0 ? static_cast<uint32_t>(n) : 3000;
}

class EngineModel : public engine_test::EngineTest,
                    public ::testing::WithParamInterface<ModelCase> {
 protected:
  void SetUp() override {
    create(GetParam().description);
    gen_.seed(GetParam().seed);
    reopen();
    ASSERT_EQ(info_->share->data_type == ISAM_DATA_DYNAMIC, GetParam().dynamic);
    for (uint32_t k = 0; k < info_->share->base.keys; k++)
      layouts_.push_back(wz_test::key_layout(info_->share, k));
    for (const wz_test::KeyLayout& layout : layouts_) models_.emplace_back(&layout);
  }
  void TearDown() override {
    if (info_) {
      EXPECT_EQ(nisam_close(info_), 0);
    }
  }

  uint32_t pick(uint32_t n) { return static_cast<uint32_t>(gen_() % n); }

  void reopen() {
    if (info_) {
      ASSERT_EQ(nisam_close(info_), 0);
    }
    info_ = nisam_open(table().c_str(), ISAM_MODE_READ_WRITE, 0);
    ASSERT_NE(info_, nullptr) << wz_errno;
    maker_ = std::make_unique<wz_test::RowMaker>(info_, static_cast<uint32_t>(gen_()), 3000);
  }

  bool fixed() const { return !GetParam().dynamic; }
  std::string buffer() const { return std::string(info_->share->base.record_length, '\0'); }
  // The data pointer the index keeps for a row: the row number of fixed
  // rows, the position of dynamic ones.
  uint32_t data_pointer(wz_off_t pos) const {
    return static_cast<uint32_t>(
        fixed() ? pos / info_->share->base.record_length : pos);
  }
  static uint32_t id_of(const std::string& rec) {
    return static_cast<uint32_t>(engine_test::get_le(rec, kIdStart, 4));
  }

  // A new record: the row maker's fields with a chosen id (often taken) and
  // a text from a small alphabet (many equal keys).
  std::string make_record() {
    std::string rec = maker_->make();
    uint32_t id = 1 + pick(600);
    if (!live_.empty() && pick(10) == 0) id = id_of(live_.begin()->second.record);
    engine_test::put_le(&rec, kIdStart, 4, id);
    std::string text(kTextLength, ' ');
    for (uint32_t i = 0, n = pick(5); i < n; i++) text[i] = "abc"[pick(3)];
    rec.replace(kTextStart, kTextLength, text);
    return rec;
  }

  struct Row {
    std::string record;   // the key fields are read from it
    std::string content;  // every field, blobs resolved
  };

  // The row position holding the id, or -1.
  wz_off_t holder(uint32_t id) const {
    for (const auto& [pos, row] : live_)
      if (id_of(row.record) == id) return pos;
    return -1;
  }

  void add_keys(wz_off_t pos, const std::string& rec) {
    for (size_t k = 0; k < layouts_.size(); k++)
      models_[k].add(wz_test::key_from_record(layouts_[k], bytes(rec)), data_pointer(pos));
  }
  void remove_keys(wz_off_t pos, const std::string& rec) {
    for (size_t k = 0; k < layouts_.size(); k++)
      ASSERT_TRUE(
          models_[k].remove(wz_test::key_from_record(layouts_[k], bytes(rec)), data_pointer(pos)));
  }

  void do_write() {
    std::string rec = make_record();
    std::string content = maker_->content(rec);
    wz_off_t dup = holder(id_of(rec));
    int result = nisam_write(info_, bytes(rec));
    if (dup >= 0) {
      ASSERT_EQ(result, -1);
      ASSERT_EQ(wz_errno, ISAM_E_DUPLICATE_KEY);
      ASSERT_EQ(info_->error_key, 0);
      ASSERT_EQ(info_->duplicate_pos, dup);
      collisions_++;
      return;
    }
    ASSERT_EQ(result, 0) << wz_errno;
    ASSERT_EQ(live_.count(info_->last_pos), 0u) << "a live row was overwritten";
    live_[info_->last_pos] = {rec, content};
    deleted_.erase(info_->last_pos);
    add_keys(info_->last_pos, rec);
  }

  // Reads a live row by position; its position.
  wz_off_t read_some(std::string* rec) {
    auto it = live_.begin();
    std::advance(it, pick(static_cast<uint32_t>(live_.size())));
    *rec = buffer();
    EXPECT_EQ(nisam_rrnd(info_, bytes(*rec), it->first), 0) << wz_errno;
    EXPECT_EQ(maker_->content(*rec), it->second.content);
    return it->first;
  }

  void do_update() {
    std::string old;
    wz_off_t pos = read_some(&old);
    ASSERT_FALSE(::testing::Test::HasFailure());
    std::string rec = make_record();
    if (pick(3) == 0) rec.replace(kIdStart, 4, old, kIdStart, 4);  // keep the id
    std::string content = maker_->content(rec);
    wz_off_t dup = holder(id_of(rec));
    int result = nisam_update(info_, bytes(old), bytes(rec));
    if (dup >= 0 && dup != pos) {
      ASSERT_EQ(result, -1);
      ASSERT_EQ(wz_errno, ISAM_E_DUPLICATE_KEY);
      ASSERT_EQ(info_->error_key, 0);
      collisions_++;
      return;
    }
    ASSERT_EQ(result, 0) << wz_errno;
    ASSERT_EQ(info_->last_pos, pos);
    ASSERT_NO_FATAL_FAILURE(remove_keys(pos, live_[pos].record));
    live_[pos] = {rec, content};
    add_keys(pos, rec);
  }

  void do_delete() {
    std::string old;
    wz_off_t pos = read_some(&old);
    ASSERT_FALSE(::testing::Test::HasFailure());
    ASSERT_EQ(nisam_delete(info_, bytes(old)), 0) << wz_errno;
    ASSERT_NO_FATAL_FAILURE(remove_keys(pos, live_[pos].record));
    live_.erase(pos);
    deleted_.insert(pos);
  }

  // A read by key in one of the modes, the value taken from a live row or
  // made afresh; the model finds the key in index order.
  void do_read_key() {
    static constexpr int kModes[] = {0, 1, 3, 4, 6, 7};
    const int mode = kModes[pick(6)];
    const uint32_t k = pick(2);
    std::string source = !live_.empty() && pick(2) ? live_.begin()->second.record : make_record();
    if (!live_.empty() && pick(2)) {
      auto it = live_.begin();
      std::advance(it, pick(static_cast<uint32_t>(live_.size())));
      source = it->second.record;
    }
    const std::string value = k == 0 ? source.substr(kIdStart, 4)
                                     : source.substr(kTextStart, kTextLength);
    const std::string search = wz_test::key_from_record(layouts_[k], bytes(source));
    std::vector<wz_test::TreeKey> keys = models_[k].in_order();
    const wz_test::TreeKey* want = nullptr;
    for (const wz_test::TreeKey& key : keys) {
      int order = wz_test::model_key_order(layouts_[k], key.segments, search);
      bool fits = mode == 0 || mode == 6 ? order == 0
                  : mode == 1            ? order >= 0
                  : mode == 3            ? order > 0
                  : mode == 4            ? order < 0
                                         : order <= 0;
      if (!fits) continue;
      want = &key;
      if (mode == 0 || mode == 1 || mode == 3) break;  // the first that fits
    }
    std::string rec = buffer();
    wz_errno = 0;
    int result = nisam_rkey(info_, bytes(rec), static_cast<int>(k), bytes(value), 0, mode);
    SCOPED_TRACE("index " + std::to_string(k) + ", mode " + std::to_string(mode));
    if (!want) {
      ASSERT_EQ(result, -1);
      ASSERT_EQ(wz_errno, ISAM_E_KEY_NOT_FOUND);
      return;
    }
    ASSERT_EQ(result, 0) << wz_errno;
    ASSERT_EQ(data_pointer(info_->last_pos), want->data_pointer);
    ASSERT_EQ(live_.count(info_->last_pos), 1u);
    ASSERT_EQ(maker_->content(rec), live_[info_->last_pos].content);
  }

  // Reads by position: a live row, a deleted fixed slot, past the end.
  void do_read_position() {
    std::string rec = buffer();
    const uint32_t roll = pick(4);
    if (roll == 0) {
      wz_errno = 0;
      ASSERT_EQ(nisam_rrnd(info_, bytes(rec), info_->share->state.data_file_length), -1);
      ASSERT_EQ(wz_errno, ISAM_E_END_OF_FILE);
    } else if (roll == 1 && fixed() && !deleted_.empty()) {
      wz_errno = 0;
      ASSERT_EQ(nisam_rrnd(info_, bytes(rec), *deleted_.begin()), 1);
      ASSERT_EQ(wz_errno, ISAM_E_ROW_DELETED);
    } else if (!live_.empty()) {
      read_some(&rec);
    }
  }

  // Every row by a sequential read.
  std::map<wz_off_t, std::string> scan() {
    std::map<wz_off_t, std::string> rows;
    std::string rec = buffer();
    EXPECT_EQ(nisam_extra(info_, ISAM_EXTRA_RESET_POSITION), 0);
    int result;
    size_t guard = 0;
    while ((result = nisam_rrnd(info_, bytes(rec), ISAM_NO_POS)) >= 0) {
      if (result == 0) rows[info_->last_pos] = maker_->content(rec);
      if (++guard > 1000000) break;
    }
    EXPECT_EQ(wz_errno, ISAM_E_END_OF_FILE);
    return rows;
  }
  std::map<wz_off_t, std::string> model_rows() const {
    std::map<wz_off_t, std::string> rows;
    for (const auto& [pos, row] : live_) rows[pos] = row.content;
    return rows;
  }

  void check_files() {
    const isam_state& s = info_->share->state;
    ASSERT_EQ(s.records, live_.size());
    ASSERT_TRUE(scan() == model_rows()) << "the scan differs from the model";
    std::vector<uint32_t> roots, frees;
    for (size_t k = 0; k < layouts_.size(); k++) {
      roots.push_back(s.key_root[k]);
      frees.push_back(s.key_free[k]);
    }
    wz_test::IndexFileCheck check = wz_test::check_index_file(
        layouts_, wz_test::read_file(index_file()), roots, frees, s.key_file_length);
    ASSERT_EQ(check.error, "");
    for (size_t k = 0; k < layouts_.size(); k++) {
      SCOPED_TRACE("index " + std::to_string(k));
      ASSERT_EQ(check.trees[k].keys.size(), models_[k].size());
      const std::vector<wz_test::TreeKey> want = models_[k].in_order();
      for (size_t i = 0; i < want.size(); i++)
        ASSERT_TRUE(check.trees[k].keys[i] == want[i])
            << "key " << i << ": " << wz_test::hex(check.trees[k].keys[i].segments) << "/"
            << check.trees[k].keys[i].data_pointer << " where the model has "
            << wz_test::hex(want[i].segments) << "/" << want[i].data_pointer;
    }
    if (fixed()) return;
    wz_test::DynCounters c{s.data_file_length, s.delete_link, s.deleted, s.empty_bytes};
    wz_test::DynWalk w = wz_test::walk_dynamic_file(wz_test::read_file(data_file()), c);
    ASSERT_TRUE(w.problems.empty()) << w.problems[0];
    ASSERT_EQ(w.rows.size(), live_.size());
    for (const auto& [pos, packed] : w.rows)
      ASSERT_EQ(live_.count(static_cast<wz_off_t>(pos)), 1u) << pos;
  }

  std::mt19937 gen_;
  isam_info* info_ = nullptr;
  std::unique_ptr<wz_test::RowMaker> maker_;
  std::vector<wz_test::KeyLayout> layouts_;
  std::vector<KeyModel> models_;
  std::map<wz_off_t, Row> live_;
  std::set<wz_off_t> deleted_;  // slots freed and not written again
  uint32_t collisions_ = 0;
};

TEST_P(EngineModel, RandomOperationsMatchTheModel) {
  const uint32_t steps = steps_per_seed();
  // Two stretches delete everything: at a third and two thirds of the run.
  const uint32_t drain[] = {steps / 3, 2 * steps / 3};
  uint32_t most = 0, emptied = 0;
  bool draining = false;
  for (uint32_t step = 0; step < steps; step++) {
    SCOPED_TRACE("seed " + std::to_string(GetParam().seed) + ", step " + std::to_string(step));
    if (step == drain[0] || step == drain[1]) draining = true;
    const uint32_t roll = pick(100);
    if (draining) {
      if (live_.empty()) {
        draining = false;
        emptied++;
        ASSERT_NO_FATAL_FAILURE(check_files());
        continue;
      }
      ASSERT_NO_FATAL_FAILURE(do_delete());
    } else if (live_.empty() || roll < 35) {
      ASSERT_NO_FATAL_FAILURE(do_write());
    } else if (roll < 55) {
      ASSERT_NO_FATAL_FAILURE(do_update());
    } else if (roll < 65) {
      ASSERT_NO_FATAL_FAILURE(do_delete());
    } else if (roll < 85) {
      ASSERT_NO_FATAL_FAILURE(do_read_key());
    } else if (roll < 97) {
      ASSERT_NO_FATAL_FAILURE(do_read_position());
    } else if (roll < 98) {
      ASSERT_TRUE(scan() == model_rows());
    } else {
      ASSERT_NO_FATAL_FAILURE(reopen());
    }
    most = std::max(most, static_cast<uint32_t>(live_.size()));
    if (step % 250 == 249) {
      ASSERT_NO_FATAL_FAILURE(check_files());
    }
  }
  ASSERT_NO_FATAL_FAILURE(reopen());
  ASSERT_NO_FATAL_FAILURE(check_files());
  // The run did what it is for.
  EXPECT_GT(collisions_, 20u);
  EXPECT_EQ(emptied, 2u);
  EXPECT_GT(most, 100u);
}

constexpr const char* kFixed = "fields n12 n4 n20; key unique 9@f1; key 1@f0s";
constexpr const char* kDynamic = "fields e12 n4 z8 b2 e300 n6; key unique 9@f1; key 1@f0s";

INSTANTIATE_TEST_SUITE_P(
    Tables, EngineModel,
    ::testing::Values(ModelCase{"fixed_1", kFixed, false, 1}, ModelCase{"fixed_2", kFixed, false, 2},
                      ModelCase{"dynamic_1", kDynamic, true, 1},
                      ModelCase{"dynamic_2", kDynamic, true, 2}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace

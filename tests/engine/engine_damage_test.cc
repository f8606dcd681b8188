// Damaged tables: finished tables of the three row formats (fixed; dynamic
// with stripped, skip-zero and blob fields and rows that outgrew their
// first block; compressed, written by the independent encoder, with
// indexes built by key insertion) are copied with seeded damage (bit
// flips, zeroed ranges, truncations, and links bent to lead elsewhere:
// child pointers, next-block links, row length prefixes) in the index
// file or the data file (tests/support/damage.h makes both).
// Each copy is opened and, when it opens, read by key in every mode, read
// by position, scanned, walked in key order both ways and, for the
// uncompressed formats, written, updated and deleted from, then closed.
//
// What must hold on every copy: each call ends with a result or an error
// number (a failure never leaves wz_errno 0), the sanitizers stay silent,
// no handle is left open, and the whole sequence ends within a bound: an
// alarm aborts a copy that hangs, naming its variant, and every loop
// stops after more steps than the file could hold rows or keys (reported
// as a failure).  An undamaged copy reads back exactly the rows and the
// key orders that were written (the control).  Small cases follow: what
// the damaged copies found (key walks over keys out of order), and child
// pointers to sound pages where no page may be read.
//
// WZ_DAMAGE_VARIANTS=<n> runs n seeds of each table, file and kind of
// damage (default 4); a failure names table, file, kind and seed, and
// WZ_DAMAGE_ONLY=<that name> replays just that copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/key_format.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "engine/search.h"
#include "runtime/wz_sys.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/damage.h"
#include "tests/support/key_tree.h"
#include "tests/support/row_maker.h"
#include "tests/support/table_builder.h"
#include "tests/support/test_support.h"

namespace {

using wz_test::DamagedCopy;
using wz_test::DamageTarget;
using wz_test::FinishedTable;
using wz_test::RowFormat;
using wz_test::data_pointer;
using wz_test::name_of;
namespace isam_layout = wz_test::isam_layout;

uchar* bytes(std::string& s) { return reinterpret_cast<uchar*>(s.data()); }
const uchar* bytes(const std::string& s) { return reinterpret_cast<const uchar*>(s.data()); }

// Runs the whole sequence on the table files in a directory and reports
// what broke the protocol: a call's result must be 0 or its failure (-1,
// and 1 for a deleted row or a key the walk may look on from), and a
// failure must leave an error number.
class Exercise {
 public:
  Exercise(const FinishedTable& t, RowFormat format, const std::string& path, bool control)
      : t_(t), format_(format), path_(path), control_(control) {}

  // Whether the copy opened.
  bool run() {
    wz_errno = 0;
    info_ = nisam_open(path_.c_str(),
                       format_ == RowFormat::kPacked ? ISAM_MODE_READ_ONLY : ISAM_MODE_READ_WRITE, 0);
    if (!info_) {
      EXPECT_FALSE(control_) << "the undamaged copy does not open: " << wz_errno;
      EXPECT_NE(wz_errno, 0) << "open failed without an error number";
      return false;
    }
    maker_ = std::make_unique<wz_test::RowMaker>(info_, 5, 3000);
    index_size_ = wz_test::read_file(path_ + ".ISM").size();
    data_size_ = wz_test::read_file(path_ + ".ISD").size();
    read_by_key();
    read_by_position();
    scan(false, control_);
    scan(true, control_);
    for (uint32_t k = 0; k < info_->share->base.keys; k++) {
      walk(k, true);
      walk(k, false);
    }
    if (format_ != RowFormat::kPacked) {
      change();
      scan(false, false);
    }
    wz_errno = 0;
    int result = nisam_close(info_);
    info_ = nullptr;
    EXPECT_TRUE(result == 0 || (result == -1 && wz_errno != 0)) << "close: " << result;
    if (control_) {
      EXPECT_EQ(result, 0) << wz_errno;
    }
    return true;
  }

 private:
  std::string buffer() const { return std::string(info_->share->base.record_length, '\0'); }

  // One call's result: 0, or a listed failure with an error number.
  bool ended(const char* what, int result, bool may_be_one = false) {
    const bool failed = result == -1 || (may_be_one && result == 1);
    if (result != 0 && !failed) {
      ADD_FAILURE() << what << " returned " << result;
      return false;
    }
    if (failed && wz_errno == 0) {
      ADD_FAILURE() << what << " failed without an error number";
    }
    return result == 0;
  }

  // The index's segments back to back, as a row holds them.
  std::string key_value(uint32_t k, const std::string& rec) const {
    return wz_test::search_value(t_.layouts[k], rec);
  }

  // Every mode on every index, with the keys of rows that were written
  // (the first, and some spread over the table) and their leading parts.
  void read_by_key() {
    std::vector<wz_off_t> probes;
    size_t i = 0;
    for (const auto& [pos, rec] : t_.rows)
      if (i++ % 41 == 0) probes.push_back(pos);
    for (uint32_t k = 0; k < t_.layouts.size(); k++) {
      for (wz_off_t probe : probes) {
        const std::string value = key_value(k, t_.rows.at(probe));
        for (int mode = 0; mode < ISAM_RKEY_MODES; mode++) {
          const uint32_t length =
              mode == ISAM_RKEY_LEADING_PART ? t_.layouts[k].segments[0].length / 2 + 1 : 0;
          std::string rec = buffer();
          wz_errno = 0;
          int result =
              nisam_rkey(info_, bytes(rec), static_cast<int>(k), bytes(value), length, mode);
          if (!ended("a read by key", result) || !control_) continue;
          // The control: the row found is one the table holds, and a
          // read for equal finds the probe's own row on the unique index.
          ASSERT_EQ(t_.contents.count(info_->last_pos), 1u) << info_->last_pos;
          EXPECT_EQ(maker_content(rec), t_.contents.at(info_->last_pos));
          if (k == 0 && mode == ISAM_RKEY_EQUAL) {
            EXPECT_EQ(info_->last_pos, probe);
          }
        }
      }
    }
  }

  std::string maker_content(const std::string& rec) const {
    return format_ == RowFormat::kPacked ? rec : maker_->content(rec);
  }

  // Rows that were written, places between them, the data's end and past
  // the file.
  void read_by_position() {
    std::vector<wz_off_t> positions;
    size_t i = 0;
    for (const auto& [pos, rec] : t_.rows)
      if (i++ % 13 == 0) positions.push_back(pos);
    std::mt19937 gen(3);
    for (int n = 0; n < 20; n++)
      positions.push_back(static_cast<wz_off_t>(gen() % (data_size_ + 64)));
    positions.push_back(info_->share->state.data_file_length);
    positions.push_back(static_cast<wz_off_t>(data_size_));
    positions.push_back(0xFFFFFFF0);
    for (wz_off_t pos : positions) {
      std::string rec = buffer();
      wz_errno = 0;
      int result = nisam_rrnd(info_, bytes(rec), pos);
      if (!ended("a read by position", result, true) || !control_ || !t_.contents.count(pos))
        continue;
      EXPECT_EQ(maker_content(rec), t_.contents.at(pos)) << pos;
    }
  }

  // A whole sequential read, through the record read cache or not.  Each
  // step passes at least one byte of the file, so more steps than the
  // file has bytes is a loop.
  void scan(bool cached, bool compare) {
    if (cached && format_ != RowFormat::kPacked) {
      wz_errno = 0;
      if (!ended("a read lock", nisam_lock_database(info_, ISAM_LOCK_READ) ? -1 : 0)) return;
    }
    if (cached) {
      EXPECT_EQ(nisam_extra(info_, ISAM_EXTRA_READ_CACHE), 0);
    }
    EXPECT_EQ(nisam_extra(info_, ISAM_EXTRA_RESET_POSITION), 0);
    std::map<wz_off_t, std::string> rows;
    std::string rec = buffer();
    const uint64_t bound = std::max<uint64_t>(data_size_, info_->share->state.data_file_length) + 2;
    uint64_t steps = 0;
    int result = 0;
    for (; steps <= bound; steps++) {
      wz_errno = 0;
      result = nisam_rrnd(info_, bytes(rec), ISAM_NO_POS);
      if (result == 0 && compare) rows[info_->last_pos] = maker_content(rec);
      if (result != 0 && result != 1) break;
    }
    EXPECT_LE(steps, bound) << "a sequential read did not end";
    ended("a sequential read", result, true);
    if (control_) {
      EXPECT_EQ(wz_errno, ISAM_E_END_OF_FILE);
    }
    if (compare) {
      EXPECT_TRUE(rows == t_.contents) << "the scan differs from the rows written";
    }
    if (cached) {
      EXPECT_EQ(nisam_extra(info_, ISAM_EXTRA_NO_CACHE), 0);
      if (format_ != RowFormat::kPacked) {
        EXPECT_EQ(nisam_lock_database(info_, ISAM_LOCK_NONE), 0);
      }
    }
  }

  // Index k from its first key to its last, or back.  A key takes at
  // least one byte of a page, so more steps than the index file has bytes
  // is a loop.
  void walk(uint32_t k, bool forward) {
    isam_keydef* keydef = &info_->share->keydefs[k];
    const wz_off_t root = info_->share->state.key_root[k] == ISAM_NO_LINK
                              ? ISAM_NO_POS
                              : static_cast<wz_off_t>(info_->share->state.key_root[k]);
    const uint64_t bound = index_size_ + 2;
    std::vector<uint32_t> order;
    wz_errno = 0;
    int result = forward ? _nisam_search_first(info_, keydef, root)
                         : _nisam_search_last(info_, keydef, root);
    uint64_t steps = 0;
    while (result == 0 && steps++ <= bound) {
      order.push_back(data_pointer(format_, info_->share, info_->last_pos));
      wz_errno = 0;
      result = _nisam_search_next(info_, keydef, info_->last_key,
                                  forward ? ISAM_SF_BIGGER : ISAM_SF_SMALLER, root);
    }
    EXPECT_LE(steps, bound) << "the walk of index " << k << (forward ? " forwards" : " backwards")
                            << " did not end";
    ended("a key walk", result, true);
    if (control_) {
      EXPECT_EQ(wz_errno, ISAM_E_KEY_NOT_FOUND);
      std::vector<uint32_t> want = t_.orders[k];
      if (!forward) std::reverse(want.begin(), want.end());
      EXPECT_TRUE(order == want) << "index " << k << (forward ? " forwards" : " backwards");
    }
  }

  // New rows, and rows read by position updated and deleted; the results
  // are whatever the damage allows.
  void change() {
    std::vector<wz_off_t> positions;
    size_t i = 0;
    for (const auto& [pos, rec] : t_.rows)
      if (i++ % 29 == 0) positions.push_back(pos);
    for (size_t n = 0; n < positions.size(); n++) {
      std::string rec = maker_->make();
      rec[0] = 'x';
      engine_test::put_le(&rec, t_.id_start, 4, 200000 + n);  // an id nobody holds
      wz_errno = 0;
      const int written = nisam_write(info_, bytes(rec));
      ended("a write", written);
      if (control_) {
        EXPECT_EQ(written, 0) << wz_errno;
      }
      std::string old = buffer();
      wz_errno = 0;
      if (!ended("a read by position", nisam_rrnd(info_, bytes(old), positions[n]), true)) continue;
      wz_errno = 0;
      if (n % 2) {
        ended("a delete", nisam_delete(info_, bytes(old)));
      } else {
        std::string rec2 = maker_->make();
        rec2[0] = 'y';
        rec2.replace(t_.id_start, 4, old, t_.id_start, 4);
        const int updated = nisam_update(info_, bytes(old), bytes(rec2));
        ended("an update", updated);
        if (control_) {
          EXPECT_EQ(updated, 0) << wz_errno;
        }
      }
    }
  }

  const FinishedTable& t_;
  RowFormat format_;
  std::string path_;
  bool control_;
  isam_info* info_ = nullptr;
  std::unique_ptr<wz_test::RowMaker> maker_;
  uint64_t index_size_ = 0, data_size_ = 0;
};

class EngineDamage : public ::testing::TestWithParam<RowFormat> {
 protected:
  static void SetUpTestSuite() { wz_test::name_the_copy_when_stopped("engine_damage_test"); }

  // Writes the files, runs the sequence under the alarm, checks that
  // nothing was left open.  Whether the copy opened.
  bool run_copy(const FinishedTable& t, const std::string& index, const std::string& data,
                bool control, const std::string& variant) {
    SCOPED_TRACE(variant);
    wz_test::TempDir dir;
    const std::string path = dir.file("t");
    wz_test::write_file(path + ".ISM", index);
    wz_test::write_file(path + ".ISD", data);
    bool opened;
    {
      wz_test::CopyUnderWay under_way(variant);
      opened = Exercise(t, GetParam(), path, control).run();
    }
    EXPECT_EQ(nisam_open_list, nullptr) << "a handle was left open";
    return opened;
  }
};

TEST_P(EngineDamage, AnUndamagedCopyReadsBackTheRowsWritten) {
  const FinishedTable& t = wz_test::finished_table(GetParam());
  ASSERT_FALSE(HasFatalFailure());
  run_copy(t, t.index, t.data, true, std::string(name_of(GetParam())) + ", undamaged");
}

TEST_P(EngineDamage, DamagedCopiesEndWithAResultOrAnErrorNumber) {
  const FinishedTable& t = wz_test::finished_table(GetParam());
  ASSERT_FALSE(HasFatalFailure());
  for (DamageTarget target : {DamageTarget::kIndex, DamageTarget::kData}) {
    uint32_t copies = 0, opened = 0;
    wz_test::for_each_damaged_copy(t, target, [&](const DamagedCopy& copy) {
      copies++;
      opened += run_copy(t, copy.index, copy.data, false, copy.name);
    });
    // Most damage leaves a table that opens: the sequence behind the open
    // is what the copies are for.
    printf("%s, %s: %u of %u copies opened\n", name_of(GetParam()), name_of(target), opened,
           copies);
    EXPECT_GE(2 * opened, copies) << name_of(target);
  }
}

// The smallest trees that sent key-order walks round for ever: one page
// whose keys are out of order.  Walking on from the page's last key
// searches for the key after it and finds an earlier one of the same page
// again; each key of a walk must lie beyond the one before it, so the walk
// ends with 126 instead.
class KeyWalks : public engine_test::EngineTest {
 protected:
  // A new empty table of the description; the layout of its index k.
  void fresh_table(const char* description, uint32_t k, wz_test::KeyLayout* layout) {
    std::remove(index_file().c_str());
    std::remove(data_file().c_str());
    create(description);
    isam_info* info = nisam_open(table().c_str(), ISAM_MODE_READ_WRITE, 0);
    ASSERT_NE(info, nullptr) << wz_errno;
    *layout = wz_test::key_layout(info->share, k);
    ASSERT_EQ(nisam_close(info), 0);
  }
};

TEST_F(KeyWalks, KeysOutOfOrderEndTheWalk) {
  struct Case {
    const char* what;
    uint32_t k;
    std::vector<uint32_t> order;  // the keys in page order: ids, or the texts' letters
  };
  const Case cases[] = {
      {"fixed keys, a smaller key last", 0, {10, 20, 5}},
      {"fixed keys, a bigger key first", 0, {20, 5, 10}},
      {"packed keys, a smaller key last", 1, {1, 2, 0}},
      {"packed keys, a bigger key first", 1, {2, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    wz_test::KeyLayout layout;
    ASSERT_NO_FATAL_FAILURE(fresh_table("fields n4 n8; key unique 9@f0; key 1@f1s", c.k, &layout));
    std::vector<wz_test::TreeKey> keys;
    for (uint32_t v : c.order) {
      std::string rec(12, ' ');
      engine_test::put_le(&rec, 0, 4, c.k == 0 ? v : 1);
      if (c.k == 1) rec.replace(4, 2, 2, static_cast<char>('a' + v));
      keys.push_back({wz_test::key_from_record(layout, bytes(rec)),
                      static_cast<uint32_t>(keys.size())});
    }
    wz_test::install_tree(index_file(), c.k,
                          wz_test::build_tree(layout, keys, 1000, layout.key_start));
    isam_info* info = nisam_open(table().c_str(), ISAM_MODE_READ_ONLY, 0);
    ASSERT_NE(info, nullptr) << wz_errno;
    isam_keydef* keydef = &info->share->keydefs[c.k];
    const wz_off_t root = info->share->state.key_root[c.k];
    for (bool forward : {true, false}) {
      SCOPED_TRACE(forward ? "forwards" : "backwards");
      int result = forward ? _nisam_search_first(info, keydef, root)
                           : _nisam_search_last(info, keydef, root);
      int steps = 0;
      while (result == 0 && ++steps < 100) {
        wz_errno = 0;
        result = _nisam_search_next(info, keydef, info->last_key,
                                    forward ? ISAM_SF_BIGGER : ISAM_SF_SMALLER, root);
      }
      EXPECT_LT(steps, 100) << "the walk goes round";
      EXPECT_EQ(result, -1);
      EXPECT_EQ(wz_errno, ISAM_E_INDEX_CRASHED);
      EXPECT_EQ(info->last_pos, ISAM_NO_POS);
    }
    ASSERT_EQ(nisam_close(info), 0);
  }
}

// A NaN compares after every number on either side, and insertion puts it
// before them: walks over such a sound page still give every key.
TEST_F(KeyWalks, ANaNKeyDoesNotStopAWalk) {
  wz_test::KeyLayout layout;
  ASSERT_NO_FATAL_FAILURE(fresh_table("fields n4 n4; key 5@f0", 0, &layout));
  std::vector<wz_test::TreeKey> keys;
  for (float v : {std::numeric_limits<float>::quiet_NaN(), 1.0f, 2.0f}) {
    std::string rec(8, 'x');
    memcpy(rec.data(), &v, sizeof v);
    keys.push_back({wz_test::key_from_record(layout, bytes(rec)),
                    static_cast<uint32_t>(keys.size())});
  }
  wz_test::install_tree(index_file(), 0, wz_test::build_tree(layout, keys, 1000, layout.key_start));
  isam_info* info = nisam_open(table().c_str(), ISAM_MODE_READ_ONLY, 0);
  ASSERT_NE(info, nullptr) << wz_errno;
  isam_keydef* keydef = &info->share->keydefs[0];
  const wz_off_t root = info->share->state.key_root[0];
  for (bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "forwards" : "backwards");
    std::vector<wz_off_t> rows;
    int result = forward ? _nisam_search_first(info, keydef, root)
                         : _nisam_search_last(info, keydef, root);
    while (result == 0 && rows.size() < 10) {
      rows.push_back(info->last_pos / 8);
      result = _nisam_search_next(info, keydef, info->last_key,
                                  forward ? ISAM_SF_BIGGER : ISAM_SF_SMALLER, root);
    }
    EXPECT_EQ(wz_errno, ISAM_E_KEY_NOT_FOUND);
    const std::vector<wz_off_t> want =
        forward ? std::vector<wz_off_t>{0, 1, 2} : std::vector<wz_off_t>{2, 1, 0};
    EXPECT_EQ(rows, want);
  }
  ASSERT_EQ(nisam_close(info), 0);
}

// A child pointer that leads off the page grid, or past the key pages, is
// refused even when the bytes there make a sound page (a copy of the
// child it replaces), so the descent to the first key ends with 126.  The
// same copy on the grid inside the key pages is read.
using KeyPages = KeyWalks;

TEST_F(KeyPages, AChildOffTheGridOrPastTheKeysIsRefused) {
  struct Case {
    const char* what;
    uint64_t offset;      // of the copy, from the end of the key pages
    uint64_t more_pages;  // bytes added to the key file length
    bool sound;
  };
  const Case cases[] = {
      {"a copy on the grid inside the key pages", 0, 2048, true},
      {"a copy off the grid", 512, 2048, false},
      {"a copy past the key pages", 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    wz_test::KeyLayout layout;
    ASSERT_NO_FATAL_FAILURE(fresh_table("fields n4 n8; key unique 9@f0", 0, &layout));
    std::vector<wz_test::TreeKey> keys;
    for (uint32_t id = 1; id <= 30; id++) {
      std::string rec(12, ' ');
      engine_test::put_le(&rec, 0, 4, id);
      keys.push_back({wz_test::key_from_record(layout, bytes(rec)), id});
    }
    const wz_test::BuiltTree tree = wz_test::build_tree(layout, keys, 3, layout.key_start);
    ASSERT_GE(tree.height, 2);
    wz_test::install_tree(index_file(), 0, tree);
    std::string image = wz_test::read_file(index_file());
    ASSERT_EQ(engine_test::get_le(image, isam_layout::kStateKeyFileLength, 4), tree.end);
    // A child pointer holds the page's position / 512; child 0 follows
    // the node page's used length.
    const uint32_t w = layout.child_pointer_bytes;
    const std::string child =
        image.substr(engine_test::get_le(image, tree.root + 2, w) * 512, layout.block_length);
    const uint64_t at = tree.end + c.offset;
    image.resize(tree.end + 2048, '\0');
    image.replace(at, child.size(), child);
    engine_test::put_le(&image, tree.root + 2, w, at / 512);
    engine_test::put_le(&image, isam_layout::kStateKeyFileLength, 4, tree.end + c.more_pages);
    wz_test::write_file(index_file(), image);
    isam_info* info = nisam_open(table().c_str(), ISAM_MODE_READ_ONLY, 0);
    ASSERT_NE(info, nullptr) << wz_errno;
    wz_errno = 0;
    const int result = _nisam_search_first(info, &info->share->keydefs[0], tree.root);
    if (c.sound) {
      EXPECT_EQ(result, 0) << wz_errno;
      EXPECT_EQ(info->last_pos, 12);  // the row of id 1
    } else {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(wz_errno, ISAM_E_INDEX_CRASHED);
    }
    ASSERT_EQ(nisam_close(info), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, EngineDamage,
                         ::testing::Values(RowFormat::kFixed, RowFormat::kDynamic, RowFormat::kPacked),
                         [](const auto& p) { return std::string(name_of(p.param)); });

}  // namespace

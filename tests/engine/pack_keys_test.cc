// Reads by key of compressed tables: rows written by the independent
// encoder (tests/support/pack_encoder.h), indexes with the data file's
// positions as data pointers, in the pointer width the compressed header
// gives the keys.  The indexes are built either by the engine's key
// insertion (_nisam_ck_write of keys from _nisam_make_key, in row order)
// or by the test-side tree builder (tests/support/key_tree.h), which also
// makes page shapes insertion does not.  Every read is checked against a
// model of the index in a sorted std::vector, from the file and from a
// mapping of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "engine/key_format.h"
#include "engine/key_insert.h"
#include "engine/nisam.h"
#include "engine/nisam_pack.h"
#include "engine/nisam_records.h"
#include "runtime/wz_sys.h"
#include "tests/engine/pack_fixture.h"
#include "tests/support/key_tree.h"
#include "tests/support/pack_encoder.h"

namespace {

namespace isam_layout = wz_test::isam_layout;

using engine_test::record_of;
using wz_test::PackedField;
using wz_test::PackedTable;
using wz_test::TreeKey;

// An id, a name with end spaces, one of a few codes, a number with cut
// zeros.  Keys: the id (unique, binary), the name (text, space-packed,
// repeated), the code (binary, mostly repeated).
const PackedTable kTable{{PackedField{6, 0, 0, 0, 0, 0}, PackedField{10, 1, 0, 4, 0, 1},
                          PackedField{4, 6, 0, 0, 0, 2}, PackedField{5, 3, 4, 1, 0, 1}}};
const char kKeys[] = "key unique 2@f0; key 1@f1s; key 2@f2";
constexpr uint32_t kIndexes = 3;

std::vector<std::string> make_records(size_t n) {
  std::mt19937 gen(20);
  static const char* kNames[] = {"ada", "Bob", "bob", "carla", "dmitri", "eve", "ünal"};
  static const char* kCodes[] = {"AAAA", "ABCD", "ZZZZ", "MMMM"};
  std::vector<std::string> records;
  for (size_t i = 0; i < n; i++) {
    char id[8];
    snprintf(id, sizeof id, "%06zu", (i * 7919) % 1000003);
    std::string name = kNames[gen() % 7];
    std::string number(4, '\0');
    for (char& c : number) c = static_cast<char>('0' + gen() % 10);
    records.push_back(std::string(id) + name + std::string(10 - name.size(), ' ') +
                      kCodes[gen() % 4] + (gen() % 5 ? number + '\0' : std::string(5, '\0')));
  }
  return records;
}

// How a case's indexes are built.
enum class IndexBuild { kTreeBuilder, kInsertion };

class PackKeys : public engine_test::PackTest {
 protected:
  struct Entry {
    TreeKey key;
    size_t row;
  };

  // Writes the table with the data file's pointer width `file_pointer` and
  // an index made for a data file of `index_data_length` bytes, then its
  // index trees (by the tree builder: at most `per_page` keys a page);
  // opens it.
  void build(uint32_t file_pointer, uint64_t index_data_length, uint32_t per_page,
             IndexBuild how = IndexBuild::kTreeBuilder) {
    remove_table();
    PackedTable packed = kTable;
    packed.pointer_bytes = file_pointer;
    image_ = wz_test::encode_packed(packed, records_);
    std::string description = "fields n6 n10 n4 n5; " + std::string(kKeys) +
                              "; index-only; options 4; data-length " +
                              std::to_string(index_data_length);
    create(description);
    std::string index = wz_test::read_file(index_file());
    engine_test::put_le(&index, isam_layout::kStateRecords, 4, records_.size());
    engine_test::put_le(&index, isam_layout::kStateDataFileLength, 4, image_.data_length());
    wz_test::write_file(index_file(), index);
    wz_test::write_file(data_file(), image_.file());

    // The keys' layouts as the open table has them (the data file's width).
    isam_info* info = how == IndexBuild::kInsertion
                          ? nisam_open(table().c_str(), ISAM_MODE_READ_WRITE, 0)
                          : open_table();
    ASSERT_NE(info, nullptr) << wz_errno;
    layouts_.clear();
    for (uint32_t k = 0; k < kIndexes; k++) layouts_.push_back(wz_test::key_layout(info->share, k));
    stored_pointer_ = info->share->base.data_pointer_bytes;
    if (how == IndexBuild::kInsertion) {
      insert_keys(info);
      if (HasFatalFailure()) {
        EXPECT_EQ(nisam_close(info), 0);
        return;
      }
    }
    ASSERT_EQ(nisam_close(info), 0);

    models_.assign(kIndexes, {});
    uint64_t pos = layouts_[0].key_start;
    for (uint32_t k = 0; k < kIndexes; k++) {
      const wz_test::KeyLayout& layout = layouts_[k];
      ASSERT_EQ(layout.data_pointer_bytes, image_.pointer_bytes);
      for (size_t row = 0; row < records_.size(); row++) {
        const uchar* record = reinterpret_cast<const uchar*>(records_[row].data());
        models_[k].push_back({{wz_test::key_from_record(layout, record),
                               static_cast<uint32_t>(image_.row_position(row))},
                              row});
      }
      std::sort(models_[k].begin(), models_[k].end(), [&layout](const Entry& a, const Entry& b) {
        return wz_test::model_key_less(layout, a.key, b.key);
      });
      if (how == IndexBuild::kInsertion) continue;
      std::vector<TreeKey> keys;
      for (const Entry& e : models_[k]) keys.push_back(e.key);
      const wz_test::BuiltTree tree = wz_test::build_tree(layout, keys, per_page, pos);
      wz_test::install_tree(index_file(), k, tree);
      pos = tree.end;
    }
    if (how == IndexBuild::kInsertion) {
      write_insertion_state();
      expect_inserted_trees();
    }
    info_ = open_table();
    ASSERT_NE(info_, nullptr) << wz_errno;
  }

  // Inserts every row's key of every index through the engine, with the
  // row's position in the compressed data file as data pointer, and keeps
  // the roots and key file length the state then holds in memory.
  void insert_keys(isam_info* info) {
    isam_share* share = info->share;
    for (uint32_t k = 0; k < kIndexes; k++) {
      for (size_t row = 0; row < records_.size(); row++) {
        SCOPED_TRACE(testing::Message() << "index " << k << " row " << row);
        uchar key[ISAM_MAX_KEY_BUFFER];
        _nisam_make_key(info, k, key, reinterpret_cast<const uchar*>(records_[row].data()),
                        static_cast<wz_off_t>(image_.row_position(row)));
        ASSERT_EQ(_nisam_ck_write(info, k, key), 0) << wz_errno;
      }
    }
    roots_.clear();
    for (uint32_t k = 0; k < kIndexes; k++) roots_.push_back(share->state.key_root[k]);
    key_file_length_ = share->state.key_file_length;
  }

  // Writes the kept roots and key file length to the index file's state:
  // a table with read-only data never writes its state back, and the reads
  // come from a new open.
  void write_insertion_state() {
    std::string index = wz_test::read_file(index_file());
    for (uint32_t k = 0; k < kIndexes; k++)
      engine_test::put_le(&index, isam_layout::kStateKeyRoots + 4 * k, 4, roots_[k]);
    engine_test::put_le(&index, isam_layout::kStateKeyFileLength, 4, key_file_length_);
    wz_test::write_file(index_file(), index);
  }

  // The walker finds the inserted trees sound, more than a page deep, and
  // holding the model's keys in its order.
  void expect_inserted_trees() {
    const wz_test::IndexFileCheck check = wz_test::check_index_file(
        layouts_, wz_test::read_file(index_file()), roots_,
        std::vector<uint32_t>(kIndexes, ISAM_NO_LINK), key_file_length_);
    ASSERT_EQ(check.error, "");
    for (uint32_t k = 0; k < kIndexes; k++) {
      SCOPED_TRACE(testing::Message() << "index " << k);
      const wz_test::TreeWalk& walk = check.trees[k];
      EXPECT_GE(walk.height, 2);
      ASSERT_EQ(walk.keys.size(), models_[k].size());
      for (size_t i = 0; i < walk.keys.size(); i++) {
        ASSERT_EQ(walk.keys[i].segments, models_[k][i].key.segments) << i;
        ASSERT_EQ(walk.keys[i].data_pointer, models_[k][i].key.data_pointer) << i;
      }
    }
  }

  void TearDown() override {
    if (info_) {
      EXPECT_EQ(nisam_close(info_), 0);
    }
  }

  // The model's row for a read of index k in `mode` with the key of record
  // `probe`, or -1 when there is none.
  int64_t expected(uint32_t k, const std::string& probe, int mode) const {
    const wz_test::KeyLayout& layout = layouts_[k];
    const std::string value =
        wz_test::key_from_record(layout, reinterpret_cast<const uchar*>(probe.data()));
    const std::vector<Entry>& model = models_[k];
    auto lower = std::partition_point(model.begin(), model.end(), [&](const Entry& e) {
      return wz_test::model_key_order(layout, e.key.segments, value) < 0;
    });
    auto upper = std::partition_point(lower, model.end(), [&](const Entry& e) {
      return wz_test::model_key_order(layout, e.key.segments, value) == 0;
    });
    auto row = [](auto i) { return static_cast<int64_t>(i->row); };
    switch (mode) {
      case ISAM_RKEY_EQUAL:
        return lower != upper ? row(lower) : -1;
      case ISAM_RKEY_LAST_EQUAL:
        return lower != upper ? row(std::prev(upper)) : -1;
      case ISAM_RKEY_GREATER:
        return upper != model.end() ? row(upper) : -1;
      default:  // ISAM_RKEY_SMALLER
        return lower != model.begin() ? row(std::prev(lower)) : -1;
    }
  }

  // The key value of a record for index k: its segments' bytes.
  std::string value_of(uint32_t k, const std::string& record) const {
    std::string value;
    for (const wz_test::KeySegmentLayout& s : layouts_[k].segments)
      value += record.substr(s.start, s.length);
    return value;
  }

  // Every record's key of every index in four modes, against the model.
  void expect_reads() {
    std::vector<uchar> got(info_->share->base.record_length);
    for (uint32_t k = 0; k < kIndexes; k++) {
      for (size_t i = 0; i < records_.size(); i += k == 0 ? 1 : 7) {
        const std::string value = value_of(k, records_[i]);
        for (int mode : {ISAM_RKEY_EQUAL, ISAM_RKEY_LAST_EQUAL, ISAM_RKEY_GREATER,
                         ISAM_RKEY_SMALLER}) {
          SCOPED_TRACE(testing::Message() << "index " << k << " row " << i << " mode " << mode);
          const int64_t want = expected(k, records_[i], mode);
          const int result = nisam_rkey(info_, got.data(), static_cast<int>(k),
                                        reinterpret_cast<const uchar*>(value.data()), 0, mode);
          if (want < 0) {
            ASSERT_EQ(result, -1);
            EXPECT_EQ(wz_errno, ISAM_E_KEY_NOT_FOUND);
            continue;
          }
          ASSERT_EQ(result, 0) << wz_errno;
          ASSERT_EQ(record_of(info_, got.data()), records_[want]);
          EXPECT_EQ(static_cast<uint64_t>(info_->last_pos), image_.row_position(want));
        }
      }
    }
  }

  std::vector<std::string> records_ = make_records(300);
  std::vector<wz_test::KeyLayout> layouts_;
  std::vector<std::vector<Entry>> models_;
  uint32_t stored_pointer_ = 0;
  std::vector<uint32_t> roots_;
  uint64_t key_file_length_ = 0;
  isam_info* info_ = nullptr;
};

// The keys' data pointers take the compressed file's width whatever the
// index was made for: the same, wider (2 to 4 bytes) and narrower (4 to 2),
// with the indexes built by the tree builder and by insertion of the keys
// in those widths.
TEST_F(PackKeys, ReadsByKeyFromTheFileAndFromAMapping) {
  struct Case {
    const char* name;
    uint32_t file_pointer;
    uint64_t index_data_length;
    uint32_t per_page;
    IndexBuild how;
  };
  for (const Case& c : {Case{"same width", 0, 0, 4, IndexBuild::kTreeBuilder},
                        Case{"2 to 4 bytes", 4, 100, 5, IndexBuild::kTreeBuilder},
                        Case{"4 to 2 bytes", 2, uint64_t{1} << 24, 40, IndexBuild::kTreeBuilder},
                        Case{"inserted, same width", 0, 0, 0, IndexBuild::kInsertion},
                        Case{"inserted, 2 to 4 bytes", 4, 100, 0, IndexBuild::kInsertion},
                        Case{"inserted, 4 to 2 bytes", 2, uint64_t{1} << 24, 0,
                             IndexBuild::kInsertion}}) {
    SCOPED_TRACE(c.name);
    if (info_) {
      EXPECT_EQ(nisam_close(info_), 0);
    }
    info_ = nullptr;
    const uint64_t index_length = c.index_data_length ? c.index_data_length : 30000;
    build(c.file_pointer, index_length, c.per_page, c.how);
    ASSERT_NE(info_, nullptr);
    if (c.file_pointer) {
      EXPECT_NE(stored_pointer_, image_.pointer_bytes);
    }
    EXPECT_EQ(info_->share->active_pointer_bytes, image_.pointer_bytes);
    {
      SCOPED_TRACE("file");
      expect_reads();
    }
    ASSERT_EQ(_nisam_memmap_file(info_), 1) << wz_errno;
    {
      SCOPED_TRACE("mapped");
      expect_reads();
    }
  }
}

// A key whose data pointer leads to the closing bytes or past the rows
// reads no row: 127 from the file and from the mapping.
TEST_F(PackKeys, KeysThatPointOutsideTheRows) {
  records_.resize(20);
  build(0, 30000, 4);
  ASSERT_NE(info_, nullptr);
  // Index 0 again, its first key pointing elsewhere.
  struct Case {
    const char* name;
    uint32_t pointer;
  };
  const uint32_t end = static_cast<uint32_t>(image_.data_length());
  for (const Case& c : {Case{"past the rows", end + 100}, Case{"at the closing bytes", end}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nisam_close(info_), 0);
    info_ = nullptr;
    std::vector<TreeKey> keys;
    for (const Entry& e : models_[0]) keys.push_back(e.key);
    keys[0].data_pointer = c.pointer;
    wz_test::install_tree(index_file(), 0,
                          wz_test::build_tree(layouts_[0], keys, 4, layouts_[0].key_start));
    info_ = open_table();
    ASSERT_NE(info_, nullptr) << wz_errno;
    const std::string value = value_of(0, records_[models_[0][0].row]);
    std::vector<uchar> got(info_->share->base.record_length);
    for (bool mapped : {false, true}) {
      if (mapped) {
        ASSERT_EQ(_nisam_memmap_file(info_), 1);
      }
      EXPECT_EQ(nisam_rkey(info_, got.data(), 0, reinterpret_cast<const uchar*>(value.data()), 0,
                           ISAM_RKEY_EQUAL),
                -1)
          << mapped;
      EXPECT_EQ(wz_errno, ISAM_E_DATA_CRASHED) << mapped;
    }
  }
}

}  // namespace

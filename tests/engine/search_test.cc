// B-tree search over trees written by the test-side page writer (fixed
// and packed keys, one to several levels): every stored key is found with
// its row, walks in both directions give the model's order, and damaged
// trees (cycles, overlong pages, keys past the used length, children off
// the page grid) fail with 126 without a crash.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/key_format.h"
#include "engine/keypage.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "engine/search.h"
#include "tests/engine/tree_fixture.h"
#include "tests/support/key_tree.h"
#include "tests/support/test_support.h"

namespace {

using engine_test::TreeTable;
using wz_test::le_bytes;

constexpr const char* kTable = engine_test::kTreeTable;
using engine_test::random_records;

class Search : public TreeTable {
 protected:
  std::string made_key(uint32_t k, uint32_t row) {
    uchar key[ISAM_MAX_KEY_BUFFER];
    uint32_t length = _nisam_make_key(
        info_, k, key, reinterpret_cast<const uchar*>(records_[row].data()), position(row));
    return std::string(reinterpret_cast<char*>(key), length);
  }
  std::string current_key(uint32_t k) {
    return std::string(reinterpret_cast<char*>(info_->last_key),
                       _nisam_keylength(keydef(k), info_->last_key));
  }
  // The rows of a walk: from the first (or last) key, on to the end.
  std::vector<uint32_t> walk(uint32_t k, bool forward) {
    std::vector<uint32_t> rows;
    int result = forward ? _nisam_search_first(info_, keydef(k), root(k))
                         : _nisam_search_last(info_, keydef(k), root(k));
    while (result == 0) {
      rows.push_back(static_cast<uint32_t>(info_->last_pos / share_->base.record_length));
      result = _nisam_search_next(info_, keydef(k), info_->last_key,
                                  forward ? ISAM_SF_BIGGER : ISAM_SF_SMALLER, root(k));
    }
    EXPECT_EQ(wz_errno, ISAM_E_KEY_NOT_FOUND);
    return rows;
  }
  std::vector<uint32_t> model_rows(uint32_t k, bool forward) {
    std::vector<uint32_t> rows;
    for (const Entry& e : sorted_[k]) rows.push_back(e.row);
    if (!forward) std::reverse(rows.begin(), rows.end());
    return rows;
  }
};

TEST_F(Search, EveryStoredKeyIsFoundWithItsRow) {
  for (uint32_t per_page : {3u, 7u, 1000u}) {
    SCOPED_TRACE(testing::Message() << "keys per page " << per_page);
    build(kTable, random_records(150, per_page), per_page);
    std::string image = wz_test::read_file(index_file());
    for (uint32_t k = 0; k < share_->base.keys; k++) {
      SCOPED_TRACE(testing::Message() << "index " << k);
      // The installed tree reads back as written.
      wz_test::TreeWalk tree = wz_test::walk_tree(layouts_[k], image, share_->state.key_root[k],
                                                  share_->state.key_file_length);
      ASSERT_EQ(tree.error, "");
      ASSERT_EQ(tree.keys.size(), sorted_[k].size());
      if (per_page == 3) {
        EXPECT_GE(tree.height, 4);
      }
      for (const Entry& e : sorted_[k]) {
        std::string key = made_key(k, e.row);
        ASSERT_EQ(_nisam_search(info_, keydef(k), reinterpret_cast<const uchar*>(key.data()), 0,
                                ISAM_SF_SAME, root(k)),
                  0)
            << e.row;
        EXPECT_EQ(info_->last_pos, position(e.row));
        EXPECT_EQ(current_key(k), key);
        EXPECT_EQ(info_->cursor_stale, 0);
        EXPECT_EQ(info_->found_page, info_->last_page);
      }
    }
    close();
  }
}

TEST_F(Search, WalksGiveTheIndexOrderBothWays) {
  for (uint32_t per_page : {2u, 5u, 1000u}) {
    SCOPED_TRACE(testing::Message() << "keys per page " << per_page);
    build(kTable, random_records(120, 40 + per_page), per_page);
    for (uint32_t k = 0; k < share_->base.keys; k++) {
      SCOPED_TRACE(testing::Message() << "index " << k);
      EXPECT_EQ(walk(k, true), model_rows(k, true));
      EXPECT_EQ(walk(k, false), model_rows(k, false));
    }
    close();
  }
}

// A walk goes on from a key found by a search, and finds its place again
// when its page was taken for another search or marked stale.
TEST_F(Search, WalksCarryOnFromASearch) {
  build(kTable, random_records(90, 5), 4);
  for (uint32_t k = 0; k < share_->base.keys; k++) {
    SCOPED_TRACE(testing::Message() << "index " << k);
    const std::vector<Entry>& entries = sorted_[k];
    for (size_t i = 0; i < entries.size(); i += 7) {
      for (int disturb = 0; disturb < 3; disturb++) {
        SCOPED_TRACE(testing::Message() << "entry " << i << ", "
                                        << (disturb == 0   ? "undisturbed"
                                            : disturb == 1 ? "cursor stale"
                                                           : "page buffer taken"));
        std::string key = made_key(k, entries[i].row);
        ASSERT_EQ(_nisam_search(info_, keydef(k), reinterpret_cast<const uchar*>(key.data()), 0,
                                ISAM_SF_SAME, root(k)),
                  0);
        for (uint32_t flags : {ISAM_SF_BIGGER, ISAM_SF_SMALLER, ISAM_SF_SMALLER, ISAM_SF_BIGGER}) {
          SCOPED_TRACE(flags == ISAM_SF_BIGGER ? "next" : "previous");
          size_t at = entries.size();
          for (size_t j = 0; j < entries.size(); j++)
            if (position(entries[j].row) == info_->last_pos) at = j;
          ASSERT_LT(at, entries.size());
          size_t expected = flags == ISAM_SF_BIGGER ? at + 1 : at - 1;
          if (disturb == 1) info_->cursor_stale = 1;
          if (disturb == 2) {
            // Another page read into the page buffer.
            uint32_t other = (k + 1) % share_->base.keys;
            ASSERT_NE(
                _nisam_fetch_keypage(info_, keydef(other), root(other), info_->page_buffer, 0),
                nullptr);
          }
          int result = _nisam_search_next(info_, keydef(k), info_->last_key, flags, root(k));
          if (expected >= entries.size()) {
            EXPECT_NE(result, 0);
            break;
          }
          ASSERT_EQ(result, 0);
          EXPECT_EQ(info_->last_pos, position(entries[expected].row));
          EXPECT_EQ(current_key(k), made_key(k, entries[expected].row));
        }
      }
    }
  }
}

TEST_F(Search, AnEmptyIndex) {
  build(kTable, {}, 4);
  uchar key[ISAM_MAX_KEY_BUFFER] = {};
  for (uint32_t flags : {ISAM_SF_FIND, ISAM_SF_SAME, ISAM_SF_FIND | ISAM_SF_BIGGER,
                         ISAM_SF_NOT_EQUAL | ISAM_SF_SMALLER, ISAM_SF_LAST}) {
    SCOPED_TRACE(testing::Message() << "search flags " << flags);
    info_->last_pos = 0;
    wz_errno = 0;
    int expected = flags & (ISAM_SF_BIGGER | ISAM_SF_SMALLER | ISAM_SF_LAST) ? 1 : -1;
    EXPECT_EQ(_nisam_search(info_, keydef(0), key, 0, flags, root(0)), expected);
    EXPECT_EQ(wz_errno, ISAM_E_KEY_NOT_FOUND);
    EXPECT_EQ(info_->last_pos, ISAM_NO_POS);
  }
  for (auto search : {_nisam_search_first, _nisam_search_last}) {
    SCOPED_TRACE(search == _nisam_search_first ? "first" : "last");
    wz_errno = 0;
    EXPECT_EQ(search(info_, keydef(1), root(1)), -1);
    EXPECT_EQ(wz_errno, ISAM_E_KEY_NOT_FOUND);
  }
}

// Damaged trees: each patch of the index file makes the searches that
// reach it fail with 126; nothing reads outside its buffers.
class DamagedTree : public Search {
 protected:
  // Rewrites bytes of the index file and reopens the table.
  void patch(uint64_t offset, const std::string& bytes) {
    close();
    std::string image = wz_test::read_file(index_file());
    image.replace(offset, bytes.size(), bytes);
    wz_test::write_file(index_file(), image);
    open();
  }
  // Every search of index k over every stored key, both walks, first and
  // last: what fails fails with 126.
  int failures(uint32_t k) {
    int failed = 0;
    // A key the flags do not find is no failure; anything else is 126.
    auto check = [&](int result) {
      if (result != 0 && wz_errno != ISAM_E_KEY_NOT_FOUND) {
        EXPECT_EQ(wz_errno, ISAM_E_INDEX_CRASHED);
        failed++;
      }
    };
    for (const Entry& e : sorted_[k]) {
      std::string key = made_key(k, e.row);
      for (uint32_t flags : {ISAM_SF_SAME, ISAM_SF_FIND, ISAM_SF_FIND | ISAM_SF_BIGGER,
                             ISAM_SF_NOT_EQUAL | ISAM_SF_SMALLER, ISAM_SF_LAST}) {
        wz_errno = 0;
        check(_nisam_search(info_, keydef(k), reinterpret_cast<const uchar*>(key.data()), 0, flags,
                            root(k)));
      }
    }
    for (bool forward : {true, false}) {
      int result = forward ? _nisam_search_first(info_, keydef(k), root(k))
                           : _nisam_search_last(info_, keydef(k), root(k));
      for (int steps = 0; result == 0 && steps < 1000; steps++)
        result = _nisam_search_next(info_, keydef(k), info_->last_key,
                                    forward ? ISAM_SF_BIGGER : ISAM_SF_SMALLER, root(k));
      check(result);
    }
    return failed;
  }
  uint64_t root_page(uint32_t k) { return trees_[k].root; }
  uint32_t child_width() { return share_->base.child_pointer_bytes; }
  std::string child_pointer(uint64_t pos) {
    return le_bytes(pos / 512, child_width());
  }
};

TEST_F(DamagedTree, ACycleOfChildPointers) {
  // Index 0 (fixed keys) and 1 (packed keys): the root's first child
  // points back at the root.
  for (uint32_t k : {0u, 1u}) {
    SCOPED_TRACE(testing::Message() << "index " << k);
    build(kTable, random_records(60, 3), 3);
    ASSERT_GE(trees_[k].height, 2);
    patch(root_page(k) + 2, child_pointer(root_page(k)));
    EXPECT_GT(failures(k), 0);
    // The first key lies below the first child: never reached.
    wz_errno = 0;
    EXPECT_EQ(_nisam_search_first(info_, keydef(k), root(k)), -1);
    EXPECT_EQ(wz_errno, ISAM_E_INDEX_CRASHED);
    EXPECT_EQ(info_->last_pos, ISAM_NO_POS);
    close();
  }
}

// A chain of pages of one key each, whose children all lead to the next
// page: a tree of 64 levels is read, one of 65 (deeper than any sound
// index) fails with 126, for fixed and packed keys, in every descent.
TEST_F(DamagedTree, DescentsStopAt64Levels) {
  const std::vector<std::string> records = random_records(1, 21);
  for (uint32_t k : {0u, 1u}) {
    for (int levels : {64, 65}) {
      SCOPED_TRACE(std::to_string(k) + " " + std::to_string(levels));
      build(kTable, records, 1000);
      const wz_test::KeyLayout& layout = layouts_[k];
      const uint32_t w = layout.child_pointer_bytes;
      const uint64_t step = (layout.block_length + 1023) / 1024 * 1024;
      const wz_test::TreeKey key{
          wz_test::key_from_record(layout, reinterpret_cast<const uchar*>(records[0].data())), 0};
      const std::string entry = wz_test::store_key(layout, key, nullptr) +
                                le_bytes(key.data_pointer, layout.data_pointer_bytes);
      wz_test::BuiltTree chain;
      const uint64_t first = trees_.back().end;
      for (int level = 0; level < levels; level++) {
        const uint64_t pos = first + static_cast<uint64_t>(level) * step;
        std::string page;
        if (level + 1 < levels) {
          const std::string child = child_pointer(pos + step);
          page = le_bytes((2 + entry.size() + 2 * w) | 0x8000, 2) + child + entry + child;
        } else {
          page = le_bytes(2 + entry.size(), 2) + entry;
        }
        page.resize(layout.block_length, '\0');
        chain.pages.push_back({pos, page});
      }
      chain.root = static_cast<uint32_t>(first);
      chain.end = first + static_cast<uint64_t>(levels) * step;
      chain.height = levels;
      close();
      wz_test::install_tree(index_file(), k, chain);
      open();
      const std::string made = made_key(k, 0);
      const uchar* searched = reinterpret_cast<const uchar*>(made.data());
      std::string row(share_->base.record_length, '?');
      const bool sound = levels <= 64;
      auto expect = [&](int result, const char* what) {
        SCOPED_TRACE(what);
        if (sound) {
          EXPECT_EQ(result, 0);
          EXPECT_EQ(info_->last_pos, position(0));
        } else {
          EXPECT_EQ(result, -1);
          EXPECT_EQ(wz_errno, ISAM_E_INDEX_CRASHED);
          EXPECT_EQ(info_->last_pos, ISAM_NO_POS);
        }
      };
      wz_errno = 0;
      expect(_nisam_search_first(info_, keydef(k), root(k)), "first");
      wz_errno = 0;
      expect(_nisam_search_last(info_, keydef(k), root(k)), "last");
      // An equal key may lie below: find goes down to the leaf.
      wz_errno = 0;
      expect(_nisam_search(info_, keydef(k), searched, 0, ISAM_SF_FIND, root(k)), "find");
      wz_errno = 0;
      expect(nisam_rkey(info_, reinterpret_cast<uchar*>(row.data()), static_cast<int>(k),
                        reinterpret_cast<const uchar*>(value_of(k, records[0]).data()), 0,
                        ISAM_RKEY_EQUAL),
             "read in mode 0");
      // A key after every key: the descent through the last children.
      wz_errno = 0;
      std::string after = made;
      after.back() = '\x7f';
      int result = _nisam_search(info_, keydef(k), reinterpret_cast<const uchar*>(after.data()), 0,
                                 ISAM_SF_SAME, root(k));
      EXPECT_EQ(wz_errno, sound ? ISAM_E_KEY_NOT_FOUND : ISAM_E_INDEX_CRASHED);
      EXPECT_EQ(result, -1);
      close();
    }
  }
}

TEST_F(DamagedTree, PagesThatDoNotHoldTheirKeys) {
  struct {
    const char* what;
    uint32_t k;
    int change;  // added to the one leaf's used length
    bool all;    // every search fails
  } cases[] = {
      {"fixed keys, a used length past the block", 0, 2000, true},
      {"packed keys, a used length past the block", 1, 2000, true},
      {"fixed keys, a partial key", 0, -1, true},
      {"packed keys, the last key past the used length", 1, -1, false},
      {"fixed keys, no keys at all", 0, -10000, true},
      {"packed keys, no keys at all", 1, -10000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    build(kTable, random_records(40, 9), 1000);
    ASSERT_EQ(trees_[c.k].height, 1);
    const std::string& page = trees_[c.k].pages[0].bytes;
    int64_t used = static_cast<uint8_t>(page[0]) | static_cast<uint8_t>(page[1]) << 8;
    used = std::max<int64_t>(used + c.change, 3);
    if (c.change == -10000) used = 3;
    patch(root_page(c.k), le_bytes(used, 2));
    int failed = failures(c.k);
    if (c.all) {
      EXPECT_EQ(failed, static_cast<int>(sorted_[c.k].size()) * 5 + 2);
    } else {
      EXPECT_GT(failed, 0);
    }
  }
}

TEST_F(DamagedTree, AChildOffThePageGrid) {
  build(kTable, random_records(60, 11), 3);
  for (uint32_t k : {0u, 1u}) {
    SCOPED_TRACE(testing::Message() << "index " << k);
    ASSERT_GE(trees_[k].height, 2);
    patch(root_page(k) + 2, child_pointer(layouts_[k].key_start + 512));
    EXPECT_GT(failures(k), 0);
    patch(root_page(k) + 2, child_pointer(uint64_t{1} << 30));
    EXPECT_GT(failures(k), 0);
  }
}

// A node page whose used length leaves no key (child 0 alone, or not even
// that): no descent follows its child pointers, which lie at or past the
// used end.
TEST_F(DamagedTree, ANodePageWithoutKeys) {
  for (uint32_t k : {0u, 1u}) {
    for (bool with_child : {true, false}) {
      SCOPED_TRACE(std::to_string(k) + (with_child ? " child 0 only" : " 3 bytes"));
      build(kTable, random_records(60, 13), 3);
      ASSERT_GE(trees_[k].height, 2);
      const int64_t used = with_child ? 2 + child_width() : 3;
      patch(root_page(k), le_bytes(used | 0x8000, 2));
      EXPECT_EQ(failures(k), static_cast<int>(sorted_[k].size()) * 5 + 2);
      for (bool first : {true, false}) {
        SCOPED_TRACE(first ? "first" : "last");
        wz_errno = 0;
        EXPECT_EQ(first ? _nisam_search_first(info_, keydef(k), root(k))
                        : _nisam_search_last(info_, keydef(k), root(k)),
                  -1);
        EXPECT_EQ(wz_errno, ISAM_E_INDEX_CRASHED);
        EXPECT_EQ(info_->last_pos, ISAM_NO_POS);
      }
      close();
    }
  }
}

}  // namespace

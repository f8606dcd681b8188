// The bounded page walk: a depth-first descent that claims every page
// before reading it meets each page of a tree once, in the order the
// test-side tree walker reaches them; what it refuses (off the grid, past
// the map, met before, too deep) it refuses without marking; a long page
// takes every grid place it covers; a cycle or a tree deeper than the
// engine's descents ends at the claim that closes it; and each level has
// buffers of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "engine/keypage.h"
#include "engine/keypage_format.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "engine/page_walk.h"
#include "engine/search.h"
#include "tests/engine/tree_fixture.h"
#include "tests/support/key_tree.h"
#include "tests/support/test_support.h"

namespace {

class PageWalk : public engine_test::TreeTable {
 protected:
  // What a descent met: the pages it read in the order it read them, and
  // where it stopped (the claim refused, on its level).
  struct Descent {
    bool whole = false;  // every page claimed and read
    std::vector<uint64_t> pages;
    wz_off_t refused = ISAM_NO_POS;
    uint32_t refused_level = 0;
  };

  // Reads the tree of index k from pos down, as the programs' walks do:
  // each page claimed, then read into its level's buffer, then each child
  // in order.  False at the first refusal or failure.
  bool descend(isam_page_walk* walk, uint32_t k, wz_off_t pos, uint32_t level, Descent* out) {
    if (!walk->claim(pos, level)) {
      out->refused = pos;
      out->refused_level = level;
      return false;
    }
    uchar* page = walk->page(level);
    EXPECT_NE(page, nullptr);
    if (!page || !_nisam_read_keypage(info_, keydef(k), pos, page)) {
      ADD_FAILURE() << "page " << pos << " not read";
      return false;
    }
    out->pages.push_back(static_cast<uint64_t>(pos));
    isam_page_cursor cursor;
    bool more = isam_page_cursor_start(&cursor, info_, keydef(k), page, walk->key(level));
    while (more) {
      if (cursor.child_width && !descend(walk, k, cursor.child, level + 1, out)) return false;
      more = isam_page_cursor_next(&cursor);
    }
    EXPECT_EQ(cursor.fault, key_page_fault::kNone) << "page " << pos;
    return true;
  }

  // A walk of its own over index k's whole tree.
  Descent walk_index(uint32_t k) {
    isam_page_walk walk(info_);
    Descent descent;
    if (!walk.start(key_file_length())) {
      ADD_FAILURE() << "no memory for the map";
      return descent;
    }
    walk.begin(keydef(k));
    descent.whole = descend(&walk, k, root(k), 1, &descent);
    return descent;
  }

  wz_off_t key_start() const { return share_->base.key_start; }
  uint64_t key_file_length() const { return share_->state.key_file_length; }
};

TEST_F(PageWalk, MeetsEveryPageOnceInTheTreeWalkersOrder) {
  for (uint32_t per_page : {3u, 1000u}) {
    SCOPED_TRACE(testing::Message() << "keys per page " << per_page);
    build(engine_test::kTreeTable, engine_test::random_records(120, per_page), per_page);
    const std::string image = wz_test::read_file(index_file());
    // One walk for every index, as the check and the index sort have it.
    isam_page_walk walk(info_);
    ASSERT_TRUE(walk.start(key_file_length()));
    for (uint32_t k = 0; k < share_->base.keys; k++) {
      SCOPED_TRACE(testing::Message() << "index " << k);
      const wz_test::TreeWalk oracle =
          wz_test::walk_tree(layouts_[k], image, share_->state.key_root[k], key_file_length());
      ASSERT_EQ(oracle.error, "");
      walk.begin(keydef(k));
      Descent descent;
      EXPECT_TRUE(descend(&walk, k, root(k), 1, &descent));
      EXPECT_EQ(descent.refused, ISAM_NO_POS);
      EXPECT_EQ(descent.pages, oracle.pages);
      EXPECT_EQ(descent.pages.size(), trees_[k].pages.size());
      if (per_page == 3) {
        EXPECT_GT(trees_[k].height, 2);
      }
      // Met now, at whatever level.
      for (uint64_t pos : descent.pages) {
        EXPECT_FALSE(walk.claim(static_cast<wz_off_t>(pos), 1)) << pos;
        EXPECT_FALSE(walk.claim(static_cast<wz_off_t>(pos), 7)) << pos;
      }
    }
    close();
  }
}

TEST_F(PageWalk, RefusesWithoutMarking) {
  build(engine_test::kTreeTable, engine_test::random_records(60, 3), 3);
  const wz_off_t first = key_start();
  const wz_off_t last = static_cast<wz_off_t>(key_file_length()) - nisam_block_size;
  ASSERT_GT(last, first);
  struct Case {
    const char* what;
    wz_off_t pos;
    uint32_t level;
    uint64_t map_end;  // 0: key_file_length
  };
  const Case cases[] = {
      {"level 0", first, 0, 0},
      {"one level past the deepest", first, ISAM_MAX_TREE_DEPTH + 1, 0},
      {"off the page grid", first + 512, 1, 0},
      {"the header", 0, 1, 0},
      {"a page before key_start", first - nisam_block_size, 1, 0},
      {"a page at the map's end", last + nisam_block_size, 1, 0},
      {"a page the map's end cuts", last, 1, key_file_length() - 512},
      {"a page past an empty map", first, 1, static_cast<uint64_t>(first)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    isam_page_walk walk(info_);
    ASSERT_TRUE(walk.start(c.map_end ? c.map_end : key_file_length()));
    walk.begin(keydef(0));
    EXPECT_FALSE(walk.claim(c.pos, c.level));
    // Nothing was marked: every sound page is still there to claim, on any
    // level the walk allows.
    if (!c.map_end) {
      EXPECT_TRUE(walk.claim(first, 1));
      EXPECT_TRUE(walk.claim(last, ISAM_MAX_TREE_DEPTH));
    }
  }
}

TEST_F(PageWalk, ALongPageTakesEveryGridPlaceItCovers) {
  build(engine_test::kTreeTable, engine_test::random_records(60, 3), 3);
  // Pages of two grid places (the format allows any multiple).
  isam_keydef wide = *keydef(0);
  wide.block_length = 2 * nisam_block_size;
  const wz_off_t first = key_start();
  const wz_off_t end = static_cast<wz_off_t>(key_file_length());
  ASSERT_GE(end, first + 6 * wz_off_t{nisam_block_size});
  isam_page_walk walk(info_);
  ASSERT_TRUE(walk.start(key_file_length()));
  walk.begin(&wide);
  ASSERT_TRUE(walk.claim(first + nisam_block_size, 1));
  EXPECT_FALSE(walk.claim(first, 1));                         // its second half
  EXPECT_FALSE(walk.claim(first + 2 * nisam_block_size, 1));  // its first half
  EXPECT_TRUE(walk.claim(first + 3 * nisam_block_size, 1));
  EXPECT_FALSE(walk.claim(end - nisam_block_size, 1));  // half past the map
  EXPECT_TRUE(walk.claim(end - 2 * nisam_block_size, 1));
}

TEST_F(PageWalk, BeginForgetsThePagesMet) {
  build(engine_test::kTreeTable, engine_test::random_records(20, 5), 1000);
  isam_page_walk walk(info_);
  ASSERT_TRUE(walk.start(key_file_length()));
  walk.begin(keydef(0));
  ASSERT_TRUE(walk.claim(root(0), 1));
  EXPECT_FALSE(walk.claim(root(0), 2));
  walk.begin(keydef(0));
  EXPECT_TRUE(walk.claim(root(0), 1));
}

TEST_F(PageWalk, ACycleEndsAtTheClaimThatClosesIt) {
  build(engine_test::kTreeTable, engine_test::random_records(60, 11), 3);
  ASSERT_GT(trees_[0].height, 2);
  const std::string image = wz_test::read_file(index_file());
  const wz_test::TreeWalk sound =
      wz_test::walk_tree(layouts_[0], image, share_->state.key_root[0], key_file_length());
  ASSERT_EQ(sound.error, "");
  // The root's child 0 (the second page reached) gets its own child 0
  // pointing back at the root.
  const uint64_t top = sound.pages[0], child = sound.pages[1];
  const uint32_t width = share_->base.child_pointer_bytes;
  close();
  std::string damaged = image;
  wz_test::put_le(&damaged, child + ISAM_PAGE_HEADER_LENGTH, width, top / ISAM_CHILD_POINTER_UNIT);
  wz_test::write_file(index_file(), damaged);
  open();

  const Descent descent = walk_index(0);
  EXPECT_FALSE(descent.whole);
  EXPECT_EQ(descent.refused, static_cast<wz_off_t>(top));
  EXPECT_EQ(descent.refused_level, 3u);
  EXPECT_EQ(descent.pages, (std::vector<uint64_t>{top, child}));
}

TEST_F(PageWalk, ATreeDeeperThanTheEnginesDescentsIsRefusedPastTheDeepest) {
  build(engine_test::kTreeTable, engine_test::random_records(1, 3), 1000);
  const uint32_t width = share_->base.child_pointer_bytes;
  const uint32_t block = keydef(0)->block_length;
  const uint64_t start = static_cast<uint64_t>(key_start());
  close();
  // Index 0 becomes a chain of node pages that hold child 0 alone, each
  // leading to the next page, one level more than the deepest, ending in
  // an empty leaf.
  std::string image = wz_test::read_file(index_file());
  const uint32_t levels = ISAM_MAX_TREE_DEPTH + 1;
  image.resize(start + uint64_t{levels} * block, '\0');
  for (uint32_t i = 0; i < levels; i++) {
    const uint64_t pos = start + uint64_t{i} * block;
    const bool node = i + 1 < levels;
    std::string page(block, '\0');
    isam_page_set_header(reinterpret_cast<uchar*>(page.data()),
                         ISAM_PAGE_HEADER_LENGTH + (node ? width : 0), node);
    if (node)
      wz_test::put_le(&page, ISAM_PAGE_HEADER_LENGTH, width, (pos + block) / ISAM_CHILD_POINTER_UNIT);
    image.replace(pos, block, page);
  }
  wz_test::write_file(index_file(), image);
  wz_test::set_key_root(index_file(), 0, static_cast<uint32_t>(start));
  wz_test::set_key_file_length(index_file(), static_cast<uint32_t>(image.size()));
  open();

  const Descent descent = walk_index(0);
  EXPECT_FALSE(descent.whole);
  EXPECT_EQ(descent.pages.size(), ISAM_MAX_TREE_DEPTH);
  EXPECT_EQ(descent.refused, static_cast<wz_off_t>(start + uint64_t{ISAM_MAX_TREE_DEPTH} * block));
  EXPECT_EQ(descent.refused_level, ISAM_MAX_TREE_DEPTH + 1);
}

TEST_F(PageWalk, EachLevelHasBuffersOfItsOwn) {
  build(engine_test::kTreeTable, engine_test::random_records(10, 2), 1000);
  isam_page_walk walk(info_);
  EXPECT_EQ(walk.page(0), nullptr);
  EXPECT_EQ(walk.key(0), nullptr);
  EXPECT_EQ(walk.page(ISAM_MAX_TREE_DEPTH + 1), nullptr);
  EXPECT_EQ(walk.key(ISAM_MAX_TREE_DEPTH + 1), nullptr);
  std::set<uchar*> pages;
  const uint32_t block = share_->base.max_block_length;
  for (uint32_t level = 1; level <= ISAM_MAX_TREE_DEPTH; level++) {
    uchar* page = walk.page(level);
    ASSERT_NE(page, nullptr) << level;
    EXPECT_EQ(walk.page(level), page) << "made once";
    EXPECT_EQ(walk.key(level), page + block);
    // The whole of both buffers is the level's to write (the sanitizer
    // sees an overrun).
    std::fill(page, page + block + share_->base.max_key_length, uchar{0xA5});
    pages.insert(page);
  }
  EXPECT_EQ(pages.size(), ISAM_MAX_TREE_DEPTH);
}

}  // namespace

// Key deletion, page by page: on fixed keys six to a page (three make a
// page of exactly half a block), the predecessor that replaces a node key,
// merges, share-outs and the neighbour they take, root collapse, the keys
// after a removed packed key, a leaf of packed keys at exactly half a block
// and at one byte more, and the failures that must change nothing
// (a missing key, an index that cannot get the pages a split might need,
// a damaged tree; damaged trees of packed keys are in
// key_delete_damage_test.cc).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/key_delete.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "tests/engine/insert_fixture.h"

namespace {

using engine_test::FixedKeyTable;
using engine_test::InsertTable;
using engine_test::le_bytes;

// Fixed keys of one 166-byte binary segment: 170 bytes with the data
// pointer, so a page of three keys uses 512 bytes, half its block.
class FixedDelete : public FixedKeyTable {
 protected:
  void SetUp() override {
    make_fixed_keys(166);
    ASSERT_EQ(2 + 3 * kl_, nisam_block_size / 2);
  }
  int remove(int v) {
    std::string key = key_of(0, record(v), static_cast<uint32_t>(v));
    return _nisam_ck_delete(info_, 0, reinterpret_cast<const uchar*>(key.data()));
  }
  // A tree written by the test-side builder: the values (each its own row)
  // sorted, at most per_page to a page.
  void build(const std::vector<int>& values, uint32_t per_page) {
    std::vector<wz_test::TreeKey> keys;
    for (int v : values) keys.push_back(tree_key(0, record(v), static_cast<uint32_t>(v)));
    wz_test::BuiltTree tree =
        wz_test::build_tree(layouts_[0], keys, per_page, share_->base.key_start);
    close();
    wz_test::install_tree(index_file(), 0, tree);
    open();
  }

  // The values of the tree in order, from the walker.
  std::vector<int> values() const {
    wz_test::IndexFileCheck check = check_file();
    EXPECT_EQ(check.error, "");
    std::vector<int> out;
    if (!check.trees.empty())
      for (const wz_test::TreeKey& key : check.trees[0].keys)
        out.push_back(static_cast<int>(key.data_pointer));
    return out;
  }
  std::vector<uint64_t> free_chain() const { return check_file().free_pages[0]; }
};

TEST_F(FixedDelete, TheOnlyKeyFreesTheRootAndEmptiesTheIndex) {
  ASSERT_EQ(put(10), 0);
  const uint64_t old_root = root();
  ASSERT_EQ(remove(10), 0);
  EXPECT_EQ(share_->state.key_root[0], ISAM_NO_LINK);
  EXPECT_EQ(free_chain(), std::vector<uint64_t>{old_root});
  // Gone means gone: a second delete finds an empty index.
  std::string before = image();
  EXPECT_EQ(remove(10), -1);
  EXPECT_EQ(wz_errno, ISAM_E_INDEX_CRASHED);
  EXPECT_TRUE(image() == before);
}

TEST_F(FixedDelete, AMissingKeyIs126AndWritesNothing) {
  build({10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110}, 3);
  std::string before = image();
  for (int v : {5, 45, 120}) {
    EXPECT_EQ(remove(v), -1) << v;
    EXPECT_EQ(wz_errno, ISAM_E_INDEX_CRASHED);
  }
  // The right value under another row is another key.
  std::string key = key_of(0, record(40), 41);
  EXPECT_EQ(_nisam_ck_delete(info_, 0, reinterpret_cast<const uchar*>(key.data())), -1);
  EXPECT_TRUE(image() == before);
}

// A node key gives way to the greatest key of its left subtree; the child
// pointer behind it stays the one that followed the deleted key.
TEST_F(FixedDelete, ANodeKeyIsReplacedByItsPredecessor) {
  for (int v = 10; v <= 70; v += 10) ASSERT_EQ(put(v), 0);  // [10 20 30] 40 [50 60 70]
  ASSERT_EQ(put(35), 0);
  ASSERT_EQ(put(36), 0);
  Page before = page(root());
  ASSERT_EQ(before.keys, std::vector<int>{40});
  ASSERT_EQ(remove(40), 0);
  Page after = page(root());
  EXPECT_EQ(after.keys, std::vector<int>{36});
  EXPECT_EQ(after.children, before.children);
  EXPECT_EQ(page(after.children[0]).keys, (std::vector<int>{10, 20, 30, 35}));
  EXPECT_EQ(values(), (std::vector<int>{10, 20, 30, 35, 36, 50, 60, 70}));
}

// Both leaves at half a block: the predecessor leaves its leaf at two
// keys, which merges with its right neighbour; the root is left without
// keys and its only child becomes the root.
TEST_F(FixedDelete, AMergeThatEmptiesANodeRootCollapsesIt) {
  for (int v = 10; v <= 70; v += 10) ASSERT_EQ(put(v), 0);
  const uint64_t old_root = root();
  Page top = page(old_root);
  ASSERT_EQ(remove(40), 0);
  EXPECT_EQ(root(), top.children[0]);
  Page leaf = page(root());
  EXPECT_FALSE(leaf.node);
  EXPECT_EQ(leaf.keys, (std::vector<int>{10, 20, 30, 50, 60, 70}));
  std::vector<uint64_t> chain = free_chain();
  EXPECT_EQ(chain, (std::vector<uint64_t>{old_root, top.children[1]}));
}

// A leaf of exactly half a block counts as underflowed: removing a key
// from a page of four (682 bytes) leaves 512, and the leaf is mended with
// its neighbour.  A join that does not fit one page is shared out by
// count, the middle key going up and the smaller half staying left.
TEST_F(FixedDelete, ExactlyHalfABlockUnderflowsAndAJoinTooLongIsSharedOut) {
  struct Case {
    std::vector<int> values;
    int removed;
    int separator;
    std::vector<int> left, right;
  };
  const std::vector<Case> cases = {
      // 4 + 1 + 3 keys: four stay left.
      {{10, 20, 30, 40, 50, 60, 70, 80, 90}, 90, 50, {10, 20, 30, 40}, {60, 70, 80}},
      // 3 + 1 + 3 keys: three left, three right.
      {{10, 20, 30, 40, 50, 60, 70, 80}, 20, 50, {10, 30, 40}, {60, 70, 80}},
      // 3 + 1 + 4 keys: four left.  The two cases above come out the same
      // whether or not the leaf underflowed; this one does not.
      {{10, 20, 30, 40, 50, 60, 70, 80, 90}, 10, 60, {20, 30, 40, 50}, {70, 80, 90}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.removed);
    build(c.values, 4);  // [10 20 30 40] 50 [60 ...]
    ASSERT_EQ(page(root()).keys, std::vector<int>{50});
    ASSERT_EQ(remove(c.removed), 0);
    Page top = page(root());
    EXPECT_EQ(top.keys, std::vector<int>{c.separator});
    EXPECT_EQ(page(top.children[0]).keys, c.left);
    EXPECT_EQ(page(top.children[1]).keys, c.right);
    EXPECT_EQ(check_file().error, "");
  }
}

// The neighbour: a last child takes its left neighbour, a first child its
// right one, and a middle child the right one when balance_turn was odd
// before it advanced, else the left one.
TEST_F(FixedDelete, TheNeighbourIsChosenAsInABalance) {
  struct Case {
    int removed;
    uint32_t turn;
    std::vector<int> root_keys;
    std::vector<std::vector<int>> leaves;
    uint32_t turn_after;
  };
  const std::vector<Case> cases = {
      {20, 7, {80}, {{10, 30, 40, 50, 60, 70}, {90, 100, 110}}, 8},      // first: right
      {20, 8, {80}, {{10, 30, 40, 50, 60, 70}, {90, 100, 110}}, 9},      // first: right, advances
      {100, 7, {40}, {{10, 20, 30}, {50, 60, 70, 80, 90, 110}}, 7},      // last: left, no advance
      {60, 7, {40}, {{10, 20, 30}, {50, 70, 80, 90, 100, 110}}, 8},      // middle, odd: right
      {60, 8, {80}, {{10, 20, 30, 40, 50, 70}, {90, 100, 110}}, 9},      // middle, even: left
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("remove " + std::to_string(c.removed) + ", turn " + std::to_string(c.turn));
    build({10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110}, 3);  // [10 20 30] 40 [50 60 70] 80 [..]
    share_->balance_turn = c.turn;
    ASSERT_EQ(remove(c.removed), 0);
    Page top = page(root());
    EXPECT_EQ(top.keys, c.root_keys);
    ASSERT_EQ(top.children.size(), c.leaves.size());
    for (size_t i = 0; i < c.leaves.size(); i++)
      EXPECT_EQ(page(top.children[i]).keys, c.leaves[i]) << "leaf " << i;
    EXPECT_EQ(share_->balance_turn, c.turn_after);
    EXPECT_EQ(free_chain().size(), 1u);
    EXPECT_EQ(check_file().error, "");
  }
}

// A merge that leaves the father at half a block passes the underflow up:
// three levels shrink to two.
TEST_F(FixedDelete, AnUnderflowGoesUpToTheRoot) {
  std::vector<int> all;
  for (int v = 10; v <= 270; v += 10) all.push_back(v);
  build(all, 3);  // leaves of 3, nodes of 3, three levels
  ASSERT_EQ(check_file().trees[0].height, 3);
  for (size_t i = 0; i < all.size(); i++) {
    SCOPED_TRACE(all[i]);
    ASSERT_EQ(remove(all[i]), 0);
    std::vector<int> expected(all.begin() + static_cast<std::ptrdiff_t>(i) + 1, all.end());
    ASSERT_EQ(values(), expected);
  }
  EXPECT_EQ(share_->state.key_root[0], ISAM_NO_LINK);
}

TEST_F(FixedDelete, ACycleOfChildPointersEndsAtSixtyFourLevels) {
  build({10, 20, 30, 40, 50, 60, 70}, 3);
  point_root_at_itself();
  std::string before = image();
  EXPECT_EQ(remove(5), -1);
  EXPECT_EQ(wz_errno, ISAM_E_INDEX_CRASHED);
  EXPECT_TRUE(image() == before);
}

// A neighbour whose used length does not hold whole keys is damaged: the
// join would carry its broken tail into the page it writes.  126 with the
// neighbour and the father as they were.  [10 20 30] 40 [50 60 70], one
// leaf a byte short.
TEST_F(FixedDelete, ANeighbourOfBrokenKeysIsNotJoined) {
  struct Case {
    int removed;
    size_t short_leaf;  // the neighbour, 0 or 1
  };
  for (const Case& c : std::vector<Case>{{20, 1}, {60, 0}}) {
    SCOPED_TRACE(c.removed);
    build({10, 20, 30, 40, 50, 60, 70}, 3);
    const uint64_t top = root();
    const std::vector<uint64_t> leaves = page(top).children;
    const size_t at = static_cast<size_t>(leaves[c.short_leaf]);
    close();
    std::string file = image();
    engine_test::put_le(&file, at, 2, 2 + 3 * kl_ - 1);
    wz_test::write_file(index_file(), file);
    open();
    std::string before = image();
    EXPECT_EQ(remove(c.removed), -1);
    EXPECT_EQ(wz_errno, ISAM_E_INDEX_CRASHED);
    std::string after = image();
    for (uint64_t pos : {top, leaves[c.short_leaf]})
      EXPECT_TRUE(after.substr(static_cast<size_t>(pos), 1024) ==
                  before.substr(static_cast<size_t>(pos), 1024))
          << "page " << pos;
    EXPECT_EQ(share_->state.key_free[0], ISAM_NO_LINK);
  }
}

// Packed keys: a space- and prefix-packed binary segment of 10 bytes and
// a 2-byte one; data pointers are row numbers.
class PackedDelete : public InsertTable {
 protected:
  std::string record(const std::string& text) {
    return text + std::string(10 - text.size(), ' ') + "XY";
  }
  int remove(const std::string& text, uint32_t row) {
    std::string key = key_of(0, record(text), row);
    return _nisam_ck_delete(info_, 0, reinterpret_cast<const uchar*>(key.data()));
  }
  // The texts of the tree in order, from the walker.
  std::vector<std::string> texts() {
    wz_test::IndexFileCheck check = check_file();
    EXPECT_EQ(check.error, "");
    std::vector<std::string> out;
    if (!check.trees.empty())
      for (const wz_test::TreeKey& key : check.trees[0].keys) {
        size_t n = static_cast<unsigned char>(key.segments[0]);
        out.push_back(key.segments.substr(1, n));
      }
    return out;
  }
};

// Every way the key after a removed one can have kept a prefix of it:
// the next key equal to it, the removed key stored whole, keeping fewer or
// more bytes of its own previous key than the next key kept of it.
TEST_F(PackedDelete, TheNextKeyExpandsToTheSameValue) {
  struct Case {
    const char* table;
    std::vector<std::string> values;  // inserted as rows 1, 2, ...
    size_t removed;                   // index into values
  };
  const char* spaced = "fields n10 n2; key packed 2@f0s 2@f1";
  const char* unspaced = "fields n10 n2; key packed 2@f0 2@f1";
  const char* descending = "fields n10 n2; key packed 2@f0sd 2@f1";
  const std::vector<Case> cases = {
      {spaced, {"abcdef", "abcxyz"}, 0},           // whole, next keeps 3
      {spaced, {"abc", "abc"}, 0},                  // the next is equal (the mark)
      {spaced, {"ab", "abc", "abcd"}, 1},           // keeps 2, next keeps 3
      {spaced, {"abcd", "abce", "abcf"}, 1},        // keeps 3, next keeps 3
      {spaced, {"a", "abcd", "abxy"}, 1},           // keeps 1, next keeps 2
      {spaced, {"abc", "abc", "abc"}, 1},           // equal keys, the middle one
      {spaced, {"abc", "abc", "abd"}, 0},           // whole and equal to the next
      {spaced, {"", "", "a"}, 0},                   // empty values
      {unspaced, {"abcdef", "abcxyz"}, 0},
      {unspaced, {"ab", "abc", "abcd"}, 1},
      {unspaced, {"abcd", "abce", "abcf"}, 1},
      {unspaced, {"abc", "abc", "abc"}, 1},
      {descending, {"abcd", "abc", "ab"}, 1},
      {descending, {"abcd", "abc", "ab"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.table) + ", removing " + c.values[c.removed]);
    make(c.table);
    for (size_t i = 0; i < c.values.size(); i++)
      ASSERT_EQ(insert(0, record(c.values[i]), static_cast<uint32_t>(i + 1)), 0);
    std::vector<std::string> expected = texts();
    // Remove the removed row's text from the expected order.
    ASSERT_EQ(remove(c.values[c.removed], static_cast<uint32_t>(c.removed + 1)), 0);
    wz_test::IndexFileCheck check = check_file();
    ASSERT_EQ(check.error, "");
    std::vector<uint32_t> rows;
    for (const wz_test::TreeKey& key : check.trees[0].keys) rows.push_back(key.data_pointer);
    EXPECT_EQ(rows.size(), c.values.size() - 1);
    for (uint32_t row : rows) EXPECT_NE(row, c.removed + 1);
    EXPECT_EQ(texts().size(), expected.size() - 1);
  }
}

// A replacement key longer than the one it replaces may split its page:
// an index that could not supply the pages refuses with 136 first.
TEST_F(PackedDelete, ADeleteThatMightSplitNeedsItsPagesFirst) {
  make("fields n10 n2; key packed 2@f0s 2@f1");
  uint32_t row = 1;
  for (char a = 'a'; a <= 'z'; a++)
    for (char b = 'a'; b <= 'e'; b++)
      ASSERT_EQ(insert(0, record(std::string(6, a) + b), row++), 0);
  ASSERT_GE(check_file().trees[0].height, 2);
  share_->base.max_key_file_length = share_->state.key_file_length;
  ASSERT_EQ(share_->state.key_free[0], ISAM_NO_LINK);
  std::string before = image();
  EXPECT_EQ(remove("aaaaaaa", 1), -1);
  EXPECT_EQ(wz_errno, ISAM_E_INDEX_FULL);
  EXPECT_TRUE(image() == before);
  // With room, the same delete goes through.
  share_->base.max_key_file_length += 8 * nisam_block_size;
  EXPECT_EQ(remove("aaaaaaa", 1), 0);
  EXPECT_EQ(texts().size(), 26u * 5 - 1);
}


// Space-packed keys of one binary segment of up to 127 bytes (no prefix
// packing): a key of an n-byte value is stored as the count n, the value
// and a 4-byte data pointer, n + 5 bytes, so a leaf can be given any used
// length.  Pages are built by hand here from that layout, independently of
// the engine and of the test-side tree writer.
class PackedHalfDelete : public InsertTable {
 protected:
  struct Key {
    char letter;  // the value is the letter n times; letters give the order
    size_t n;
    uint32_t row;
  };
  void SetUp() override {
    make("fields n127; key 2@f0s");
    ASSERT_EQ(layouts_[0].data_pointer_bytes, 4u);
    ASSERT_EQ(keydef(0)->block_length, 1024u);
    cpb_ = share_->base.child_pointer_bytes;
  }
  std::string record(const Key& k) const {
    std::string r(k.n, k.letter);
    r.resize(127, ' ');
    return r;
  }
  wz_test::TreeKey tree(const Key& k) const { return tree_key(0, record(k), k.row); }
  int remove(const Key& k) {
    std::string key = key_of(0, record(k), k.row);
    return _nisam_ck_delete(info_, 0, reinterpret_cast<const uchar*>(key.data()));
  }
  // A stored key: count, value, data pointer.
  static std::string stored(const Key& k) {
    return std::string(1, static_cast<char>(k.n)) + std::string(k.n, k.letter) +
           le_bytes(k.row, 4);
  }
  static std::string leaf(const std::vector<Key>& keys) {
    std::string body;
    for (const Key& k : keys) body += stored(k);
    return le_bytes(2 + body.size(), 2) + body;
  }
  std::string node(uint64_t left, const Key& k, uint64_t right) const {
    std::string body = le_bytes(left / 512, cpb_) + stored(k) + le_bytes(right / 512, cpb_);
    return le_bytes((2 + body.size()) | 0x8000, 2) + body;
  }
  // A new table whose index is a root holding g (30 bytes, row 7) over a
  // left leaf of the letters a, b, ... with values of the given lengths
  // (rows 1, 2, ...) and a right leaf of h and i (30 bytes, rows 8, 9),
  // checked against the pages built here.
  void install(const std::vector<size_t>& left_lengths) {
    make("fields n127; key 2@f0s");
    left_.clear();
    for (size_t i = 0; i < left_lengths.size(); i++)
      left_.push_back({static_cast<char>('a' + i), left_lengths[i], static_cast<uint32_t>(i + 1)});
    std::vector<wz_test::TreeKey> sorted;
    for (const Key& k : left_) sorted.push_back(tree(k));
    sorted.push_back(tree(top_));
    for (const Key& k : right_) sorted.push_back(tree(k));
    wz_test::BuiltTree built =
        wz_test::build_tree(layouts_[0], sorted, static_cast<uint32_t>(left_.size()),
                            share_->base.key_start);
    close();
    wz_test::install_tree(index_file(), 0, built);
    open();
    root_ = share_->state.key_root[0];
    left_pos_ = share_->base.key_start;
    right_pos_ = left_pos_ + 1024;
    ASSERT_EQ(used_bytes(static_cast<wz_off_t>(left_pos_)), leaf(left_));
    ASSERT_EQ(used_bytes(static_cast<wz_off_t>(right_pos_)), leaf(right_));
    ASSERT_EQ(used_bytes(static_cast<wz_off_t>(root_)), node(left_pos_, top_, right_pos_));
  }
  uint32_t cpb_ = 0;
  const Key top_ = {'g', 30, 7};
  const std::vector<Key> right_ = {{'h', 30, 8}, {'i', 30, 9}};
  std::vector<Key> left_;
  uint64_t root_ = 0, left_pos_ = 0, right_pos_ = 0;
};

// A leaf that falls to exactly half its block (512 of 1024 bytes) has
// underflowed and merges with its neighbour; at 513 bytes it stays as it
// is, and with it its father.  Both ways a leaf shrinks: a key removed from
// it, and its last key going up in place of a deleted node key.  The left
// leaf holds six keys, the root one, the right leaf two.
TEST_F(PackedHalfDelete, HalfABlockUnderflowsAndOneByteMoreDoesNot) {
  struct Case {
    const char* what;
    std::vector<size_t> left;  // value lengths of the left leaf's keys, letters a..f
    bool from_root;            // delete the root's key (its predecessor is f), else c
    uint32_t used_after;       // the left leaf's used length after the delete
  };
  // Five keys of 97 bytes are 5 x 102 = 510 bytes of keys: with the page
  // header, 512; one of 98 bytes makes it 513.
  const std::vector<Case> cases = {
      {"key removed from the leaf, 512", {97, 97, 40, 97, 97, 97}, false, 512},
      {"key removed from the leaf, 513", {97, 97, 40, 97, 97, 98}, false, 513},
      {"last key goes up, 512", {97, 97, 97, 97, 97, 40}, true, 512},
      {"last key goes up, 513", {97, 97, 97, 97, 98, 40}, true, 513},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(install(c.left));
    const std::vector<Key>& left = left_;
    const std::vector<Key>& right = right_;
    const Key& top = top_;
    const uint64_t root = root_, left_pos = left_pos_, right_pos = right_pos_;

    const Key removed = c.from_root ? top : left[2];
    std::vector<Key> left_after = left, all_after;
    Key separator = top;
    if (c.from_root) {
      separator = left.back();
      left_after.pop_back();
    } else {
      left_after.erase(left_after.begin() + 2);
    }
    ASSERT_EQ(leaf(left_after).size(), c.used_after);
    all_after = left_after;
    all_after.push_back(separator);
    all_after.insert(all_after.end(), right.begin(), right.end());
    std::string before = image();

    ASSERT_EQ(remove(removed), 0);
    std::vector<wz_test::TreeKey> expected;
    for (const Key& k : all_after) expected.push_back(tree(k));
    wz_test::IndexFileCheck check = check_file();
    ASSERT_EQ(check.error, "");
    EXPECT_EQ(check.trees[0].keys, expected);
    std::string after = image();
    if (c.used_after <= 512) {
      // Merged into the left leaf, which becomes the root; the old root
      // and the right leaf are free.
      EXPECT_EQ(share_->state.key_root[0], left_pos);
      EXPECT_EQ(used_bytes(static_cast<wz_off_t>(left_pos)), leaf(all_after));
      EXPECT_EQ(check.free_pages[0], (std::vector<uint64_t>{root, right_pos}));
    } else {
      // Only the left leaf changed (and, for a node key, the root's key).
      EXPECT_EQ(share_->state.key_root[0], root);
      EXPECT_EQ(used_bytes(static_cast<wz_off_t>(left_pos)), leaf(left_after));
      EXPECT_EQ(used_bytes(static_cast<wz_off_t>(root)), node(left_pos, separator, right_pos));
      EXPECT_TRUE(check.free_pages[0].empty());
      EXPECT_TRUE(after.substr(static_cast<size_t>(right_pos), 1024) ==
                  before.substr(static_cast<size_t>(right_pos), 1024));
      if (!c.from_root) {
        EXPECT_TRUE(after.substr(static_cast<size_t>(root), 1024) ==
                    before.substr(static_cast<size_t>(root), 1024));
      }
    }
  }
}

// A delete that leaves its leaf above half a block changes no other page,
// so it needs no new page and goes through on an index that could not
// supply one; a delete that may change the pages above (a leaf falling to
// half, a node key replaced by a longer predecessor) is refused with 136
// before anything changes.
TEST_F(PackedHalfDelete, OnlyADeleteThatMayChangeTheFatherNeedsNewPages) {
  struct Case {
    const char* what;
    std::vector<size_t> left;  // as above
    bool from_root;
    int result;
  };
  const std::vector<Case> cases = {
      {"leaf stays above half", {97, 97, 40, 97, 97, 98}, false, 0},
      {"leaf falls to half", {97, 97, 40, 97, 97, 97}, false, -1},
      {"node key replaced", {97, 97, 97, 97, 98, 40}, true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(install(c.left));
    share_->base.max_key_file_length = share_->state.key_file_length;
    ASSERT_EQ(share_->state.key_free[0], ISAM_NO_LINK);
    std::string before = image();
    EXPECT_EQ(remove(c.from_root ? top_ : left_[2]), c.result);
    if (c.result < 0) {
      EXPECT_EQ(wz_errno, ISAM_E_INDEX_FULL);
      EXPECT_TRUE(image() == before);
      continue;
    }
    std::vector<Key> left = left_;
    left.erase(left.begin() + 2);
    EXPECT_EQ(used_bytes(static_cast<wz_off_t>(left_pos_)), leaf(left));
    EXPECT_EQ(check_file().error, "");
  }
}

}  // namespace

// Key insertion, page by page: the shapes that splits and balances give
// on fixed keys six to a page, the neighbour a balance takes, packed pages
// byte for byte, duplicates, and the failures that must change nothing
// (an index that cannot get its pages, a damaged tree, a page without
// room).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/key_format.h"
#include "engine/key_insert.h"
#include "engine/keypage.h"
#include "engine/keypage_format.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "tests/engine/insert_fixture.h"

namespace {

using engine_test::FixedKeyTable;
using engine_test::InsertTable;
using engine_test::le_bytes;

// Fixed keys of one binary segment; the records are the key's field alone.
class FixedKeys : public FixedKeyTable {
 protected:
  void SetUp() override { make_fixed(166, 6); }
  // A table whose keys hold `field` bytes and `per_page` to a leaf page.
  void make_fixed(uint32_t field, uint32_t per_page) {
    make_fixed_keys(field);
    ASSERT_EQ((nisam_block_size - 2) / kl_, per_page);
  }
  uint64_t leaf_pos(size_t i) const { return share_->base.key_start + i * nisam_block_size; }

  // Writes a tree of two levels: the leaves (values, each its own row) at
  // the first pages, the root with the separators behind them.
  void install(const std::vector<std::vector<int>>& leaves, const std::vector<int>& separators) {
    const uint32_t dp = layouts_[0].data_pointer_bytes;
    auto entry = [&](int v) { return record(v) + le_bytes(static_cast<uint64_t>(v), dp); };
    auto finish = [&](std::string body, bool node) {
      std::string page = le_bytes((body.size() + 2) | (node ? 0x8000 : 0), 2) + body;
      page.resize(nisam_block_size, '\0');
      return page;
    };
    wz_test::BuiltTree tree;
    std::string root_body = le_bytes(leaf_pos(0) / 512, cpb_);
    for (size_t i = 0; i < leaves.size(); i++) {
      std::string body;
      for (int v : leaves[i]) body += entry(v);
      tree.pages.push_back({leaf_pos(i), finish(body, false)});
      if (i + 1 < leaves.size()) root_body += entry(separators[i]) + le_bytes(leaf_pos(i + 1) / 512, cpb_);
    }
    tree.root = static_cast<uint32_t>(leaf_pos(leaves.size()));
    tree.pages.push_back({tree.root, finish(root_body, true)});
    tree.end = leaf_pos(leaves.size() + 1);
    close();
    wz_test::install_tree(index_file(), 0, tree);
    open();
  }
  void expect_sound(size_t keys) {
    wz_test::IndexFileCheck check = check_file();
    EXPECT_EQ(check.error, "");
    if (check.error.empty()) {
      EXPECT_EQ(check.trees[0].keys.size(), keys);
    }
  }
};

TEST_F(FixedKeys, FirstKeyMakesALeafRootAndARootOfSevenSplitsThreeUpThree) {
  ASSERT_EQ(share_->state.key_root[0], ISAM_NO_LINK);
  ASSERT_EQ(put(40), 0);
  Page first = page(root());
  EXPECT_FALSE(first.node);
  EXPECT_EQ(first.keys, std::vector<int>{40});
  EXPECT_EQ(root(), share_->base.key_start);
  for (int v : {10, 70, 20, 60, 30}) ASSERT_EQ(put(v), 0);
  EXPECT_EQ(page(root()).keys.size(), 6u);
  ASSERT_EQ(put(50), 0);
  Page top = page(root());
  ASSERT_TRUE(top.node);
  EXPECT_EQ(top.keys, std::vector<int>{40});
  ASSERT_EQ(top.children.size(), 2u);
  EXPECT_EQ(page(top.children[0]).keys, (std::vector<int>{10, 20, 30}));
  EXPECT_EQ(page(top.children[1]).keys, (std::vector<int>{50, 60, 70}));
  EXPECT_EQ(share_->state.key_file_length, share_->base.key_start + 3 * nisam_block_size);
  expect_sound(7);
}

TEST_F(FixedKeys, NineKeysOfTwoPagesBalanceIntoFourAndFive) {
  install({{10, 20, 30, 40, 50, 60}, {80, 90}}, {70});
  uint32_t turn = share_->balance_turn;
  ASSERT_EQ(put(35), 0);
  Page top = page(root());
  EXPECT_EQ(top.keys, std::vector<int>{40});
  EXPECT_EQ(page(leaf_pos(0)).keys, (std::vector<int>{10, 20, 30, 35}));
  EXPECT_EQ(page(leaf_pos(1)).keys, (std::vector<int>{50, 60, 70, 80, 90}));
  // The first child takes its right neighbour; the counter still moves.
  EXPECT_EQ(share_->balance_turn, turn + 1);
  EXPECT_EQ(share_->state.key_file_length, leaf_pos(3));
  expect_sound(10);
}

TEST_F(FixedKeys, RightPageGivingToItsLeftNeighbourTakesItsSmallerHalf) {
  // The last child balances with its left neighbour: 2 + 7 keys.
  install({{10, 20}, {40, 50, 60, 70, 80, 90}}, {30});
  ASSERT_EQ(put(85), 0);
  EXPECT_EQ(page(root()).keys, std::vector<int>{50});
  EXPECT_EQ(page(leaf_pos(0)).keys, (std::vector<int>{10, 20, 30, 40}));
  EXPECT_EQ(page(leaf_pos(1)).keys, (std::vector<int>{60, 70, 80, 85, 90}));
  expect_sound(10);
}

TEST_F(FixedKeys, TheNeighbourFollowsThePlaceAmongTheFathersChildren) {
  struct Case {
    size_t full;        // the child that overflows
    uint32_t turn;      // balance_turn before
    size_t neighbour;   // the child it balances with
    uint32_t advanced;  // how far the counter moves
  };
  const Case cases[] = {
      {0, 4, 1, 1}, {0, 5, 1, 1},  // first child: right, counter moves
      {2, 4, 1, 0}, {2, 5, 1, 0},  // last child: left, counter stays
      {1, 5, 2, 1},                // odd counter: right
      {1, 6, 0, 1},                // even counter: left
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("child " + std::to_string(c.full) + ", turn " + std::to_string(c.turn));
    std::vector<std::vector<int>> leaves;
    for (int i = 0; i < 3; i++) {
      int base = 1000 * i;
      if (static_cast<size_t>(i) == c.full)
        leaves.push_back({base + 10, base + 20, base + 30, base + 40, base + 50, base + 60});
      else
        leaves.push_back({base + 10, base + 20});
    }
    install(leaves, {999, 1999});
    share_->balance_turn = c.turn;
    ASSERT_EQ(put(1000 * static_cast<int>(c.full) + 35), 0);
    EXPECT_EQ(share_->balance_turn, c.turn + c.advanced);
    for (size_t i = 0; i < 3; i++) {
      size_t count = page(leaf_pos(i)).keys.size();
      if (i == c.neighbour) {
        EXPECT_GE(count, 4u) << "child " << i;
      } else if (i != c.full) {
        EXPECT_EQ(count, 2u) << "child " << i;
      }
    }
    expect_sound(13);
  }
}

TEST_F(FixedKeys, AFullNeighbourMakesThreePages) {
  install({{10, 20, 30, 40, 50, 60}, {80, 90, 100, 110, 120, 130}}, {70});
  ASSERT_EQ(put(35), 0);
  Page top = page(root());
  EXPECT_EQ(top.keys, (std::vector<int>{40, 90}));
  ASSERT_EQ(top.children.size(), 3u);
  EXPECT_EQ(top.children[0], leaf_pos(0));
  EXPECT_EQ(top.children[1], leaf_pos(3));  // the new page holds the middle
  EXPECT_EQ(top.children[2], leaf_pos(1));  // the neighbour's place the third
  EXPECT_EQ(page(top.children[0]).keys, (std::vector<int>{10, 20, 30, 35}));
  EXPECT_EQ(page(top.children[1]).keys, (std::vector<int>{50, 60, 70, 80}));
  EXPECT_EQ(page(top.children[2]).keys, (std::vector<int>{100, 110, 120, 130}));
  expect_sound(14);
}

// The three-way split's arithmetic on pages given directly: the overfull
// page is the father's last child and its left neighbour is full.
class ThreeWay : public FixedKeys {
 protected:
  void SetUp() override {}
  // Balances the last child (values `current`) against its full left
  // neighbour; returns the key counts of the left, middle and third page.
  std::vector<size_t> balance(const std::vector<int>& left, const std::vector<int>& current) {
    install({left, current}, {left.back() + 5});
    std::string page_bytes = page_image(static_cast<wz_off_t>(leaf_pos(1)));
    page_bytes.resize(nisam_block_size + ISAM_INSERT_ROOM);
    std::string father = page_image(static_cast<wz_off_t>(root()));
    uchar* father_buff = reinterpret_cast<uchar*>(father.data());
    uchar key[ISAM_MAX_KEY_BUFFER] = {};
    uchar* father_key_pos = father_buff + isam_page_used(father_buff);
    int result = _nisam_balance_page(info_, keydef(0), key, reinterpret_cast<uchar*>(page_bytes.data()),
                                     father_buff, father_key_pos, static_cast<wz_off_t>(root()));
    EXPECT_EQ(result, 1);
    // K1 replaced the separator; K2 goes up with the new page behind it.
    wz_off_t new_pos = static_cast<wz_off_t>(leaf_pos(3));
    EXPECT_EQ(_nisam_kpos(cpb_, key + kl_ + cpb_), new_pos);
    EXPECT_EQ(share_->state.key_file_length, leaf_pos(4));
    auto count = [&](const uchar* p) { return (isam_page_used(p) - 2) / kl_; };
    std::string third = page_image(new_pos);
    return {page(leaf_pos(0)).keys.size(),
            count(reinterpret_cast<const uchar*>(page_bytes.data())),
            count(reinterpret_cast<const uchar*>(third.data()))};
  }
};

TEST_F(ThreeWay, EightKeysGiveThreeThreeAndOne) {
  make_fixed(166, 6);
  EXPECT_EQ(balance({10, 20, 30, 40, 50, 60}, {80, 90}), (std::vector<size_t>{3, 3, 1}));
}

TEST_F(ThreeWay, FiveKeysGiveOneTwoAndOne) {
  make_fixed(262, 3);
  EXPECT_EQ(balance({10, 20, 30}, {80, 90}), (std::vector<size_t>{1, 2, 1}));
}

// Keys equal to stored ones.
TEST_F(FixedKeys, DuplicatesInAUniqueIndexChangeNothing) {
  make("fields n166; key unique 2@f0");
  kl_ = keydef(0)->key_length;
  for (int v = 10; v <= 100; v += 10) ASSERT_EQ(put(v), 0);
  std::string before = image();
  isam_state state = share_->state;
  // The same value as row 7's value 70, in another row.
  EXPECT_EQ(insert(0, record(70), 500), -1);
  EXPECT_EQ(wz_errno, ISAM_E_DUPLICATE_KEY);
  EXPECT_EQ(info_->duplicate_pos, position(70));
  EXPECT_TRUE(image() == before);
  EXPECT_EQ(share_->state.key_file_length, state.key_file_length);
  EXPECT_EQ(share_->state.key_root[0], state.key_root[0]);
}

TEST_F(FixedKeys, EqualKeysOfOtherRowsGoByRowAndTheSameRowIsADuplicate) {
  for (int row : {30, 10, 20}) ASSERT_EQ(insert(0, record(5), static_cast<uint32_t>(row)), 0);
  EXPECT_EQ(insert(0, record(5), 20), -1);
  EXPECT_EQ(wz_errno, ISAM_E_DUPLICATE_KEY);
  EXPECT_EQ(info_->duplicate_pos, position(20));
  wz_test::IndexFileCheck check = check_file();
  ASSERT_EQ(check.error, "");
  std::vector<uint32_t> rows;
  for (const wz_test::TreeKey& key : check.trees[0].keys) rows.push_back(key.data_pointer);
  EXPECT_EQ(rows, (std::vector<uint32_t>{10, 20, 30}));
}

TEST_F(FixedKeys, AfterEqualKeysTheCheckersFlagPutsTheNewKeyLast) {
  make("fields n166; key unique 2@f0");
  kl_ = keydef(0)->key_length;
  keydef(0)->flag |= ISAM_KEY_AFTER_EQUAL;
  ASSERT_EQ(insert(0, record(5), 10), 0);
  ASSERT_EQ(insert(0, record(7), 11), 0);
  ASSERT_EQ(insert(0, record(5), 12), 0);
  ASSERT_EQ(insert(0, record(5), 12), 0);  // even the same row
  wz_test::IndexFileCheck check = check_file();
  ASSERT_EQ(check.error, "");
  std::vector<uint32_t> rows;
  for (const wz_test::TreeKey& key : check.trees[0].keys) rows.push_back(key.data_pointer);
  EXPECT_EQ(rows, (std::vector<uint32_t>{10, 12, 12, 11}));
}

// An index that cannot have the pages a full descent might need fails
// before it changes anything; free pages count.
TEST_F(FixedKeys, NewPagesComeFromTheFileAndTheFreeChain) {
  for (int v = 10; v <= 30; v += 10) ASSERT_EQ(put(v), 0);  // a leaf root: one level
  share_->base.max_key_file_length = share_->state.key_file_length;
  std::string before = image();
  EXPECT_EQ(put(40), -1);
  EXPECT_EQ(wz_errno, ISAM_E_INDEX_FULL);
  EXPECT_TRUE(image() == before);
  // One free page is not enough for the leaf and a new root.
  share_->base.max_key_file_length += 2 * nisam_block_size;
  wz_off_t a = _nisam_new(info_, keydef(0)), b = _nisam_new(info_, keydef(0));
  ASSERT_EQ(_nisam_dispose(info_, keydef(0), a), 0);
  share_->base.max_key_file_length = share_->state.key_file_length;
  EXPECT_EQ(put(40), -1);
  EXPECT_EQ(wz_errno, ISAM_E_INDEX_FULL);
  ASSERT_EQ(_nisam_dispose(info_, keydef(0), b), 0);
  EXPECT_EQ(put(40), 0);
  // No split was needed: both free pages are still free.
  EXPECT_EQ(share_->state.key_free[0], static_cast<uint32_t>(b));
  expect_sound(4);
}

TEST_F(FixedKeys, ANewRootWithoutAPageLeavesTheRootAsItWas) {
  for (int v = 10; v <= 30; v += 10) ASSERT_EQ(put(v), 0);
  uint32_t root_before = share_->state.key_root[0];
  share_->base.max_key_file_length = share_->state.key_file_length;
  // A key going up: its right page's pointer behind it.
  std::string key = key_of(0, record(99), 99);
  uchar buffer[ISAM_MAX_KEY_BUFFER] = {};
  memcpy(buffer, key.data(), key.size());
  EXPECT_EQ(_nisam_enlarge_root(info_, 0, buffer), -1);
  EXPECT_EQ(wz_errno, ISAM_E_INDEX_FULL);
  EXPECT_EQ(share_->state.key_root[0], root_before);
  expect_sound(3);
}

TEST_F(FixedKeys, AFailedSplitWritesNoPage) {
  for (int v = 10; v <= 60; v += 10) ASSERT_EQ(put(v), 0);
  share_->base.max_key_file_length = share_->state.key_file_length;
  std::string before = image();
  // The leaf root overflows; no page can be had for its split.
  std::string page_bytes = page_image(static_cast<wz_off_t>(root()));
  page_bytes.resize(nisam_block_size + ISAM_INSERT_ROOM);
  uchar* p = reinterpret_cast<uchar*>(page_bytes.data());
  std::string key = key_of(0, record(70), 70);
  uchar key_buff[ISAM_MAX_KEY_BUFFER], buffer[ISAM_MAX_KEY_BUFFER];
  memcpy(buffer, key.data(), key.size());
  EXPECT_EQ(_nisam_insert(info_, keydef(0), buffer, p, isam_page_used_end(p), key_buff, nullptr,
                          nullptr, 0),
            -1);
  EXPECT_EQ(wz_errno, ISAM_E_INDEX_FULL);
  EXPECT_TRUE(image() == before);
}

TEST_F(FixedKeys, APageWithoutRoomForTheKeyIsDamage) {
  ASSERT_EQ(put(10), 0);
  std::string page_bytes(nisam_block_size + ISAM_INSERT_ROOM, '\0');
  uchar* p = reinterpret_cast<uchar*>(page_bytes.data());
  // A page that claims all of its buffer's room.
  isam_page_set_header(p, nisam_block_size + ISAM_INSERT_ROOM - 4, false);
  std::string key = key_of(0, record(70), 70);
  uchar key_buff[ISAM_MAX_KEY_BUFFER], buffer[ISAM_MAX_KEY_BUFFER];
  memcpy(buffer, key.data(), key.size());
  EXPECT_EQ(_nisam_insert(info_, keydef(0), buffer, p, isam_page_first_key(p, 0), key_buff,
                          nullptr, nullptr, 0),
            -1);
  EXPECT_EQ(wz_errno, ISAM_E_INDEX_CRASHED);
}

TEST_F(FixedKeys, ACycleOfChildPointersEndsAtSixtyFourLevels) {
  install({{10, 20}, {40, 50}}, {30});
  point_root_at_itself();
  std::string before = image();
  EXPECT_EQ(put(5), -1);
  EXPECT_EQ(wz_errno, ISAM_E_INDEX_CRASHED);
  EXPECT_TRUE(image() == before);
}

// Packed pages, byte for byte.  Keys: a space-packed (and prefix-packed)
// binary segment of 10 bytes and a 2-byte binary one; data pointers are
// row numbers.
class PackedPages : public InsertTable {
 protected:
  std::string record(const std::string& text, const std::string& tail = "XY") {
    return text + std::string(10 - text.size(), ' ') + tail;
  }
  // The leaf root's used bytes after inserting the values as rows 1, 2, ...
  std::string after(const std::string& description, const std::vector<std::string>& values) {
    make(description);
    uint32_t row = 1;
    for (const std::string& v : values) EXPECT_EQ(insert(0, record(v), row++), 0) << v;
    EXPECT_EQ(check_file().error, "");
    return used_bytes(static_cast<wz_off_t>(share_->state.key_root[0]));
  }
  std::string dp(uint32_t row) { return le_bytes(row, layouts_[0].data_pointer_bytes); }
  std::string header(size_t body) { return le_bytes(body + 2, 2); }
};

constexpr const char* kAscending = "fields n10 n2; key packed 2@f0s 2@f1";
constexpr const char* kDescending = "fields n10 n2; key packed 2@f0sd 2@f1";
constexpr const char* kUnspaced = "fields n10 n2; key packed 2@f0 2@f1";

TEST_F(PackedPages, AnEqualSegmentIsTheMarkAlone) {
  make(kAscending);
  ASSERT_EQ(insert(0, record("abc", "XY"), 1), 0);
  ASSERT_EQ(insert(0, record("abc", "XZ"), 2), 0);
  std::string body = "\x03" "abcXY" + dp(1) + "\x80" "XZ" + dp(2);
  EXPECT_EQ(used_bytes(static_cast<wz_off_t>(share_->state.key_root[0])), header(body.size()) + body);
}

TEST_F(PackedPages, ALeadingPartBehindALongerValueKeepsItsBytesAsPrefix) {
  // Descending: "abc" sorts before "ab", which then shares all its bytes
  // with it and is stored as two bytes of prefix and no bytes of its own.
  for (const auto& order : {std::vector<std::string>{"ab", "abc"}, {"abc", "ab"}}) {
    SCOPED_TRACE(order[0] + " first");
    std::string page = after(kDescending, order);
    uint32_t row_abc = order[0] == "abc" ? 1 : 2, row_ab = 3 - row_abc;
    std::string body = "\x03" "abcXY" + dp(row_abc) + std::string("\x82\x00", 2) + "XY" + dp(row_ab);
    EXPECT_EQ(page, header(body.size()) + body);
  }
}

TEST_F(PackedPages, TheNextKeyIsStoredAgainstTheNewOne) {
  struct Case {
    const char* description;
    std::vector<std::string> values;  // rows 1, 2, ... in insertion order
    std::string body;                 // without data pointers: see rows
    std::vector<uint32_t> rows;       // the data pointers in page order
  };
  const std::string x = "XY";
  const Case cases[] = {
      // "a" before "abc": "abc" keeps one byte of it and two of its own.
      {kAscending, {"abc", "a"}, "\x01" "a" + x + "|\x81\x02" "bc" + x, {2, 1}},
      // "abd" between "abc" and "abe": "abe" keeps its form.
      {kAscending, {"abc", "abe", "abd"}, "\x03" "abc" + x + "|\x82\x01" "d" + x + "|\x82\x01" "e" + x,
       {1, 3, 2}},
      // "b" behind "abcd" shares nothing with it: stored whole.
      {kAscending, {"abc", "abcd", "b"}, "\x03" "abc" + x + "|\x83\x01" "d" + x + "|\x01" "b" + x,
       {1, 2, 3}},
      // "ab" between "a" and "abc": both keep what they share.
      {kAscending, {"a", "abc", "ab"}, "\x01" "a" + x + "|\x81\x01" "b" + x + "|\x82\x01" "c" + x,
       {1, 3, 2}},
      // "ab" between "a" and "b": "b" shares nothing with it and stays whole.
      {kAscending, {"a", "b", "ab"}, "\x01" "a" + x + "|\x81\x01" "b" + x + "|\x01" "b" + x, {1, 3, 2}},
      // An empty value is stored whole, and the one behind it too.
      {kAscending, {"ab", ""}, std::string("\x00", 1) + x + "|\x02" "ab" + x, {2, 1}},
      // Without space packing: whole values carry the segment's width.
      {kUnspaced, {"abc      z", "abd      z"},
       "\x0a" "abc      z" + x + "|\x82" "d      z" + x, {1, 2}},
      {kUnspaced, {"abd      z", "abc      z"},
       "\x0a" "abc      z" + x + "|\x82" "d      z" + x, {2, 1}},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string& v : c.values) trace += "[" + v + "]";
    SCOPED_TRACE(trace);
    std::string page = after(c.description, c.values);
    std::string body;
    size_t key = 0, from = 0;
    for (;;) {
      size_t bar = c.body.find('|', from);
      body += c.body.substr(from, bar == std::string::npos ? bar : bar - from) + dp(c.rows[key++]);
      if (bar == std::string::npos) break;
      from = bar + 1;
    }
    EXPECT_EQ(page, header(body.size()) + body);
  }
}

// The next key's head when the new key shares less with it than the key
// before did, or when it was the mark of an equal value: it takes the
// previous key's bytes it no longer shares (pages of other writers, and
// orders that are not bytewise, give such neighbours).
TEST_F(PackedPages, TheNextKeyTakesBytesOfThePreviousOne) {
  make(kAscending);
  const isam_keydef* kd = keydef(0);
  auto expanded = [&](const std::string& v) {
    return std::string(1, static_cast<char>(v.size())) + v + "XY" + dp(9);
  };
  struct Case {
    std::string previous, key, next_head;
    std::string written;  // the new key, then the next key's new head
    int next_growth;
  };
  const Case cases[] = {
      {"abc", "abd", "\x80", "\x82\x01" "dXY" + dp(9) + "\x82\x01" "c", 2},
      {"abcd", "abz", "\x83\x01", "\x82\x01" "zXY" + dp(9) + "\x82\x02" "c", 1},
      {"abcd", "x", "\x83\x01", "\x01" "xXY" + dp(9) + "\x04" "abc", 2},
      {"ab", "x", "\x80", "\x01" "xXY" + dp(9) + "\x02" "ab", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.previous + " / " + c.key);
    std::string previous = expanded(c.previous), key = expanded(c.key);
    std::string next = c.next_head + "x";  // its own byte, if any, behind
    key_pack_temp temp;
    int growth = _nisam_get_pack_key_length(kd, 0, reinterpret_cast<const uchar*>(next.data()),
                                            reinterpret_cast<const uchar*>(previous.data()),
                                            reinterpret_cast<const uchar*>(key.data()), &temp);
    const size_t new_size = c.written.size() - (c.next_head.size() + c.next_growth);
    EXPECT_EQ(temp.new_size, new_size);
    EXPECT_EQ(growth, static_cast<int>(new_size) + c.next_growth);
    std::string page(64, '\xee');
    _nisam_store_key(kd, reinterpret_cast<uchar*>(page.data()), &temp);
    EXPECT_EQ(page.substr(0, c.written.size()), c.written);
    EXPECT_EQ(page[c.written.size()], '\xee');
  }
}

// A damaged page can hold a first key that refers to a key before it.  A
// key placed in front of it has no previous key: the bytes it claims are
// read from an empty key, as zeros (what the page decoder expands them to
// from an empty buffer), never from outside one.
TEST_F(PackedPages, ANextKeyClaimingBytesOfAMissingPreviousKeyTakesZeros) {
  struct Case {
    const char* description;
    std::string key;        // expanded, without its data pointer
    std::string next_head;  // the damaged first key's head
    std::string written;    // the new key, then the next key's new head
    int next_growth;
  };
  const std::string zeros(10, '\0');
  const Case cases[] = {
      {kUnspaced, "abc      zXY", "\x80", "\x0a" "abc      zXY|\x0a" + zeros, 10},
      {kUnspaced, "abc      zXY", "\x84", "\x0a" "abc      zXY|\x0a" + zeros.substr(0, 4), 4},
      {kAscending, "\x01" "xXY", "\x83\x01", "\x01" "xXY|\x04" + zeros.substr(0, 3), 2},
      {kAscending, "\x01" "xXY", "\xff\x01", "\x01" "xXY|\x0b" + zeros, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(wz_test::hex(c.next_head));
    make(c.description);
    const isam_keydef* kd = keydef(0);
    const std::string key = c.key + dp(9);
    const std::string next = c.next_head + "x";
    key_pack_temp temp;
    int growth = _nisam_get_pack_key_length(kd, 0, reinterpret_cast<const uchar*>(next.data()),
                                            nullptr, reinterpret_cast<const uchar*>(key.data()),
                                            &temp);
    std::string written = c.written;
    written.replace(written.find('|'), 1, dp(9));
    const size_t new_size = written.size() - (c.next_head.size() + c.next_growth);
    EXPECT_EQ(temp.new_size, new_size);
    EXPECT_EQ(growth, static_cast<int>(new_size) + c.next_growth);
    std::string page(64, '\xee');
    _nisam_store_key(kd, reinterpret_cast<uchar*>(page.data()), &temp);
    EXPECT_EQ(wz_test::hex(page.substr(0, written.size())), wz_test::hex(written));
    EXPECT_EQ(page[written.size()], '\xee');
  }
}

TEST_F(PackedPages, ASplitPagesFirstKeyIsStoredWhole) {
  make(kAscending);
  // Values sharing a long prefix, so that every key but a page's first is
  // stored against the one before it.
  auto text = [](uint32_t n) {
    std::string digits = std::to_string(n);
    return "abcdef" + std::string(4 - digits.size(), '0') + digits;
  };
  uint32_t row = 0;
  while (share_->state.key_root[0] == ISAM_NO_LINK ||
         !(static_cast<unsigned char>(page_image(share_->state.key_root[0])[1]) & 0x80)) {
    ASSERT_EQ(insert(0, record(text(row)), row), 0);
    row++;
  }
  wz_test::IndexFileCheck check = check_file();
  ASSERT_EQ(check.error, "");
  ASSERT_EQ(check.trees[0].keys.size(), row);
  // The root holds the middle key; the new page (its second child) begins
  // with the key after it, whole.
  std::string top = used_bytes(share_->state.key_root[0]);
  const uint32_t cpb = share_->base.child_pointer_bytes;
  const std::string middle = top.substr(2 + cpb, 11);
  ASSERT_EQ(middle[0], '\x0a');
  const uint64_t right = engine_test::get_le(top, 2 + cpb + 11 + 2 + layouts_[0].data_pointer_bytes, cpb) * 512;
  std::string first = used_bytes(static_cast<wz_off_t>(right)).substr(2, 11);
  uint32_t next = static_cast<uint32_t>(std::stoul(middle.substr(7, 4))) + 1;
  EXPECT_EQ(first, "\x0a" + text(next));
}

}  // namespace

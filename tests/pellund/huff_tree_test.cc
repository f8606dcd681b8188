// Byte and value trees built from hand-made counts and from the distinct
// values of real rows: their leaves (dummies included), shapes, estimated
// description and code sizes, all worked out by hand.
#include "programs/pellund/huff_tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/pack_bits.h"
#include "programs/pellund/pack_stats.h"
#include "tests/pellund/pellund_fixture.h"

namespace {

using pellund_test::PellundTest;

// The tree as text: a leaf is its symbol, an inner element (left right);
// counts after a colon.
std::string shape(const huffman_element* e) {
  if (!e->left) return std::to_string(e->symbol) + ":" + std::to_string(e->count);
  return "(" + shape(e->left) + " " + shape(e->right) + "):" + std::to_string(e->count);
}

struct ByteCase {
  std::string name;
  std::vector<std::pair<int, uint32_t>> counts;
  uint32_t min_symbol, max_symbol, symbol_count, symbol_bits;
  std::string shape;
  uint64_t coded_bytes, description_bytes;
};

class HuffTreeTest : public PellundTest {
 protected:
  void SetUp() override { make_queue(); }
};

TEST_F(HuffTreeTest, ByteTrees) {
  const ByteCase cases[] = {
      // Heap order: a and b (1 each) merge first, a on the left.  Codes
      // take 2 + 4 = 6 bits; the tree (3 x 3 + 1 x 4 + 35) / 8 = 6 bytes.
      {"three", {{'a', 1}, {'b', 1}, {'c', 2}}, 'a', 'c', 3, 2, "((97:1 98:1):2 99:2):4", 1, 6},
      // One byte: a dummy below it, of count 0; symbol bits from before it.
      {"one", {{'x', 5}}, 'w', 'x', 2, 1, "(119:0 120:5):5", 1, 4},
      // Only byte 0: the dummy is 1.
      {"zero", {{0, 3}}, 0, 1, 2, 1, "(1:0 0:3):3", 1, 4},
      // No byte: two dummies of symbol 1.
      {"none", {}, 0, 1, 2, 1, "(1:0 1:0):0", 0, 4},
  };
  for (const ByteCase& k : cases) {
    SCOPED_TRACE(k.name);
    column_stats column{};
    for (auto [byte, n] : k.counts) column.byte_counts[byte] = n;
    huffman_tree tree{};
    ASSERT_EQ(make_huff_tree(&tree, &column, &queue_), 0);
    EXPECT_EQ(column.tree, &tree);
    EXPECT_EQ(tree.column, &column);
    EXPECT_EQ(tree.min_symbol, k.min_symbol);
    EXPECT_EQ(tree.max_symbol, k.max_symbol);
    EXPECT_EQ(tree.symbol_count, k.symbol_count);
    EXPECT_EQ(tree.symbol_bits, k.symbol_bits);
    EXPECT_EQ(tree.offset_bits, max_bit(k.symbol_count - 1) + 1);
    EXPECT_EQ(shape(tree.root), k.shape);
    EXPECT_EQ(tree.coded_bytes, k.coded_bytes);
    EXPECT_EQ(tree.description_bytes, k.description_bytes);
    wz_no_flags_free(tree.nodes);
  }
}

// Every byte once: 256 leaves of 8-bit codes, 256 bytes; the tree
// (256 x 9 + 254 x 10 + 35) / 8 = 609 bytes.  Rebuilding a small tree in
// the same element array enlarges it.
TEST_F(HuffTreeTest, AllBytesAndRebuild) {
  column_stats small{};
  small.byte_counts['a'] = 1;
  small.byte_counts['b'] = 1;
  huffman_tree tree{};
  ASSERT_EQ(make_huff_tree(&tree, &small, &queue_), 0);
  column_stats all{};
  for (uint32_t& c : all.byte_counts) c = 1;
  ASSERT_EQ(make_huff_tree(&tree, &all, &queue_), 0);
  EXPECT_EQ(tree.symbol_count, 256u);
  EXPECT_EQ(tree.min_symbol, 0u);
  EXPECT_EQ(tree.max_symbol, 255u);
  EXPECT_EQ(tree.coded_bytes, 256u);
  EXPECT_EQ(tree.description_bytes, 609u);
  EXPECT_EQ(tree.root->count, 256u);
  EXPECT_EQ(all.tree, &tree);
  wz_no_flags_free(tree.nodes);
}

class ValueTreeTest : public HuffTreeTest {
 protected:
  // The statistics of a table "fields n5 n3" of the given 3-byte values.
  column_stats* gather(const std::string& name, const std::vector<std::string>& values) {
    std::vector<std::string> rows;
    for (const std::string& v : values) rows.push_back(pellund_test::kHead + v);
    make_table(name, "fields n5 n3", rows);
    isam_info* info = open_locked(name);
    table_group g{};
    g.tables = &info;
    g.count = 1;
    columns_ = init_huff_count(info, static_cast<uint32_t>(values.size()));
    EXPECT_EQ(get_statistic(&g, columns_, report(), &checksum_), 0);
    return columns_;
  }
  void TearDown() override {
    free_counts_and_tree_and_queue(nullptr, 0, columns_, 2, &queue_);
    PellundTest::TearDown();
  }
  column_stats* columns_ = nullptr;
};

// Value trees.  Values in order of first appearance: bbb 0, aaa 1, ccc 2;
// leaves in value order: aaa (1), bbb (3), ccc (2).  aaa and ccc merge
// first.  Codes take 3 + 6 = 9 bits, 2 bytes; the tree ((2 + 1) x 3 + 1 x
// (3 + 1) + 49) / 8 = 7 bytes, and 9 value bytes.  One value: one leaf, no
// code bits; the tree (2 x 1 - 1 x 3 + 49) / 8 = 6 bytes, and 3 value bytes.
TEST_F(ValueTreeTest, ValuesNumberedByFirstAppearance) {
  struct Case {
    std::vector<std::string> values;
    uint32_t symbol_count;
    std::string shape;
    uint64_t coded_bytes, description_bytes;
  };
  const Case cases[] = {
      {{"bbb", "aaa", "bbb", "ccc", "bbb", "ccc"}, 3, "((1:1 2:2):3 0:3):6", 2, 7 + 9},
      {{"zzz", "zzz"}, 1, "0:2", 0, 6 + 3},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.shape);
    column_stats* c = gather("t" + std::to_string(n++), k.values);
    ASSERT_NE(c[1].value_buffer, nullptr);
    huffman_tree tree{};
    ASSERT_EQ(make_huff_tree(&tree, &c[1], &queue_), 0);
    EXPECT_EQ(tree.symbol_count, k.symbol_count);
    EXPECT_EQ(tree.min_symbol, 0u);
    EXPECT_EQ(tree.max_symbol, k.symbol_count - 1);
    EXPECT_EQ(shape(tree.root), k.shape);
    EXPECT_EQ(tree.coded_bytes, k.coded_bytes);
    EXPECT_EQ(tree.description_bytes, k.description_bytes);
    wz_no_flags_free(tree.nodes);
    free_counts_and_tree_and_queue(nullptr, 0, columns_, 2, &queue_);
    columns_ = nullptr;
    make_queue();
  }
}

// A value tree of more leaves than the queue holds enlarges the queue.
TEST_F(ValueTreeTest, MoreValuesThanTheQueueHeld) {
  std::vector<std::string> values;
  for (int i = 0; i < 300; i++)
    values.push_back(std::string(1, static_cast<char>('a' + i % 26)) +
                     static_cast<char>('a' + i / 26) + "v");
  column_stats* c = gather("t", values);
  ASSERT_NE(c[1].value_buffer, nullptr);
  huffman_tree* trees = make_huff_trees(c, 2, &queue_);
  ASSERT_NE(trees, nullptr);
  EXPECT_GE(queue_.capacity, 300u);
  EXPECT_EQ(trees[1].symbol_count, 300u);
  EXPECT_EQ(trees[1].root->count, 300u);
  EXPECT_EQ(c[0].tree, &trees[0]);
  EXPECT_EQ(c[1].tree, &trees[1]);
  // 300 equal counts: 2 x 256 - 300 = 212 leaves at depth 8, 88 at depth
  // 9: 2488 bits, 311 bytes.
  EXPECT_EQ(trees[1].coded_bytes, 311u);
  free_counts_and_tree_and_queue(trees, 2, nullptr, 0, &queue_);
}

}  // namespace

// Joining byte trees at the edge of the allowance, codes and entry tables
// of hand-traced trees, codes past 32 bits from Fibonacci counts, and a
// tree too deep to code.
#include "programs/pellund/huff_codes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/pack_header_format.h"
#include "programs/pellund/pack_stats.h"
#include "tests/pellund/pellund_fixture.h"

namespace {

using pellund_test::PellundTest;

class HuffCodesTest : public PellundTest {
 protected:
  void SetUp() override { make_queue(); }
  void TearDown() override {
    free_counts_and_tree_and_queue(trees_, count_, nullptr, 0, &queue_);
    PellundTest::TearDown();
  }
  // Byte columns of the given counts, with their trees.
  void build(std::vector<std::vector<std::pair<int, uint32_t>>> counts) {
    count_ = static_cast<uint32_t>(counts.size());
    columns_.assign(count_, column_stats{});
    for (uint32_t i = 0; i < count_; i++)
      for (auto [byte, n] : counts[i]) columns_[i].byte_counts[byte] = n;
    trees_ = make_huff_trees(columns_.data(), count_, &queue_);
    ASSERT_NE(trees_, nullptr);
  }
  std::string code(const huffman_tree& tree, uint32_t symbol) {
    std::string bits;
    for (uint32_t i = tree.code_lengths[symbol]; i-- > 0;)
      bits += (tree.codes[symbol] >> i & 1) ? '1' : '0';
    return bits;
  }

  std::vector<column_stats> columns_;
  huffman_tree* trees_ = nullptr;
  uint32_t count_ = 0;
};

// Columns of 'a' and 'b', and of 'c' and 'd', x times each: apart each
// tree takes 4 bytes and ceil(2x / 8) of codes; together a tree of
// (2 x 4 + 4 x 3 + 34) / 8 = 6 bytes and x bytes of codes.  x = 516: 256
// bytes more than apart, joined; x = 519: 257 more, not.
TEST_F(HuffCodesTest, JoinWithin256Bytes) {
  for (uint32_t x : {516u, 519u}) {
    SCOPED_TRACE(x);
    build({{{'a', x}, {'b', x}}, {{'c', x}, {'d', x}}});
    verbose_ = true;
    wz_test::CaptureFd out(1);
    const int trees = join_same_trees(columns_.data(), count_, &queue_, report());
    const std::string report = out.finish();
    verbose_ = false;
    const bool joined = x == 516;
    EXPECT_EQ(trees, joined ? 1 : 2);
    EXPECT_EQ(report,
              std::string("Original trees:  2  After join: ") + (joined ? "1" : "2") + "\n");
    EXPECT_EQ(columns_[1].tree, joined ? &trees_[0] : &trees_[1]);
    EXPECT_EQ(trees_[0].tree_number, 1u);
    EXPECT_EQ(trees_[1].tree_number, joined ? 0u : 2u);
    EXPECT_EQ(trees_[1].nodes == nullptr, joined);
    // The first column now codes all four bytes.
    EXPECT_EQ(trees_[0].symbol_count, joined ? 4u : 2u);
    EXPECT_EQ(columns_[0].byte_counts['c'], joined ? x : 0u);
    free_counts_and_tree_and_queue(trees_, count_, nullptr, 0, &queue_);
    trees_ = nullptr;
    make_queue();
  }
}

// A column without bytes joins the first other byte column; a later one
// is compared with the summed counts.
TEST_F(HuffCodesTest, EmptyColumnJoinsFirstByteColumn) {
  build({{}, {{'a', 1000}, {'b', 3000}}, {{'z', 5}, {'y', 9}}});
  EXPECT_EQ(join_same_trees(columns_.data(), count_, &queue_, report()), 1);
  EXPECT_EQ(columns_[1].tree, &trees_[0]);
  EXPECT_EQ(columns_[2].tree, &trees_[0]);
  EXPECT_EQ(trees_[0].symbol_count, 4u);
  EXPECT_EQ(columns_[0].byte_counts['y'], 9u);
}

// Codes of hand-traced trees and their entry tables: equal counts merge in
// the heap's order, giving ((b c) (a d)); counts 1, 1, 2 give ((a b) c).
TEST_F(HuffCodesTest, CodesAndEntryTables) {
  build({{{'a', 1}, {'b', 1}, {'c', 1}, {'d', 1}}, {{'a', 1}, {'b', 1}, {'c', 2}}});
  trees_[0].tree_number = 1;  // numbered apart (joining would share them)
  trees_[1].tree_number = 2;
  ASSERT_EQ(make_huff_decode_table(trees_, count_), 0);
  EXPECT_EQ(code(trees_[0], 'b'), "00");
  EXPECT_EQ(code(trees_[0], 'c'), "01");
  EXPECT_EQ(code(trees_[0], 'a'), "10");
  EXPECT_EQ(code(trees_[0], 'd'), "11");
  EXPECT_EQ(trees_[0].code_lengths['e'], 0u);
  EXPECT_EQ(trees_[0].max_code_length, 2u);
  EXPECT_EQ(code(trees_[1], 'a'), "00");
  EXPECT_EQ(code(trees_[1], 'b'), "01");
  EXPECT_EQ(code(trees_[1], 'c'), "1");

  constexpr uint16_t L = ISAM_PACK_LEAF;
  uint16_t table[6];
  trees_[0].max_offset = 2;
  EXPECT_EQ(make_offset_code_tree(&trees_[0], trees_[0].root, 0, table), 6u);
  EXPECT_EQ(std::vector<uint16_t>(table, table + 6),
            (std::vector<uint16_t>{2, 3, L | 'b', L | 'c', L | 'a', L | 'd'}));
  EXPECT_EQ(trees_[0].max_offset, 3u);
  trees_[1].max_offset = 2;
  EXPECT_EQ(make_offset_code_tree(&trees_[1], trees_[1].root, 0, table), 4u);
  EXPECT_EQ(std::vector<uint16_t>(table, table + 4),
            (std::vector<uint16_t>{2, L | 'c', L | 'a', L | 'b'}));
  EXPECT_EQ(trees_[1].max_offset, 2u);
}

// Fibonacci counts make the deepest code as long as there are symbols but
// one: 45 symbols, codes of up to 44 bits, each a prefix of none other.
TEST_F(HuffCodesTest, CodesPast32Bits) {
  std::vector<std::pair<int, uint32_t>> counts;
  uint32_t a = 1, b = 1;
  for (int s = 0; s < 45; s++, b = a + b, a = b - a) counts.emplace_back(s, a);
  build({counts});
  trees_[0].tree_number = 1;
  ASSERT_EQ(make_huff_decode_table(trees_, count_), 0);
  EXPECT_EQ(trees_[0].max_code_length, 44u);
  std::vector<std::string> codes;
  for (int s = 0; s < 45; s++) codes.push_back(code(trees_[0], s));
  for (size_t i = 0; i < codes.size(); i++)
    for (size_t j = 0; j < codes.size(); j++)
      if (i != j) {
        EXPECT_NE(codes[j].rfind(codes[i], 0), 0u) << i << " prefixes " << j;
      }
}

// A chain of 65 inner elements: its deepest leaves lie 65 levels down.
TEST(HuffCodesDepthTest, TooDeepToCode) {
  std::vector<huffman_element> nodes(2 * 66);
  for (uint32_t i = 0; i < 66; i++) {
    nodes[i].count = 1;
    nodes[i].left = nullptr;
    nodes[i].symbol = i;
  }
  huffman_element* below = &nodes[0];
  for (uint32_t i = 1; i < 66; i++) {
    nodes[65 + i].count = below->count + 1;
    nodes[65 + i].left = below;
    nodes[65 + i].right = &nodes[i];
    below = &nodes[65 + i];
  }
  column_stats column{};
  huffman_tree tree{};
  tree.root = below;
  tree.column = &column;
  tree.tree_number = 1;
  tree.symbol_count = 66;
  EXPECT_EQ(make_huff_decode_table(&tree, 1), 1);
  wz_no_flags_free(tree.codes);
  // One level less codes.
  tree.root = below->left;
  EXPECT_EQ(make_huff_decode_table(&tree, 1), 0);
  EXPECT_EQ(tree.max_code_length, 64u);
  wz_no_flags_free(tree.codes);
}

}  // namespace

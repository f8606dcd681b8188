// Column statistics gathered from rows read through real tables, the row
// checksum against Python, and the cost estimate against a Huffman cost
// computed with Python's heapq.
#include "programs/pellund/pack_stats.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "programs/pellund/table_group.h"
#include "programs/pellund/huff_tree.h"
#include "tests/pellund/pellund_fixture.h"

namespace {

using pellund_test::PellundTest;

// The Huffman cost in bytes of each list of counts (zeros ignored; one
// count is paired with a 0), one python3 run for all.
std::vector<uint64_t> heapq_costs(const std::string& dir,
                                  const std::vector<std::array<uint32_t, 256>>& lists) {
  std::string input;
  for (const auto& counts : lists) {
    for (uint32_t c : counts) input += std::to_string(c) + " ";
    input += "\n";
  }
  const std::string file = dir + "/counts";
  wz_test::write_file(file, input);
  int status = -1;
  std::string out = wz_test::run_command(
      "python3 -c \"import heapq,sys\n"
      "for line in open(sys.argv[1]):\n"
      "  w=[int(x) for x in line.split() if x!='0']\n"
      "  if not w: print(0); continue\n"
      "  if len(w)==1: w.append(0)\n"
      "  heapq.heapify(w); t=0\n"
      "  while len(w)>1:\n"
      "    s=heapq.heappop(w)+heapq.heappop(w); t+=s; heapq.heappush(w,s)\n"
      "  print((t+7)//8)\" '" +
          file + "'",
      &status);
  EXPECT_EQ(status, 0) << out;
  std::vector<uint64_t> costs;
  std::istringstream in(out);
  for (uint64_t c; in >> c;) costs.push_back(c);
  EXPECT_EQ(costs.size(), lists.size());
  return costs;
}

class CostTest : public PellundTest {
 protected:
  void SetUp() override { make_queue(); }
};

TEST_F(CostTest, HuffmanCostAgainstHeapq) {
  std::vector<std::array<uint32_t, 256>> lists;
  auto add = [&lists](std::initializer_list<std::pair<int, uint32_t>> counts) {
    std::array<uint32_t, 256> c{};
    for (auto [byte, n] : counts) c[byte] = n;
    lists.push_back(c);
  };
  add({});                    // no symbol
  add({{0, 5}});              // one symbol: 0 pairs with byte 1
  add({{200, 9}});            // one symbol: pairs with byte 0
  add({{'a', 3}, {'b', 3}});  // two
  add({{1, 1}, {2, 1}, {3, 2}, {4, 4}, {5, 8}, {6, 16}, {7, 32}});  // skewed
  std::mt19937 gen(385);
  for (int i = 0; i < 40; i++) {
    std::array<uint32_t, 256> c{};
    const int symbols = i < 10 ? 256 : 1 + static_cast<int>(gen() % 60);
    for (int s = 0; s < symbols; s++)
      c[i < 10 ? s : gen() % 256] = 1 + gen() % (i % 2 ? 5 : 100000);
    lists.push_back(c);
  }
  // Large counts: the costs pass 2^32 bits in their sums.
  {
    std::array<uint32_t, 256> c{};
    for (int s = 0; s < 200; s++) c[s] = 20000000 + s;
    lists.push_back(c);
  }
  const std::vector<uint64_t> expected = heapq_costs(dir_.path(), lists);
  for (size_t i = 0; i < lists.size() && i < expected.size(); i++) {
    column_stats column{};
    std::copy(lists[i].begin(), lists[i].end(), column.byte_counts);
    EXPECT_EQ(calc_packed_length(&column, false, &queue_), expected[i]) << "list " << i;
  }
}

TEST_F(CostTest, TreeCostIsAddedToTheCodes) {
  // Two symbols 'a' and 'c': the codes take 8 bits (1 byte); the tree
  // (0 x ... + 2 x (max_bit(2) + 1) + 34) / 8 = 40 / 8 = 5 bytes.
  column_stats column{};
  column.byte_counts['a'] = 3;
  column.byte_counts['c'] = 5;
  EXPECT_EQ(calc_packed_length(&column, false, &queue_), 1u);
  EXPECT_EQ(calc_packed_length(&column, true, &queue_), 6u);
  // 256 symbols of 1: 256 bytes of 8-bit codes; the tree
  // (254 x (8 + 2) + 256 x (8 + 1) + 34) / 8 = 4878 / 8 = 609.
  for (uint32_t& c : column.byte_counts) c = 1;
  EXPECT_EQ(calc_packed_length(&column, true, &queue_), 256u + 609u);
}

TEST(CompareTest, ValuesAndCounts) {
  column_stats column{};
  column.length = 3;
  const uchar a[] = {0x01, 0xFF, 0x00}, b[] = {0x01, 0x01, 0x7F}, c[] = {0x01, 0xFF, 0x00};
  EXPECT_EQ(compare_tree(&column, a, b), 0xFF - 0x01);  // unsigned bytes
  EXPECT_EQ(compare_tree(&column, b, a), 0x01 - 0xFF);
  EXPECT_EQ(compare_tree(&column, a, c), 0);
  column.length = 1;  // only the column's length counts
  EXPECT_EQ(compare_tree(&column, a, b), 0);

  const uint32_t small = 7, big = 0x80000001, big2 = 0x80000001;
  EXPECT_EQ(compare_huff_elements(nullptr, &small, &big), -1);
  EXPECT_EQ(compare_huff_elements(nullptr, &big, &small), 1);
  EXPECT_EQ(compare_huff_elements(nullptr, &big, &big2), 0);
}

// The checksum of a table: the XOR over the rows of each row's checksum
// (rotate the 32-bit sum left by one bit, add the byte), from Python.
uint32_t python_checksum(const std::string& dir, const std::vector<std::string>& rows) {
  std::string hex_rows;
  for (const std::string& r : rows) hex_rows += wz_test::hex(r) + "\n";
  wz_test::write_file(dir + "/rows", hex_rows);
  std::string out = wz_test::run_command(
      "python3 -c \"import sys\nx=0\nfor line in open(sys.argv[1]):\n"
      "  c=0\n  for b in bytes.fromhex(line.strip()):\n"
      "    c=((c<<1)|(c>>31))&0xFFFFFFFF; c=(c+b)&0xFFFFFFFF\n  x^=c\nprint(x)\" '" +
      dir + "/rows'");
  return static_cast<uint32_t>(std::stoul(out));
}

class StatisticsTest : public PellundTest {
 protected:
  // Gathers the statistics of the open tables.
  column_stats* gather() {
    table_group g = group();
    uint32_t records = 0;
    EXPECT_EQ(group_records(&g, &records), 0);
    column_stats* columns = init_huff_count(handles_[0], records);
    EXPECT_NE(columns, nullptr);
    if (!columns) return nullptr;
    EXPECT_EQ(get_statistic(&g, columns, report(), &checksum_), 0);
    rows_read_ = g.records;
    column_count_ = handles_[0]->share->base.fields;
    columns_ = columns;
    return columns;
  }
  void TearDown() override {
    free_counts_and_tree_and_queue(nullptr, 0, columns_, column_count_, &queue_);
    PellundTest::TearDown();
  }

  static std::vector<uint32_t> counts(const column_stats& c, const std::string& bytes) {
    std::vector<uint32_t> out;
    for (unsigned char b : bytes) out.push_back(c.byte_counts[b]);
    return out;
  }
  static uint32_t total_count(const column_stats& c) {
    uint32_t sum = 0;
    for (uint32_t n : c.byte_counts) sum += n;
    return sum;
  }

  column_stats* columns_ = nullptr;
  uint32_t column_count_ = 0;
  uint32_t rows_read_ = 0;
};

TEST_F(StatisticsTest, EveryKindOfColumn) {
  using namespace std::string_literals;
  // Columns: n6 (type 0), e6 (1), p6 (2), z4 (3), n4 (distinct values).
  const std::vector<std::string> rows = {
      "ab    "s + "a     "s + "  ab  "s + "\0\0\0\0"s + "k1  "s,
      "  cd  "s + "      "s + "      "s + "ab\0\0"s + "k2  "s,
      "      "s + "  b   "s + "xyz   "s + "abc\0"s + "k1  "s,
      "\0\0\0\0\0\0"s + "abcdef"s + "      "s + "  \0\0"s + "k3  "s,
      "DELETE"s + "DELETE"s + "DELETE"s + "DELE"s + "DELE"s,
      "efghij"s + "abcdef"s + " q    "s + "\0\0\0\0"s + "k1  "s,
  };
  make_table("t", "fields n6 e6 p6 z4 n4", rows, {4});
  open_locked("t");
  column_stats* c = gather();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(rows_read_, 5u);
  std::vector<std::string> live = rows;
  live.erase(live.begin() + 4);
  EXPECT_EQ(checksum_, python_checksum(dir_.path(), live));

  // n6: trailing runs 4, 2, (empty), 0, 0; leading runs 0, 2, 0, 0.
  EXPECT_EQ(c[0].field_type, 0);
  EXPECT_EQ(std::vector<uint32_t>(c[0].end_space_rows, c[0].end_space_rows + 8),
            (std::vector<uint32_t>{2, 0, 1, 0, 1, 0, 0, 0}));
  EXPECT_EQ(c[0].end_space_total, 6u);
  EXPECT_EQ(c[0].end_space_max, 4u);
  EXPECT_EQ(std::vector<uint32_t>(c[0].pre_space_rows, c[0].pre_space_rows + 8),
            (std::vector<uint32_t>{3, 0, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(c[0].pre_space_total, 2u);
  EXPECT_EQ(c[0].empty_rows, 1u);
  EXPECT_EQ(c[0].zero_rows, 1u);
  EXPECT_EQ(c[0].zero_fill, 0u);
  // Leading spaces are counted as bytes, trailing ones are not.
  EXPECT_EQ(counts(c[0], " abcdefghij"), (std::vector<uint32_t>{2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(total_count(c[0]), 12u);

  // e6: trailing runs only; a space inside the value is a byte.
  EXPECT_EQ(c[1].end_space_total, 5u + 3u);
  EXPECT_EQ(c[1].end_space_max, 5u);
  EXPECT_EQ(c[1].pre_space_total, 0u);
  EXPECT_EQ(c[1].empty_rows, 1u);
  EXPECT_EQ(c[1].zero_fill, 0u);
  EXPECT_EQ(counts(c[1], " ab"), (std::vector<uint32_t>{2, 3, 3}));
  EXPECT_EQ(total_count(c[1]), 1u + 3u + 6u + 6u);

  // p6: leading runs only; trailing spaces stay bytes.
  EXPECT_EQ(c[2].end_space_total, 0u);
  EXPECT_EQ(c[2].pre_space_total, 2u + 1u);
  EXPECT_EQ(c[2].pre_space_max, 2u);
  EXPECT_EQ(c[2].empty_rows, 2u);
  EXPECT_EQ(counts(c[2], " abqxyz"), (std::vector<uint32_t>{2 + 2 + 3 + 1 + 4, 1, 1, 1, 1, 1, 1}));

  // z4: two zero rows; every other value ends in at least one zero.
  EXPECT_EQ(c[3].zero_rows, 2u);
  EXPECT_EQ(c[3].zero_fill, 1u);
  EXPECT_EQ(c[3].empty_rows, 0u);
  EXPECT_EQ(counts(c[3], std::string("\0 abc", 5)), (std::vector<uint32_t>{5, 2, 2, 2, 1}));

  // n4: three distinct values in order of first appearance, with counts.
  ASSERT_NE(c[4].value_buffer, nullptr);
  EXPECT_EQ(
      std::string(reinterpret_cast<char*>(c[4].value_buffer), c[4].value_end - c[4].value_buffer),
      "k1  k2  k3  ");
  EXPECT_EQ(c[4].values.element_count, 3u);
  const char* k1 = "k1  ";
  ASSERT_NE(tree_search(&c[4].values, k1, &c[4]), nullptr);
  EXPECT_EQ(tree_search(&c[4].values, k1, &c[4]), c[4].value_buffer);  // the kept copy
}

// How long a column keeps its distinct values: a 1-byte column while it has
// one; others while the copies fit 8188 bytes (4094 values of 2 bytes);
// none without rows.  With progress on, every 1000th row is counted.
TEST_F(StatisticsTest, DistinctValuesWhileTheyFit) {
  struct Case {
    std::string description;
    std::vector<std::string> rows;
    bool kept;
    std::string progress;
  };
  auto two_byte_values = [](int n) {
    std::vector<std::string> rows;
    for (int i = 0; i < n; i++)
      rows.push_back(pellund_test::kHead + static_cast<char>(1 + i / 255) +
                     static_cast<char>(1 + i % 255));
    return rows;
  };
  const Case cases[] = {
      {"fields n5 n1", {"ROWIDx", "ROWIDx", "ROWIDx"}, true, "            \r"},
      {"fields n5 n1", {"ROWIDx", "ROWIDy", "ROWIDx"}, false, "            \r"},
      {"fields n5 n2", two_byte_values(4094), true, "1000\r2000\r3000\r4000\r            \r"},
      {"fields n5 n2", two_byte_values(4095), false, "1000\r2000\r3000\r4000\r            \r"},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.rows.size());
    const std::string name = "t" + std::to_string(n++);
    make_table(name, k.description, k.rows);
    open_locked(name);
    progress_ = true;
    wz_test::CaptureFd out(1);
    column_stats* c = gather();
    std::string progress = out.finish();
    progress_ = false;
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(progress, k.progress);
    EXPECT_EQ(c[1].value_buffer != nullptr, k.kept);
    if (k.kept) {
      EXPECT_EQ(c[1].values.element_count * c[1].length,
                static_cast<uint32_t>(c[1].value_end - c[1].value_buffer));
    } else {
      EXPECT_EQ(c[1].values.element_count, 0u);  // the tree went too
    }
    free_counts_and_tree_and_queue(nullptr, 0, columns_, column_count_, &queue_);
    columns_ = nullptr;
    nisam_close(handles_.back());
    handles_.pop_back();
  }
}

TEST_F(StatisticsTest, NoRowsNoValueBuffers) {
  make_table("t", "fields n4 e5", {});
  open_locked("t");
  column_stats* c = gather();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(rows_read_, 0u);
  EXPECT_EQ(checksum_, 0u);
  for (int i = 0; i < 2; i++) EXPECT_EQ(c[i].value_buffer, nullptr);
}

// Declared types that only compressed files carry are gathered as plain
// columns: a "zero" column that is not zero keeps its bytes counted and
// its zero fill lowered to what its values end with.
TEST_F(StatisticsTest, CompressedOnlyTypesGatheredAsNormal) {
  using namespace std::string_literals;
  make_table("t", "fields n5 c3 v3 03",
             {pellund_test::kHead + "ab\0"s + " x "s + "cd\0"s,
              pellund_test::kHead + "ef\0"s + "  y"s + "gh\0"s});
  open_locked("t");
  column_stats* c = gather();
  ASSERT_NE(c, nullptr);
  for (int i = 1; i <= 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(c[i].field_type, 0);
    EXPECT_EQ(c[i].zero_fill, i == 2 ? 0u : 1u);
    EXPECT_EQ(total_count(c[i]), i == 2 ? 5u : 6u);
  }
  EXPECT_EQ(c[2].end_space_total, 1u);
  EXPECT_EQ(c[2].pre_space_total, 3u);
}

TEST_F(StatisticsTest, GroupsOfTooManyRowsAreRefused) {
  make_table("a", "fields n5", {"ROWI1"});
  make_table("b", "fields n5", {"ROWI2"});
  open_locked("a");
  open_locked("b");
  table_group g = group();
  uint32_t records = 0;
  ASSERT_EQ(group_records(&g, &records), 0);
  EXPECT_EQ(records, 2u);
  const uint32_t saved = handles_[0]->share->state.records;
  handles_[0]->share->state.records = UINT32_MAX;
  EXPECT_EQ(group_records(&g, &records), 1);
  handles_[0]->share->state.records = UINT32_MAX - 1;
  EXPECT_EQ(group_records(&g, &records), 0);
  EXPECT_EQ(records, UINT32_MAX);
  handles_[0]->share->state.records = saved;
}

}  // namespace

// The choice of packing on columns built as real rows and read through a
// table, each against a second program written in Python from the rules
// (tests/pellund/choice_oracle.py: statistics, costs from heapq, choice,
// summary), on random tables and on the cases that decide each rule; and
// the space-packing test on hand-computed statistics, ties included.
#include "programs/pellund/pack_choice.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/pack_bits.h"
#include "engine/pack_header_format.h"
#include "programs/pellund/huff_tree.h"
#include "tests/pellund/pellund_fixture.h"

namespace {

using pellund_test::PellundTest;

struct Choice {
  int type = 0;
  uint32_t flags = 0, count_bits = 0, threshold = 0, zero_fill = 0;
  uint64_t estimate = 0;
  int values = 0;
  std::string counts;  // the 256 byte counts, comma-separated
  bool operator==(const Choice&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Choice& c) {
  return out << "type " << c.type << " flags " << c.flags << " bits " << c.count_bits
             << " threshold " << c.threshold << " zero fill " << c.zero_fill << " estimate "
             << c.estimate << " values " << c.values << " counts " << c.counts;
}

class ChoiceTest : public PellundTest {
 protected:
  // Makes the table, gathers its statistics, chooses with the summary on,
  // and compares every column, the checksum and the summary with the
  // oracle's.  Returns the choices.
  std::vector<Choice> choose(const std::string& description, const std::vector<std::string>& rows,
                             const std::set<size_t>& deleted = {}) {
    const std::string name = "t" + std::to_string(tables_++);
    make_table(name, description, rows, deleted);
    isam_info* info = open_locked(name);
    if (!info) return {};
    table_group g{};
    g.tables = &info;
    g.count = 1;
    uint32_t records = 0;
    EXPECT_EQ(group_records(&g, &records), 0);
    column_stats* columns = init_huff_count(info, records);
    EXPECT_NE(columns, nullptr);
    if (!columns) return {};
    EXPECT_EQ(get_statistic(&g, columns, report(), &checksum_), 0);
    make_queue();
    const uint32_t fields = info->share->base.fields;
    verbose_ = true;
    wz_test::CaptureFd out(1);
    check_counts(columns, fields, g.records, &queue_, report());
    const std::string summary = out.finish();
    verbose_ = false;

    std::vector<Choice> got;
    for (uint32_t i = 0; i < fields; i++) {
      const column_stats& c = columns[i];
      Choice k{c.field_type, c.pack_flags,      c.count_bits,           c.space_threshold,
               c.zero_fill,  c.packed_estimate, c.value_buffer ? 1 : 0, ""};
      for (int b = 0; b < 256; b++) k.counts += (b ? "," : "") + std::to_string(c.byte_counts[b]);
      got.push_back(k);
    }
    const uint32_t checksum = checksum_;
    const uint32_t rows_read = g.records;
    free_counts_and_tree_and_queue(nullptr, 0, columns, fields, &queue_);

    // The oracle.
    std::string input = "rows " + std::to_string(records) + "\n";
    for (uint32_t i = 0; i < fields; i++)
      input += "col " + std::to_string(info->share->fields[i].type) + " " +
               std::to_string(info->share->fields[i].length) + "\n";
    for (size_t i = 0; i < rows.size(); i++)
      if (!deleted.count(i)) input += "row " + wz_test::hex(rows[i]) + "\n";
    const std::string file = dir_.file(name + ".oracle");
    wz_test::write_file(file, input);
    int status = -1;
    const std::string oracle = wz_test::run_command(
        "python3 '" + wz_test::source_dir() + "/tests/pellund/choice_oracle.py' '" + file + "'",
        &status);
    EXPECT_EQ(status, 0) << oracle;
    std::istringstream in(oracle);
    for (uint32_t i = 0; i < fields; i++) {
      Choice want;
      in >> want.type >> want.flags >> want.count_bits >> want.threshold >> want.zero_fill >>
          want.estimate >> want.values >> want.counts;
      EXPECT_EQ(got[i], want) << description << ": column " << i;
    }
    std::string word;
    uint32_t want_crc = 0, want_rows = 0;
    in >> word >> want_crc >> word >> want_rows;
    EXPECT_EQ(checksum, want_crc);
    EXPECT_EQ(rows_read, want_rows);
    std::string want_summary((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    EXPECT_EQ(summary, want_summary.substr(1));  // after the end of the checksum line
    return got;
  }

  int tables_ = 0;
};

// Styles of random values: 0 one of a few values, 1 text and spaces, 2
// zeros, 3 any bytes, 4 any of these; kZeros only zeros.
constexpr int kZeros = 5;

// A random value of `length` bytes in one of the column's styles.
std::string random_value(uint32_t length, int style, const std::vector<std::string>& pool,
                         std::mt19937* gen) {
  auto pick = [gen](uint32_t n) { return static_cast<uint32_t>((*gen)() % n); };
  auto text = [&](uint32_t n) {
    std::string s;
    for (uint32_t i = 0; i < n; i++) s += static_cast<char>('a' + pick(pick(2) ? 4 : 26));
    return s;
  };
  if (style == kZeros) return std::string(length, '\0');
  switch (style == 4 ? pick(4) : style) {
    case 0:
      return pool[pick(static_cast<uint32_t>(pool.size()))];
    case 1: {  // text with trailing or leading spaces, sometimes all spaces
      uint32_t spaces = pick(5) == 0 ? length : pick(length + 1);
      std::string body = text(length - spaces);
      return pick(2) ? body + std::string(spaces, ' ') : std::string(spaces, ' ') + body;
    }
    case 2: {  // zeros: all, or trailing
      if (pick(3) == 0) return std::string(length, '\0');
      uint32_t zeros = pick(length);
      return text(length - zeros) + std::string(zeros, '\0');
    }
    default: {  // any bytes
      std::string s;
      for (uint32_t i = 0; i < length; i++) s += static_cast<char>(pick(256));
      return s;
    }
  }
}

TEST_F(ChoiceTest, RandomTablesAgainstOracle) {
  std::mt19937 gen(3815);
  const std::string letters = "nnepz0cv";
  for (int table = 0; table < 24; table++) {
    SCOPED_TRACE(table);
    const int columns = 1 + static_cast<int>(gen() % 5);
    std::string description = "fields n5";
    std::vector<uint32_t> lengths;
    std::vector<int> styles;
    std::vector<std::vector<std::string>> pools;
    std::string kinds;
    for (int c = 0; c < columns; c++) kinds += letters[gen() % letters.size()];
    // A dynamic-row table stores no "always zero" column: it reads back as
    // whatever the record held, so such columns are written as zeros.
    const bool dynamic = kinds.find_first_of("epz") != std::string::npos;
    for (int c = 0; c < columns; c++) {
      const uint32_t length = 1 + gen() % (c == 0 ? 3 : 12);
      description += " " + std::string(1, kinds[c]) + std::to_string(length);
      lengths.push_back(length);
      styles.push_back(dynamic && kinds[c] == '0' ? kZeros : static_cast<int>(gen() % 5));
      std::vector<std::string> pool;
      const int distinct = 1 + static_cast<int>(gen() % 5);
      for (int v = 0; v < distinct; v++) pool.push_back(random_value(length, 1 + v % 3, {}, &gen));
      pools.push_back(pool);
    }
    const size_t row_count = table % 6 == 0 ? 0 : table % 6 == 1 ? 2000 : gen() % 300;
    std::vector<std::string> rows;
    std::set<size_t> deleted;
    for (size_t r = 0; r < row_count; r++) {
      std::string row = pellund_test::kHead;
      for (int c = 0; c < columns; c++) row += random_value(lengths[c], styles[c], pools[c], &gen);
      rows.push_back(row);
      if (gen() % 10 == 0) deleted.insert(r);
    }
    choose(description, rows, deleted);
  }
}

TEST_F(ChoiceTest, EmptyTableIsAllZero) {
  const std::vector<Choice> got = choose("fields n4 e5 p3 z2", {});
  for (const Choice& c : got) {
    EXPECT_EQ(c.type, FT_ALWAYS_ZERO);
    EXPECT_EQ(c.estimate, 0u);
    EXPECT_EQ(c.values, 0);
  }
}

TEST_F(ChoiceTest, SummaryLine) {
  make_table("s", "fields n4 e5 p3 z2", {});
  isam_info* info = open_locked("s");
  table_group g = group();
  column_stats* columns = init_huff_count(info, 0);
  ASSERT_EQ(get_statistic(&g, columns, report(), &checksum_), 0);
  make_queue();
  verbose_ = true;
  wz_test::CaptureFd out(1);
  check_counts(columns, 4, 0, &queue_, report());
  EXPECT_EQ(out.finish(),
            "\nnormal:      0  empty-space:       0  empty-zero:         0  empty-fill:   0\n"
            "pre-space:   0  end-space:         0  table-lookup:       0  zero:         4\n");
  verbose_ = false;
  free_counts_and_tree_and_queue(nullptr, 0, columns, 4, &queue_);
}

// Columns of at most 8 bytes that are zero: in every row always zero; in
// some rows skip-zero when that is cheaper and the column is longer than
// one byte.
TEST_F(ChoiceTest, ZeroColumns) {
  using namespace std::string_literals;
  std::vector<std::string> rows;
  for (int i = 0; i < 40; i++) rows.push_back(pellund_test::kHead + "\0\0\0\0"s);
  std::vector<Choice> got = choose("fields n5 n4", rows);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].type, FT_ALWAYS_ZERO);

  // 4095 distinct 2-byte values (too many for a value table) and many
  // zero rows: skip-zero for the 2-byte column, never for the 1-byte one.
  rows.clear();
  for (int i = 0; i < 4095; i++)
    rows.push_back(pellund_test::kHead + static_cast<char>(1 + i / 255) +
                   static_cast<char>(1 + i % 255) + "x"s);
  for (int i = 0; i < 6000; i++) rows.push_back(pellund_test::kHead + "\0\0\0"s);
  got = choose("fields n5 n2 n1", rows);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].type, FT_SKIP_ZERO);
  EXPECT_EQ(got[1].values, 0);
  EXPECT_EQ(got[2].type, FT_NORMAL);

  // Few zero rows: cheaper as bytes; the zero rows' bytes stay counted.
  rows.resize(4095 + 10);
  got = choose("fields n5 n2 n1", rows);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].type, FT_NORMAL);
}

// A constant 1-byte column becomes constant once its value tree is cheaper
// than its bytes (7 bytes of tree and value against a bit per row).
TEST_F(ChoiceTest, ConstantColumn) {
  for (size_t rows : {50, 100}) {
    SCOPED_TRACE(rows);
    std::vector<Choice> got =
        choose("fields n5 n1", pellund_test::repeat(pellund_test::kHead + "k", rows));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].type, rows == 50 ? FT_NORMAL : FT_CONSTANT);
    EXPECT_EQ(got[1].values, rows == 50 ? 0 : 1);
  }
}

// All-space rows: one flag bit each only when that is strictly cheaper than
// counting them as runs of the whole length (never for columns of 1 or 2
// bytes).  With R rows, e of them empty and the longest run 2 in a 3-byte
// column: e + (R - e) x 3 against R x 2, equal for R = 2e.
TEST_F(ChoiceTest, AllSpaceRowsFlag) {
  struct Case {
    std::string field;
    int empty, others;
    bool flag;
  };
  const Case cases[] = {
      {"e3", 3, 3, false},  // equal cost
      {"e3", 4, 2, true},   // cheaper
      {"e2", 5, 1, false},  // too short
      {"n3", 4, 2, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.field + " " + std::to_string(k.empty));
    std::vector<std::string> rows;
    for (int i = 0; i < k.empty; i++)
      rows.push_back(pellund_test::kHead + std::string(k.field == "e2" ? 2 : 3, ' '));
    for (int i = 0; i < k.others; i++)
      rows.push_back(pellund_test::kHead + (k.field == "e2" ? "z " : i % 2 ? "z  " : "yz "));
    const std::vector<Choice> got = choose("fields n5 " + k.field, rows);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ((got[1].flags & ISAM_PACK_FLAG_SPACE) != 0, k.flag);
  }
}

// Trailing and leading runs: runs of up to t spaces in most rows, longer
// ones in a few, so that threshold t is the cheapest (worked out with the
// oracle); a column without spaces gets neither kind.
TEST_F(ChoiceTest, SpaceRunsAtEachThreshold) {
  for (int kind : {FT_END_SPACE, FT_PRE_SPACE}) {
    for (uint32_t t = 0; t < 8; t++) {
      SCOPED_TRACE(testing::Message() << "kind " << kind << " threshold " << t);
      // Trailing runs: a few spaces at the start of the value make spaces
      // cheap enough as bytes.
      const int short_rows = kind == FT_END_SPACE ? 10 : 20;
      const int long_rows = kind == FT_END_SPACE && t != 1 ? 1 : 2;
      const uint32_t inner = kind == FT_PRE_SPACE || t == 0 ? 0 : t < 5 ? 2 : 4;
      std::vector<std::string> rows;
      for (int i = 0; i < short_rows + long_rows; i++) {
        const uint32_t spaces = i < short_rows ? t : 9;
        std::string body(16 - spaces, static_cast<char>('a' + i * 7 % 26));
        if (kind == FT_END_SPACE) {
          body.replace(0, inner, inner, ' ');
          body.back() = 'x';
          rows.push_back(pellund_test::kHead + body + std::string(spaces, ' '));
        } else {
          rows.push_back(pellund_test::kHead + std::string(spaces, ' ') + body);
        }
      }
      const std::vector<Choice> got =
          choose(kind == FT_END_SPACE ? "fields n5 e16" : "fields n5 p16", rows);
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[1].type, kind);
      EXPECT_EQ(got[1].flags, ISAM_PACK_FLAG_SELECTED);
      EXPECT_EQ(got[1].threshold, t);
      EXPECT_EQ(got[1].count_bits, max_bit(9));
    }
  }
  std::vector<std::string> rows = pellund_test::repeat(pellund_test::kHead + "abcdefgh", 30);
  const std::vector<Choice> got = choose("fields n5 n8", rows);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[1].type, FT_END_SPACE);
  EXPECT_NE(got[1].type, FT_PRE_SPACE);
  EXPECT_EQ(got[1].count_bits, 0u);
}

// A run of 32768 spaces or more cannot be counted in 4 bits: that kind of
// space packing is not chosen, however cheap.  (The values are too long
// for a value table.)
TEST_F(ChoiceTest, RunsTooLongToCount) {
  const std::vector<std::string> rows =
      pellund_test::repeat(pellund_test::kHead + "x" + std::string(32768, ' '), 10);
  std::vector<Choice> got = choose("fields n5 e32769", rows);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].type, FT_NORMAL);
  EXPECT_EQ(got[1].count_bits, 0u);
  // One space less: counted in 15 bits.
  got = choose("fields n5 e32768",
               pellund_test::repeat(pellund_test::kHead + "x" + std::string(32767, ' '), 10));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].type, FT_END_SPACE);
  EXPECT_EQ(got[1].count_bits, 15u);
}

// All-space rows priced as trailing runs, then leading runs chosen (with a
// threshold: once trailing runs were priced and not chosen, the leading
// spaces are counted twice in the estimate, so an unconditional count never
// wins): the count width covers the whole column, whose length is what such
// a row writes as its count.  The longest leading run alone needs 4 bits.
TEST_F(ChoiceTest, LeadingCountsCoverAllSpaceRows) {
  std::vector<std::string> rows;
  auto two_letters = [](int i) {
    return std::string{static_cast<char>('a' + i % 26), static_cast<char>('a' + i / 26 % 26)};
  };
  for (int i = 0; i < 300; i++)
    rows.push_back(pellund_test::kHead + two_letters(i) + std::string(18, 'x'));
  for (int i = 0; i < 50; i++)
    rows.push_back(pellund_test::kHead + std::string(15, ' ') + two_letters(i) + "yyy");
  rows.push_back(pellund_test::kHead + "abc" + std::string(17, ' '));
  for (int i = 0; i < 5; i++) rows.push_back(pellund_test::kHead + std::string(20, ' '));
  const std::vector<Choice> got = choose("fields n5 n20", rows);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].type, FT_PRE_SPACE);
  EXPECT_EQ(got[1].flags, ISAM_PACK_FLAG_SELECTED);
  EXPECT_EQ(got[1].threshold, 0u);
  EXPECT_EQ(got[1].count_bits, max_bit(20));
}

// Zero fill of a plain column: the common trailing zeros are cut.  (Too
// many distinct values for a value table.)
TEST_F(ChoiceTest, ZeroFill) {
  using namespace std::string_literals;
  std::vector<std::string> rows;
  for (int i = 0; i < 2100; i++) {
    rows.push_back(pellund_test::kHead + static_cast<char>('A' + i % 50) +
                   static_cast<char>('A' + i / 50) + "\0\0"s);
  }
  const std::vector<Choice> got = choose("fields n5 n4", rows);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].type, FT_NORMAL);
  EXPECT_EQ(got[1].flags, ISAM_PACK_FLAG_ZERO_FILL);
  EXPECT_EQ(got[1].zero_fill, 2u);
  EXPECT_EQ(got[1].values, 0);
}

// test_space_compress on statistics worked out by hand.
TEST(SpaceCompressTest, TiesKeepTheEarlierChoice) {
  wz_queue queue{};
  ASSERT_EQ(init_queue(&queue, 256, 0, false, compare_huff_elements, nullptr), 0);
  {
    // 21 'a' bytes; 24 rows with trailing runs 2 (22 rows), 3 and 6.
    // Coded as bytes (53 spaces): 10.  Always a count (3 bits): 3 + 9 = 12.
    // Threshold 2: 6 + (24 + 2 x 4) / 8 = 10, equal to bytes: kept out.
    // Threshold 3: 6 + (24 + 1 x 4) / 8 = 9.  Threshold 6: 6 + 3 = 9, equal.
    column_stats c{};
    c.byte_counts['a'] = 21;
    c.packed_estimate = calc_packed_length(&c, false, &queue);
    ASSERT_EQ(c.packed_estimate, 3u);
    const uint32_t runs[8] = {0, 0, 22, 1, 0, 0, 1, 0};
    EXPECT_EQ(test_space_compress(&c, 24, 6, runs, 53, FT_END_SPACE, 0, &queue), 1);
    EXPECT_EQ(c.field_type, FT_END_SPACE);
    EXPECT_EQ(c.pack_flags, ISAM_PACK_FLAG_SELECTED);
    EXPECT_EQ(c.space_threshold, 3u);
    EXPECT_EQ(c.count_bits, 3u);
    EXPECT_EQ(c.packed_estimate, 9u);
    EXPECT_EQ(c.byte_counts[' '], 23u);  // the rows of runs 2 and 3
  }
  {
    // 'a' 1, 'd' 11, 'e' 1; one row with one trailing space, longest run 11.
    // Bytes: 3.  Always a count: 2 + 4 / 8 = 2, and 2 + 1 is not below 3.
    // Threshold 1: 3 + 1 / 8 = 3, equal.  Not chosen.
    column_stats c{};
    c.byte_counts['a'] = 1;
    c.byte_counts['d'] = 11;
    c.byte_counts['e'] = 1;
    c.packed_estimate = calc_packed_length(&c, false, &queue);
    const uint32_t runs[8] = {0, 1, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(test_space_compress(&c, 1, 11, runs, 1, FT_PRE_SPACE, 0, &queue), 0);
    EXPECT_EQ(c.field_type, 0);
    EXPECT_EQ(c.pack_flags, 0u);
    EXPECT_EQ(c.packed_estimate, 3u);
    EXPECT_EQ(c.byte_counts[' '], 1u);  // coded as bytes
  }
  {
    // Always a count: 10 rows, runs of 16 spaces (5 bits) after 'x'.
    column_stats c{};
    c.byte_counts['x'] = 10;
    c.packed_estimate = calc_packed_length(&c, false, &queue);
    const uint32_t runs[8] = {};
    EXPECT_EQ(test_space_compress(&c, 10, 16, runs, 160, FT_END_SPACE, 0, &queue), 1);
    EXPECT_EQ(c.pack_flags, 0u);
    EXPECT_EQ(c.count_bits, 5u);
    EXPECT_EQ(c.packed_estimate, 2u + 10u * 5u / 8u);
    EXPECT_EQ(c.byte_counts[' '], 0u);
    // The same with a count width that must cover 40000: refused.
    column_stats d{};
    d.byte_counts['x'] = 10;
    d.packed_estimate = calc_packed_length(&d, false, &queue);
    EXPECT_EQ(test_space_compress(&d, 10, 16, runs, 160, FT_PRE_SPACE, max_bit(40000), &queue), 0);
    EXPECT_EQ(d.byte_counts[' '], 160u);
  }
  delete_queue(&queue);
}

}  // namespace

// The generic single-byte operations: counting, case, scanning, the
// from-Unicode index and the conversions through it, and the largest sort
// character.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "charsets/cp1252_map.h"
#include "charsets/wz_charset.h"
#include "latin1/latin1_tables.h"

namespace {

const charset_descriptor* const latin1 = &wz_charset_latin1;
const charset_descriptor* const binary = &wz_charset_bin;

// Memory for init operations, released with the fixture.
class Allocations {
 public:
  ~Allocations() {
    for (void* p : blocks_) free(p);
  }
  static void* alloc(size_t size) {
    void* p = malloc(size);
    current->blocks_.push_back(p);
    return p;
  }
  static void* fail(size_t) { return nullptr; }
  static inline Allocations* current = nullptr;

 private:
  std::vector<void*> blocks_;
};

// A single-byte set as a definition file would describe it: the latin1
// tables, the generic operations, and a Unicode map under test.
class Loaded8bit : public ::testing::Test {
 protected:
  Loaded8bit() {
    Allocations::current = &allocations_;
    cs_.number = 200;
    cs_.csname = "test";
    cs_.name = "test_ci";
    cs_.ctype = ctype_latin1;
    cs_.to_lower = to_lower_latin1;
    cs_.to_upper = to_upper_latin1;
    cs_.sort_order = sort_order_latin1;
    cs_.tab_to_uni = latin1_cs_to_uni;
    cs_.mbminlen = cs_.mbmaxlen = 1;
    cs_.strxfrm_multiply = 1;
    cs_.cset = &wz_charset_8bit_handler;
    cs_.coll = &wz_collation_8bit_simple_ci_handler;
  }
  int wc_mb(wz_wc_t code, uchar* out) { return cs_.cset->wc_mb(&cs_, code, out, out + 1); }

  Allocations allocations_;
  charset_descriptor cs_{};
};

TEST_F(Loaded8bit, FromUnicodeIndexIsTheInverseOfTheMap) {
  ASSERT_EQ(cs_.cset->init(&cs_, Allocations::alloc), 0);
  // Pages ordered by how many bytes map into them, then by code.
  struct Row {
    uint16_t from, to;
  };
  const Row expected[] = {
      {0x0000, 0x00FF}, {0x2013, 0x20AC}, {0x0152, 0x0192}, {0x02C6, 0x02DC}, {0x2122, 0x2122}};
  size_t rows = 0;
  for (const uni_index_entry* r = cs_.tab_from_uni; r->tab != nullptr; r++, rows++) {
    ASSERT_LT(rows, std::size(expected));
    EXPECT_EQ(r->from, expected[rows].from);
    EXPECT_EQ(r->to, expected[rows].to);
  }
  EXPECT_EQ(rows, std::size(expected));

  for (uint32_t b = 0; b < 256; b++) {
    wz_wc_t code = 0xDEAD;
    const uchar byte = static_cast<uchar>(b);
    const int read = cs_.cset->mb_wc(&cs_, &code, &byte, &byte + 1);
    EXPECT_EQ(code, latin1_cs_to_uni[b]);
    uchar out = 0xEE;
    if (code == 0 && b != 0) {
      EXPECT_EQ(read, 0) << "byte " << b;  // unmapped
      continue;
    }
    EXPECT_EQ(read, 1);
    EXPECT_EQ(wc_mb(code, &out), 1);
    EXPECT_EQ(out, b);
  }
  uchar out;
  EXPECT_EQ(wc_mb(0x0081, &out), 0);   // inside page 0's row, no byte
  EXPECT_EQ(wc_mb(0x4E00, &out), 0);   // no row
  EXPECT_EQ(wc_mb(0x110000, &out), 0);
  EXPECT_EQ(cs_.cset->wc_mb(&cs_, 'a', &out, &out), -1);
  EXPECT_EQ(cs_.cset->mb_wc(&cs_, nullptr, &out, &out), -1);
}

TEST_F(Loaded8bit, EqualPagesSortByCodeAndLaterBytesWin) {
  uint16_t map[256] = {};
  map[1] = 0x0300;
  map[2] = 0x0100;
  map[3] = 0x0041;
  map[4] = 0x0041;  // same code as byte 3: the later byte is kept
  cs_.tab_to_uni = map;
  ASSERT_EQ(create_fromuni(&cs_, Allocations::alloc), 0);
  const uni_index_entry* r = cs_.tab_from_uni;
  EXPECT_EQ(r[0].from, 0x0000);  // bytes 0, 3 and 4 share page 0
  EXPECT_EQ(r[0].to, 0x0041);
  EXPECT_EQ(r[1].from, 0x0100);  // one character each: ascending code
  EXPECT_EQ(r[2].from, 0x0300);
  EXPECT_EQ(r[3].tab, nullptr);
  uchar out;
  EXPECT_EQ(wc_mb(0x41, &out), 1);
  EXPECT_EQ(out, 4);
  EXPECT_EQ(wc_mb(0, &out), 1);  // code 0 is byte 0
  EXPECT_EQ(out, 0);
}

TEST_F(Loaded8bit, InitFailsWithoutAMapOrMemory) {
  EXPECT_EQ(cs_.cset->init(&cs_, Allocations::fail), 1);
  EXPECT_EQ(cs_.tab_from_uni, nullptr);
  uchar out = 0xEE;
  EXPECT_EQ(wc_mb('a', &out), 0);  // no index: nothing is representable
  cs_.tab_to_uni = nullptr;
  EXPECT_EQ(cs_.cset->init(&cs_, Allocations::alloc), 1);
}

TEST_F(Loaded8bit, MaxSortCharIsTheLowestByteOfTheHighestWeight) {
  uchar order[256];
  for (int b = 0; b < 256; b++) order[b] = static_cast<uchar>(b / 2);
  order[0xD7] = order[0xFF] = 0xF0;
  cs_.sort_order = order;
  cs_.max_sort_char = 0;
  ASSERT_EQ(cs_.coll->init(&cs_, Allocations::alloc), 0);
  EXPECT_EQ(cs_.max_sort_char, 0xD7);
  cs_.max_sort_char = 0xFF;  // already holds that weight: kept
  set_max_sort_char(&cs_);
  EXPECT_EQ(cs_.max_sort_char, 0xFF);
  cs_.sort_order = nullptr;
  cs_.max_sort_char = 7;
  set_max_sort_char(&cs_);
  EXPECT_EQ(cs_.max_sort_char, 7);
}

// A definition file's case maps are taken as they are: one may send NUL
// to a letter or a letter to NUL.  The NUL-terminated operations still
// stay inside their texts (exact-size buffers, so a step past shows).
TEST_F(Loaded8bit, DamagedCaseMapsStayInsideTheText) {
  uchar upper[256], lower[256];
  memcpy(upper, to_upper_latin1, sizeof upper);
  memcpy(lower, to_lower_latin1, sizeof lower);
  upper[0] = 'X';
  upper[uchar{'q'}] = 0;
  lower[0] = 'y';
  lower[uchar{'Q'}] = 0;
  cs_.to_upper = upper;
  cs_.to_lower = lower;

  auto exact = [](const std::string& text) {
    std::unique_ptr<char[]> p(new char[text.size() + 1]);
    memcpy(p.get(), text.c_str(), text.size() + 1);
    return p;
  };
  struct {
    std::string text;
    bool up;
    std::string expected;  // the whole buffer afterwards, terminator included
  } cases[] = {
      {"ab", true, std::string("AB\0", 3)},
      {"", true, std::string("\0", 1)},
      {"aqb", true, std::string("A\0b\0", 4)},  // stops after writing a 0
      {"AB", false, std::string("ab\0", 3)},
      {"AQB", false, std::string("a\0B\0", 4)},
  };
  for (const auto& c : cases) {
    auto buf = exact(c.text);
    if (c.up)
      cs_.cset->caseup_str(&cs_, buf.get());
    else
      cs_.cset->casedn_str(&cs_, buf.get());
    EXPECT_EQ(std::string(buf.get(), c.text.size() + 1), c.expected) << c.text;
  }

  // 'X' has the upper-case weight of NUL: whichever text ends first, the
  // comparison stops there.
  struct {
    std::string s, t;
    int expected_sign;
  } compares[] = {
      {"X", "", 0}, {"", "X", 0}, {"aX", "A", 0}, {"ab", "AB", 0}, {"q", "", -1}, {"a", "b", -1},
  };
  for (const auto& c : compares) {
    auto s = exact(c.s), t = exact(c.t);
    const int r = cs_.coll->strcasecmp(&cs_, s.get(), t.get());
    EXPECT_EQ((r > 0) - (r < 0), c.expected_sign) << c.s << " / " << c.t;
  }
}

TEST(Counting8bit, CountsBytes) {
  const char text[] = "ab c  ";
  const char* end = text + 6;
  EXPECT_EQ(latin1->cset->numchars(latin1, text, end), 6u);
  EXPECT_EQ(latin1->cset->numcells(latin1, text, end), 6u);
  EXPECT_EQ(latin1->cset->charpos(latin1, text, end, 9), 9u);
  EXPECT_EQ(latin1->cset->well_formed_len(latin1, text, end, 4), 4u);
  EXPECT_EQ(latin1->cset->well_formed_len(latin1, text, end, 40), 6u);
  EXPECT_EQ(latin1->cset->mbcharlen(latin1, 0xE4), 1u);
  EXPECT_EQ(latin1->cset->ismbchar, nullptr);
  struct {
    std::string text;
    uint32_t expected;
  } spaces[] = {{"ab c  ", 4}, {"   ", 0}, {"", 0}, {"ab\t", 3}, {"a\xA0", 2}};
  for (const auto& c : spaces)
    EXPECT_EQ(binary->cset->lengthsp(binary, c.text.data(), static_cast<uint32_t>(c.text.size())),
              c.expected)
        << c.text;
}

TEST(Scan8bit, ScansPointZerosAndWhiteSpace) {
  struct {
    std::string text;
    int kind;
    uint32_t expected;
  } cases[] = {
      {".000x", WZ_SEQ_INTTAIL, 4}, {".", WZ_SEQ_INTTAIL, 1},   {"0.0", WZ_SEQ_INTTAIL, 0},
      {"", WZ_SEQ_INTTAIL, 0},      {" \t\n\v\f\rx", WZ_SEQ_SPACES, 6},
      {"\xA0 x", WZ_SEQ_SPACES, 2}, {"x ", WZ_SEQ_SPACES, 0},   {"  ", 3, 0},
  };
  for (const auto& c : cases) {
    const char* b = c.text.data();
    EXPECT_EQ(latin1->cset->scan(latin1, b, b + c.text.size(), c.kind), c.expected)
        << c.text << " kind " << c.kind;
  }
  // binary's classes stop at 0x7F.
  const char nbsp[] = "\xA0";
  EXPECT_EQ(binary->cset->scan(binary, nbsp, nbsp + 1, WZ_SEQ_SPACES), 0u);
}

TEST(Case8bit, MapsThroughTheCaseTablesAndBinaryHasNoCase) {
  char text[] = "ab\xE4\xFF\xDF\xF7z";
  latin1->cset->caseup_str(latin1, text);
  EXPECT_STREQ(text, "AB\xC4\xFF\xDF\xF7Z");
  latin1->cset->casedn_str(latin1, text);
  EXPECT_STREQ(text, "ab\xE4\xFF\xDF\xF7z");

  char counted[] = {'a', '\0', 'B', '\xC9', 'q'};
  latin1->cset->caseup(latin1, counted, 4);  // through the NUL, not past the length
  EXPECT_EQ(std::string(counted, 5), std::string("A\0B\xC9q", 5));
  latin1->cset->casedn(latin1, counted, 5);
  EXPECT_EQ(std::string(counted, 5), std::string("a\0b\xE9q", 5));

  char bin[] = "aB";
  binary->cset->caseup_str(binary, bin);
  binary->cset->casedn(binary, bin, 2);
  EXPECT_STREQ(bin, "aB");

  char filled[4] = {0, 0, 0, 'x'};
  latin1->cset->fill(latin1, filled, 3, '-');
  EXPECT_EQ(std::string(filled, 4), "---x");
}

TEST(Binary, BytesAreTheirOwnCodes) {
  for (uint32_t b = 0; b < 256; b++) {
    const uchar byte = static_cast<uchar>(b);
    wz_wc_t code;
    ASSERT_EQ(binary->cset->mb_wc(binary, &code, &byte, &byte + 1), 1);
    EXPECT_EQ(code, b);
    uchar out;
    EXPECT_EQ(binary->cset->wc_mb(binary, b, &out, &out + 1), 1);
    EXPECT_EQ(out, b);
  }
  uchar out;
  EXPECT_EQ(binary->cset->wc_mb(binary, 256, &out, &out + 1), 0);
  EXPECT_EQ(binary->cset->wc_mb(binary, 1, &out, &out), -1);
  // binary's classes are latin1's below 0x80 and empty above.
  for (int b = 0; b < 256; b++)
    EXPECT_EQ(binary->ctype[b + 1], b < 0x80 ? ctype_latin1[b + 1] : 0) << b;
  EXPECT_EQ(binary->ctype[0], 0);
}

}  // namespace

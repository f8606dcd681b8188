// The order of keys: the format's worked cases with their exact results,
// the search flags on equal keys, leading-part searches, then random keys
// of every segment type, ascending and descending, under every search
// flag, against an independent model of the order (values decoded; text by
// the collation's sort keys), with antisymmetry and transitivity; and the
// fast path for byte and unsigned segments against the general loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "charsets/wz_charset.h"
#include "engine/key_format.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/key_tree.h"

namespace {

using engine_test::OpenTableTest;
// A numeric text field of the width, right-aligned (short for the tables).
constexpr auto& right = engine_test::right_aligned;
using wz_test::le_bytes;

int sign(int v) { return (v > 0) - (v < 0); }

// A table whose index 0 the keys are built for; records are given field by
// field as bytes.
class KeyOrder : public OpenTableTest {
 protected:
  void TearDown() override {
    OpenTableTest::TearDown();
    default_charset_info = &wz_charset_latin1;
  }
  const isam_keyseg* segs() const { return info_->share->keydefs[0].seg; }
  uint32_t record_length() const { return info_->share->base.record_length; }
  // The key of a record (the fields' bytes back to back) at row `row`.
  std::string key(const std::string& record, uint32_t row = 0) {
    EXPECT_EQ(record.size(), record_length());
    uchar buffer[ISAM_MAX_KEY_BUFFER];
    uint32_t length =
        _nisam_make_key(info_, 0, buffer, reinterpret_cast<const uchar*>(record.data()),
                        static_cast<wz_off_t>(row) * record_length());
    return std::string(reinterpret_cast<char*>(buffer), length);
  }
  // The search key of a value; *length gets the length to search with.
  std::string search(const std::string& value, uint32_t* length) {
    uchar buffer[ISAM_MAX_KEY_BUFFER];
    memset(buffer, 0xEE, sizeof buffer);
    *length = _nisam_pack_key(info_, 0, buffer, reinterpret_cast<const uchar*>(value.data()),
                              static_cast<uint32_t>(value.size()));
    return std::string(reinterpret_cast<char*>(buffer), sizeof buffer);
  }
  int cmp(const std::string& a, const std::string& b, uint32_t length, uint32_t flags) {
    return _nisam_key_cmp(segs(), reinterpret_cast<const uchar*>(a.data()),
                          reinterpret_cast<const uchar*>(b.data()), length, flags);
  }
};

std::string padded(const std::string& text, size_t width) {
  return text + std::string(width - text.size(), ' ');
}
std::string le32(int32_t v) { return le_bytes(static_cast<uint32_t>(v), 4); }

// A stored key (from a record) against a search value, as a search makes
// them: the value of `value_length` bytes (its length to search with is
// what packing gives) under `flags`.
struct SearchCase {
  const char* description;
  std::string stored;  // the record
  std::string value;   // the search value
  uint32_t flags;
  int expected;  // exactly
};

TEST_F(KeyOrder, WorkedCasesOfTheFormat) {
  const std::vector<SearchCase> cases = {
      // A 10-byte space-packed text segment.
      {"fields n10; key 1@f0s", padded("abc", 10), padded("abc", 10), ISAM_SF_FIND, 0},
      {"fields n10; key 1@f0s", padded("abc", 10), "abc  ", ISAM_SF_FIND, 0},
      {"fields n10; key 1@f0s", padded("abc", 10), padded("abcd", 10), ISAM_SF_FIND, -1},
      {"fields n10; key 1@f0s", padded("abcd", 10), padded("abc", 10), ISAM_SF_FIND, 1},
      {"fields n10; key 1@f0s", padded("abd", 10), padded("abc", 10), ISAM_SF_FIND, 1},
      // Leading parts: the first 2 bytes "ab" match "ab", "ab " and "abc";
      // the first 5 bytes "ab   " match "ab" only.
      {"fields n10; key 1@f0s", padded("ab", 10), "ab", ISAM_SF_FIND, 0},
      {"fields n10; key 1@f0s", padded("ab ", 10), "ab", ISAM_SF_FIND, 0},
      {"fields n10; key 1@f0s", padded("abc", 10), "ab", ISAM_SF_FIND, 0},
      {"fields n10; key 1@f0s", padded("ab", 10), "ab   ", ISAM_SF_FIND, 0},
      {"fields n10; key 1@f0s", padded("abc", 10), "ab   ", ISAM_SF_FIND, 1},
      {"fields n10; key 1@f0s", padded("a", 10), "ab   ", ISAM_SF_FIND, -1},
      // Longer than the searched part: spaces up to its end still match.
      {"fields n10; key 1@f0s", padded("ab  x", 10), "ab  ", ISAM_SF_FIND, 0},
      {"fields n10; key 1@f0s", padded("abcdefg", 10), "ab   ", ISAM_SF_FIND, 1},
      // A leading-part match with "not equal" counts as before or after.
      {"fields n10; key 1@f0s", padded("abc", 10), "ab", ISAM_SF_NOT_EQUAL | ISAM_SF_BIGGER, -1},
      {"fields n10; key 1@f0s", padded("abc", 10), "ab", ISAM_SF_NOT_EQUAL, 1},
      // With "last" it counts as before, as an equal whole key does.
      {"fields n10; key 1@f0s", padded("abc", 10), "ab", ISAM_SF_LAST, -1},
      {"fields n10; key 1@f0s", padded("abc", 10), "ab", ISAM_SF_LAST | ISAM_SF_SMALLER, -1},
      {"fields n10; key 1@f0sd", padded("abc", 10), "ab", ISAM_SF_LAST, -1},
      // Descending: the differences turn round, a prefix match does not,
      // and a non-space byte past the searched part gives -1.
      {"fields n10; key 1@f0sd", padded("abcd", 10), padded("abc", 10), ISAM_SF_FIND, -1},
      {"fields n10; key 1@f0sd", padded("abd", 10), padded("abc", 10), ISAM_SF_FIND, -1},
      {"fields n10; key 1@f0sd", padded("abc", 10), "ab", ISAM_SF_FIND, 0},
      {"fields n10; key 1@f0sd", padded("abc", 10), "ab   ", ISAM_SF_FIND, -1},
      {"fields n10; key 1@f0sd", padded("abcdefg", 10), "ab   ", ISAM_SF_FIND, -1},
      // Text without space packing compares its full width (images).
      {"fields n4 n2; key 1@f0", "abcd", "abce", ISAM_SF_FIND, -1},
      {"fields n4 n2; key 1@f0", "ABCD", "abcd", ISAM_SF_FIND, 0},
      {"fields n4 n2; key 2@f0", "ABCD", "abcd", ISAM_SF_FIND, 'A' - 'a'},
      // Space-packed numeric text: a longer number is greater unless
      // negative; digits decide between equal lengths.
      {"fields n5; key 7@f0s", right("10", 5), right("9", 5), ISAM_SF_FIND, 1},
      {"fields n5; key 7@f0s", right("9", 5), right("10", 5), ISAM_SF_FIND, -1},
      {"fields n5; key 7@f0s", right("-10", 5), right("-9", 5), ISAM_SF_FIND, -1},
      {"fields n5; key 7@f0s", right("-9", 5), right("-10", 5), ISAM_SF_FIND, 1},
      {"fields n5; key 7@f0s", right("-3", 5), right("-7", 5), ISAM_SF_FIND, '7' - '3'},
      {"fields n5; key 7@f0s", right("37", 5), right("-7", 5), ISAM_SF_FIND, 1},
      {"fields n5; key 7@f0s", right("-7", 5), right("37", 5), ISAM_SF_FIND, -1},
      {"fields n5; key 7@f0s", right("42", 5), right("47", 5), ISAM_SF_FIND, '2' - '7'},
      // Digits are the character class of value 4 (WZ_CTYPE_DIGIT), not
      // bit 0x10 (punctuation in latin1's table): "+" against a digit is
      // not two digits, and the digit side is the greater.
      {"fields n5; key 7@f0s", right("+5", 5), right("15", 5), ISAM_SF_FIND, -1},
      {"fields n5; key 7@f0s", right("15", 5), right("+5", 5), ISAM_SF_FIND, 1},
      {"fields n3 n2; key 7@f0", "  +", "  5", ISAM_SF_FIND, -1},
      // Without space packing, in a 3-byte field: "  7" before " 12".
      {"fields n3 n2; key 7@f0", "  7", " 12", ISAM_SF_FIND, -1},
      {"fields n3 n2; key 7@f0", " 12", "  7", ISAM_SF_FIND, 1},
      {"fields n3 n2; key 7@f0", "-12", " -5", ISAM_SF_FIND, -1},
      {"fields n3 n2; key 7@f0", " -5", " -7", ISAM_SF_FIND, '7' - '5'},
      // Descending numeric text: space-packed it is the reverse order...
      {"fields n5; key 7@f0sd", right("-10", 5), right("-9", 5), ISAM_SF_FIND, 1},
      {"fields n5; key 7@f0sd", right("10", 5), right("9", 5), ISAM_SF_FIND, -1},
      // ... without space packing two negative numbers of one length keep
      // their ascending order (the segment swaps once, not twice), and of
      // two lengths the shorter comes first.
      {"fields n3 n2; key 7@f0d", " 12", "  7", ISAM_SF_FIND, -1},
      {"fields n3 n2; key 7@f0d", "-12", "-13", ISAM_SF_FIND, 1},
      {"fields n3 n2; key 7@f0d", " -5", "-12", ISAM_SF_FIND, -1},
      {"fields n3 n2; key 7@f0d", " -5", "  3", ISAM_SF_FIND, 1},
      // A descending i32 orders 5 before 3.
      {"fields n4 n2; key 4@f0d", le32(5), le32(3), ISAM_SF_FIND, -1},
      {"fields n4 n2; key 4@f0d", le32(3), le32(5), ISAM_SF_FIND, 1},
      {"fields n4 n2; key 4@f0", le32(-5), le32(3), ISAM_SF_FIND, -1},
  };
  for (const SearchCase& c : cases) {
    SCOPED_TRACE(std::string(c.description) + " stored \"" + c.stored + "\" value \"" + c.value +
                 "\" flags " + std::to_string(c.flags));
    wz_test::TempDir dir;
    ASSERT_EQ(wz_test::create_table(dir.file("t"), c.description), 0);
    isam_info* info = nisam_open(dir.file("t").c_str(), ISAM_MODE_READ_WRITE, 0);
    ASSERT_NE(info, nullptr);
    std::swap(info, info_);
    uint32_t length;
    std::string value = search(c.value, &length);
    std::string stored = c.stored;
    stored.resize(record_length(), 'x');
    EXPECT_EQ(cmp(key(stored), value, length, c.flags), c.expected);
    std::swap(info, info_);
    EXPECT_EQ(nisam_close(info), 0);
  }
}

// Equal keys: find ignores the data pointers, same orders by them, and the
// other flags put the stored key on one side.
TEST_F(KeyOrder, FlagsOnEqualKeys) {
  open_table("fields n8 n4; key 1@f0s 4@f1");
  std::string record = padded("same", 8) + le32(7);
  std::string row10 = key(record, 10), row20 = key(record, 20);
  struct {
    uint32_t flags;
    int lower_first, higher_first, same_row;
  } cases[] = {
      // cmp(row 10, row 20), cmp(row 20, row 10), cmp(row 10, row 10)
      {ISAM_SF_FIND, 0, 0, 0},
      {ISAM_SF_SAME, -1, 1, 0},
      {0, -1, 1, 1},
      {ISAM_SF_BIGGER, -1, 1, -1},
      {ISAM_SF_SMALLER, -1, 1, 1},
      {ISAM_SF_NOT_EQUAL, 1, 1, 1},
      {ISAM_SF_NOT_EQUAL | ISAM_SF_BIGGER, -1, -1, -1},
      {ISAM_SF_NOT_EQUAL | ISAM_SF_SMALLER, 1, 1, 1},
      {ISAM_SF_LAST, -1, -1, -1},
      {ISAM_SF_LAST | ISAM_SF_SMALLER, -1, -1, -1},
      {ISAM_SF_FIND | ISAM_SF_SAME, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(cmp(row10, row20, 0, c.flags), c.lower_first);
    EXPECT_EQ(cmp(row20, row10, 0, c.flags), c.higher_first);
    EXPECT_EQ(cmp(row10, row10, 0, c.flags), c.same_row);
  }
  // Without find, not equal or last, a length does not shorten the
  // comparison: the data pointers still count.
  EXPECT_EQ(cmp(row10, row20, 3, ISAM_SF_SAME), -1);
  // A leading part of the key: the first segment only.
  std::string other = key(padded("same", 8) + le32(8), 10);
  EXPECT_EQ(cmp(row10, other, 0, ISAM_SF_FIND), -1);
  EXPECT_EQ(cmp(row10, other, 8, ISAM_SF_FIND), 0);
}

TEST_F(KeyOrder, FloatsAndNaN) {
  open_table("fields n8; key 6@f0");
  auto dbl = [](double v) {
    std::string out(8, '\0');
    uint64_t bits;
    memcpy(&bits, &v, 8);
    engine_test::put_le(&out, 0, 8, bits);
    return out;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct {
    double a, b;
    int expected;
  } cases[] = {
      {1.5, 2.5, -1},
      {2.5, 1.5, 1},
      {-0.0, 0.0, 0},
      {-1e300, 1e-300, -1},
      // A NaN compares as larger from either side.
      {nan, 1.0, 1},
      {1.0, nan, 1},
      {nan, nan, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + " " + std::to_string(c.b));
    EXPECT_EQ(cmp(key(dbl(c.a)), key(dbl(c.b)), 0, ISAM_SF_FIND), c.expected);
  }
}

// A collation that orders by strnncoll: text keys keep the text, and a
// space-packed comparison hands the collation a's common part but all of
// b, which the stored order of such indexes depends on.
TEST_F(KeyOrder, CollationThatComparesText) {
  default_charset_info = &wz_charset_latin1_german2_ci;
  open_table("fields n6 n6; key 1@f0s 1@f1");
  std::string ss = key(padded("sx", 6) + padded("", 6));
  EXPECT_EQ(ss.substr(0, 3), std::string("\x02sx", 3));
  std::string sharp = key(padded("\xDF", 6) + padded("", 6));
  // "s" against all of "\xDF" (as "ss"): before, although "sx" alone
  // would sort after "ss".
  EXPECT_LT(cmp(ss, sharp, 0, ISAM_SF_FIND), 0);
  EXPECT_GT(wz_charset_latin1_german2_ci.coll->strnncoll(
                &wz_charset_latin1_german2_ci, reinterpret_cast<const uchar*>("sx"), 2,
                reinterpret_cast<const uchar*>("\xDF"), 1, false),
            0);
  // Case does not count; the unpacked segment is compared whole.
  EXPECT_EQ(cmp(key(padded("Abc", 6) + padded("x", 6)), key(padded("aBC", 6) + padded("X", 6)), 0,
                ISAM_SF_FIND),
            0);
  EXPECT_LT(cmp(key(padded("abc", 6) + padded("x", 6)), key(padded("abc", 6) + padded("y", 6)), 0,
                ISAM_SF_FIND),
            0);
}

// ---------------------------------------------------------------------------
// Random keys against the model.

// A random field value of `width` bytes for a segment type.
std::string random_field(std::mt19937& gen, uint8_t type, uint32_t width) {
  std::string out(width, ' ');
  auto pick = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(gen); };
  switch (type) {
    case ISAM_KT_TEXT:
    case ISAM_KT_BINARY: {
      // Few letters and short words, so that equal values, prefixes and
      // case-insensitive ties happen; binary also gets any byte.
      size_t n = pick(width + 1);
      for (size_t i = 0; i < n; i++) {
        out[i] = type == ISAM_KT_TEXT ? "abcABC \xe4\xc4"[pick(9)]
                                      : static_cast<char>(pick(4) == 0 ? pick(256) : 'a' + pick(3));
      }
      return out;
    }
    case ISAM_KT_NUM_TEXT: {
      int64_t limit = 1;
      for (uint32_t i = 1; i < width && limit < 1000000; i++) limit *= 10;
      int64_t v = static_cast<int64_t>(pick(static_cast<uint64_t>(2 * limit - 1))) - (limit - 1);
      if (v == 0) v = 1;
      // Right-aligned whole numbers: what numeric text holds.
      return right(std::to_string(v), width);
    }
    case ISAM_KT_FLOAT: {
      float f = static_cast<float>(pick(7)) - 3.0f + static_cast<float>(pick(4)) / 4.0f;
      if (pick(5) == 0) f = std::ldexp(f, static_cast<int>(pick(60)) - 30);
      memcpy(out.data(), &f, 4);
      return out;
    }
    case ISAM_KT_DOUBLE: {
      double d = static_cast<double>(pick(7)) - 3.0 + static_cast<double>(pick(4)) / 4.0;
      if (pick(5) == 0) d = std::ldexp(d, static_cast<int>(pick(600)) - 300);
      memcpy(out.data(), &d, 8);
      return out;
    }
    default: {
      // Integers: small ones (ties, and signs) or any bit pattern.
      uint64_t v = pick(2) ? static_cast<uint64_t>(static_cast<int64_t>(pick(5)) - 2)
                           : (static_cast<uint64_t>(gen()) << 32 | gen());
      for (uint32_t i = 0; i < width; i++) out[i] = static_cast<char>(v >> (8 * i));
      return out;
    }
  }
}

TEST_F(KeyOrder, RandomKeysFollowTheModel) {
  const std::vector<std::string> descriptions = {
      "fields n12; key 1@f0s",
      "fields n12; key 1@f0sd",
      "fields n6; key 1@f0",
      "fields n6; key 1@f0d",
      "fields n7; key 2@f0s",
      "fields n7; key 2@f0",
      "fields n8; key 7@f0s",
      "fields n8; key 7@f0sd",
      "fields n5; key 7@f0",
      "fields n5; key 7@f0d",
      "fields n2 n4; key 3@f0",
      "fields n2 n4; key 3@f0d",
      "fields n4 n2; key 4@f0",
      "fields n4 n2; key 4@f0d",
      "fields n4 n4; key 5@f0",
      "fields n8; key 6@f0d",
      "fields n2 n4; key 8@f0",
      "fields n4 n4; key 9@f0d",
      "fields n8; key 10@f0",
      "fields n8; key 11@f0",
      "fields n3 n4; key 12@f0",
      "fields n3 n4; key 13@f0d",
      "fields n1 n4; key 14@f0",
      "fields n1 n4; key 14@f0d",
      "fields n6 n2 n5; key 1@f0s 3@f1d 7@f2s",
      "fields n5 n4; key packed 1@f0s 9@f1",
      "fields n4 n6; key 13@0:3 2@f1sd",
  };
  std::mt19937 gen(20240615);
  for (const std::string& description : descriptions) {
    SCOPED_TRACE(description);
    wz_test::TempDir dir;
    ASSERT_EQ(wz_test::create_table(dir.file("t"), description), 0);
    isam_info* info = nisam_open(dir.file("t").c_str(), ISAM_MODE_READ_WRITE, 0);
    ASSERT_NE(info, nullptr);
    std::swap(info, info_);
    wz_test::KeyLayout layout = wz_test::key_layout(info_->share, 0);
    struct Made {
      wz_test::TreeKey model;
      std::string engine;
    };
    std::vector<Made> keys;
    for (uint32_t row = 0; row < 48; row++) {
      std::string record(record_length(), '\0');
      for (const auto& seg : layout.segments) {
        std::string field = random_field(gen, seg.type, seg.length);
        record.replace(seg.start, seg.length, field);
      }
      uint32_t pointer = static_cast<uint32_t>(gen() % 5);  // ties on pointers too
      std::string made = key(record, pointer);
      wz_test::TreeKey model{
          wz_test::key_from_record(layout, reinterpret_cast<const uchar*>(record.data())), pointer};
      ASSERT_EQ(made.substr(0, model.segments.size()), model.segments) << "the key as built";
      keys.push_back({model, made});
    }
    for (const Made& a : keys) {
      for (const Made& b : keys) {
        int expected = wz_test::model_key_order(layout, a.model.segments, b.model.segments);
        uint32_t pa = a.model.data_pointer, pb = b.model.data_pointer;
        struct {
          uint32_t flags;
          int on_tie;
        } flags[] = {
            {ISAM_SF_FIND, 0},
            {ISAM_SF_FIND | ISAM_SF_BIGGER, 0},
            {ISAM_SF_FIND | ISAM_SF_SMALLER, 0},
            {ISAM_SF_FIND | ISAM_SF_SAME, 0},
            {ISAM_SF_SAME, (pa > pb) - (pa < pb)},
            {ISAM_SF_SAME | ISAM_SF_BIGGER, (pa > pb) - (pa < pb)},
            {0, pa >= pb ? 1 : -1},
            {ISAM_SF_SMALLER, pa >= pb ? 1 : -1},
            {ISAM_SF_BIGGER, pa > pb ? 1 : -1},
            {ISAM_SF_NOT_EQUAL, 1},
            {ISAM_SF_NOT_EQUAL | ISAM_SF_BIGGER, -1},
            {ISAM_SF_NOT_EQUAL | ISAM_SF_SMALLER, 1},
            {ISAM_SF_LAST, -1},
            {ISAM_SF_LAST | ISAM_SF_SMALLER, -1},
            {ISAM_SF_KEEP_BUFFER, pa >= pb ? 1 : -1},
        };
        for (const auto& f : flags) {
          int got = cmp(a.engine, b.engine, 0, f.flags);
          ASSERT_EQ(sign(got), expected ? sign(expected) : f.on_tie)
              << "flags " << f.flags << " keys " << testing::PrintToString(a.model.segments)
              << " and " << testing::PrintToString(b.model.segments);
        }
        // Antisymmetry of the full order.
        ASSERT_EQ(sign(cmp(a.engine, b.engine, 0, ISAM_SF_SAME)),
                  -sign(cmp(b.engine, a.engine, 0, ISAM_SF_SAME)));
      }
    }
    // Transitivity, on every triple of a part of the keys: of the full
    // order (with the data pointers), and of equality under find.
    const size_t part = std::min<size_t>(keys.size(), 24);
    for (size_t i = 0; i < part; i++) {
      for (size_t j = 0; j < part; j++) {
        const int ij = sign(cmp(keys[i].engine, keys[j].engine, 0, ISAM_SF_SAME));
        const bool ij_equal = cmp(keys[i].engine, keys[j].engine, 0, ISAM_SF_FIND) == 0;
        for (size_t l = 0; l < part; l++) {
          const int jl = sign(cmp(keys[j].engine, keys[l].engine, 0, ISAM_SF_SAME));
          const int il = sign(cmp(keys[i].engine, keys[l].engine, 0, ISAM_SF_SAME));
          if (ij <= 0 && jl <= 0) {
            ASSERT_LE(il, 0) << i << " " << j << " " << l;
          }
          if (ij >= 0 && jl >= 0) {
            ASSERT_GE(il, 0) << i << " " << j << " " << l;
          }
          if (ij_equal && cmp(keys[j].engine, keys[l].engine, 0, ISAM_SF_FIND) == 0) {
            ASSERT_EQ(cmp(keys[i].engine, keys[l].engine, 0, ISAM_SF_FIND), 0)
                << i << " " << j << " " << l;
          }
        }
      }
    }
    // Sorting by the comparison alone gives the model's order (an insertion
    // sort, which needs no consistency to finish).
    std::vector<const Made*> by_engine, by_model;
    for (const Made& m : keys) by_engine.push_back(&m), by_model.push_back(&m);
    for (size_t i = 1; i < by_engine.size(); i++) {
      for (size_t j = i;
           j > 0 && cmp(by_engine[j - 1]->engine, by_engine[j]->engine, 0, ISAM_SF_SAME) > 0; j--)
        std::swap(by_engine[j - 1], by_engine[j]);
    }
    std::stable_sort(by_model.begin(), by_model.end(), [&](const Made* x, const Made* y) {
      return wz_test::model_key_less(layout, x->model, y->model);
    });
    for (size_t i = 0; i < keys.size(); i++) {
      EXPECT_EQ(wz_test::model_key_order(layout, by_engine[i]->model.segments,
                                         by_model[i]->model.segments),
                0)
          << i;
      EXPECT_EQ(by_engine[i]->model.data_pointer, by_model[i]->model.data_pointer) << i;
    }
    std::swap(info, info_);
    EXPECT_EQ(nisam_close(info), 0);
  }
}

// Whatever a key buffer holds, a comparison reads no more than the key's
// expanded width: counts above a segment's length are taken as its length.
TEST_F(KeyOrder, CountsAreBoundedByTheSegment) {
  open_table("fields n6 n6; key 2@f0s 2@f1s");
  // Exactly the widest expansion (1 + 6 twice and the data pointer),
  // filled with counts of 255.
  size_t width = 2 * 7 + info_->share->active_pointer_bytes;
  std::vector<uchar> a(width, 0xFF), b(width, 0xFF);
  EXPECT_EQ(_nisam_key_cmp(segs(), a.data(), b.data(), 0, ISAM_SF_SAME), 0);
  a[1] = 0x01;
  EXPECT_LT(_nisam_key_cmp(segs(), a.data(), b.data(), 0, ISAM_SF_SAME), 0);
}

// Segment types 15 and 16 end a key as type 0 does (their length is the
// data-pointer width); types above 16 are passed over without moving in
// either key.
TEST(KeySegmentTypes, EndMarksAndOtherTypes) {
  struct {
    const char* what;
    std::vector<isam_keyseg> segs;
    std::string a, b;
    int expected;
  } cases[] = {
      {"17 is passed over: the i32 behind it decides",
       {{17, 0, 0, 4}, {ISAM_KT_INT32, 0, 0, 4}, {ISAM_KT_END, 0, 0, 2}},
       le32(5) + le_bytes(1, 2), le32(3) + le_bytes(1, 2), 1},
      {"255 is passed over too",
       {{255, 0, 0, 9}, {ISAM_KT_INT32, 0, 0, 4}, {ISAM_KT_END, 0, 0, 2}},
       le32(-5) + le_bytes(1, 2), le32(3) + le_bytes(1, 2), -1},
      {"15 ends the key: its length is the pointer width",
       {{ISAM_KT_INT32, 0, 0, 4}, {15, 0, 0, 2}, {ISAM_KT_INT32, 0, 0, 4}, {ISAM_KT_END, 0, 0, 4}},
       le32(7) + le_bytes(0x0102, 2) + le32(9), le32(7) + le_bytes(0x0201, 2) + le32(1), -1},
      {"16 ends the key",
       {{ISAM_KT_INT32, 0, 0, 4}, {16, 0, 0, 3}, {ISAM_KT_INT32, 0, 0, 4}, {ISAM_KT_END, 0, 0, 4}},
       le32(7) + le_bytes(0x000001, 3) + le32(9), le32(7) + le_bytes(0x010000, 3) + le32(1), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(_nisam_key_cmp(c.segs.data(), reinterpret_cast<const uchar*>(c.a.data()),
                             reinterpret_cast<const uchar*>(c.b.data()), 0, ISAM_SF_SAME),
              c.expected);
    EXPECT_EQ(_nisam_key_cmp(c.segs.data(), reinterpret_cast<const uchar*>(c.b.data()),
                             reinterpret_cast<const uchar*>(c.a.data()), 0, ISAM_SF_SAME),
              -c.expected);
  }
}

// The comparison takes a fast path for whole byte segments (binary, text
// as sort-key images; space-packed or not) and unsigned numbers.  Its
// results must be exactly those of the general loop (the byte differences
// and counts, not only their signs) for any keys, damaged counts
// included, under every search flag and leading-part length, with a
// collation that keeps sort-key images and one that compares text.
TEST(KeyCompareFastPath, GivesTheGeneralLoopsResults) {
  charset_descriptor* collations[] = {&wz_charset_latin1, &wz_charset_latin1_german2_ci};
  const uint32_t flags[] = {ISAM_SF_FIND,
                            ISAM_SF_FIND | ISAM_SF_BIGGER,
                            ISAM_SF_SAME,
                            0,
                            ISAM_SF_BIGGER,
                            ISAM_SF_SMALLER,
                            ISAM_SF_NOT_EQUAL,
                            ISAM_SF_NOT_EQUAL | ISAM_SF_BIGGER,
                            ISAM_SF_LAST,
                            ISAM_SF_LAST | ISAM_SF_SMALLER};
  // Types the fast path takes, many times over, and the others once each.
  const uint8_t types[] = {ISAM_KT_TEXT,   ISAM_KT_TEXT,   ISAM_KT_BINARY, ISAM_KT_BINARY,
                           ISAM_KT_UINT16, ISAM_KT_UINT24, ISAM_KT_UINT32, ISAM_KT_UINT64,
                           ISAM_KT_INT16,  ISAM_KT_INT32,  ISAM_KT_FLOAT,  ISAM_KT_DOUBLE,
                           ISAM_KT_NUM_TEXT, ISAM_KT_INT64, ISAM_KT_INT24, ISAM_KT_INT8, 17};
  const uint16_t number_width[] = {0, 0, 0, 2, 4, 4, 8, 0, 2, 4, 8, 8, 3, 3, 1};
  std::mt19937 gen(4501);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(gen() % n); };
  charset_descriptor* saved = default_charset_info;
  for (int round = 0; round < 3000; round++) {
    default_charset_info = collations[round % 2];
    // A key definition of one to four segments and its end segment.
    std::vector<isam_keyseg> segs;
    uint32_t widest = 0, widths = 0;
    for (uint32_t n = 1 + pick(4); n > 0; n--) {
      isam_keyseg seg{types[pick(sizeof types)], 0, 0, 0};
      const bool text = seg.type <= ISAM_KT_BINARY || seg.type == ISAM_KT_NUM_TEXT;
      seg.length = text || seg.type > ISAM_KT_LAST ? static_cast<uint16_t>(1 + pick(40))
                                                    : number_width[seg.type];
      if (text && pick(2)) seg.flag |= ISAM_SEG_SPACE_PACKED;
      if (pick(3) == 0) seg.flag |= ISAM_SEG_DESCENDING;
      widest += seg.length + (seg.flag & ISAM_SEG_SPACE_PACKED ? 1 : 0);
      widths += seg.length;
      segs.push_back(seg);
    }
    const uint16_t pointer = static_cast<uint16_t>(2 + pick(3));
    segs.push_back({ISAM_KT_END, 0, 0, pointer});
    widest += pointer;
    // Key b at random (counts sometimes above the segment's length: a
    // damaged key); key a a copy with a few bytes changed, so that long
    // equal runs, equal keys and unequal counts all happen.
    auto byte = [&] { return static_cast<uchar>(pick(4) ? 'a' + pick(3) : pick(256)); };
    std::vector<uchar> b(widest);
    size_t at = 0;
    for (const isam_keyseg& seg : segs) {
      if (seg.flag & ISAM_SEG_SPACE_PACKED) {
        b[at] = static_cast<uchar>(pick(8) ? pick(seg.length + 1u) : pick(256));
        at++;
      }
      const size_t n = (seg.flag & ISAM_SEG_SPACE_PACKED) ? std::min<size_t>(b[at - 1], seg.length)
                                                          : seg.length;
      for (size_t i = 0; i < n; i++) b[at + i] = byte();
      at += n;
    }
    std::vector<uchar> a = b;
    for (uint32_t changes = pick(3); changes > 0; changes--) a[pick(widest)] = byte();
    for (uint32_t flag : flags) {
      for (uint32_t length : {0u, 1 + pick(widths)}) {
        ASSERT_EQ(_nisam_key_cmp(segs.data(), a.data(), b.data(), length, flag),
                  isam_key_cmp_general(segs.data(), a.data(), b.data(), length, flag))
            << "round " << round << " flags " << flag << " length " << length;
      }
    }
  }
  default_charset_info = saved;
}

}  // namespace

namespace {

// Keys of two unsigned 32-bit segments (as the numbers that identify rows
// are indexed), ascending or descending each, against the order of the
// decoded pairs: the values that byte order or sign would put elsewhere,
// and both segments deciding.
TEST(KeyCompareFastPath, UnsignedNumbersInTheirOrder) {
  const uint32_t values[] = {0,          1,          0xFF,       0x100,      0xFFFF,
                             0x10000,    0x00FFFFFF, 0x01000000, 0x7FFFFFFF, 0x80000000,
                             0x80000001, 0xFEFFFFFF, 0xFFFFFFFE, 0xFFFFFFFF};
  auto key = [](uint32_t x, uint32_t y) {
    std::vector<uchar> k(12, 0);
    for (int i = 0; i < 4; i++) {
      k[i] = static_cast<uchar>(x >> (8 * i));
      k[4 + i] = static_cast<uchar>(y >> (8 * i));
    }
    return k;  // the pointer's 4 bytes stay 0: equal keys compare equal
  };
  for (uint8_t flags : {0, 1, 2, 3}) {
    const uint8_t first = flags & 1 ? ISAM_SEG_DESCENDING : 0;
    const uint8_t second = flags & 2 ? ISAM_SEG_DESCENDING : 0;
    const isam_keyseg segs[3] = {{ISAM_KT_UINT32, first, 0, 4},
                                 {ISAM_KT_UINT32, second, 4, 4},
                                 {ISAM_KT_END, 0, 0, 4}};
    for (uint32_t a1 : values)
      for (uint32_t b1 : {a1, 0x80000000u, 0x100u})
        for (uint32_t a2 : values)
          for (uint32_t b2 : values) {
            int expected = a1 != b1 ? (a1 < b1 ? -1 : 1) * (first ? -1 : 1)
                                    : a2 != b2 ? (a2 < b2 ? -1 : 1) * (second ? -1 : 1) : 0;
            const std::vector<uchar> a = key(a1, a2), b = key(b1, b2);
            int got = _nisam_key_cmp(segs, a.data(), b.data(), 0, ISAM_SF_FIND);
            ASSERT_EQ((got > 0) - (got < 0), expected)
                << std::hex << a1 << "," << a2 << " against " << b1 << "," << b2 << " flags " << int(flags);
          }
  }
}

}  // namespace

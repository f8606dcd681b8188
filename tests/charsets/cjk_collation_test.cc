// The Chinese, Korean and Japanese sets' tables, walks and collations:
// byte classes and the 256-byte tables against their definitions, the big5
// stroke keys and the gbk weights, comparison and sort keys (keys against
// comparisons on random texts), LIKE ranges, the wildcard matcher against
// the literal model and regular expressions, case and case-insensitive
// equality.
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "charsets/wz_charset.h"
#include "charsets/wz_cjk.h"
#include "tests/charsets/cjk_sets.h"
#include "tests/charsets/collation_checks.h"
#include "tests/charsets/text_oracle.h"

namespace {

using wz_text_oracle::hex;

using namespace cjk_sets;  // big5, euckr, gb2312, gbk, sjis, ujis
const charset_descriptor* const kCiSets[] = {big5, euckr, gb2312, gbk, sjis, ujis};
const charset_descriptor* const kBinSets[] = {&wz_charset_big5_bin,   &wz_charset_euckr_bin,
                                              &wz_charset_gb2312_bin, &wz_charset_gbk_bin,
                                              &wz_charset_sjis_bin,   &wz_charset_ujis_bin};

using wz_text_oracle::len;
using wz_text_oracle::sign;
using wz_text_oracle::strnncoll;
using wz_text_oracle::strnncollsp;
using wz_text_oracle::strnxfrm;
using wz_text_oracle::u;

// --- tables -----------------------------------------------------------------

struct byte_span {
  int first, last;
  bool has(int b) const { return b >= first && b <= last; }
};

TEST(CjkTables, ClassesOfTheHighBytes) {
  // ctype of 0x80-0xFF (ASCII is utf8's, tested with it).
  struct {
    const charset_descriptor* cs;
    std::vector<std::pair<byte_span, uchar>> high;
  } cases[] = {
      {big5, {}},
      {euckr, {{{0x80, 0xFE}, 0x10}}},
      {gb2312, {{{0xA1, 0xFE}, 0x03}}},
      {gbk, {{{0xA1, 0xFE}, 0x03}}},
      {sjis, {{{0x80, 0xFC}, 0x10}}},
      {ujis, {{{0x8E, 0x8F}, 0x10}, {{0xA1, 0xFE}, 0x10}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cs->name);
    ASSERT_EQ(c.cs->ctype[0], 0);
    for (int b = 0; b < 256; b++) {
      uchar expected = wz_charset_utf8_general_ci.ctype[b + 1];
      if (b >= 0x80) {
        expected = 0;
        for (const auto& [span, cls] : c.high)
          if (span.has(b)) expected = cls;
      }
      EXPECT_EQ(c.cs->ctype[b + 1], expected) << b;
    }
  }
}

TEST(CjkTables, CaseMapsAndSortOrders) {
  // Bytes whose weight is not their upper-case image.
  struct moved {
    int byte, weight;
  };
  const std::vector<moved> brackets = {{0x5B, 0x5C}, {0x5C, 0x5D}, {0x5D, 0x5B}, {0x7E, 0x59}};
  std::vector<moved> big5_moves = brackets;
  big5_moves.push_back({0x60, 0x45});
  struct {
    const charset_descriptor* cs;
    std::vector<moved> moves;
  } cases[] = {{big5, big5_moves}, {euckr, {}},  {gb2312, brackets},
               {gbk, brackets},    {sjis, {}},   {ujis, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cs->name);
    for (int b = 0; b < 256; b++) {
      const bool upper = b >= 'A' && b <= 'Z', lower = b >= 'a' && b <= 'z';
      EXPECT_EQ(c.cs->to_upper[b], lower ? b - 32 : b);
      EXPECT_EQ(c.cs->to_lower[b], upper ? b + 32 : b);
      int weight = c.cs->to_upper[b];
      for (const moved& m : c.moves)
        if (m.byte == b) weight = m.weight;
      EXPECT_EQ(c.cs->sort_order[b], weight) << b;
    }
  }
}

// --- big5 and gbk weights -----------------------------------------------------

TEST(CjkWeights, Big5ComparesByCodeButKeysByStrokes) {
  struct {
    std::string a, b;
    int compare_sign;
    std::string key_a, key_b;
  } cases[] = {
      {"\xA4\x40", "\xA4\x41", -1, "\xA4\x40", "\xA4\x40"},
      {"\xA4\x42", "\xC9\x40", -1, "\xA4\x42", "\xA4\x42"},
      {"\xA4\x54", "\xC9\x40", -1, "\xA4\x54", "\xA4\x42"},  // keys in the other order
      {"\xA1\xA1", "\xA1\xA1", 0, "\xA1\x40", "\xA1\x40"},   // in no group
      {"\xF9\xD5", "\xF9\xDC", -1, "\xF9\xD5", "\xB9\xAC"},
      {"\xA2\x60", "\xA8\xC3", -1, "\xA8\xC3", "\xA8\xC3"},
      {"a\xA4\x40", "A\xA4\x41", -1, "A\xA4\x40", "A\xA4\x40"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.a) + " / " + hex(c.b));
    EXPECT_EQ(sign(strnncoll(big5, c.a, c.b)), c.compare_sign);
    EXPECT_EQ(sign(strnncollsp(big5, c.a, c.b)), c.compare_sign);
    EXPECT_EQ(hex(strnxfrm(big5, c.a, len(c.a))), hex(c.key_a));
    EXPECT_EQ(hex(strnxfrm(big5, c.b, len(c.b))), hex(c.key_b));
  }
  EXPECT_EQ(big5strokexfrm(0x0041), 0xA140);
  EXPECT_EQ(big5strokexfrm(0xFFFF), 0xA140);
  EXPECT_EQ(big5strokexfrm(0xC6A1), 0xB6C3);
  EXPECT_EQ(big5strokexfrm(0xC6A2), 0xA140);
}

TEST(CjkWeights, GbkOrderIsAPermutationWithTheFixedPositions) {
  std::vector<uint16_t> sorted(gbk_order.begin(), gbk_order.end());
  std::sort(sorted.begin(), sorted.end());
  std::vector<uint16_t> all(kGbkOrderSize);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_TRUE(sorted == all);
  struct {
    uint16_t code, position;
  } fixed[] = {{0xA996, 0},    {0xA1A1, 11},   {0xA1A2, 34},    {0xA3B0, 340},   {0xA3C1, 432},
               {0xA3E1, 433},  {0xB0A2, 851},  {0xB0A1, 852},   {0xB0C5, 1058},  {0x8140, 8653},
               {0x8141, 14277}, {0xF7FE, 20330}, {0xD7F9, 21777}};
  for (const auto& f : fixed) EXPECT_EQ(gbksortorder(f.code), 0x8100 + f.position) << f.code;
  // Every other code in code order: the free positions ascending.
  uint32_t last = 0;
  bool first = true;
  for (uint32_t lead = 0x81; lead <= 0xFE; lead++) {
    for (uint32_t trail = 0x40; trail <= 0xFE; trail++) {
      if (trail == 0x7F) continue;
      const uint16_t code = static_cast<uint16_t>(lead << 8 | trail);
      if (std::any_of(std::begin(fixed), std::end(fixed), [code](auto f) { return f.code == code; }))
        continue;
      const uint32_t weight = gbksortorder(code);
      ASSERT_TRUE(first || weight > last) << code;
      first = false;
      last = weight;
    }
  }
  // No position for what is not a lead and a trail.
  for (uint16_t outside : {0x8000, 0x817F, 0x81FF, 0xFF40, 0x4141})
    EXPECT_EQ(gbksortorder(outside), 0x8100 + kGbkOrderSize) << outside;
}

TEST(CjkWeights, GbkTwoByteCharactersSortAfterEverySingleByte) {
  EXPECT_LT(strnncoll(gbk, "\xB0\xA2", "\xB0\xA1"), 0);
  EXPECT_LT(strnxfrm(gbk, "\xB0\xA2", 2), strnxfrm(gbk, "\xB0\xA1", 2));
  for (uint32_t lead = 0x81; lead <= 0xFE; lead++) {
    for (uint32_t trail = 0x40; trail <= 0xFE; trail++) {
      if (trail == 0x7F) continue;
      const std::string pair = {static_cast<char>(lead), static_cast<char>(trail)};
      ASSERT_LT(strnncoll(gbk, "A", pair), 0) << hex(pair);
      ASSERT_LT(strnxfrm(gbk, "A ", 2), strnxfrm(gbk, pair, 2)) << hex(pair);
      ASSERT_LT(strnxfrm(gbk, "\x7F ", 2), strnxfrm(gbk, pair, 2)) << hex(pair);
    }
  }
}

// --- comparison ---------------------------------------------------------------

TEST(CjkCompare, TrailingSpacesPrefixesAndSingleBytes) {
  struct {
    std::string a, b;
    int sp_sign, plain_sign, prefix_sign;
  } cases[] = {
      {"ab", "ab  ", 0, -1, -1},
      {"ab\t", "ab", -1, 1, 0},  // a tab sorts below the space the shorter text is padded with
      {"abc", "ab", 1, 1, 0},
      {"ab", "AB", 0, 0, 0},
      {"a", "", 1, 1, 0},
      {"", "", 0, 0, 0},
      {"[", "]", 1, 1, 1},       // moved weights in big5, gbk and gb2312; not in the others
  };
  for (const charset_descriptor* cs : kCiSets) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(cs->name) + ": " + hex(c.a) + " / " + hex(c.b));
      const bool moved = cs == big5 || cs == gbk || cs == gb2312;
      const int flip = c.a == "[" && !moved ? -1 : 1;
      EXPECT_EQ(sign(strnncollsp(cs, c.a, c.b)), flip * c.sp_sign);
      EXPECT_EQ(sign(strnncoll(cs, c.a, c.b)), flip * c.plain_sign);
      EXPECT_EQ(sign(strnncoll(cs, c.a, c.b, true)), flip * c.prefix_sign);
    }
  }
}

TEST(CjkCompare, PairsMeetPairsOnly) {
  struct {
    const charset_descriptor* cs;
    std::string a, b;
    int expected_sign;
  } cases[] = {
      {sjis, "\x81\x40", "\x81\x41", -1},  // by code
      {sjis, "a", "A", 0},
      {sjis, "\x83\x61", "\x83\x41", 1},   // trail bytes are no letters
      {sjis, "\xB1", "\x81\x40", 1},       // one-byte katakana against a lead byte
      {sjis, "\x81", "\x81\x40", -1},      // a lone lead byte is a single byte
      {big5, "\xA4\x40" "a", "\xA4\x40" "B", -1},
      {big5, "\xA4\x61", "\xA4\x41", 1},   // big5 trails 41 and 61 too
      {big5, "\xA4\x7F", "\xA4\x5F", 1},   // 7F is no trail: byte by byte
      {gbk, "\x81\x40", "\x81\x41", -1},   // by position: 8653 < 14277
      {gbk, "\x81\x41", "\x81\x42", 1},    // 14277 > the first free position
      {gbk, "\xA9\x96", "\xA1\xA1", -1},   // position 0
      {euckr, "\xB0\xA1", "\xB0\xA2", -1}, // byte order
      {gbk, "x\x81\x40", "x\x81\x20", 1},   // a pair against a lead and a space
      {sjis, "abcdefghij\x81\x40", "abcdefghij\x81\x41", -1},
      {big5, "\xA4\x40\xA4\x40\xA4\x40\xA4\x40\xA4\x40", "\xA4\x40\xA4\x40\xA4\x40\xA4\x40\xA4\x41", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cs->name) + ": " + hex(c.a) + " / " + hex(c.b));
    EXPECT_EQ(sign(strnncoll(c.cs, c.a, c.b)), c.expected_sign);
    EXPECT_EQ(sign(strnncoll(c.cs, c.b, c.a)), -c.expected_sign);
    EXPECT_EQ(sign(strnncollsp(c.cs, c.a, c.b)), c.expected_sign);
  }
}

// The comparison of big5, gbk and sjis read literally: both texts walked in
// step over the shorter length, a pair on both sides compared by weight,
// anything else one byte through sort_order.
int model_compare(const charset_descriptor* cs, const std::string& a, const std::string& b) {
  auto is_pair = [cs](const std::string& s, size_t i, size_t end) {
    return end - i >= 2 && cs->cset->ismbchar(cs, s.data() + i, s.data() + end) == 2;
  };
  const size_t count = std::min(a.size(), b.size());
  for (size_t i = 0; i < count;) {
    const auto ua = u(a), ub = u(b);
    if (is_pair(a, i, count) && is_pair(b, i, count)) {
      const uint16_t ca = static_cast<uint16_t>(ua[i] << 8 | ua[i + 1]);
      const uint16_t cb = static_cast<uint16_t>(ub[i] << 8 | ub[i + 1]);
      if (ca != cb) {
        if (cs == gbk) return gbksortorder(ca) - gbksortorder(cb);
        return ca - cb;
      }
      i += 2;
    } else {
      if (cs->sort_order[ua[i]] != cs->sort_order[ub[i]])
        return cs->sort_order[ua[i]] - cs->sort_order[ub[i]];
      i++;
    }
  }
  return static_cast<int>(a.size()) - static_cast<int>(b.size());
}

// Random bytes with long common beginnings: lone lead bytes, pairs that
// differ in their trail only, texts that differ in case only.
TEST(CjkCompare, AsTheLiteralWalk) {
  std::mt19937 rng(2411);
  const std::string bytes = "aAbB \t\x40\x41\x5C\x5F\x7E\x7F\x80\x81\x9F\xA1\xA4\xB0\xC9\xDF\xE0\xF9\xFC\xFE\xFF";
  for (const charset_descriptor* cs : {big5, gbk, sjis}) {
    SCOPED_TRACE(cs->name);
    for (int i = 0; i < 200000; i++) {
      std::string a;
      for (int n = rng() % 24; n > 0; n--) a += bytes[rng() % bytes.size()];
      std::string b = a.substr(0, rng() % (a.size() + 1));
      for (int n = rng() % 4; n > 0; n--) b += bytes[rng() % bytes.size()];
      if (i % 5 == 0 && !b.empty()) b[rng() % b.size()] ^= 0x20;
      ASSERT_EQ(sign(strnncoll(cs, a, b)), sign(model_compare(cs, a, b)))
          << hex(a) << " / " << hex(b);
    }
  }
}

// The longest texts a 32-bit length can give, equal to their last byte,
// which is the last readable one: the comparison must stop there.  It
// reads 4 GiB, over a minute under the sanitizers, so it runs on request:
// charsets_cjk_collation_test --gtest_also_run_disabled_tests
// --gtest_filter='*LongestTexts*'.
TEST(CjkCompare, DISABLED_LongestTextsEndAtTheirLength) {
  constexpr size_t kLength = 0xFFFFFFFF;
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t mapped = (kLength + page - 1) / page * page + page;
  void* base = mmap(nullptr, mapped, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(base, MAP_FAILED);
  auto* const guard = static_cast<uchar*>(base) + (mapped - page);
  ASSERT_EQ(mprotect(guard, page, PROT_NONE), 0);
  const uchar* const text = guard - kLength;  // zero bytes up to the unreadable page
  EXPECT_EQ(wz_strnncoll_gbk(gbk, text, kLength, text, kLength, false), 0);
  munmap(base, mapped);
}

TEST(CjkCompare, SortKeysAreCutAfterTheirFirstByteAndPaddedWithSpaces) {
  struct {
    const charset_descriptor* cs;
    std::string source;
    uint32_t length;
    std::string expected;
  } cases[] = {
      {sjis, "a\x81\x40", 2, "A\x81"},           // one byte of room at a pair
      {sjis, "a\x81\x40", 5, "A\x81\x40  "},
      {sjis, "\x81", 3, "\x81  "},               // a lone lead byte: its weight
      {big5, "\xC9\x40" "b", 2, "\xA4\x42"},
      {big5, "\xC9\x40" "b", 1, "\xA4"},
      {big5, "\xA4\x40", 0, ""},
      {gbk, "\xA9\x96", 3, std::string("\x81\x00 ", 3)},
      {gbk, "~", 1, "\x59"},
      {euckr, "ab\xB0\xA1", 5, "AB\xB0\xA1 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cs->name) + ": " + hex(c.source));
    EXPECT_EQ(hex(strnxfrm(c.cs, c.source, c.length)), hex(c.expected));
    // In place: the key of a text written over the text itself.
    if (c.length >= c.source.size()) {
      std::string buffer = c.source + std::string(c.length - c.source.size(), '#');
      c.cs->coll->strnxfrm(c.cs, reinterpret_cast<uchar*>(buffer.data()), c.length, u(buffer),
                           len(c.source));
      EXPECT_EQ(hex(buffer), hex(c.expected));
    }
  }
}

// Random well-formed texts: the order of the keys is the order of the
// comparison (big5 is left out: its keys group by strokes).
TEST(CjkCompare, KeysOrderAsTheComparison) {
  std::mt19937 rng(2409);
  struct alphabet {
    const charset_descriptor* cs;
    std::vector<std::string> characters;
  };
  auto pairs = [&rng](int lead_first, int lead_last, std::vector<std::pair<int, int>> trails,
                      int count) {
    std::vector<std::string> out;
    std::uniform_int_distribution<int> lead(lead_first, lead_last);
    for (int i = 0; i < count; i++) {
      const auto& t = trails[rng() % trails.size()];
      const int trail = std::uniform_int_distribution<int>(t.first, t.second)(rng);
      out.push_back({static_cast<char>(lead(rng)), static_cast<char>(trail)});
    }
    return out;
  };
  const std::vector<std::string> ascii = {"a", "A", "b", "z", " ", "\t", "~", "[", "]", "`", "0"};
  auto with_ascii = [&ascii](std::vector<std::string> v) {
    v.insert(v.end(), ascii.begin(), ascii.end());
    return v;
  };
  std::vector<std::string> sjis_chars =
      with_ascii(pairs(0x81, 0x9F, {{0x40, 0x7E}, {0x80, 0xFC}}, 40));
  for (const std::string& p : pairs(0xE0, 0xFC, {{0x40, 0x7E}, {0x80, 0xFC}}, 20))
    sjis_chars.push_back(p);
  for (const char* k : {"\xA1", "\xB1", "\xDF"}) sjis_chars.push_back(k);
  const alphabet alphabets[] = {
      {gbk, with_ascii(pairs(0x81, 0xFE, {{0x40, 0x7E}, {0x80, 0xFE}}, 60))},
      {gbk, with_ascii({"\xB0\xA1", "\xB0\xA2", "\xA9\x96", "\x81\x40", "\x81\x41", "\x81\x42"})},
      {sjis, sjis_chars},
      {euckr, with_ascii(pairs(0xA1, 0xFE, {{0xA1, 0xFE}}, 40))},
      {gb2312, with_ascii(pairs(0xA1, 0xF7, {{0xA1, 0xFE}}, 40))},
      {ujis, with_ascii({"\xA4\xA2", "\x8E\xB1", "\x8F\xB0\xA1", "\xB0\xA1"})},
  };
  constexpr uint32_t kKeyLength = 64;
  for (const alphabet& a : alphabets) {
    SCOPED_TRACE(a.cs->name);
    auto text = [&] {
      std::string s;
      for (int n = rng() % 8; n > 0; n--) s += a.characters[rng() % a.characters.size()];
      return s;
    };
    for (int i = 0; i < 20000; i++) {
      std::string x = text(), y = text();
      if (i % 3 == 0) y = x + (i % 2 ? " " : "\t") + y;  // shared prefixes
      if (x.size() > kKeyLength / 2 || y.size() > kKeyLength / 2) continue;
      const int by_keys = sign(memcmp(strnxfrm(a.cs, x, kKeyLength).data(),
                                      strnxfrm(a.cs, y, kKeyLength).data(), kKeyLength));
      ASSERT_EQ(by_keys, sign(strnncollsp(a.cs, x, y))) << hex(x) << " / " << hex(y);
    }
  }
}

// --- LIKE ranges ----------------------------------------------------------------

TEST(CjkLikeRange, PairsStayWholeWhileThereIsRoom) {
  struct {
    const charset_descriptor* cs;
    std::string pattern;
    uint32_t res_length;
    std::string min, max;
    uint32_t min_length, max_length;
  } cases[] = {
      {big5, "a\xA4\x40", 2, "a\xA4", "a\xA4", 2, 2},
      {big5, "a\xA4\x40", 4, "a\xA4\x40 ", "a\xA4\x40 ", 3, 3},
      {big5, "a_b", 4, std::string("a\0b ", 4), "a\xFF" "b ", 3, 3},
      {big5, "a%", 4, std::string("a\0\0\0", 4), "a\xFF\xFF\xFF", 1, 4},
      {big5, "%", 1, std::string("\0", 1), "\xFF", 0, 1},
      {big5, "\xA4\x5C%", 4, std::string("\xA4\x5C\0\0", 4), "\xA4\x5C\xFF\xFF", 2, 4},
      {big5, "a\\%", 3, "a% ", "a% ", 2, 2},
      // An escape protects the whole character after it, as in the matcher.
      {big5, "\\\xA4\x40", 3, "\xA4\x40 ", "\xA4\x40 ", 2, 2},
      {gbk, "\\\x81\x5F", 3, "\x81\x5F ", "\x81\x5F ", 2, 2},  // 5F a trail, no wildcard
      {sjis, "\\\x81\x5F", 3, "\x81\x5F ", "\x81\x5F ", 2, 2},
      {sjis, "\x81\x5F%", 3, std::string("\x81\x5F\0", 3), "\x81\x5F\xFF", 2, 3},
      {sjis, "\x81\x5F", 1, "\x81", "\x81", 1, 1},
      {sjis, "\xB1_", 3, std::string("\xB1\0 ", 3), "\xB1\xFF ", 2, 2},
      {gbk, "\x81_", 3, "\x81_ ", "\x81_ ", 2, 2},  // 81 5F is a pair
      {ujis, "\xA4\xA2%", 4, std::string("\xA4\xA2\0\0", 4), "\xA4\xA2\xFF\xFF", 2, 4},
      {euckr, "_", 2, std::string("\0 ", 2), "\xFF ", 1, 1},
  };
  for (const auto& c : cases)
    collation_checks::check_like_range(
        c.cs, {c.pattern, c.res_length, c.min, c.max, c.min_length, c.max_length, 0});
}

// --- wildcards --------------------------------------------------------------------

using wz_text_oracle::wildcmp;

TEST(CjkWildcmp, MatchesWholeCharactersUnderBig5) {
  struct {
    const charset_descriptor* cs;
    std::string text, pattern;
    int expected;
  } cases[] = {
      {big5, "\xA4\x61", "_", 0},          // one character, two bytes
      {big5, "\xA4\x61", "__", -1},
      {big5, "\xA4\x61", "%a", -1},        // its trail byte is no a
      {big5, "\xA4\x61" "a", "%A", 0},
      {big5, "\xA4\x5F", "\xA4_", 0},      // after a lead, 5F is a trail, not a wildcard
      {big5, "\xA4\x40", "\xA4_", 1},
      {big5, "\xA4\x40\xA4\x41", "%\xA4\x41", 0},
      {big5, "\xA4\x40\xA4\x41", "%\x40\xA4%", -1},
      {big5, "x\xA4", "x\xA4", 0},         // a lone lead byte matches itself
      {sjis, "\x83\x61", "\x83\x41", 1},   // pairs match byte for byte
      {sjis, "\xB1\xB2", "__", 0},         // one-byte katakana
      {ujis, "\x8F\xB0\xA1", "_", 0},      // three bytes, one character
      {ujis, "\x8F\xB0\xA1", "%\xB0\xA1", -1},
      {&wz_charset_ujis_bin, "a\x8F\xB0\xA1", "A%", 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wildcmp(c.cs, c.text, c.pattern), c.expected)
        << c.cs->name << ": " << hex(c.text) << " / " << hex(c.pattern);
}

TEST(CjkWildcmp, AgreesWithTheAlgorithmAndWithRegularExpressions) {
  std::mt19937 rng(2410);
  struct pieces_of {
    const charset_descriptor* cs;
    std::vector<std::string> pieces;  // the last three only in patterns
  } sets[] = {
      {big5, {"a", "A", "\xA4\x61", "\xA4\x41", "\xA4", "\x61", "\xA4\x5C", "%", "_", "\\"}},
      {&wz_charset_big5_bin, {"a", "A", "\xA4\x61", "\xA4", "\xA4\x5F", "%", "_", "\\"}},
      {sjis, {"a", "A", "\x83\x61", "\x83\x41", "\xB1", "\x83", "\x81\x5F", "%", "_", "\\"}},
      {gbk, {"a", "[", "\\", "\x81\x40", "\x81\x5C", "\x81", "%", "_", "\\"}},
      {ujis, {"a", "A", "\x8F\xB0\xA1", "\xB0\xA1", "\x8E\xB1", "\x8F", "%", "_", "\\"}},
  };
  std::vector<wz_text_oracle::mb_wildcard_case> cases;
  for (const auto& set : sets) {
    const bool by_weight = set.cs->coll->wildcmp == wz_wildcmp_mb;
    ASSERT_TRUE(by_weight || set.cs->coll->wildcmp == wz_wildcmp_mb_bin) << set.cs->name;
    auto draw = [&](bool wildcards) {
      const size_t choices = set.pieces.size() - (wildcards ? 0 : 3);
      std::string s;
      for (int n = rng() % 7; n > 0; n--) s += set.pieces[rng() % choices];
      return s;
    };
    for (int i = 0; i < 6000; i++) cases.push_back({set.cs, by_weight, draw(false), draw(true)});
  }
  wz_text_oracle::check_mb_wildcards(cases);
}

// --- case ---------------------------------------------------------------------------

TEST(CjkCase, LettersChangeButNotTrailBytes) {
  struct {
    const charset_descriptor* cs;
    std::string text, upper, lower;
  } cases[] = {
      {sjis, "a\x83\x61z", "A\x83\x61Z", "a\x83\x61z"},
      {sjis, "\xB1" "a", "\xB1" "A", "\xB1" "a"},      // katakana is one byte
      {big5, "\xA4\x61" "b", "\xA4\x61" "B", "\xA4\x61" "b"},
      {gbk, "\x81\x61\x81", "\x81\x61\x81", "\x81\x61\x81"},
      {ujis, "\x8F\xB0\xA1q", "\x8F\xB0\xA1Q", "\x8F\xB0\xA1q"},
      // euckr decodes 81 61 but does not take it as a character: its 61 is
      // a letter to the case change.
      {euckr, "\x81\x61", "\x81\x41", "\x81\x61"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cs->name) + ": " + hex(c.text));
    std::string text = c.text;
    c.cs->cset->caseup(c.cs, text.data(), len(text));
    EXPECT_EQ(hex(text), hex(c.upper));
    c.cs->cset->casedn(c.cs, text.data(), len(text));
    EXPECT_EQ(hex(text), hex(c.lower));
    std::string word = c.text;
    c.cs->cset->caseup_str(c.cs, word.data());
    EXPECT_EQ(hex(word), hex(c.upper));
    c.cs->cset->casedn_str(c.cs, word.data());
    EXPECT_EQ(hex(word), hex(c.lower));
  }
}

TEST(CjkCase, CaseInsensitiveEquality) {
  struct {
    const charset_descriptor* cs;
    const char *s, *t;
    int expected;
  } cases[] = {
      {euckr, "ABC", "abc", 0},
      {euckr, "abc", "ab", 1},
      {euckr, "ab", "abc", 'c'},
      {sjis, "\x83\x61", "\x83\x41", 1},     // two characters
      {sjis, "\x83\x61X", "\x83\x61x", 0},
      {big5, "\xA4", "\xA4", 0},             // a lone lead byte equals itself
      {big5, "\xA4", "\xA4\x40", 1},
      {big5, "a\xA4\x40", "A\xA4\x40", 0},
      {ujis, "\x8F\xB0\xA1", "\x8F\xB0\xA1", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.cs->coll->strcasecmp(c.cs, c.s, c.t), c.expected)
        << c.cs->name << ": " << hex(c.s) << " / " << hex(c.t);
  for (const charset_descriptor* cs : kBinSets) {
    EXPECT_EQ(cs->coll->strcasecmp(cs, "a\xA4\x40", "a\xA4\x40"), 0) << cs->name;
    EXPECT_GT(cs->coll->strcasecmp(cs, "a", "A"), 0) << cs->name;
  }
}

// --- walks --------------------------------------------------------------------------

TEST(CjkWalks, WellFormedPrefixesAndCells) {
  struct {
    const charset_descriptor* cs;
    std::string text;
    uint32_t n, well_formed, cells, chars;
  } cases[] = {
      {big5, "ab", 1, 1, 2, 2},
      {big5, "ab", 0, 0, 2, 2},
      {big5, "\xA4", 1, 0, 1, 1},                  // a lead byte alone at the end
      {big5, "a\xA4\x40" "b", 9, 4, 4, 3},
      {big5, "a\xA4\x7F", 9, 1, 3, 3},             // 7F is no trail
      {euckr, "\x81\x41", 9, 2, 2, 2},             // decodes; not a character to the walks
      {gb2312, "\xB0\x21", 9, 2, 2, 2},
      {gbk, "\x81\x40\xFF", 9, 2, 3, 2},
      {sjis, "abc", 2, 2, 3, 3},
      {sjis, "\xB1\x81\x40\xA0", 9, 3, 5, 3},      // A0 is neither katakana nor a lead
      {sjis, "\x81", 9, 0, 2, 1},                  // two cells, even cut off
      {ujis, "a\x8E\xE0", 9, 1, 2, 3},
      {ujis, "a\x8E\xA0", 9, 3, 2, 3},             // 8E A0 passes this walk
      {ujis, "\x8E\xB1\x8F\xB0\xA1\xA4\xA2", 9, 7, 5, 3},
      {ujis, "\x8F\xB0", 9, 0, 2, 2},
      {ujis, "\xA4", 9, 0, 2, 1},
      {ujis, "\x80\x41", 9, 0, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cs->name) + ": " + hex(c.text));
    std::vector<char> copy(c.text.begin(), c.text.end());
    const char* b = copy.data();
    const char* e = b + copy.size();
    EXPECT_EQ(c.cs->cset->well_formed_len(c.cs, b, e, c.n), c.well_formed);
    EXPECT_EQ(c.cs->cset->numcells(c.cs, b, e), c.cells);
    EXPECT_EQ(c.cs->cset->numchars(c.cs, b, e), c.chars);
  }
}

TEST(CjkWalks, SearchFindsWholeCharacters) {
  struct {
    const charset_descriptor* cs;
    std::string text, pattern;
    uint32_t result, offset, chars_before;
  } cases[] = {
      {sjis, "\x83\x61" "a", "A", 2, 2, 1},
      {big5, "\xA4\x40\xA4\x41", "\x40\xA4", 0, 0, 0},
      {big5, "\xA4\x40\xA4\x41", "\xA4\x41", 2, 2, 1},
      {ujis, "\x8F\xB0\xA1\xB0\xA1", "\xB0\xA1", 2, 3, 1},
      {&wz_charset_gbk_bin, "xX", "X", 2, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cs->name) + ": " + hex(c.text) + " / " + hex(c.pattern));
    char_match m[2] = {{9, 9, 9}, {9, 9, 9}};
    EXPECT_EQ(c.cs->coll->instr(c.cs, c.text.data(), len(c.text), c.pattern.data(),
                                len(c.pattern), m, 2),
              c.result);
    if (c.result != 2) continue;
    EXPECT_EQ(m[0].end, c.offset);
    EXPECT_EQ(m[0].mb_len, c.chars_before);
    EXPECT_EQ(m[1].beg, c.offset);
    EXPECT_EQ(m[1].end, c.offset + len(c.pattern));
  }
}

TEST(CjkTables, BinaryCollationsOrderBytes) {
  for (const charset_descriptor* cs : kBinSets) {
    SCOPED_TRACE(cs->name);
    EXPECT_LT(strnncoll(cs, "A", "a"), 0);
    EXPECT_GT(strnncoll(cs, "\xB0\xA2", "\xB0\xA1"), 0);
    EXPECT_EQ(strnncollsp(cs, "a", "a  "), 0);
    EXPECT_EQ(hex(strnxfrm(cs, "a\xB0", 4)), hex("a\xB0  "));
  }
}

}  // namespace

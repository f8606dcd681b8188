// The two Czech collations through their descriptors: latin2_czech_cs (four
// passes) and cp1250_czech_cs (two passes), both with "ch" as one letter.
// Their streams against a Python model are in czech_thai_model_test.cc.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "charsets/czech_tables.h"
#include "charsets/wz_charset.h"
#include "tests/charsets/collation_checks.h"

namespace {

using collation_checks::bytes;
using collation_checks::check_like_range;
using collation_checks::hex;
using collation_checks::len;
using collation_checks::like_range_case;
using collation_checks::sign;
using collation_checks::strnncoll;
using collation_checks::strnncollsp;
using collation_checks::strnxfrm;
using collation_checks::u;
using wz_text_oracle::wildcmp;

charset_descriptor* const latin2 = &wz_charset_latin2_czech_ci;
charset_descriptor* const cp1250 = &wz_charset_cp1250_czech_ci;

// A key long enough for the whole stream of any text here.
std::string full_key(const charset_descriptor* cs, const std::string& src) {
  return strnxfrm(cs, src, 8 * len(src) + 8);
}

// The stream of the whole text: the key up to and including its final 0.
std::string stream(const charset_descriptor* cs, const std::string& src) {
  const std::string key = full_key(cs, src);
  return key.substr(0, key.find('\0') + 1);
}

TEST(CzechTables, PassValuesHaveTheirMeanings) {
  for (int pass = 0; pass < 4; pass++) {
    for (uint32_t b = 0; b < 256; b++) {
      const uchar v = CZ_SORT_TABLE[pass][b];
      EXPECT_NE(v, 1) << "pass " << pass << " byte " << b;  // made only at the end
      EXPECT_EQ(v == 2, b == '\t' || b == ' ') << "pass " << pass << " byte " << b;
      EXPECT_EQ(v == kCzechMultiLetter, b == 'C' || b == 'c') << "pass " << pass << " byte " << b;
      // Passes 0-2 skip the same bytes; pass 3 skips none and agrees with
      // pass 2 wherever pass 2 has a weight.
      if (pass < 3) {
        EXPECT_EQ(v == 0, CZ_SORT_TABLE[0][b] == 0) << pass << " " << b;
      } else {
        EXPECT_NE(v, 0) << b;
        if (CZ_SORT_TABLE[2][b] != 0) {
          EXPECT_EQ(v, CZ_SORT_TABLE[2][b]) << b;
        }
      }
    }
  }
  // Passes 0 and 1 ignore case.
  for (int pass = 0; pass < 2; pass++) {
    for (uint32_t b = 'A'; b <= 'Z'; b++) {
      EXPECT_EQ(CZ_SORT_TABLE[pass][b], CZ_SORT_TABLE[pass][b + 0x20]) << b;
    }
  }
  for (int pass = 0; pass < 2; pass++) {
    for (uint32_t b = 0; b < 256; b++) {
      const uchar v = (pass == 0 ? sort_order_win1250ch1 : sort_order_win1250ch2)[b];
      EXPECT_NE(v, 0) << "pass " << pass + 1 << " byte " << b;
      EXPECT_EQ(v == kCzechMultiLetter, b == 'C' || b == 'c') << b;
    }
  }
  for (uint32_t b = 0; b < 256; b++) {
    EXPECT_LE(like_range_prefix_min_win1250ch[b], like_range_prefix_max_win1250ch[b]) << b;
    EXPECT_EQ(sort_order_win1250ch[b], b) << b;  // byte order
  }
}

// The stream of "ab cd": each word's pass-0 then pass-1 values, then the
// whole text's pass-2 and pass-3 values.
TEST(CzechStream, WordsThenPasses) {
  EXPECT_EQ(hex(stream(latin2, "ab cd")),
            hex(bytes({0x03, 0x04, 2, 0x03, 0x09, 2, 0x05, 0x07, 1, 0x0A, 0x0E, 1,  //
                       0x03, 0x0F, 2, 0x11, 0x19, 1, 0x03, 0x0F, 2, 0x11, 0x19, 0})));
  // A run of separators counts once in passes 0-2, each one in pass 3.
  EXPECT_EQ(hex(stream(latin2, "a \t b")),
            hex(bytes({0x03, 2, 0x03, 2, 0x04, 1, 0x09, 1, 0x03, 2, 0x0F, 1,  //
                       0x03, 2, 2, 2, 0x0F, 0})));
  // Bytes that passes 0-2 skip show only in pass 3.
  EXPECT_EQ(hex(stream(latin2, "a.")), hex(bytes({0x03, 1, 0x03, 1, 0x03, 1, 0x03, 0x94, 0})));
  EXPECT_EQ(hex(stream(latin2, "")), hex(bytes({1, 1, 1, 0})));
  EXPECT_EQ(hex(stream(latin2, "   ")), hex(bytes({1, 1, 1, 0})));
  EXPECT_EQ(hex(stream(latin2, " a")),
            hex(bytes({2, 2, 0x03, 1, 0x03, 1, 2, 0x03, 1, 2, 0x03, 0})));
  EXPECT_EQ(hex(stream(cp1250, "")), hex(bytes({0})));
  EXPECT_EQ(hex(stream(cp1250, "a ")), hex(bytes({0xA4, 0x82, 0x02, 0x01, 0})));
}

struct coll_case {
  const charset_descriptor* cs;
  std::string a, b;
  int expected;  // sign of strnncoll(a, b)
};

TEST(CzechCollation, OrdersLettersAccentsAndCase) {
  const coll_case cases[] = {
      // "ch" is a letter between h and i, and c comes before it.
      {latin2, "h", "ch", -1},   {latin2, "ch", "i", -1},     {latin2, "c", "ch", -1},
      {latin2, "cz", "ch", -1},  {latin2, "hz", "cha", -1},   {latin2, "Ch", "ch", 1},
      {latin2, "CH", "Ch", 1},   {latin2, "cH", "ch", -1},    // cH is c then H
      {cp1250, "h", "ch", -1},   {cp1250, "ch", "i", -1},     {cp1250, "c", "ch", -1},
      {cp1250, "hz", "cha", -1}, {cp1250, "Ch", "ch", -1},    {cp1250, "CH", "Ch", -1},
      // Case decides only after letters and accents.
      {latin2, "a", "A", -1},    {latin2, "A", "b", -1},      {latin2, "Ab", "ab", 1},
      {latin2, "Ab", "ac", -1},  {cp1250, "A", "a", -1},      {cp1250, "A", "b", -1},
      // Accents: c < č < d; a < á; e < é < ě in pass 1.
      {latin2, "c", "\xE8", -1}, {latin2, "\xE8", "d", -1},   {latin2, "a", "\xE1", -1},
      {latin2, "\xE1", "b", -1}, {latin2, "\xE9", "\xEC", -1}, {latin2, "\xE1z", "ab", 1},
      {cp1250, "c", "\xE8", -1}, {cp1250, "\xE8", "d", -1},   {cp1250, "a", "\xE1", -1},
      // Words in turn: the first word's accents decide before the second
      // word's letters.
      {latin2, "\xE1 b", "a c", 1}, {latin2, "a b", "ab", -1}, {latin2, "ab", "a b", 1},
      {latin2, "a.b", "ab", 1},  {latin2, "ab", "ab", 0},     {latin2, "", "", 0},
      {latin2, "", "a", -1},     {cp1250, "", "a", -1},       {cp1250, "a b", "ab", -1},
      // Trailing separators yield nothing in latin2, but count in cp1250.
      {latin2, "ab  ", "ab", 0}, {latin2, "ab\t", "ab", 0},   {latin2, "ab \t ", "ab ", 0},
      {cp1250, "ab ", "ab", 1},
  };
  for (const coll_case& c : cases) {
    SCOPED_TRACE(std::string(c.cs->name) + ": " + hex(c.a) + " / " + hex(c.b));
    EXPECT_EQ(sign(strnncoll(c.cs, c.a, c.b)), c.expected);
    EXPECT_EQ(sign(strnncoll(c.cs, c.b, c.a)), -c.expected);
  }
}

TEST(CzechCollation, PrefixFlagCutsTheLongerText) {
  for (const charset_descriptor* cs : {latin2, cp1250}) {
    SCOPED_TRACE(cs->name);
    EXPECT_EQ(strnncoll(cs, "abcd", "ab", true), 0);
    EXPECT_GT(strnncoll(cs, "abcd", "ab", false), 0);
    EXPECT_LT(strnncoll(cs, "ab", "abcd", true), 0);  // only a longer a is cut
    // Cut between the letters of "ch": the c stands alone.
    EXPECT_EQ(strnncoll(cs, "chx", "c", true), 0);
    EXPECT_EQ(strnncoll(cs, "ch", "ch", true), 0);
  }
}

TEST(CzechCollation, TrailingSpacesDoNotCountInStrnncollsp) {
  const coll_case cases[] = {
      {latin2, "ab  ", "ab", 0},   {latin2, "ab", "ab   ", 0},  {latin2, "a b", "ab", -1},
      {latin2, "ab \t", "ab", 0},  {latin2, "a ", "b", -1},     {latin2, "", "  ", 0},
      {cp1250, "ab  ", "ab", 0},   {cp1250, "ab", "ab   ", 0},  {cp1250, "a b", "ab", -1},
      {cp1250, "ab\t", "ab", 1},   {cp1250, "", "  ", 0},       {cp1250, "ch ", "Ch", 1},
  };
  for (const coll_case& c : cases) {
    SCOPED_TRACE(std::string(c.cs->name) + ": " + hex(c.a) + " / " + hex(c.b));
    EXPECT_EQ(sign(strnncollsp(c.cs, c.a, c.b)), c.expected);
    EXPECT_EQ(sign(strnncollsp(c.cs, c.b, c.a)), -c.expected);
  }
}

TEST(CzechKeys, AreTheStreamPaddedWithSpaces) {
  struct {
    const charset_descriptor* cs;
    std::string src;
    uint32_t dst_length;
    std::string key;
  } cases[] = {
      {latin2, "a", 10, bytes({3, 1, 3, 1, 3, 1, 3, 0, 0x20, 0x20})},
      // strxfrm_multiply (4) understates: the key of 'a' is cut at 4 bytes.
      {latin2, "a", 4, bytes({3, 1, 3, 1})},
      {latin2, "ch", 8, bytes({0x0C, 1, 0x19, 1, 0x2F, 1, 0x2F, 0})},
      {latin2, "Ch", 9, bytes({0x0C, 1, 0x19, 1, 0x30, 1, 0x30, 0, 0x20})},
      {latin2, "CH", 8, bytes({0x0C, 1, 0x19, 1, 0x31, 1, 0x31, 0})},
      {latin2, "c", 8, bytes({0x05, 1, 0x0A, 1, 0x11, 1, 0x11, 0})},
      {latin2, "", 6, bytes({1, 1, 1, 0, 0x20, 0x20})},
      {latin2, "ab", 0, ""},
      // "Ch" and "ch" share their pass-1 value; "Cx" takes the row "C".
      {cp1250, "ch", 4, bytes({0xAD, 0x03, 0, 0x20})},
      {cp1250, "Ch", 3, bytes({0xAD, 0x02, 0})},
      {cp1250, "CH", 3, bytes({0xAD, 0x01, 0})},
      {cp1250, "Cx", 5, bytes({0xA6, 0xC0, 0x01, 0x02, 0})},
      {cp1250, "c", 3, bytes({0xA6, 0x02, 0})},
      // strxfrm_multiply (2) understates by the final 0.
      {cp1250, "a", 2, bytes({0xA4, 0x02})},
      {cp1250, "", 3, bytes({0, 0x20, 0x20})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cs->name) + ": " + hex(c.src) + " into " +
                 std::to_string(c.dst_length));
    EXPECT_EQ(hex(strnxfrm(c.cs, c.src, c.dst_length)), hex(c.key));
  }
  EXPECT_EQ(latin2->strxfrm_multiply, 4u);
  EXPECT_EQ(cp1250->strxfrm_multiply, 2u);
}

// Random texts of letters, "ch", accents, separators and punctuation.
std::string random_text(std::mt19937& rng, const charset_descriptor* cs, size_t max_length) {
  static const std::vector<std::string> latin2_pieces = {
      "a", "b", "c", "h", "ch", "Ch", "CH", "C", "H", "A", "\xE1", "\xE8", "\xC8", "\xE9",
      "\xEC", "\xB9", " ", "  ", "\t", ".", "-", "1", "\x80", "\xFF", "z"};
  static const std::vector<std::string> cp1250_pieces = {
      "a", "b", "c", "h", "ch", "Ch", "CH", "C", "H", "A", "\xE1", "\xE8", "\xC8", "\xE9",
      "\xEC", "\x9A", " ", "  ", "\t", ".", "-", "1", "\x81", "\xFF", "z"};
  return collation_checks::random_text(rng, cs == latin2 ? latin2_pieces : cp1250_pieces,
                                       max_length);
}

// Whole keys compare bytewise as strnncoll does (a stream ends with 0,
// below any value, and both keys are then padded alike).  latin2's
// strnncollsp agrees too, since trailing blanks yield no value; cp1250's
// does not for texts with trailing spaces, which its keys keep.
TEST(CzechKeys, WholeKeysCompareAsTheCollation) {
  std::mt19937 rng(25);
  for (const charset_descriptor* cs : {latin2, cp1250}) {
    for (int n = 0; n < 3000; n++) {
      const std::string a = random_text(rng, cs, 12);
      std::string b = n % 3 == 0 ? a : random_text(rng, cs, 12);
      if (n % 3 == 0 && !b.empty()) b[rng() % b.size()] = "cChH \xE1"[rng() % 6];
      SCOPED_TRACE(std::string(cs->name) + ": " + hex(a) + " / " + hex(b));
      const uint32_t key_length = 8 * std::max(len(a), len(b)) + 8;
      const std::string ka = strnxfrm(cs, a, key_length);
      const std::string kb = strnxfrm(cs, b, key_length);
      const int by_keys = sign(memcmp(ka.data(), kb.data(), key_length));
      EXPECT_EQ(by_keys, sign(strnncoll(cs, a, b)));
      const bool trailing_space =
          (!a.empty() && a.back() == ' ') || (!b.empty() && b.back() == ' ');
      if (cs == latin2 || !trailing_space) {
        EXPECT_EQ(by_keys, sign(strnncollsp(cs, a, b)));
      }
    }
  }
}

// Every destination length from 0 to 64: nothing is written past it, and
// the key is the whole key cut there.
TEST(CzechKeys, NeverWritePastTheDestination) {
  std::mt19937 rng(2);
  for (const charset_descriptor* cs : {latin2, cp1250}) {
    for (int n = 0; n < 40; n++) {
      const std::string src = random_text(rng, cs, 20);
      const std::string whole = stream(cs, src);
      for (uint32_t dst_length = 0; dst_length <= 64; dst_length++) {
        std::string buf(dst_length + 16, '\x5A');
        cs->coll->strnxfrm(cs, reinterpret_cast<uchar*>(buf.data()), dst_length, u(src),
                           len(src));
        SCOPED_TRACE(std::string(cs->name) + ": " + hex(src) + " into " +
                     std::to_string(dst_length));
        EXPECT_EQ(buf.substr(dst_length), std::string(16, '\x5A'));
        std::string expected = whole.substr(0, dst_length);
        expected.resize(dst_length, ' ');
        EXPECT_EQ(hex(buf.substr(0, dst_length)), hex(expected));
      }
    }
  }
}

// Untrusted texts of any bytes: the streams end, and in at most 4 values
// per byte and 4 more (2 per byte and 1 more for cp1250).
TEST(CzechKeys, AnyBytesGiveABoundedStream) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255);
  for (const charset_descriptor* cs : {latin2, cp1250}) {
    for (int n = 0; n < 500; n++) {
      std::string src(rng() % 40, '\0');
      for (char& c : src) c = static_cast<char>(byte(rng));
      if (n % 5 == 0) src += std::string(rng() % 30, ' ');
      const std::string whole = stream(cs, src);
      EXPECT_EQ(whole.back(), '\0');
      EXPECT_LE(whole.size(), cs == latin2 ? 4 * src.size() + 4 : 2 * src.size() + 1) << hex(src);
    }
  }
  // A long run of separators (each one counts in pass 3).
  const std::string spaces = "a" + std::string(100000, ' ') + "b";
  EXPECT_LT(strnncoll(latin2, spaces, spaces + "c"), 0);
  EXPECT_EQ(stream(latin2, spaces).size(), 100000u + 15);
}

// latin2: the prefix of literal letters, padded with spaces and '9'.
TEST(CzechLikeRange, StopsAtWildcardsSeparatorsAndC) {
  const like_range_case cases[] = {
      {"ab%", 5, "ab   ", "ab999", 2, 5, 0},
      {"a_b", 4, "a   ", "a999", 1, 4, 0},
      {"abc", 6, "ab    ", "ab9999", 2, 6, 0},  // c goes to the multi-letter table
      {"aCh", 3, "a  ", "a99", 1, 3, 0},
      {"a b", 3, "a  ", "a99", 1, 3, 0},         // a separator ends it
      {"a.b", 3, "ab ", "ab9", 2, 3, 0},         // pass 0 skips the point
      {"a\\%b", 4, "ab  ", "ab99", 2, 4, 0},     // the escaped wildcard is skipped
      {"\xE1\xE8z", 3, "\xE1\xE8z", "\xE1\xE8z", 3, 3, 0},
      {"abcd", 1, "a", "a", 1, 1, 0},            // no room
      {"", 3, "   ", "999", 0, 3, 0},
      {"a\\", 3, "a  ", "a99", 1, 3, 0},         // a lone escape is looked up: skipped
  };
  for (const like_range_case& c : cases) check_like_range(latin2, c);
}

// cp1250: each byte's lowest and highest byte, padded with spaces and 0xFF;
// 1 when nothing but 0 went into the minimum.
TEST(Win1250chLikeRange, MapsEachByteToItsBounds) {
  const like_range_case cases[] = {
      {"\xE1", 2, bytes({0x41, 0x20}), bytes({0xB9, 0xFF}), 1, 2, 0},
      {"A%", 3, bytes({0x41, 0x20, 0x20}), bytes({0xB9, 0xFF, 0xFF}), 1, 3, 0},
      {"b_c", 3, bytes({0x42, 0x20, 0x20}), bytes({0x62, 0xFF, 0xFF}), 1, 3, 0},
      // An escaped wildcard is looked up as any byte.
      {"\\%x", 3, bytes({0x25, 0x58, 0x20}), bytes({0x25, 0x78, 0xFF}), 2, 3, 0},
      {"\\\\", 2, bytes({0x5C, 0x20}), bytes({0x5C, 0xFF}), 1, 2, 0},
      {"%", 2, bytes({0x20, 0x20}), bytes({0xFF, 0xFF}), 0, 2, 1},  // nothing written
      {"", 1, bytes({0x20}), bytes({0xFF}), 0, 1, 1},
      {"\x01\x7F", 3, bytes({0, 0, 0x20}), bytes({0xB6, 0xB6, 0xFF}), 2, 3, 1},  // only 0 bytes
      {"\x01" "a", 2, bytes({0, 0x41}), bytes({0xB6, 0xB9}), 2, 2, 0},
      {"abc", 2, bytes({0x41, 0x42}), bytes({0xB9, 0x62}), 2, 2, 0},  // no room
      {"a\\", 2, bytes({0x41, 0x5C}), bytes({0xB9, 0x5C}), 2, 2, 0},  // a lone escape is a byte
      // The minimum of "ch" is "CH"; where the pattern's letters make no
      // such word, a minimum that would make one ends before its H.
      {"ch", 3, bytes({0x43, 0x48, 0x20}), bytes({0x49, 0x68, 0xFF}), 2, 3, 0},
      {"cH", 3, bytes({0x43, 0x20, 0x20}), bytes({0x49, 0xFF, 0xFF}), 1, 3, 0},
      {"\xC7h", 3, bytes({0x43, 0x20, 0x20}), bytes({0xEE, 0xFF, 0xFF}), 1, 3, 0},
  };
  for (const like_range_case& c : cases) check_like_range(cp1250, c);
}

// The generic single-byte operations that both collations share read the
// sort order and case maps of their sets.
TEST(CzechCollation, GenericOperationsUseTheSetTables) {
  // latin2's sort order folds case, not accents.
  EXPECT_EQ(wildcmp(latin2, "Ab", "a%"), 0);
  EXPECT_EQ(wildcmp(latin2, "\xC1" "b", "a%"), 1);
  EXPECT_EQ(wildcmp(latin2, "\xE8", "c"), 1);
  // cp1250's sort order is byte order.
  EXPECT_EQ(wildcmp(cp1250, "A", "a"), 1);
  EXPECT_EQ(wildcmp(cp1250, "ab", "_b"), 0);
  EXPECT_EQ(latin2->coll->strcasecmp(latin2, "\xE8" "ab", "\xC8" "AB"), 0);
  EXPECT_EQ(cp1250->coll->strcasecmp(cp1250, "\x9A", "\x8A"), 0);
  char_match match[2];
  EXPECT_EQ(latin2->coll->instr(latin2, "xAbc", 4, "ab", 2, match, 2), 2u);
  EXPECT_EQ(match[1].beg, 1u);
  uint32_t n1 = 1, n2 = 4, m1 = 1, m2 = 4;
  latin2->coll->hash_sort(latin2, u("abc"), 3, &n1, &n2);
  latin2->coll->hash_sort(latin2, u("ABC"), 3, &m1, &m2);
  EXPECT_EQ(n1, m1);
}

}  // namespace

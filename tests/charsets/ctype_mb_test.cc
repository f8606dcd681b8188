// The generic multi-byte operations, under utf8_general_ci, utf8_bin and a
// small double-byte set of the test's own (lead bytes 81-FE followed by a
// byte 40-7E or 80-FE), whose characters have bytes that look like ASCII:
// walks, LIKE ranges, search, case-insensitive equality and the wildcard
// matcher, the last against a literal recursive reading of its algorithm
// and against Python's regular expressions.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "charsets/wz_charset.h"
#include "charsets/wz_unicode.h"
#include "tests/charsets/text_oracle.h"

namespace {

const charset_descriptor* const utf8 = &wz_charset_utf8_general_ci;
const charset_descriptor* const utf8_bin = &wz_charset_utf8_bin;

// --- the double-byte fixture ------------------------------------------------

bool is_lead(uchar c) { return c >= 0x81 && c <= 0xFE; }
bool is_trail(uchar c) { return (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFE); }

uint32_t dbcs_ismbchar(const charset_descriptor*, const char* p, const char* e) {
  return e - p >= 2 && is_lead(static_cast<uchar>(p[0])) && is_trail(static_cast<uchar>(p[1]))
             ? 2
             : 0;
}
uint32_t dbcs_mbcharlen(const charset_descriptor*, uint32_t c) { return is_lead(c) ? 2 : 1; }
int dbcs_mb_wc(const charset_descriptor*, wz_wc_t* code, const uchar* p, const uchar* e) {
  if (p >= e) return -1;
  if (p[0] < 0x80) {
    *code = p[0];
    return 1;
  }
  if (!is_lead(p[0])) return 0;
  if (e - p < 2) return -1;
  if (!is_trail(p[1])) return 0;
  *code = p[0] << 8 | p[1];
  return 2;
}
int dbcs_wc_mb(const charset_descriptor*, wz_wc_t code, uchar* p, uchar* e) {
  if (p >= e) return -1;
  if (code < 0x80) {
    *p = static_cast<uchar>(code);
    return 1;
  }
  if (code > 0xFFFF || !is_lead(code >> 8) || !is_trail(code & 0xFF)) return 0;
  if (e - p < 2) return -1;
  p[0] = static_cast<uchar>(code >> 8);
  p[1] = static_cast<uchar>(code);
  return 2;
}

charset_handler dbcs_handler() {
  charset_handler h = wz_charset_utf8_handler;
  h.ismbchar = dbcs_ismbchar;
  h.mbcharlen = dbcs_mbcharlen;
  h.mb_wc = dbcs_mb_wc;
  h.wc_mb = dbcs_wc_mb;
  h.caseup = wz_caseup_mb;
  h.casedn = wz_casedn_mb;
  h.caseup_str = wz_caseup_str_mb;
  h.casedn_str = wz_casedn_str_mb;
  return h;
}
const charset_handler kDbcsHandler = dbcs_handler();

collation_handler dbcs_collation() {
  collation_handler c = *wz_charset_latin1.coll;
  c.wildcmp = wz_wildcmp_mb;
  c.strcasecmp = wz_strcasecmp_mb;
  c.instr = wz_instr_mb;
  c.like_range = wz_like_range_mb;
  return c;
}
const collation_handler kDbcsCollation = dbcs_collation();

charset_descriptor dbcs_descriptor() {
  charset_descriptor cs = wz_charset_utf8_general_ci;
  cs.name = "dbcs_test_ci";
  cs.csname = "dbcs_test";
  cs.mbmaxlen = 2;
  cs.max_sort_char = 0xFEFE;
  cs.sort_order = wz_charset_latin1.sort_order;  // a-z fold to A-Z
  cs.cset = &kDbcsHandler;
  cs.coll = &kDbcsCollation;
  return cs;
}
const charset_descriptor kDbcs = dbcs_descriptor();
const charset_descriptor* const dbcs = &kDbcs;

using wz_text_oracle::hex;

// --- walks ------------------------------------------------------------------

TEST(MultiByteWalks, CountPositionAndWellFormedPrefix) {
  struct {
    const charset_descriptor* cs;
    std::string text;
    uint32_t chars;
    uint32_t n, charpos;
    uint32_t wf_n, well_formed;
  } cases[] = {
      {utf8, "\xC3\xA9" "a", 2, 1, 2, 5, 3},
      {utf8, "\xC3\xA9" "a", 2, 3, 5, 2, 3},     // fewer characters than asked: 3 + 2
      {utf8, "\xC3\xA9" "a", 2, 2, 3, 0, 0},
      {utf8, "\xC3\xA9\xC3", 2, 2, 3, 5, 2},     // the cut-off character stops it
      {utf8, "\xE3\x81", 2, 1, 1, 1, 0},         // bytes of no character count one each
      {utf8, "\xF0\x90\x80\x80", 4, 4, 4, 1, 0},
      {utf8, "", 0, 0, 0, 1, 0},
      {utf8, "", 0, 1, 2, 1, 0},
      {dbcs, "\x81\x41" "A\x81", 3, 2, 3, 9, 3},  // a lone lead byte at the end
      {dbcs, "\x81\x41" "A\x81", 3, 3, 4, 9, 3},
      {dbcs, "\x81\x20", 2, 1, 1, 9, 0},          // 81 20 is no character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cs->name) + ": " + hex(c.text));
    const char* b = c.text.data();
    const char* e = b + c.text.size();
    EXPECT_EQ(c.cs->cset->numchars(c.cs, b, e), c.chars);
    EXPECT_EQ(c.cs->cset->charpos(c.cs, b, e, c.n), c.charpos);
    EXPECT_EQ(c.cs->cset->well_formed_len(c.cs, b, e, c.wf_n), c.well_formed);
  }
}

TEST(MultiByteWalks, WalksStopAtTheEndOfTheirRange) {
  // A private copy of exactly the text's size: a step past the end would be
  // seen by the address sanitizer.
  for (const std::string& text : {std::string("a\xE3\x81"), std::string("\xC3"),
                                  std::string("\x81"), std::string("x\x81")}) {
    for (const charset_descriptor* cs : {utf8, dbcs, static_cast<const charset_descriptor*>(
                                                         &wz_charset_ucs2_general_ci)}) {
      std::vector<char> copy(text.begin(), text.end());
      const char* b = copy.data();
      const char* e = b + copy.size();
      EXPECT_LE(wz_numchars_mb(cs, b, e), text.size());
      EXPECT_LE(wz_charpos_mb(cs, b, e, 1), text.size() + 2);
      wz_numcells_mb(cs, b, e);
      wz_caseup_mb(cs, copy.data(), static_cast<uint32_t>(copy.size()));
      char_match m[2];
      wz_instr_mb(cs, b, static_cast<uint32_t>(copy.size()), b, 1, m, 2);
      wz_wildcmp_mb(cs, b, e, b, e, '\\', '_', '%');
    }
  }
}

// Matching and equality where a character of one side is cut off by the
// end of the other, each text in a heap block of exactly its size (with
// its NUL, for the NUL-terminated ones): a comparison of a character's
// bytes that does not first count the bytes left is seen by the address
// sanitizer.  UCS-2's ismbchar claims two bytes even at the last one.
TEST(MultiByteCompare, CutCharactersAreComparedOnlyInsideTheirRange) {
  const charset_descriptor* const ucs2 = &wz_charset_ucs2_general_ci;
  auto exact = [](const std::string& s, bool terminated) {
    std::vector<char> copy(s.begin(), s.end());
    if (terminated) copy.push_back('\0');
    return copy;
  };
  struct {
    const charset_descriptor* cs;
    std::string text, pattern;
    int expected;
  } matches[] = {
      {dbcs, "x\x81", "%\x81\x61", -1},  // the anchor is longer than the rest of the text
      {dbcs, "\x81", "\x81\x61", 1},     // so is a character of the pattern
      {dbcs, "a\x81", "a\x81\x61", 1},
      {ucs2, "ab", "%a", -1},            // a one-byte anchor that ismbchar calls two
      {ucs2, "ab", "a", 1},
  };
  for (const auto& c : matches) {
    SCOPED_TRACE(std::string(c.cs->name) + ": " + hex(c.text) + " / " + hex(c.pattern));
    const std::vector<char> text = exact(c.text, false), pattern = exact(c.pattern, false);
    EXPECT_EQ(wz_wildcmp_mb(c.cs, text.data(), text.data() + text.size(), pattern.data(),
                            pattern.data() + pattern.size(), '\\', '_', '%'),
              c.expected);
  }
  // s goes on with a double-byte character where t has ended: not equal.
  const std::pair<std::string, std::string> equalities[] = {
      {"\x81\x61", ""}, {"a\x81\x61", "a"}, {"\x81\x61", "\x81"}};
  for (const auto& [s_text, t_text] : equalities) {
    const std::vector<char> s = exact(s_text, true), t = exact(t_text, true);
    EXPECT_EQ(wz_strcasecmp_mb(dbcs, s.data(), t.data()), 1) << hex(s_text) << " / " << hex(t_text);
  }
}

TEST(MultiByteCase, LeavesMultiByteCharactersAlone) {
  std::string text = "ab\x81\x61z\xC3";  // 81 61 is one character of the fixture
  dbcs->cset->caseup(dbcs, text.data(), static_cast<uint32_t>(text.size()));
  EXPECT_EQ(hex(text), hex("AB\x81\x61Z\xC3"));
  dbcs->cset->casedn(dbcs, text.data(), static_cast<uint32_t>(text.size()));
  EXPECT_EQ(hex(text), hex("ab\x81\x61z\xC3"));
  char word[] = "x\x81\x61y";
  dbcs->cset->caseup_str(dbcs, word);
  EXPECT_STREQ(word, "X\x81\x61Y");
}

TEST(MultiByteStrcasecmp, IsAnEqualityTest) {
  struct {
    const char *s, *t;
    int expected;
  } cases[] = {
      {"ABC", "abc", 0},
      {"abc", "ab", 1},            // t ended first: not equal
      {"ab", "abc", 'c'},          // s ended: t's next byte
      {"ab", "ab\xE4", -28},       // ... as a signed value
      {"\x81\x61", "\x81\x61", 0},
      {"\x81\x61", "\x81\x41", 1}, // a double-byte character is compared as it is
      {"a", "\x81\x61", 1},        // a single byte does not meet a lead byte
      {"\x81\x61", "\x81", 1},     // t too short for the character
      {"x\x81", "X\x81", 0},       // a lone lead byte is a single byte, equal to itself
      {"\x81", "\x81\x61", 1},     // ... that does not meet a character of t
      {"", "", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dbcs->coll->strcasecmp(dbcs, c.s, c.t), c.expected) << hex(c.s) << " / " << hex(c.t);
}

TEST(MultiByteInstr, ReportsCharactersBeforeTheMatch) {
  struct {
    const charset_descriptor* cs;
    std::string text, pattern;
    uint32_t result;
    char_match slot0, slot1;
  } cases[] = {
      {utf8, "\xC3\xA9xAb", "ab", 2, {0, 3, 2}, {3, 5, 0}},
      {utf8, "\xC3\xA9" "e", "E", 2, {0, 2, 1}, {2, 3, 0}},  // a window that cuts U+00E9 is no E
      {utf8, "abc", "", 1, {0, 0, 0}, {9, 9, 9}},
      {utf8, "ab", "abc", 0, {9, 9, 9}, {9, 9, 9}},
      {utf8_bin, "xAb", "ab", 0, {9, 9, 9}, {9, 9, 9}},
      {utf8_bin, "\xC3\xA9" "ab", "ab", 2, {0, 2, 1}, {2, 4, 0}},
      {dbcs, "\x81\x61" "a", "a", 2, {0, 2, 1}, {2, 3, 0}},  // never inside a character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cs->name) + ": " + hex(c.text) + " / " + hex(c.pattern));
    char_match m[2] = {{9, 9, 9}, {9, 9, 9}};
    EXPECT_EQ(c.cs->coll->instr(c.cs, c.text.data(), static_cast<uint32_t>(c.text.size()),
                                c.pattern.data(), static_cast<uint32_t>(c.pattern.size()), m, 2),
              c.result);
    if (c.result == 0) continue;
    EXPECT_EQ(m[0].beg, c.slot0.beg);
    EXPECT_EQ(m[0].end, c.slot0.end);
    EXPECT_EQ(m[0].mb_len, c.slot0.mb_len);
    EXPECT_EQ(m[1].beg, c.slot1.beg);
    EXPECT_EQ(m[1].end, c.slot1.end);
    EXPECT_EQ(m[1].mb_len, c.slot1.mb_len);
  }
}

TEST(MultiByteLikeRange, FillsTheMaximumWithTheHighestCharacter) {
  const std::string top = "\xEF\xBF\xBF";
  struct {
    const charset_descriptor* cs;
    std::string pattern;
    uint32_t res_length;
    std::string min, max;
    uint32_t min_length, max_length;
  } cases[] = {
      {utf8, "ab%", 9, std::string("ab\0\0\0\0\0\0\0", 9), "ab" + top + top + " ", 2, 9},
      {utf8, "ab", 9, "ab       ", "ab" + top + top + " ", 2, 2},
      {utf8, "a_c", 9, std::string("a\0\0\0\0\0\0\0\0", 9), "a" + top + top + "  ", 1, 9},
      // Three characters of the pattern count; an escaped one is one of them.
      {utf8, "a\\%b", 9, "a%b      ", "a%b" + top + "   ", 3, 3},
      {utf8, "a\\%bc", 9, "a%b      ", "a%b" + top + "   ", 3, 3},
      // After a wildcard the highest character also fills an exact fit.
      {utf8, "%", 3, std::string("\0\0\0", 3), top, 0, 3},
      {utf8, "%", 4, std::string("\0\0\0\0", 4), top + " ", 0, 4},
      {utf8, "\xC3\xA9", 5, "\xC3\xA9   ", "\xC3\xA9   ", 2, 2},  // at the end: no exact fit
      // Only res_length / mbmaxlen = 2 characters of the pattern count.
      {utf8, "\xC3\xA9\xC3\xA9%", 6, "\xC3\xA9\xC3\xA9  ", "\xC3\xA9\xC3\xA9  ", 4, 4},
      {utf8, "abc%", 6, "ab    ", "ab" + top + " ", 2, 2},
      {utf8_bin, "ab%", 4, std::string("ab\0\0", 4), "ab\xFF\xFF", 2, 4},  // byte by byte
      {dbcs, "\x81\x61%", 6, std::string("\x81\x61\0\0\0\0", 6), "\x81\x61\xFE\xFE\xFE\xFE", 2, 6},
      {dbcs, "\x81\x61%", 5, std::string("\x81\x61\0\0\0", 5), "\x81\x61\xFE\xFE ", 2, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cs->name) + ": " + hex(c.pattern));
    std::string min(c.res_length + 1, '#'), max(c.res_length + 1, '#');
    uint32_t min_length = 99, max_length = 99;
    EXPECT_EQ(c.cs->coll->like_range(c.cs, c.pattern.data(),
                                     static_cast<uint32_t>(c.pattern.size()), '\\', '_', '%',
                                     c.res_length, min.data(), max.data(), &min_length,
                                     &max_length),
              0);
    EXPECT_EQ(hex(min), hex(c.min + "#"));
    EXPECT_EQ(hex(max), hex(c.max + "#"));
    EXPECT_EQ(min_length, c.min_length);
    EXPECT_EQ(max_length, c.max_length);
  }
}

// --- wildcards --------------------------------------------------------------

using wz_text_oracle::wildcmp;

TEST(MultiByteWildcmp, MatchesWholeCharacters) {
  struct {
    const charset_descriptor* cs;
    std::string text, pattern;
    int expected;
  } cases[] = {
      {dbcs, "\x81\x61", "_", 0},            // one character, two bytes
      {dbcs, "\x81\x61", "__", -1},
      {dbcs, "\x81\x61", "%a", -1},          // 61 inside the character is no a
      {dbcs, "\x81\x61" "a", "%a", 0},
      {dbcs, "\x81\x61", "\x81%", 1},        // 81 followed by % is no character
      {dbcs, "x\x81\x61", "%\x81\x61", 0},
      {dbcs, "x\x81", "%\x81\x61", -1},      // the anchor needs both bytes
      {dbcs, "\x81\x61", "\x81\x41", 1},     // exact bytes, not weights
      {dbcs, "ABC", "a%", 0},
      {dbcs, "a%b", "a\\%b", 0},
      {dbcs, "axb", "a\\%b", 1},
      {utf8_bin, "\xC3\xA9", "_", 0},
      {utf8_bin, "A", "a", 1},
      {utf8_bin, "\xC3\xA9", "\xC3%", 1},
      {utf8_bin, "", "%", 0},
      {utf8_bin, "", "_", -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wildcmp(c.cs, c.text, c.pattern), c.expected)
        << c.cs->name << ": " << hex(c.text) << " / " << hex(c.pattern);
}

TEST(MultiByteWildcmp, AgreesWithTheAlgorithmAndWithRegularExpressions) {
  std::mt19937 rng(2206);
  const std::vector<std::string> pieces = {"a", "A", "b", "\x81\x61", "\x81\x41", "\x81",
                                           "\xC3\xA9", "\xC3", "%", "%", "_", "\\"};
  auto draw = [&](size_t max_pieces, bool wildcards) {
    std::uniform_int_distribution<size_t> count(0, max_pieces);
    std::uniform_int_distribution<size_t> pick(0, pieces.size() - (wildcards ? 1 : 4));
    std::string s;
    for (size_t n = count(rng); n > 0; n--) s += pieces[pick(rng)];
    return s;
  };
  std::vector<wz_text_oracle::mb_wildcard_case> cases;
  for (int i = 0; i < 30000; i++) {
    const bool weights = i % 2 == 0;
    const charset_descriptor* cs = weights ? dbcs : (i % 4 == 1 ? utf8_bin : dbcs);
    cases.push_back({cs, weights, draw(6, false), draw(6, true)});
  }
  wz_text_oracle::check_mb_wildcards(cases);
}

// A million "%a" groups: one pass per group, no recursion.
TEST(MultiByteWildcmp, LongPatternsOfManyWildcards) {
  const size_t groups = 1000000;
  struct {
    const charset_descriptor* cs;
    std::string character;
  } sets[] = {{dbcs, "\x81\x61"}, {utf8_bin, "\xC3\xA9"}, {dbcs, "a"}};
  for (const auto& set : sets) {
    std::string pattern, text;
    for (size_t i = 0; i < groups; i++) {
      pattern += "%" + set.character;
      text += set.character;
    }
    SCOPED_TRACE(std::string(set.cs->name) + " " + hex(set.character));
    EXPECT_EQ(wildcmp(set.cs, text, pattern), 0);
    EXPECT_EQ(wildcmp(set.cs, text, pattern + "b"), -1);
    EXPECT_EQ(wildcmp(set.cs, text.substr(set.character.size()), pattern), -1);
    EXPECT_EQ(wildcmp(set.cs, text, std::string(groups, '_')), 0);
    EXPECT_EQ(wildcmp(set.cs, text, std::string(groups + 1, '_')), -1);
  }
}

}  // namespace

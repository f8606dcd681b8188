// The Unicode wildcard matcher of utf8_general_ci, ucs2_general_ci and
// ucs2_bin: its edge cases, its exact results against a literal recursive
// reading of the algorithm (invalid bytes included), matches against
// Python's regular expressions over decoded characters, and patterns of a
// million wildcards.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "charsets/wz_charset.h"
#include "charsets/wz_unicode.h"
#include "tests/charsets/text_oracle.h"

namespace {

// Each test runs wildcmp, which answers 0 for a match, 1 for a mismatch and -1 when the search
// behind a wildcard runs out of text, and compares that exact number, not just match or no match.
// Fixed cases come first. Random ones are then checked against literal_model, where match walks
// the pattern and hands over to search at a '%', which calls match again for the rest. Those built
// from whole characters also go to a regular expression oracle in one batch. The last test uses
// sizes at which recursion or repeated retries would show.
const charset_descriptor* const utf8 = &wz_charset_utf8_general_ci;
const charset_descriptor* const ucs2 = &wz_charset_ucs2_general_ci;
const charset_descriptor* const ucs2_bin = &wz_charset_ucs2_bin;

using wz_text_oracle::encode;
using wz_text_oracle::hex;

using wz_text_oracle::wildcmp;

TEST(UnicodeWildcmp, EdgeCases) {
  // Texts and patterns are given as character codes and encoded per set, so one notation serves
  // both the three-byte and the two-byte forms.
  struct {
    const charset_descriptor* cs;
    std::vector<uint32_t> text, pattern;
    int expected;
  } cases[] = {
      {utf8, {}, {'%'}, 0},
      {utf8, {}, {'a'}, 1},
      {utf8, {'a', 'a', 'a'}, {'%', 'b'}, -1},
      {utf8, {}, {}, 0},
      {utf8, {'a'}, {}, 1},
      {utf8, {}, {'_'}, 1},                      // no character for the wildcard: 1 here
      {utf8, {}, {'%', '_'}, 1},
      {utf8, {'a'}, {'%', 'a', '%', '_'}, -1},   // a later search that runs out of text
      {utf8, {0xC0, 'b'}, {'a', '%'}, 0},        // by weight
      {utf8, {0x3042}, {'_'}, 0},                // one character of three bytes
      {utf8, {'x', 0x3042, 'y'}, {'%', 0x3042, '_'}, 0},
      {utf8, {'a', '%', 'b'}, {'a', '\\', '%', 'b'}, 0},
      {utf8, {'a', 'x', 'b'}, {'a', '\\', '%', 'b'}, 1},
      {utf8, {'a'}, {'a', '\\'}, 1},             // an escape with nothing after it
      {utf8, {'%', 'x', 'a'}, {'%', '\\', '%', 'a'}, -1},  // the escaped anchor matches itself only
      {utf8, {'x', '%', 'a'}, {'%', '\\', '%', 'a'}, 0},
      {utf8, {'x', '\\', 'a'}, {'%', '\\', '\\', 'a'}, 0},
      {utf8, {'x', '_', 'a'}, {'%', '\\', '_', 'a'}, 0},
      {utf8, {'x', 'y', 'a'}, {'%', '\\', '_', 'a'}, -1},
      {ucs2, {0xE0, 'b'}, {'A', '_'}, 0},
      {ucs2, {'a', 'b', 'c'}, {'%', 'B', '%'}, 0},
      {ucs2_bin, {'a', 'b', 'c'}, {'%', 'B', '%'}, -1},  // codes
      {ucs2_bin, {'a', 'b', 'c'}, {'%', 'b', '%'}, 0},
      {ucs2_bin, {0x3042, 0x25}, {0x3042, '\\', '%'}, 0},
  };
  for (const auto& c : cases) {
    const std::string text = encode(c.cs, c.text), pattern = encode(c.cs, c.pattern);
    EXPECT_EQ(wildcmp(c.cs, text, pattern), c.expected)
        << c.cs->name << ": " << hex(text) << " / " << hex(pattern);
  }
  // What does not decode answers 1.
  EXPECT_EQ(wildcmp(utf8, "a\xFF", "a_"), 1);
  // Here the pattern is what fails to decode, though the text is good.
  EXPECT_EQ(wildcmp(utf8, "a", "\xFF"), 1);
  EXPECT_EQ(wildcmp(utf8, "ab\xFF", "%b"), 1);
  EXPECT_EQ(wildcmp(utf8, "abb", "%b\xFF"), -1);  // each rest fails; the text runs out
  EXPECT_EQ(wildcmp(utf8, "ab", "%b%\xFF"), -1);  // no later start; the rest decodes
  // A trailing '%' accepts the rest without decoding it, so the odd last byte does no harm. In the
  // next case the second '_' needs a whole unit, finds one byte and gives 1.
  EXPECT_EQ(wildcmp(ucs2, std::string("\0a\0", 3), std::string("\0%", 2)), 0);
  EXPECT_EQ(wildcmp(ucs2, std::string("\0a\0", 3), std::string("\0_\0_", 4)), 1);
}

// The algorithm read literally, one recursive call per search; after a
// found anchor the rest of the pattern is matched from behind the anchor.
struct literal_model {
  const charset_descriptor* cs;
  // Null means that characters are compared by code; otherwise by the sort weight found in this
  // table.
  const unicode_case_entry* const* plane;

  // Gives the number of bytes used, or zero or less for invalid or cut-off input and at the end,
  // which is why callers test for <= 0.
  int dec(wz_wc_t* code, const char* p, const char* e) const {
    return cs->cset->mb_wc(cs, code, reinterpret_cast<const uchar*>(p),
                           reinterpret_cast<const uchar*>(e));
  }
  bool eq(wz_wc_t a, wz_wc_t b) const {
    if (plane == nullptr) return a == b;
    const unicode_case_entry* ra = wz_unicode_row(plane, a);
    const unicode_case_entry* rb = wz_unicode_row(plane, b);
    // A code without a row is its own weight.
    return (ra ? ra->sort : a) == (rb ? rb->sort : b);
  }
  int match(const char* s, const char* se, const char* p, const char* pe) const {
    wz_wc_t wc, sc;
    int n, sn;
    while (p < pe) {
      if ((n = dec(&wc, p, pe)) <= 0) return 1;
      // p still points at the '%', because search consumes the whole run of wildcards itself.
      if (wc == '%') return search(s, se, p, pe);
      p += n;
      // Remembers that a '_' came after a backslash, since wc alone can't tell it from the
      // wildcard.
      bool escaped = false;
      if (wc == '\\') {
        if ((n = dec(&wc, p, pe)) <= 0) return 1;
        p += n;
        escaped = true;
      }
      if ((sn = dec(&sc, s, se)) <= 0) return 1;
      s += sn;
      if ((escaped || wc != '_') && !eq(sc, wc)) return 1;
      if (p == pe) return s == se ? 0 : 1;
    }
    return s == se ? 0 : 1;
  }
  // A result of 1 lets an enclosing search try its next anchor, while -1 ends all of them: a later
  // start would leave even less text.
  int search(const char* s, const char* se, const char* p, const char* pe) const {
    wz_wc_t wc, sc;
    int n, sn;
    for (;;) {
      if (p == pe) break;
      if ((n = dec(&wc, p, pe)) <= 0) return 1;
      if (wc == '%') {
        p += n;
      } else if (wc == '_') {
        // Each '_' in the run takes one character at once, so "%_%_" skips two characters and then
        // searches.
        p += n;
        if ((sn = dec(&sc, s, se)) <= 0) return 1;
        s += sn;
      } else {
        break;
      }
    }
    if (p == pe) return 0;
    // Tested before the escape is decoded, so "%\" gives -1 on an empty text but 1 on "a".
    if (s == se) return -1;
    if (wc == '\\') {
      p += n;
      if ((n = dec(&wc, p, pe)) <= 0) return 1;
    }
    // n is the length of the anchor itself, the escaped character if there was a backslash.
    const char* after = p + n;
    for (;;) {
      if (s == se) return -1;
      if ((sn = dec(&sc, s, se)) <= 0) return 1;
      s += sn;
      if (!eq(sc, wc)) continue;
      const int r = match(s, se, after, pe);
      // Only 1 goes on to the next anchor. For "a" against "%a%_" the inner search gives 1, this
      // loop then finds no text left and the result is -1.
      if (r <= 0) return r;
    }
  }
};

TEST(UnicodeWildcmp, AgreesWithTheAlgorithmAndWithRegularExpressions) {
  std::mt19937 rng(107);
  const std::vector<uint32_t> letters = {'a', 'A', 'b', 0xE0, 0xC0, 0x3042, 0x131, 'I', 0xFF41};
  // '%' is listed twice to double its share: 2 of the 13 choices when wildcards are drawn.
  const std::vector<uint32_t> specials = {'%', '%', '_', '\\'};
  auto draw = [&](bool wildcards) {
    std::uniform_int_distribution<size_t> count(0, 6);
    // The bounds are inclusive, hence the -1: 0 to 8 for texts, 0 to 12 for patterns.
    std::uniform_int_distribution<size_t> pick(0, letters.size() + (wildcards ? specials.size() : 0) - 1);
    std::vector<uint32_t> codes(count(rng));
    for (uint32_t& c : codes) {
      const size_t i = pick(rng);
      c = i < letters.size() ? letters[i] : specials[i - letters.size()];
    }
    return codes;
  };
  struct Case {
    const charset_descriptor* cs;
    std::vector<uint32_t> text, pattern;
    int result;
  };
  const charset_descriptor* const sets[] = {utf8, ucs2, ucs2_bin};
  std::vector<Case> cases;
  std::string oracle_input;
  for (int i = 0; i < 30000; i++) {
    Case c{sets[i % 3], draw(false), draw(true), 0};
    const std::string text = encode(c.cs, c.text), pattern = encode(c.cs, c.pattern);
    const literal_model model{c.cs, c.cs == ucs2_bin ? nullptr : uni_plane};
    c.result = wildcmp(c.cs, text, pattern);
    ASSERT_EQ(c.result, model.match(text.data(), text.data() + text.size(), pattern.data(),
                                    pattern.data() + pattern.size()))
        << c.cs->name << ": " << hex(text) << " / " << hex(pattern);
    // Weights are resolved here, so the oracle has only numbers to compare.
    auto weight = [&](uint32_t code) {
      return c.cs == ucs2_bin ? code : static_cast<uint32_t>(wz_unicode_sort(code));
    };
    // For ucs2_bin, text "ab" and pattern "%b_" become "t97,98, pM,L98,O,".
    std::string line = "t";
    for (uint32_t code : c.text) line += std::to_string(weight(code)) + ",";
    line += " p";
    for (size_t k = 0; k < c.pattern.size(); k++) {
      const uint32_t code = c.pattern[k];
      if (code == '%' || code == '_') {
        line += code == '%' ? "M," : "O,";
      } else if (code == '\\') {
        // Steps over the escaped code so that it isn't read again as a wildcard. A backslash at
        // the very end gets its own token, as the algorithm can't return 0 for it.
        if (++k == c.pattern.size()) {
          line += "X,";
        } else {
          line += "L" + std::to_string(weight(c.pattern[k])) + ",";
        }
      } else {
        line += "L" + std::to_string(weight(code)) + ",";
      }
    }
    oracle_input += line + "\n";
    cases.push_back(c);
  }
  const std::vector<int> answers = wz_text_oracle::wildcard_oracle(oracle_input);
  ASSERT_EQ(answers.size(), cases.size());
  for (size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    // A regular expression knows only match or no match, so 1 and -1 count alike here.
    ASSERT_EQ(c.result == 0, answers[i] == 1)
        << c.cs->name << ": " << hex(encode(c.cs, c.text)) << " / " << hex(encode(c.cs, c.pattern));
  }
}

// Texts and patterns of any bytes: the exact result is the algorithm's.
TEST(UnicodeWildcmp, AnyBytesAsTheAlgorithm) {
  std::mt19937 rng(108);
  // The explicit length keeps the final zero byte, which ucs2_bin needs for units such as 00 61.
  // The other bytes form whole, cut-off and invalid utf8 characters.
  const std::string bytes("a%_\\\xC3\xA9\xE3\x81\x82\xFF\x00", 11);
  std::uniform_int_distribution<size_t> count(0, 8), pick(0, bytes.size() - 1);
  auto draw = [&] {
    std::string s(count(rng), ' ');
    for (char& c : s) c = bytes[pick(rng)];
    return s;
  };
  for (int i = 0; i < 100000; i++) {
    const charset_descriptor* cs = i % 2 ? utf8 : ucs2_bin;
    const std::string text = draw(), pattern = draw();
    const literal_model model{cs, cs == ucs2_bin ? nullptr : uni_plane};
    ASSERT_EQ(wildcmp(cs, text, pattern),
              model.match(text.data(), text.data() + text.size(), pattern.data(),
                          pattern.data() + pattern.size()))
        << cs->name << ": " << hex(text) << " / " << hex(pattern);
  }
}

// A million "%a" groups: one pass per group, no recursion.
TEST(UnicodeWildcmp, LongPatternsOfManyWildcards) {
  const size_t groups = 1000000;
  for (const charset_descriptor* cs : {utf8, ucs2, ucs2_bin}) {
    SCOPED_TRACE(cs->name);
    const std::string a = encode(cs, {'a'}), many = encode(cs, {'%'}), one = encode(cs, {'_'});
    std::string text, pattern, ones, manys;
    for (size_t i = 0; i < groups; i++) {
      text += a;
      pattern += many + a;
      ones += one;
      manys += many;
    }
    EXPECT_EQ(wildcmp(cs, text, pattern), 0);
    // The last group finds no further text and gives -1, which must end the earlier groups too;
    // retrying each of them would never finish at this size.
    EXPECT_EQ(wildcmp(cs, text, pattern + encode(cs, {'b'})), -1);
    // One character fewer than there are groups, so the last "%a" has nothing to find.
    EXPECT_EQ(wildcmp(cs, text.substr(a.size()), pattern), -1);
    EXPECT_EQ(wildcmp(cs, text, ones), 0);
    EXPECT_EQ(wildcmp(cs, text, manys), 0);
    EXPECT_EQ(wildcmp(cs, "", manys), 0);
  }
}

}  // namespace

// The collation operations of the compiled single-byte collations, reached
// through their descriptors' operation tables: latin1_swedish_ci (sort
// order), binary, latin1_bin (byte order with space padding) and
// latin1_german2_ci (expanding).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "charsets/wz_charset.h"
#include "tests/charsets/collation_checks.h"
#include "tests/support/test_support.h"

namespace {

// Checks comparison, sort keys, LIKE ranges, wildcard matching, case-blind comparison, searching
// and hashing for four collations, mostly by calling through the `coll` table of each descriptor.
// Tables of hand-worked cases come first for an operation; random texts with fixed seeds then
// compare it with an independent model or with a related operation. The related operations have to
// agree: sort keys must order as strnncollsp does, and texts that compare equal must hash equally.
// Small wrappers turn std::string arguments into the pointers and lengths the operations take, and
// the spaced hex output makes unprintable bytes readable in failures.
charset_descriptor* const swedish = &wz_charset_latin1;
charset_descriptor* const binary = &wz_charset_bin;
charset_descriptor* const latin1_bin = &wz_charset_latin1_bin;
charset_descriptor* const german2 = &wz_charset_latin1_german2_ci;

using collation_checks::len;
using collation_checks::sign;
using collation_checks::strnncoll;
using collation_checks::strnncollsp;
using collation_checks::u;

// Prints "\xE4 " as "E4 20". Each byte is read as unsigned char, since a negative char would print
// as a long sign-extended number. The four bytes of `buf` hold two digits, the separator and the
// null, and the last separator is dropped at the end.
std::string hex(const std::string& s) {
  std::string out;
  char buf[4];
  for (unsigned char c : s) {
    snprintf(buf, sizeof buf, "%02X ", c);
    out += buf;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

// Returns the whole destination, not just the part a key needs. It starts out full of '?', so a
// byte that the operation fails to write shows up as 3F in the comparison. The return value of the
// operation is passed on only when the caller gives a place for it.
std::string strnxfrm(const charset_descriptor* cs, const std::string& src, uint32_t dst_length,
                     uint32_t* result = nullptr) {
  std::string dst(dst_length, '?');
  uint32_t r = cs->coll->strnxfrm(cs, reinterpret_cast<uchar*>(dst.data()), dst_length, u(src),
                                  len(src));
  if (result) *result = r;
  return dst;
}

// One pair of texts with the sign expected for a against b. The strnncollsp test shares this type
// but never reads `prefix`, as that operation takes no such argument.
struct CollCase {
  const charset_descriptor* cs;
  std::string a, b;
  bool prefix;
  int expected_sign;
};

TEST(Strnncoll, OrdersByTheCollation) {
  const CollCase cases[] = {
      {swedish, "abc", "ABD", false, -1},
      {swedish, "a", "A", false, 0},
      {swedish, "abcd", "ab", true, 0},
      {swedish, "abcd", "ab", false, 1},
      {swedish, "\xC5", "Z", false, 1},        // the Nordic letters sort after Z
      {swedish, "\xC5", "\xC4", false, -1},
      {swedish, "\xE4", "\xC6", false, 0},
      {swedish, "\xD6", "\xE6", false, 1},
      {swedish, "\xDC", "Y", false, 0},
      {swedish, "\xFD", "y", false, 0},
      {swedish, "\xF8", "\xF6", false, 1},     // 0xD8 stays after every letter
      {swedish, "\xE9", "E", false, 0},
      {binary, "a", "A", false, 1},
      {binary, "ab ", "ab", false, 1},
      {binary, "", "", false, 0},
      {binary, "abcd", "ab", true, 0},
      {binary, "\x80", "\x7F", false, 1},      // unsigned bytes
      {latin1_bin, "a", "A", false, 1},
      {latin1_bin, "\xE4", "\xC4", false, 1},
      {german2, "\xE4", "AE", false, 0},
      {german2, "\xE4", "ae", false, 0},
      {german2, "\xDF", "SS", false, 0},
      {german2, "M\xFCll", "Muell", false, 0},
      {german2, "M\xFCll", "Mull", false, -1},  // its E meets that text's L
      {german2, "AEB", "\xC4", true, 0},
      {german2, "AEB", "\xC4", false, 1},
      {german2, "A", "\xC4", true, -1},
      {german2, "\xE9", "e", false, 0},
  };
  for (const CollCase& c : cases) {
    SCOPED_TRACE(std::string(c.cs->name) + ": " + hex(c.a) + " / " + hex(c.b));
    EXPECT_EQ(sign(strnncoll(c.cs, c.a, c.b, c.prefix)), c.expected_sign);
    // A prefix comparison is not symmetric, so only full comparisons are repeated with the texts
    // swapped. With the flag set, "abcd" equals its prefix "ab", while a shorter first text still
    // sorts before a longer second one.
    if (!c.prefix) {
      EXPECT_EQ(sign(strnncoll(c.cs, c.b, c.a)), -c.expected_sign);
    }
  }
  // Equal up to the shorter text: the length difference itself.
  EXPECT_EQ(strnncoll(swedish, "ab", "abc"), -1);
  EXPECT_EQ(strnncoll(binary, "ab", "abcd"), -2);
}

// Lengths are 32-bit: texts that are equal up to the shorter one order by
// length whatever the difference.  With an empty a no byte is read.
TEST(Strnncoll, LengthDifferencesBeyondTheIntRange) {
  const uchar none = 0;
  for (const charset_descriptor* cs : {swedish, binary, latin1_bin}) {
    // A plain 32-bit subtraction taken as int would pass for the first two lengths and fail for
    // the others: 0 - 0x80000001 wraps to 0x7FFFFFFF and 0 - 0xFFFFFFFF wraps to 1, both positive
    // although the first text is the shorter.
    for (uint32_t longer : {0x7FFFFFFFu, 0x80000000u, 0x80000001u, 0xFFFFFFFFu}) {
      SCOPED_TRACE(std::string(cs->name) + " " + std::to_string(longer));
      EXPECT_LT(cs->coll->strnncoll(cs, &none, 0, &none, longer, false), 0);
      EXPECT_LT(cs->coll->strnncoll(cs, &none, 0, &none, longer, true), 0);
      // Only binary can be asked this here. The space-padding comparisons look at the tail of the
      // longer text to weigh it against spaces, and just one real byte stands behind the claimed
      // length.
      if (cs == binary) {
        EXPECT_LT(cs->coll->strnncollsp(cs, &none, 0, &none, longer), 0);
      }
    }
  }
}

TEST(Strnncollsp, TrailingSpacesDoNotCountExceptInBinary) {
  // The shorter text compares as if it were filled up with spaces. So "a" sorts after "a \t",
  // because the padding space 0x20 meets the tab 0x09, yet before "a b". In german2 the padding
  // applies to the expanded form: 0xE4 0x01 becomes 41 45 01, which sorts below 41 45 20.
  const CollCase cases[] = {
      {swedish, "a", "a  ", false, 0},
      {swedish, "a", "a \t", false, 1},   // a control byte in the longer b
      {swedish, "a", "a b", false, -1},
      {swedish, "a\t", "a", false, -1},
      {swedish, "A ", "a", false, 0},
      {swedish, "", "   ", false, 0},
      {latin1_bin, "ab ", "ab", false, 0},
      {latin1_bin, "ab", "ab \x01", false, 1},
      {latin1_bin, "Ab", "ab", false, -1},
      {binary, "ab ", "ab", false, 1},    // a trailing space counts
      {binary, "ab", "ab  ", false, -1},
      {german2, "ae ", "\xE4", false, 0},
      {german2, "\xE4", "A", false, 1},   // the pending E outlasts A
      {german2, "A", "\xE4", false, -1},
      {german2, "\xE4\x01", "ae", false, -1},
      {german2, "\xDF  ", "ss", false, 0},
  };
  for (const CollCase& c : cases) {
    SCOPED_TRACE(std::string(c.cs->name) + ": " + hex(c.a) + " / " + hex(c.b));
    EXPECT_EQ(sign(strnncollsp(c.cs, c.a, c.b)), c.expected_sign);
    EXPECT_EQ(sign(strnncollsp(c.cs, c.b, c.a)), -c.expected_sign);
  }
}

TEST(Strnxfrm, WritesPaddedSortKeys) {
  // `dst_length` counts bytes of the key, so an expansion can be cut in half: 0xE4 in one byte
  // leaves only 41. Short keys are filled with spaces, or with zero bytes in binary; that expected
  // key is built with an explicit length because a plain literal would end at its first null.
  struct {
    const charset_descriptor* cs;
    std::string src;
    uint32_t dst_length;
    std::string key;
  } cases[] = {
      {swedish, "ab", 5, "\x41\x42\x20\x20\x20"},
      {swedish, "abcdef", 3, "\x41\x42\x43"},
      {swedish, "\xE5\xF6", 2, "\x5B\x5D"},
      {swedish, "", 2, "  "},
      {binary, "ab", 4, std::string("\x61\x62\x00\x00", 4)},
      {latin1_bin, "ab", 4, "\x61\x62\x20\x20"},
      {latin1_bin, "abc", 2, "ab"},
      {german2, "\xE4", 1, "\x41"},                 // the second byte does not fit
      {german2, "\xE4", 4, "\x41\x45\x20\x20"},
      {german2, "M\xFCller", 8, "\x4D\x55\x45\x4C\x4C\x45\x52\x20"},
      {german2, "\xDF" "a", 3, "\x53\x53\x41"},
      {german2, "a\xDF", 2, "\x41\x53"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cs->name) + ": " + hex(c.src));
    uint32_t result = 0;
    EXPECT_EQ(hex(strnxfrm(c.cs, c.src, c.dst_length, &result)), hex(c.key));
    // The result is the full destination length even for an empty source, since the padding counts
    // as part of the key.
    EXPECT_EQ(result, c.dst_length);
  }
}

// Keys are built in the caller's buffer: source and destination may be the
// same bytes, or overlap when the source sits further along.
TEST(Strnxfrm, WorksInPlaceAndOnOverlappingBuffers) {
  for (const charset_descriptor* cs : {swedish, binary, latin1_bin, german2}) {
    for (size_t shift : {0, 1, 3}) {
      const std::string src = "M\xFC\xDFig \xC4rger";
      // Twice the source length leaves room even if every byte expands to two. The expected key
      // comes from separate buffers, so it is free of any overlap.
      const uint32_t dst_length = 2 * len(src);
      const std::string expected = strnxfrm(cs, src, dst_length);
      // With shift 1 the german2 key overtakes its own source. M goes to offset 0, UE to 1 and 2,
      // SS to 3 and 4, but the unread "i" sits at offset 4, so a plain forward loop would read S
      // in its place. With shift 3 the three expansions just use up the gap. Shift 0 is the fully
      // in-place case.
      std::string buf(dst_length + shift, '#');
      memcpy(buf.data() + shift, src.data(), src.size());
      auto* dst = reinterpret_cast<uchar*>(buf.data());
      cs->coll->strnxfrm(cs, dst, dst_length, dst + shift, len(src));
      SCOPED_TRACE(std::string(cs->name) + " shift " + std::to_string(shift));
      EXPECT_EQ(hex(buf.substr(0, dst_length)), hex(expected));
    }
  }
  // The destination after the source.
  const std::string src = "\xE4\xF6\xFC\xDF";
  std::string buf(12, '#');
  memcpy(buf.data(), src.data(), src.size());
  auto* p = reinterpret_cast<uchar*>(buf.data());
  // The first key byte lands on offset 2, where the still unread 0xFC lies. The four source bytes
  // expand to eight weights, and two spaces fill the ten bytes of the destination.
  german2->coll->strnxfrm(german2, p + 2, 10, p, 4);
  EXPECT_EQ(hex(buf.substr(2)), hex("AEOEUESS  "));
}

TEST(LikeRange, BuildsMinimumAndMaximumKeys) {
  // From a '%' onward, min is filled with zero bytes and max with the highest byte, which is 0xF7
  // in german2 and 0xFF in the others. min_length then stops at the bytes before the '%', while
  // max_length is the whole key: "ab%" in 5 bytes gives 2 and 5. An '_' fills just one position,
  // so "a_c" gives 3 and 3, with spaces after it. Key bytes are the pattern's own bytes, not
  // weights.
  struct {
    const charset_descriptor* cs;
    std::string pattern;
    uint32_t res_length;
    std::string min, max;
    uint32_t min_length, max_length;
  } cases[] = {
      {swedish, "ab%", 5, std::string("ab\0\0\0", 5), "ab\xFF\xFF\xFF", 2, 5},
      {swedish, "a_c", 5, std::string("a\0c  ", 5), "a\xFF" "c  ", 3, 3},
      {swedish, "a\\%", 4, "a%  ", "a%  ", 2, 2},
      {swedish, "a\\", 3, "a\\ ", "a\\ ", 2, 2},    // an escape at the end is literal
      {swedish, "abcdef", 3, "abc", "abc", 3, 3},
      {swedish, "%", 2, std::string("\0\0", 2), "\xFF\xFF", 0, 2},
      {swedish, "abc%", 3, "abc", "abc", 3, 3},      // no room left for the wildcard
      {german2, "a%", 3, std::string("a\0\0", 3), "a\xF7\xF7", 1, 3},
      {binary, "_", 1, std::string("\0", 1), "\xFF", 1, 1},
      {swedish, "", 3, "   ", "   ", 0, 0},
      {swedish, "%", 0, "", "", 0, 0},               // no room: nothing written
      {swedish, "ab", 0, "", "", 0, 0},
      {swedish, "\\", 2, "\\ ", "\\ ", 1, 1},         // a lone escape is literal
      {swedish, "a\\%", 1, "a", "a", 1, 1},            // the escaped byte has no room
      {swedish, "\\%%", 3, std::string("%\0\0", 3), "%\xFF\xFF", 1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cs->name) + ": " + c.pattern);
    // One guard byte follows each key, so a write past `res_length` changes the '#' and fails the
    // comparison. The lengths start at 99 to reveal an output that was never set, which matters
    // most where zero is expected.
    std::string min(c.res_length + 1, '#'), max(c.res_length + 1, '#');
    uint32_t min_length = 99, max_length = 99;
    EXPECT_EQ(c.cs->coll->like_range(c.cs, c.pattern.data(), len(c.pattern), '\\', '_', '%',
                                     c.res_length, min.data(), max.data(), &min_length,
                                     &max_length),
              0);
    EXPECT_EQ(hex(min), hex(c.min + "#"));
    EXPECT_EQ(hex(max), hex(c.max + "#"));
    EXPECT_EQ(min_length, c.min_length);
    EXPECT_EQ(max_length, c.max_length);
  }
}

TEST(Wildcmp, MatchesPatterns) {
  // A match gives 0, and the two kinds of mismatch are told apart. Text left over or a differing
  // literal gives 1, as in "abc" against "a_"; text that runs out under a wildcard gives -1, as in
  // "" against "_" or "abc" against "%x".
  struct {
    const charset_descriptor* cs;
    std::string text, pattern;
    int expected;
  } cases[] = {
      {swedish, "abc", "a%", 0},
      {swedish, "abc", "_b_", 0},
      {swedish, "abc", "a_", 1},
      {swedish, "", "%", 0},
      {swedish, "", "_", -1},
      {swedish, "", "", 0},
      {swedish, "a", "", 1},
      {swedish, "a%c", "a\\%c", 0},
      {swedish, "abc", "a\\%c", 1},
      {swedish, "abcbc", "%bc", 0},   // the first bc does not end the text
      {swedish, "abc", "%b", -1},
      {swedish, "abc", "%x", -1},
      {swedish, "abc", "%%_%c", 0},
      {swedish, "ab", "%___", -1},
      {swedish, "ABC", "a%", 0},      // by weight
      {swedish, "\xC4pple", "\xE4%", 0},
      {swedish, "xay", "x%a\\", -1},
      {swedish, "xa\\", "x%a\\", 0},
      {binary, "ABC", "a%", 1},
      {binary, "abc", "a%", 0},
      {latin1_bin, "abcbc", "%bc", 0},
      {latin1_bin, "a_c", "a\\_c", 0},
      {latin1_bin, "abc", "a\\_c", 1},
      {german2, "\xFC", "\xDC", 0},
      {german2, "\xE4", "a", 1},      // single weights: 0xE4 is not A here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cs->name) + ": " + hex(c.text) + " / " + c.pattern);
    const char* t = c.text.data();
    const char* p = c.pattern.data();
    EXPECT_EQ(c.cs->coll->wildcmp(c.cs, t, t + c.text.size(), p, p + c.pattern.size(), '\\',
                                  '_', '%'),
              c.expected);
  }
}

// The wildcard algorithm read literally: one recursive call per many-byte
// wildcard.  The oracle for the exact result (0, 1 or -1) of the matcher.
int model_wildcmp(const uchar* map, const char* str, const char* str_end, const char* wild,
                  const char* wild_end) {
  // A null map stands for comparison by raw byte value. The cast to uchar keeps bytes from 0x80 up
  // from becoming negative indexes.
  auto w = [map](const char* p) { return map ? map[static_cast<uchar>(*p)] : static_cast<uchar>(*p); };
  // Tells what running out of text under an '_' means: -1 as long as no literal has matched in
  // this call, 1 afterwards. So "" against "_" gives -1, but "a" against "a_" gives 1. Each
  // recursive call starts again at -1.
  int result = -1;
  while (wild != wild_end) {
    while (*wild != '%' && *wild != '_') {
      // An escape makes the next pattern byte literal, even a wildcard. As the last byte of the
      // pattern it has nothing to escape and is compared as itself.
      if (*wild == '\\' && wild + 1 != wild_end) wild++;
      if (str == str_end || w(wild) != w(str)) return 1;
      wild++;
      str++;
      if (wild == wild_end) return str != str_end;
      result = 1;
    }
    if (*wild == '_') {
      do {
        if (str == str_end) return result;
        str++;
      } while (++wild != wild_end && *wild == '_');
      if (wild == wild_end) break;
    }
    if (*wild == '%') {
      // A run of wildcards collapses into one '%' plus one skipped text byte for each '_' in it.
      // Against "%___", the text "ab" is used up at the third '_' and gives -1.
      for (wild++; wild != wild_end && (*wild == '%' || *wild == '_'); wild++) {
        if (*wild != '_') continue;
        if (str == str_end) return -1;
        str++;
      }
      if (wild == wild_end) return 0;
      if (str == str_end) return -1;
      if (*wild == '\\' && wild + 1 != wild_end) wild++;
      // The first literal after the '%' is the anchor, and the rest of the pattern is tried only
      // behind text bytes of the same weight. For "abcbc" against "%bc", the first b leaves "cbc",
      // where c matches but text remains, so the call returns 1. The search moves to the second b,
      // whose "c" ends the text and returns 0.
      const uchar anchor = w(wild++);
      for (;;) {
        while (str != str_end && w(str) != anchor) str++;
        if (str == str_end) return -1;
        str++;
        const int tmp = model_wildcmp(map, str, str_end, wild, wild_end);
        // A 1 means that this anchor was the wrong one and a later one may do. A 0 is a match, and
        // -1 says the text ran out; a later anchor would leave even less text, so both end the
        // search at every level.
        if (tmp <= 0) return tmp;
        if (str == str_end || (wild != wild_end && *wild == '%')) return -1;
      }
    }
  }
  return str != str_end;
}

// Python's regular expressions decide whether a pattern matches the whole
// text.  Each input line is the text's weights in hexadecimal after "t", and
// the pattern after "p" as tokens: M any run, O any byte, Lhh a literal
// weight.
const char kRegexOracle[] = R"(
import re, sys
for line in open(sys.argv[1]):
    t, p = line.split()
    rx, p, i = b'', p[1:], 0
    while i < len(p):
        if p[i] == 'M':
            rx, i = rx + b'.*', i + 1
        elif p[i] == 'O':
            rx, i = rx + b'.', i + 1
        else:
            rx, i = rx + re.escape(bytes([int(p[i + 1:i + 3], 16)])), i + 3
    print(1 if re.fullmatch(rx, bytes.fromhex(t[1:]), re.DOTALL) else 0)
)";

std::string regex_oracle_line(const uchar* map, const std::string& text,
                              const std::string& pattern) {
  auto w = [map](char c) { return map ? map[static_cast<uchar>(c)] : static_cast<uchar>(c); };
  char buf[8];
  // The letters t and p keep both fields non-empty, so that split() in the Python script still
  // finds two when a text or pattern is empty. In latin1_swedish_ci, "a" against "A%" is written
  // as "t41 pL41M".
  std::string line = "t";
  for (char c : text) {
    snprintf(buf, sizeof buf, "%02X", w(c));
    line += buf;
  }
  line += " p";
  for (size_t i = 0; i < pattern.size(); i++) {
    if (pattern[i] == '%') {
      line += 'M';
    } else if (pattern[i] == '_') {
      line += 'O';
    } else {
      // Follows the same escape rule as the matcher, including the literal backslash at the end of
      // a pattern. Without it the expression would describe another pattern.
      if (pattern[i] == '\\' && i + 1 < pattern.size()) i++;
      snprintf(buf, sizeof buf, "L%02X", w(pattern[i]));
      line += buf;
    }
  }
  return line + "\n";
}

TEST(Wildcmp, AgreesWithTheAlgorithmAndWithRegularExpressions) {
  std::mt19937 rng(99);
  // Few distinct bytes make matches frequent. The text also holds a backslash, '%' and '_', so
  // that escaped wildcards have something to match, and the pattern alphabet lists both wildcards
  // twice to draw them more often.
  const std::string text_bytes = "aAb\\%_";
  const std::string pattern_bytes = "aAb%%__\\";
  auto draw = [&rng](const std::string& alphabet, size_t max_length) {
    std::uniform_int_distribution<size_t> length(0, max_length), pick(0, alphabet.size() - 1);
    std::string s(length(rng), ' ');
    for (char& c : s) c = alphabet[pick(rng)];
    return s;
  };
  struct Case {
    const charset_descriptor* cs;
    std::string text, pattern;
    int result;
  };
  std::vector<Case> cases;
  std::string oracle_input;
  for (const charset_descriptor* cs : {swedish, binary}) {
    for (int i = 0; i < 20000; i++) {
      Case c{cs, draw(text_bytes, 7), draw(pattern_bytes, 7), 0};
      const char* t = c.text.data();
      const char* p = c.pattern.data();
      c.result = cs->coll->wildcmp(cs, t, t + c.text.size(), p, p + c.pattern.size(), '\\', '_',
                                   '%');
      // The model checks the exact value, including 1 against -1. The regular expressions can only
      // say whether the text matches, but they share no logic with the algorithm.
      ASSERT_EQ(c.result,
                model_wildcmp(cs->sort_order, t, t + c.text.size(), p, p + c.pattern.size()))
          << cs->name << ": " << c.text << " / " << c.pattern;
      oracle_input += regex_oracle_line(cs->sort_order, c.text, c.pattern);
      cases.push_back(c);
    }
  }
  wz_test::TempDir dir;
  wz_test::write_file(dir.file("cases"), oracle_input);
  wz_test::write_file(dir.file("oracle.py"), kRegexOracle);
  int status = -1;
  // All cases go to Python in one run, and its answers come back in input order, so the n-th
  // number belongs to `cases[n]`.
  std::istringstream out(
      wz_test::run_command("python3 " + dir.file("oracle.py") + " " + dir.file("cases"), &status));
  ASSERT_EQ(status, 0);
  size_t checked = 0;
  for (int matches; out >> matches; checked++) {
    ASSERT_LT(checked, cases.size());
    const Case& c = cases[checked];
    ASSERT_EQ(c.result == 0, matches == 1) << c.cs->name << ": " << c.text << " / " << c.pattern;
  }
  // The loop also ends on missing or unreadable output, so without this count a script that
  // printed too little would pass.
  EXPECT_EQ(checked, cases.size());
}

// Each many-byte wildcard followed by a literal is one more level of the
// search; a pattern of a million of them must neither exhaust the stack nor
// take longer than one pass per level.
TEST(Wildcmp, LongPatternsOfManyWildcards) {
  const size_t groups = 1000000;
  std::string pattern, text(groups, 'a');
  // In the first case each "%a" takes exactly one byte of the text. With "b" added, the last level
  // finds its text used up and returns -1, which must end all the levels above at once; if each of
  // them tried its other anchors, the search would explode.
  for (size_t i = 0; i < groups; i++) pattern += "%a";
  struct {
    std::string text, pattern;
    int expected;
  } cases[] = {
      {text, pattern, 0},
      {text, pattern + "b", -1},
      {text + "\\", pattern + "\\", 0},                 // an escape at the end is literal
      {text.substr(1), pattern, -1},                       // one a short
      {text, std::string(groups, '%'), 0},
      {text, std::string(groups, '%') + "b", -1},
      {"", std::string(groups, '%'), 0},
      {text, std::string(groups, '_'), 0},
      {text, std::string(groups + 1, '_'), -1},
  };
  for (const auto& c : cases) {
    for (const charset_descriptor* cs : {swedish, binary}) {
      const char* t = c.text.data();
      const char* p = c.pattern.data();
      EXPECT_EQ(cs->coll->wildcmp(cs, t, t + c.text.size(), p, p + c.pattern.size(), '\\', '_',
                                  '%'),
                c.expected)
          << cs->name << ": " << c.text.size() << " bytes / " << c.pattern.size() << " bytes";
    }
  }
}

TEST(Strcasecmp, IgnoresCaseOnlyWhereTheSetHasCase) {
  // The operation gets no lengths, so its arguments are null-terminated strings. Only the sign or
  // equality of the result is checked.
  EXPECT_EQ(swedish->coll->strcasecmp(swedish, "abc\xE4", "ABC\xC4"), 0);
  EXPECT_LT(swedish->coll->strcasecmp(swedish, "abc", "abd"), 0);
  EXPECT_GT(swedish->coll->strcasecmp(swedish, "abc", "ab"), 0);
  EXPECT_EQ(german2->coll->strcasecmp(german2, "\xFF", "\xFF"), 0);
  EXPECT_NE(binary->coll->strcasecmp(binary, "abc", "ABC"), 0);
  EXPECT_EQ(latin1_bin->coll->strcasecmp(latin1_bin, "abc", "abc"), 0);
}

TEST(Instr, FindsTheFirstMatch) {
  // `expected` is 0 for no match, 1 for an empty pattern and 2 for a match found. Slot 0 describes
  // the text before the match and slot 1 the match itself, with ends exclusive: "ab" in "xAbc"
  // gives 0 to 1 and 1 to 3. Slots that must stay untouched are expected to keep their initial
  // nines, as slot 1 does for an empty pattern.
  struct {
    const charset_descriptor* cs;
    std::string text, pattern;
    uint32_t expected;
    char_match slot0, slot1;
  } cases[] = {
      {swedish, "xAbc", "ab", 2, {0, 1, 1}, {1, 3, 2}},
      {swedish, "abc", "", 1, {0, 0, 0}, {9, 9, 9}},
      {swedish, "", "", 1, {0, 0, 0}, {9, 9, 9}},
      {swedish, "ab", "abc", 0, {9, 9, 9}, {9, 9, 9}},
      {swedish, "abc", "x", 0, {9, 9, 9}, {9, 9, 9}},
      {swedish, "abab", "BAB", 2, {0, 1, 1}, {1, 4, 3}},
      {swedish, "abc", "c", 2, {0, 2, 2}, {2, 3, 1}},
      {binary, "xAbc", "ab", 0, {9, 9, 9}, {9, 9, 9}},
      {binary, "xabc", "ab", 2, {0, 1, 1}, {1, 3, 2}},
      {latin1_bin, "aab", "ab", 2, {0, 1, 1}, {1, 3, 2}},
      {german2, "x\xFC", "\xDC", 2, {0, 1, 1}, {1, 2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cs->name) + ": " + hex(c.text) + " / " + hex(c.pattern));
    char_match match[3] = {{9, 9, 9}, {9, 9, 9}, {9, 9, 9}};
    EXPECT_EQ(c.cs->coll->instr(c.cs, c.text.data(), len(c.text), c.pattern.data(),
                                len(c.pattern), match, 2),
              c.expected);
    EXPECT_EQ(match[0].beg, c.slot0.beg);
    EXPECT_EQ(match[0].end, c.slot0.end);
    EXPECT_EQ(match[0].mb_len, c.slot0.mb_len);
    EXPECT_EQ(match[1].beg, c.slot1.beg);
    EXPECT_EQ(match[1].end, c.slot1.end);
    EXPECT_EQ(match[1].mb_len, c.slot1.mb_len);
    EXPECT_EQ(match[2].beg, 9u);
  }
  // Only the slots asked for are written.
  char_match one[2] = {{9, 9, 9}, {9, 9, 9}};
  // The result does not depend on the number of slots: it is 2 with a single slot, and also with
  // none and a null array.
  EXPECT_EQ(wz_instr_simple(swedish, "xab", 3, "ab", 2, one, 1), 2u);
  EXPECT_EQ(one[0].end, 1u);
  EXPECT_EQ(one[1].beg, 9u);
  EXPECT_EQ(wz_instr_bin(binary, "xab", 3, "ab", 2, nullptr, 0), 2u);
}

// The two running values that hash_sort updates in place. Their starting values 1 and 4 enter the
// hand-computed results below, so changing them breaks those checks.
struct Hash {
  uint32_t nr1 = 1, nr2 = 4;
};
Hash hash(const charset_descriptor* cs, const std::string& key) {
  Hash h;
  cs->coll->hash_sort(cs, u(key), len(key), &h.nr1, &h.nr2);
  return h;
}
bool same(const Hash& a, const Hash& b) { return a.nr1 == b.nr1 && a.nr2 == b.nr2; }

TEST(HashSort, HashesSortWeights) {
  // One step by hand: nr1 = 1 ^ (((1 & 63) + 4) * 0x41 + (1 << 8)), nr2 += 3.
  EXPECT_EQ(hash(swedish, "a").nr1, 1u ^ (5u * 0x41 + 256));
  EXPECT_EQ(hash(swedish, "a").nr2, 7u);
  EXPECT_EQ(hash(binary, "a").nr1, 1u ^ (5u * 0x61 + 256));

  EXPECT_TRUE(same(hash(swedish, "abc"), hash(swedish, "ABC")));
  EXPECT_FALSE(same(hash(swedish, "abc"), hash(swedish, "abc ")));
  EXPECT_TRUE(same(hash(swedish, "\xE4"), hash(swedish, "\xC6")));
  EXPECT_FALSE(same(hash(binary, "abc"), hash(binary, "ABC")));
  EXPECT_FALSE(same(hash(latin1_bin, "abc"), hash(latin1_bin, "abc ")));
  EXPECT_TRUE(same(hash(german2, "\xE4"), hash(german2, "AE")));
  // The sharp s becomes SS and the trailing spaces are dropped before hashing. The literal is
  // split because the "e" would otherwise be read as a hex digit of the escape.
  EXPECT_TRUE(same(hash(german2, "stra\xDF" "e  "), hash(german2, "STRASSE")));
  EXPECT_EQ(hash(german2, "\xDF").nr2, 4u + 2 * 3);  // two sort bytes hashed

  // 32-bit wrap-around is part of the value.
  Hash big;
  big.nr1 = 0xFFFFFFFF;
  big.nr2 = 0xFFFFFFFE;
  const uchar z = 'z';
  wz_hash_sort_bin(binary, &z, 1, &big.nr1, &big.nr2);
  // Here 63 + 0xFFFFFFFE wraps to 61, 61 * 122 is 7442, and adding 0xFFFFFF00 wraps to 7186, or
  // 0x1C12. The result is therefore 0xFFFFE3ED. The step of 3 takes nr2 from 0xFFFFFFFE round to
  // 1.
  EXPECT_EQ(big.nr1, 0xFFFFFFFFu ^ static_cast<uint32_t>((63u + 0xFFFFFFFEu) * 'z' +
                                                         (0xFFFFFFFFu << 8)));
  EXPECT_EQ(big.nr2, 1u);
}

// A std:: model of a single-weight collation: texts compare as sequences of
// weights, then by length.
int model_strnncoll(const uchar* map, const std::string& a, const std::string& b) {
  // Elements are unsigned, and the vector comparison already puts a proper prefix before the
  // longer sequence, so no separate length check is needed.
  std::vector<uchar> wa, wb;
  for (unsigned char c : a) wa.push_back(map[c]);
  for (unsigned char c : b) wb.push_back(map[c]);
  if (wa < wb) return -1;
  return wa == wb ? 0 : 1;
}

// Random texts from an alphabet that makes ties, trailing spaces and
// control bytes common.
const std::string kMixedBytes =
    std::string("aAbB \t\x01\xE4\xC4\xDF\xFF\xD8\x80zZ", 15) + std::string(1, '\0');

// Lengths from 0 to `max_length` are equally likely, so empty texts turn up often. The alphabet
// must not be empty, or `size() - 1` would wrap. A byte listed twice is drawn twice as often.
std::string random_text(std::mt19937& rng, const std::string& alphabet = kMixedBytes,
                        size_t max_length = 6) {
  std::uniform_int_distribution<size_t> length(0, max_length);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::string s(length(rng), ' ');
  for (char& c : s) c = alphabet[pick(rng)];
  return s;
}

TEST(SortKeys, CompareBytewiseAsTheCollationDoes) {
  std::mt19937 rng(20240611);
  for (const charset_descriptor* cs : {swedish, latin1_bin}) {
    for (int i = 0; i < 20000; i++) {
      const std::string a = random_text(rng), b = random_text(rng);
      // Texts have at most 6 bytes, so nothing is cut off and every key ends in padding. That
      // padding gives "a" and "a " the same key, which is why the keys are measured against
      // strnncollsp and not strnncoll.
      const uint32_t key_length = 8;  // room for either text
      const std::string ka = strnxfrm(cs, a, key_length), kb = strnxfrm(cs, b, key_length);
      const int by_keys = sign(memcmp(ka.data(), kb.data(), key_length));
      ASSERT_EQ(by_keys, sign(strnncollsp(cs, a, b)))
          << cs->name << ": " << hex(a) << " / " << hex(b);
    }
  }
  for (int i = 0; i < 20000; i++) {
    const std::string a = random_text(rng), b = random_text(rng);
    ASSERT_EQ(sign(strnncoll(swedish, a, b)), model_strnncoll(swedish->sort_order, a, b))
        << hex(a) << " / " << hex(b);
  }
}

// Texts the collation holds equal hash equally: by weights in
// latin1_swedish_ci (where trailing spaces are hashed, so strnncoll is the
// measure), and with trailing spaces dropped in latin1_german2_ci, whose
// hash follows strnncollsp.
TEST(HashSort, EqualTextsHashEqually) {
  std::mt19937 rng(31);
  // Letters that the German expansions produce, so that 0xE4 meets AE and
  // 0xDF meets SS.
  const std::string letters = "aAeEsS \xE4\xC4\xDF\xF6oO\x01";
  // The rule runs one way only: equal texts must share a hash, but unequal ones may collide, so
  // pairs that differ are passed over. The count shows at the end that enough equal pairs were
  // really tested.
  int equal_pairs = 0;
  for (int i = 0; i < 200000; i++) {
    const std::string a = random_text(rng, letters, 4), b = random_text(rng, letters, 4);
    if (strnncoll(swedish, a, b) == 0) {
      equal_pairs++;
      ASSERT_TRUE(same(hash(swedish, a), hash(swedish, b))) << hex(a) << " / " << hex(b);
    }
    if (strnncollsp(german2, a, b) == 0) {
      equal_pairs++;
      ASSERT_TRUE(same(hash(german2, a), hash(german2, b))) << hex(a) << " / " << hex(b);
    }
  }
  EXPECT_GT(equal_pairs, 1000);  // the alphabet makes ties common
}

// latin1_german2_ci keeps its keys in the expanded form: two keys with room
// for every expansion compare like the texts.
TEST(SortKeys, GermanKeysCompareLikeTheTexts) {
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; i++) {
    const std::string a = random_text(rng), b = random_text(rng);
    // Six bytes expand to at most 12 weights, which fit in 16. A key too short would break the
    // rule: cut to one byte, 0xE4 and "A" both give 41, although 0xE4 sorts after "A".
    const uint32_t key_length = 2 * 8;
    const std::string ka = strnxfrm(german2, a, key_length), kb = strnxfrm(german2, b, key_length);
    ASSERT_EQ(sign(memcmp(ka.data(), kb.data(), key_length)), sign(strnncollsp(german2, a, b)))
        << hex(a) << " / " << hex(b);
  }
}

}  // namespace

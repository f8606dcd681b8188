// tis620_thai_ci through its descriptor: the sortable form, comparisons,
// keys and LIKE ranges; and tis620_bin.  The sortable form against a
// Python model is in czech_thai_model_test.cc.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "charsets/wz_charset.h"
#include "tests/charsets/collation_checks.h"

// The child of the test that runs out of memory needs a failed allocation
// to return null under the address sanitizer too.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

using collation_checks::check_like_range;
using collation_checks::hex;
using collation_checks::len;
using collation_checks::like_range_case;
using collation_checks::sign;
using collation_checks::u;

charset_descriptor* const thai = &wz_charset_tis620_thai_ci;

std::string sortable(std::string text) {
  EXPECT_EQ(thai2sortable(reinterpret_cast<uchar*>(text.data()), text.size()), text.size());
  return text;
}

int strnncoll(const std::string& a, const std::string& b, bool prefix = false) {
  return collation_checks::strnncoll(thai, a, b, prefix);
}
int strnncollsp(const std::string& a, const std::string& b) {
  return collation_checks::strnncollsp(thai, a, b);
}
std::string strnxfrm(const std::string& src, uint32_t dst_length) {
  return collation_checks::strnxfrm(thai, src, dst_length);
}

// Ten ASCII letters and a consonant take the bias from 248 to 160, so that
// a mark of level 9 after them is written as 0xA1, a consonant's byte.
const std::string kEleven = "aaaaaaaaaa\xA1";

TEST(ThaiSortable, RewritesVowelsMarksAndAscii) {
  struct {
    std::string text, form;
  } cases[] = {
      {"", ""},
      {"AbC[", "abc["},                          // ASCII letters lowered
      {"\xE0\xA1", "\xA1\xE0"},                  // a leading vowel goes behind its consonant
      {"\xE0\xA1\xA1\xE8", "\xA1\xE0\xA1\xF3"},  // the swapped consonant does not move the bias
      {"\xE0", "\xE0"},
      {"\xE0\xE1\xA1", "\xE0\xA1\xE1"},          // a vowel before a vowel stays; the next swaps
      {"\xA1\xE8", "\xA1\xF3"},                  // 240 + 11 - 8
      {"\xE8", "\xFB"},                          // 248 + 11 - 8
      {"\xE8\xA1", "\xA1\xFB"},
      {"\xA1\xEC\xA2", "\xA1\xA2\xF1"},          // level 9: 240 + 9 - 8
      {"\xA1\xEB", "\xA1\xF6"},                  // level 14
      {"\xA1\xE7", "\xA1\xF2"},                  // level 10
      // Two marks: the second overwrites the first's value at the end, and
      // the byte before it keeps what the first shift left there.
      {"\xA1\xE8\xA2\xE9", "\xA1\xA2\xE9\xEC"},
      {"\xE8\xE8", "\xE8\xFB"},
      // A leading vowel is swapped only with a consonant of the part not yet
      // walked: here the byte after it is the value of an earlier mark.
      {kEleven + "\xEC\xE0", kEleven + "\xE0\xA1"},
      // The bias wraps: 31 letters take it from 248 to 0, one more to 248.
      {std::string(31, 'a') + "\xE8", std::string(31, 'a') + "\x03"},
      {std::string(32, 'a') + "\xE8", std::string(32, 'a') + "\xFB"},
      {"\xD0\xE4\xD2", "\xD0\xE4\xD2"},           // other Thai bytes stay
      {std::string("a\0B", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.text));
    EXPECT_EQ(hex(sortable(c.text)), hex(c.form));
  }
}

struct coll_case {
  std::string a, b;
  int coll, collsp;  // signs of strnncoll and strnncollsp
};

TEST(ThaiCollation, ComparesSortableForms) {
  const coll_case cases[] = {
      {"ABC", "abc", 0, 0},
      {"abc", "abd", -1, -1},
      // A leading vowel sorts by the consonant after it (raw bytes say E0
      // is above A3).
      {"\xE0\xA2", "\xA3", -1, -1},
      {"\xE0\xA2", "\xA2", 1, 1},
      // A tone mark counts only after all letters.
      {"\xA1\xE8\xA2", "\xA1\xA3", -1, -1},
      {"\xA1\xE8\xA2", "\xA1\xA2", 1, 1},
      {"\xA1\xE8", "\xA1\xE9", -1, -1},
      // strnncoll compares as NUL-terminated texts: a NUL ends a text, and
      // trailing spaces count; strnncollsp compares lengths with spaces.
      {std::string("a\0b", 3), std::string("a\0c", 3), 0, -1},
      {std::string("a\0", 2), "a", 0, -1},
      {"a", "a ", -1, 0},
      {"a", "a  ", -1, 0},
      {"a", "a \x01", -1, 1},
      {"a", "a b", -1, -1},
      {"", "", 0, 0},
      {"", " ", -1, 0},
  };
  for (const coll_case& c : cases) {
    SCOPED_TRACE(hex(c.a) + " / " + hex(c.b));
    EXPECT_EQ(sign(strnncoll(c.a, c.b)), c.coll);
    EXPECT_EQ(sign(strnncoll(c.b, c.a)), -c.coll);
    EXPECT_EQ(sign(strnncollsp(c.a, c.b)), c.collsp);
    EXPECT_EQ(sign(strnncollsp(c.b, c.a)), -c.collsp);
  }
  // With the prefix flag a longer a is cut to b's length first, before its
  // form is made.
  EXPECT_EQ(strnncoll("abcd", "AB", true), 0);
  EXPECT_GT(strnncoll("abcd", "AB", false), 0);
  EXPECT_EQ(strnncoll("\xA1\xE8\xA2", "\xA1\xE8", true), 0);
  EXPECT_GT(strnncoll("\xA1\xE8", "\xA1\xE8\xA2", true), 0);  // its mark meets a letter
}

// Random Thai texts: consonants, leading vowels, marks, other Thai bytes,
// ASCII letters and spaces; long ones too, past what the stack buffer of
// the comparisons holds.
std::string random_thai(std::mt19937& rng, size_t max_length) {
  static const std::vector<std::string> pieces = {
      "\xA1", "\xA2", "\xB5", "\xCE", "\xE0", "\xE4", "\xE8",     "\xE9",    "\xEC",
      "\xE7", "\xD0", "\xD2", "a",    "B",    " ",    "\xE0\xA1", "\xA1\xE8"};
  return collation_checks::random_text(rng, pieces, max_length);
}

// Whole keys compare bytewise as strnncollsp does (for texts without NUL
// bytes).  strnncoll agrees too, except where the forms differ only past
// the shorter one: there trailing spaces count for it, and a tail byte
// below a space (a mark's value can be one) orders the other way.
TEST(ThaiKeys, WholeKeysCompareAsTheCollation) {
  std::mt19937 rng(18);
  for (int n = 0; n < 3000; n++) {
    const size_t max_length = n % 10 == 0 ? 400 : 20;
    const std::string a = random_thai(rng, max_length);
    std::string b = n % 3 == 0 ? a : random_thai(rng, max_length);
    if (n % 3 == 0 && !b.empty()) b[rng() % b.size()] = "\xA1\xE8 a"[rng() % 4];
    if (n % 7 == 0) b += "  ";
    SCOPED_TRACE(hex(a) + " / " + hex(b));
    const uint32_t key_length = std::max(len(a), len(b));
    const std::string ka = strnxfrm(a, key_length);
    const std::string kb = strnxfrm(b, key_length);
    const int by_keys = sign(memcmp(ka.data(), kb.data(), key_length));
    EXPECT_EQ(by_keys, sign(strnncollsp(a, b)));
    const std::string fa = sortable(a), fb = sortable(b);
    const bool one_extends_the_other = fa.compare(0, fb.size(), fb) == 0 ||
                                       fb.compare(0, fa.size(), fa) == 0;
    if (!one_extends_the_other) {
      EXPECT_EQ(by_keys, sign(strnncoll(a, b)));
    }
  }
}

// Every destination length from 0 to 64: nothing is written past it; the
// key is the form of what fits, then spaces.
TEST(ThaiKeys, NeverWritePastTheDestination) {
  std::mt19937 rng(3);
  for (int n = 0; n < 60; n++) {
    const std::string src = random_thai(rng, 40);
    for (uint32_t dst_length = 0; dst_length <= 64; dst_length++) {
      std::string buf(dst_length + 16, '\x5A');
      thai->coll->strnxfrm(thai, reinterpret_cast<uchar*>(buf.data()), dst_length, u(src),
                           len(src));
      SCOPED_TRACE(hex(src) + " into " + std::to_string(dst_length));
      EXPECT_EQ(buf.substr(dst_length), std::string(16, '\x5A'));
      std::string expected = sortable(src.substr(0, dst_length));
      expected.resize(dst_length, ' ');
      EXPECT_EQ(hex(buf.substr(0, dst_length)), hex(expected));
    }
  }
}

TEST(ThaiKeys, StopAtANulAndWorkInPlace) {
  EXPECT_EQ(hex(strnxfrm(std::string("A\0B", 3), 4)), hex("a   "));
  EXPECT_EQ(hex(strnxfrm("\xE0\xA1", 2)), hex("\xA1\xE0"));
  EXPECT_EQ(hex(strnxfrm("\xE0\xA1", 1)), hex("\xE0"));  // the vowel alone is what fits
  std::string buf = "\xA1\xE8\xA2  ";
  auto* p = reinterpret_cast<uchar*>(buf.data());
  thai->coll->strnxfrm(thai, p, 5, p, 3);
  EXPECT_EQ(hex(buf), hex("\xA1\xA2\xF3  "));
}

TEST(ThaiLikeRange, CopiesThePatternAsItIs) {
  const like_range_case cases[] = {
      {"ab%", 5, std::string("ab\0\0\0", 5), "ab\xFF\xFF\xFF", 2, 5, 0},
      {"a_c", 5, std::string("a\0c  ", 5), "a\xFF" "c  ", 3, 3, 0},
      {"\xE0\xA1", 3, "\xE0\xA1 ", "\xE0\xA1 ", 2, 2, 0},  // not in sortable form
      {"A\\%", 3, "A% ", "A% ", 2, 2, 0},
      {"a\\", 2, "a\\", "a\\", 2, 2, 0},                   // a lone escape is a byte
      {"abc", 2, "ab", "ab", 2, 2, 0},
      {"%", 2, std::string("\0\0", 2), "\xFF\xFF", 0, 2, 0},
      {"", 2, "  ", "  ", 0, 0, 0},
  };
  for (const like_range_case& c : cases) check_like_range(thai, c);
}

// tis620_bin orders bytes; its init raises max_sort_char from 0 to 255.
TEST(Tis620Bin, ByteOrderReadiedByTheRegistry) {
  free_charsets();
  ASSERT_EQ(get_collation_number("tis620_bin"), 89u);  // fills without readying
  EXPECT_EQ(wz_charset_tis620_bin.max_sort_char, 0);
  charset_descriptor* bin = get_charset(89, 0);
  ASSERT_EQ(bin, &wz_charset_tis620_bin);
  EXPECT_EQ(bin->max_sort_char, 255);
  EXPECT_GT(bin->coll->strnncoll(bin, u("\xE0\xA2"), 2, u("\xA3"), 1, false), 0);
  EXPECT_EQ(bin->coll->strnncollsp(bin, u("a "), 2, u("a"), 1), 0);
  EXPECT_EQ(get_charset(18, 0), &wz_charset_tis620_thai_ci);
  EXPECT_EQ(wz_charset_tis620_thai_ci.max_sort_char, 0);
  free_charsets();
}

// When the forms of two long texts find no memory, the texts themselves are
// compared.  The child process can map nothing new: texts of 64 MB each
// need a fresh mapping for their forms.
TEST(ThaiCollation, ComparesTheTextsWhenTheFormsFindNoMemory) {
  const std::string tail(64 << 20, 'x');
  const std::string a = "\xE0\xA2" + tail;  // form: A2 E0 ..., below A3
  const std::string b = "\xA3" + tail;       // but E0 is above A3 as a byte
  ASSERT_LT(strnncoll("\xE0\xA2x", "\xA3x"), 0);
  fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    long pages = 0;
    FILE* statm = fopen("/proc/self/statm", "r");
    if (statm == nullptr || fscanf(statm, "%ld", &pages) != 1) _exit(20);
    fclose(statm);
    const rlim_t now = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    const rlimit limit = {now + (16 << 20), now + (16 << 20)};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(21);
    _exit(1 + sign(strnncoll(a, b)) + 4 * (1 + sign(strnncollsp(a, b))));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 2 + 4 * 2);  // both positive: the raw bytes decided
}

}  // namespace

// UCS-2 character conversion and the UCS-2 number family, through the
// ucs2_general_ci descriptor.  Integer readers of both families are checked
// against Python's int, decimal readers against glibc.
#include <gtest/gtest.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "charsets/wz_charset.h"
#include "charsets/wz_number.h"
#include "charsets/wz_unicode.h"
#include "tests/support/test_support.h"

namespace {

const charset_descriptor* const ucs2 = &wz_charset_ucs2_general_ci;

// ucs2_general_ci with a decoder that refuses the surrogate units, so that
// the readers' handling of an illegal character can be seen.
int strict_ucs2_uni(const charset_descriptor* cs, wz_wc_t* code, const uchar* pos,
                    const uchar* end) {
  // The code is looked at only when n is positive, because a failed decode need not have stored
  // one. A surrogate such as D800 then gives 0, the answer for an illegal character, while -1 for
  // too few bytes passes through unchanged, so a reader can still tell bad text from the end of
  // the text.
  const int n = wz_ucs2_uni(cs, code, pos, end);
  return n > 0 && *code >= 0xD800 && *code <= 0xDFFF ? 0 : n;
}
// Works on a copy, so the shared UCS-2 handler keeps its own decoder. Only mb_wc differs; the
// number readers in the copy are the ordinary ones and meet the strict decoder through the
// descriptor they are given.
charset_handler strict_handler() {
  charset_handler h = wz_charset_ucs2_handler;
  h.mb_wc = strict_ucs2_uni;
  return h;
}
// kStrict stores the address of this object, so it has to be a namespace-scope constant that lives
// as long as kStrict does, not a local of strict_descriptor.
const charset_handler kStrictHandler = strict_handler();
charset_descriptor strict_descriptor() {
  charset_descriptor cs = wz_charset_ucs2_general_ci;
  cs.cset = &kStrictHandler;
  return cs;
}
const charset_descriptor kStrict = strict_descriptor();

// ASCII text widened to UCS-2; "~" stands for the unit D800.
std::string wide(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    if (c == '~') {
      // The two bytes are appended separately: a literal holding both would end at its zero byte
      // when appended as a C string, and the unit would lose its low half.
      out += "\xD8";
      out += '\0';
    } else {
      // High byte first, so 'A' becomes 00 41. Each input character gives exactly two bytes, which
      // is why the byte offsets expected in the tables below are twice the character counts.
      out += '\0';
      out += c;
    }
  }
  return out;
}

TEST(Ucs2Conversion, DecodesAndEncodesUnitsHighByteFirst) {
  const uchar text[] = {0x12, 0x34, 0xFF};
  wz_wc_t code = 0;
  EXPECT_EQ(wz_ucs2_uni(ucs2, &code, text, text + 2), 2);
  EXPECT_EQ(code, 0x1234u);
  // The pointer moves to the third byte, FF, so the decoder has a start but not a whole unit. It
  // must answer -1 as it does for an empty range, and not read beyond the end.
  EXPECT_EQ(wz_ucs2_uni(ucs2, &code, text + 2, text + 3), -1);  // one byte left
  EXPECT_EQ(wz_ucs2_uni(ucs2, &code, text, text), -1);

  uchar out[3] = {0xAA, 0xAA, 0xAA};
  // 0x1F600 does not fit a unit: its low 16 bits are F600, stored as F6 00. Three bytes of room
  // are offered but two are used, so the third keeps its AA.
  EXPECT_EQ(wz_uni_ucs2(ucs2, 0x1F600, out, out + 3), 2);  // the low 16 bits
  EXPECT_EQ(out[0], 0xF6);
  EXPECT_EQ(out[1], 0x00);
  EXPECT_EQ(out[2], 0xAA);
  EXPECT_EQ(wz_uni_ucs2(ucs2, 0x41, out, out + 1), -1);
  EXPECT_EQ(out[0], 0xF6);  // nothing written without room

  // Runs through all 65536 units, surrogates included, in both directions. The loop ends only
  // because wz_wc_t is wider than 16 bits; a 16-bit counter would wrap from FFFF to 0. ASSERT
  // stops at the first mismatch instead of reporting thousands.
  for (wz_wc_t c = 0; c <= 0xFFFF; c++) {
    uchar unit[2];
    ASSERT_EQ(wz_uni_ucs2(ucs2, c, unit, unit + 2), 2);
    ASSERT_EQ(unit[0] << 8 | unit[1], static_cast<int>(c));
    wz_wc_t back;
    ASSERT_EQ(wz_ucs2_uni(ucs2, &back, unit, unit + 2), 2);
    ASSERT_EQ(back, c);
  }
}

// The scan counts bytes, not characters: two leading spaces measure 4. A unit is a space only as a
// whole, so 01 20, whose low byte is a space, stops the scan at 0, and so does a tab.
// WZ_SEQ_INTTAIL measures nothing here, even for ".00".
TEST(Ucs2Scan, MeasuresLeadingSpaceUnits) {
  struct {
    std::string text;
    int kind;
    uint32_t length;
  } cases[] = {
      {wide("  x "), WZ_SEQ_SPACES, 4},
      {wide("x  "), WZ_SEQ_SPACES, 0},
      {wide("   "), WZ_SEQ_SPACES, 6},
      {wide("  ") + '\0', WZ_SEQ_SPACES, 4},  // an odd last byte is no unit
      {std::string("\x01 ", 2), WZ_SEQ_SPACES, 0},
      {wide("\t"), WZ_SEQ_SPACES, 0},
      {wide(".00"), WZ_SEQ_INTTAIL, 0},
      {"", WZ_SEQ_SPACES, 0},
  };
  for (const auto& c : cases) {
    const char* begin = c.text.data();
    EXPECT_EQ(ucs2->cset->scan(ucs2, begin, begin + c.text.size(), c.kind), c.length)
        << testing::PrintToString(c.text);
  }
}

struct IntCase {
  std::string text;  // UCS-2
  int base;
  // Wide enough for the limits of the 32-bit reader and for the results of all four integer
  // readers, which the illegal-character test checks against one expected value.
  int64_t value;
  int error;
  // Where the reader must leave its end pointer, as an offset from the start of the text.
  size_t end;  // bytes
};

// Each minus flips the sign and a plus leaves it, with blanks allowed between them, so "--5" is 5
// and "- -+12" is 12. The limit is chosen by the final sign: "--2147483648" is positive and
// overflows, while "-2147483648" just fits. After an overflow the remaining digits are still
// consumed, so the end lies past all of them. A base outside 2 to 36 leaves the end at the start,
// whereas a missing digit leaves it after the blanks and signs.
TEST(StrntolUcs2, SignsBlanksAndErrors) {
  const IntCase cases[] = {
      {wide("--5"), 10, 5, 0, 6},
      {wide("+-7"), 10, -7, 0, 6},
      {wide(" \t- 12 "), 10, -12, 0, 12},
      {wide("- -+12"), 10, 12, 0, 12},
      {wide("x"), 10, 0, EDOM, 0},
      {wide("  -x"), 10, 0, EDOM, 6},  // after the blanks and signs
      {wide(" + "), 10, 0, EDOM, 6},
      {"", 10, 0, EDOM, 0},
      {wide("12") + '\0', 10, 12, 0, 4},  // an odd last byte ends the text
      {wide("\n5"), 10, 0, EDOM, 0},      // only spaces and tabs are blanks
      {wide("2147483647"), 10, INT32_MAX, 0, 20},
      {wide("-2147483648"), 10, INT32_MIN, 0, 22},
      {wide("2147483648"), 10, INT32_MAX, ERANGE, 20},
      {wide("--2147483648"), 10, INT32_MAX, ERANGE, 24},
      {wide("-99999999999999"), 10, INT32_MIN, ERANGE, 30},
      {wide("7fZ"), 16, 127, 0, 4},
      {wide("0x1A"), 16, 0, 0, 2},  // no prefix: the x ends the number
      {wide("Zz"), 36, 1295, 0, 4},
      {wide("12"), 1, 0, EDOM, 0},
      {wide("12"), 37, 0, EDOM, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text) + " base " + std::to_string(c.base));
    char* end = nullptr;
    // Starts at a value other than 0, so a reader that forgets to store 0 on success fails the
    // check below.
    int error = -5;
    EXPECT_EQ(ucs2->cset->strntol(ucs2, c.text.data(), static_cast<uint32_t>(c.text.size()),
                                  c.base, &end, &error),
              c.value);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(static_cast<size_t>(end - c.text.data()), c.end);
  }
  // A unit above 0xFF is no digit, sign or blank, though it decodes.
  const std::string text = wide("4") + "\x01\x32";
  char* end;
  int error;
  // The length of 4 bytes covers 00 34 and 01 32. The low byte of the second unit is '2', so a
  // reader that looked at low bytes alone would return 42 and stop at the end of the text instead
  // of after the first unit.
  EXPECT_EQ(ucs2->cset->strntoull(ucs2, text.data(), 4, 10, &end, &error), 4u);
  EXPECT_EQ(end, text.data() + 2);
}

// An illegal character cancels the number, even when digits came before it: "12~" gives 0, not 12,
// with the end pointing at the bad unit. Reading stops at the first character that is no digit, so
// in "12x~" the illegal unit is not reached and 12 stands.
TEST(StrntolUcs2, AnIllegalCharacterStopsWithEilseq) {
  const charset_descriptor* strict = &kStrict;
  const IntCase cases[] = {
      {wide("~12"), 10, 0, WZ_EILSEQ, 0},
      {wide(" -~12"), 10, 0, WZ_EILSEQ, 4},
      {wide("12~"), 10, 0, WZ_EILSEQ, 4},
      {wide("1~2"), 10, 0, WZ_EILSEQ, 2},
      {wide("12x~"), 10, 12, 0, 4},  // after the number it is never read
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    // The same expectations serve the 32-bit and 64-bit, signed and unsigned members, since the
    // expected values are just 0 and 12 and no limit or wrapped negation comes into play.
    for (int member = 0; member < 4; member++) {
      char* end = nullptr;
      int error = -5;
      const char* t = c.text.data();
      const auto length = static_cast<uint32_t>(c.text.size());
      const auto* h = strict->cset;
      // The cast on the last arm keeps the unsigned 64-bit result from making the common type of
      // the whole chain unsigned.
      int64_t v = member == 0   ? h->strntol(strict, t, length, c.base, &end, &error)
                  : member == 1 ? h->strntoul(strict, t, length, c.base, &end, &error)
                  : member == 2 ? h->strntoll(strict, t, length, c.base, &end, &error)
                                : static_cast<int64_t>(
                                      h->strntoull(strict, t, length, c.base, &end, &error));
      EXPECT_EQ(v, c.value) << member;
      EXPECT_EQ(error, c.error) << member;
      EXPECT_EQ(static_cast<size_t>(end - t), c.end) << member;
    }
  }
}

// Each text: an optional sign and digits of the base, sometimes followed by
// a character that is no digit.  Python computes what each member must
// give: the exact value when it is in range (the unsigned members wrap a
// negation), else the member's limit with ERANGE.
const char kIntOracle[] = R"(
import sys
members = [(32, True), (32, False), (64, True), (64, False)]
def expect(text, base):
    body = text.rstrip('!')
    negative = body.startswith('-')
    v = int(body.lstrip('+-'), base)
    out = []
    for bits, signed in members:
        limit = (1 << (bits - 1)) - (0 if negative else 1) if signed else (1 << bits) - 1
        if v > limit:
            r, e = ((-(1 << (bits - 1)) if negative else (1 << (bits - 1)) - 1) if signed
                    else (1 << bits) - 1), 34
        else:
            r, e = (-v if negative else v), 0
            if not signed:
                r %= 1 << bits
        out += [str(r), str(e)]
    return ' '.join(out)
digits = '0123456789abcdefghijklmnopqrstuvwxyz'
def text_of(v, base):
    s = ''
    while True:
        s = digits[v % base] + s
        v //= base
        if v == 0:
            return s
lines = [l.split() for l in open(sys.argv[1])]
for base in (2, 8, 10, 16, 36):
    for v in (2**31 - 1, 2**31, 2**31 + 1, 2**32 - 1, 2**32,
              2**63 - 1, 2**63, 2**63 + 1, 2**64 - 1, 2**64, 2**70):
        lines += [[str(base), text_of(v, base)], [str(base), '-' + text_of(v, base)]]
for base, text in lines:
    print(base, text, expect(text, int(base)))
)";

// Random texts go to a file, the Python script adds the values around each limit and prints one
// line per text with the four expected value and error pairs. Each line is then read back and
// tried in latin1 and in UCS-2, which have to agree with Python and so with each other. For
// example "-4294967295" read as unsigned 32-bit wraps to 1 without an error, but "-4294967296" is
// out of range.
TEST(IntegerFamilies, AgreeWithPythonInt) {
  wz_test::TempDir dir;
  // A fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(20240611);
  std::ostringstream input;
  // The index of a character is its digit value, and the letters alternate in case, so both cases
  // are met as digits.
  const char digits[] = "0123456789aBcDeFgHiJkLmNoPqRsTuVwXyZ";
  for (int base : {2, 3, 8, 10, 16, 36}) {
    for (int n = 0; n < 60; n++) {
      std::string text = n % 3 == 0 ? "-" : n % 3 == 1 ? "+" : "";
      // Up to 70 binary digits run past 64 bits. Up to 24 digits do the same in bases 8, 10, 16
      // and 36; in base 3 they pass 32 bits but stay below 64.
      const int count = 1 + static_cast<int>(rng() % (base == 2 ? 70 : 24));
      for (int i = 0; i < count; i++) text += digits[rng() % base];
      // '!' is a digit in no base. The script strips it before computing, and the readers must
      // stop in front of it.
      if (n % 4 == 0) text += '!';
      input << base << ' ' << text << '\n';
    }
  }
  wz_test::write_file(dir.file("texts"), input.str());
  wz_test::write_file(dir.file("oracle.py"), kIntOracle);
  int status = -1;
  const std::string out =
      wz_test::run_command("python3 " + dir.file("oracle.py") + " " + dir.file("texts"), &status);
  ASSERT_EQ(status, 0);

  const charset_descriptor* latin1 = &wz_charset_latin1;
  std::istringstream lines(out);
  int checked = 0;
  for (std::string line; std::getline(lines, line); checked++) {
    std::istringstream fields(line);
    int base;
    std::string text;
    std::string value[4];
    int error[4];
    fields >> base >> text;
    // The pairs come in the order of the script's members list: signed 32, unsigned 32, signed 64,
    // unsigned 64. The values stay text because they range from the lowest signed to the highest
    // unsigned 64-bit number, which no one 64-bit type holds. The script's error 34 is ERANGE on
    // Linux.
    for (int m = 0; m < 4; m++) fields >> value[m] >> error[m];
    // Characters the readers must consume: the sign and all digits, also when the value overflows,
    // but not the '!'. It is multiplied by the unit size below to give bytes.
    const size_t used = text.back() == '!' ? text.size() - 1 : text.size();
    const std::string text16 = wide(text);

    for (const charset_descriptor* cs : {latin1, ucs2}) {
      const std::string& t = cs == ucs2 ? text16 : text;
      const size_t unit = cs == ucs2 ? 2 : 1;
      SCOPED_TRACE(std::string(cs->csname) + " base " + std::to_string(base) + " " + text);
      const auto length = static_cast<uint32_t>(t.size());
      int e;
      char* end;
      EXPECT_EQ(std::to_string(cs->cset->strntol(cs, t.data(), length, base, &end, &e)), value[0]);
      EXPECT_EQ(e, error[0]);
      EXPECT_EQ(static_cast<size_t>(end - t.data()), used * unit);
      EXPECT_EQ(std::to_string(cs->cset->strntoul(cs, t.data(), length, base, &end, &e)), value[1]);
      EXPECT_EQ(e, error[1]);
      EXPECT_EQ(std::to_string(cs->cset->strntoll(cs, t.data(), length, base, &end, &e)), value[2]);
      EXPECT_EQ(e, error[2]);
      EXPECT_EQ(std::to_string(cs->cset->strntoull(cs, t.data(), length, base, &end, &e)), value[3]);
      EXPECT_EQ(e, error[3]);
      EXPECT_EQ(static_cast<size_t>(end - t.data()), used * unit);
    }
  }
  // 360 random texts and 110 from the script: 5 bases, 11 values, each with and without a minus.
  // Without this count, truncated output would pass unnoticed.
  EXPECT_EQ(checked, 6 * 60 + 5 * 22);
}

struct Strtoll10Result {
  // Results above the signed range appear as negative numbers: 18446744073709551615 is stored as
  // -1.
  int64_t value;
  int error;
  size_t end;
};

// The end pointer goes both ways: on entry it bounds the readable text, on return it marks where
// reading stopped. This helper turns both into byte offsets.
Strtoll10Result strtoll10_ucs2(const std::string& text, size_t bound) {
  char* end = const_cast<char*>(text.data()) + bound;
  Strtoll10Result r;
  r.value = ucs2->cset->strtoll10(ucs2, text.data(), &end, &r.error);
  r.end = static_cast<size_t>(end - text.data());
  return r;
}

// An in-range negative number reports error -1, which tells a real -1 from 18446744073709551615,
// whose bits are the same but whose error is 0. Text without a number gives EDOM and an end at the
// very start, even after blanks or a sign, unlike strntol, which stays behind them.
TEST(Strtoll10Ucs2, ReadsUnitsUpToTheBound) {
  // The third unit is 0133: its low byte is '3', yet the unit is no digit, so reading must stop
  // after 12.
  const std::string with_high_unit = wide("12") + "\x01\x33";
  struct {
    std::string text;
    size_t bound;
    int64_t value;
    int error;
    size_t end;
  } cases[] = {
      {wide("18446744073709551615"), 40, -1, 0, 40},
      {wide("18446744073709551616"), 40, -1, ERANGE, 40},
      {wide("-9223372036854775808"), 40, INT64_MIN, -1, 40},
      {wide("-9223372036854775809"), 40, INT64_MIN, ERANGE, 40},
      {wide(" \t00012x"), 16, 12, 0, 14},
      {wide("123abc"), 12, 123, 0, 6},
      {wide("123456789012"), 24, 123456789012, 0, 24},
      {wide("-"), 2, 0, EDOM, 0},
      {wide("  "), 4, 0, EDOM, 0},
      {wide("\n1"), 4, 0, EDOM, 0},
      {wide("1234"), 7, 123, 0, 6},  // the bound is cut to whole units
      {wide("1"), 1, 0, EDOM, 0},
      {with_high_unit, 6, 12, 0, 4},
      {std::string("\x01\x31", 2), 2, 0, EDOM, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text) + " bound " + std::to_string(c.bound));
    const Strtoll10Result r = strtoll10_ucs2(c.text, c.bound);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.end, c.end);
  }
  int error = 0;
  // A null end pointer gives no bound to read up to, so the answer is 0 with EDOM and not the 5
  // that stands in the text.
  EXPECT_EQ(ucs2->cset->strtoll10(ucs2, wide("5").data(), nullptr, &error), 0);
  EXPECT_EQ(error, EDOM);

  uint64_t v = 1;
  // The values run 1, 10, 37 and so on, about tripling, which covers all lengths up to 20 digits;
  // after some 40 steps they wrap modulo 2^64. Odd steps use half the value, which always fits
  // int64_t, so its negation is in range. On even steps the negation can overflow, and both
  // readers must then return INT64_MIN.
  for (int i = 0; i < 64; i++, v = v * 3 + 7) {
    const std::string text = std::to_string(v >> (i % 2));
    const std::string negative = "-" + text;
    EXPECT_EQ(strtoll10_ucs2(wide(text), 2 * text.size()).value,
              static_cast<int64_t>(strtoull(text.c_str(), nullptr, 10)))
        << text;
    EXPECT_EQ(strtoll10_ucs2(wide(negative), 2 * negative.size()).value,
              strtoll(negative.c_str(), nullptr, 10))
        << negative;
  }
}

TEST(StrntodUcs2, NarrowsTheTextForTheDecimalReader) {
  // The middle unit is 0663, a digit in Unicode but not in ASCII. It lies beyond 'e', so the text
  // for the decimal reader ends there and the value is 3.
  const std::string arabic_digit = wide("3") + "\x06\x63" + wide("1");
  struct {
    std::string text;
    // Bytes offered to the reader, separate from the text so that a row can cut it. With 7 bytes
    // of "12.5e3" the whole units are "12."; the point has no digit after it and is not consumed,
    // so the end is 4 and not 6.
    uint32_t length;
    double value;
    int error;
    size_t end;
  } cases[] = {
      {wide("12.5e3"), 12, 12500.0, 0, 12},
      {wide("  -7.25x"), 16, -7.25, 0, 14},
      {wide("12.5e3"), 7, 12.0, 0, 4},  // the length cuts the text inside a unit
      {wide("1e400"), 10, DBL_MAX, WZ_EOVERFLOW, 10},
      {wide(".x"), 4, 0.0, 0, 0},
      {arabic_digit, 6, 3.0, 0, 2},
      {wide("1f"), 4, 1.0, 0, 2},  // 'f' is beyond 'e': it ends the narrowing
      {"", 0, 0.0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    char* end = nullptr;
    int error = -5;
    // Exact comparison works here because each expected value is an exact double. Overflow yields
    // DBL_MAX and not infinity, and a text without a number yields 0 without an error,
    // recognizable just by the end staying at the start.
    EXPECT_EQ(ucs2->cset->strntod(ucs2, c.text.data(), c.length, &end, &error), c.value);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(static_cast<size_t>(end - c.text.data()), c.end);
  }

  // Only the first 255 bytes are read: 127 whole characters.
  std::string digits;
  for (int i = 0; i < 200; i++) digits += static_cast<char>('1' + i % 9);
  const std::string text = wide(digits);
  char* end;
  int error;
  const double value =
      ucs2->cset->strntod(ucs2, text.data(), static_cast<uint32_t>(text.size()), &end, &error);
  const double expected = strtod(digits.substr(0, 127).c_str(), nullptr);
  // The tolerance grows with the value, about 1.2e126 here, and allows a few last bits of
  // difference from the correctly rounded glibc result.
  EXPECT_NEAR(value, expected, expected * 8 * DBL_EPSILON);
  EXPECT_EQ(end, text.data() + 254);

  for (const char* number : {"0.1", "6.02214076e23", "-4.9e-300", "31415926535e-10"}) {
    const std::string t = wide(number);
    const double r = ucs2->cset->strntod(ucs2, t.data(), static_cast<uint32_t>(t.size()), &end, &error);
    EXPECT_NEAR(r, strtod(number, nullptr), std::fabs(r) * 4 * DBL_EPSILON) << number;
  }
}

// Both families build the same decimal text; the 8-bit one keeps the
// leading bytes that fit, the UCS-2 one the leading whole characters.
TEST(IntegerToText, BothFamiliesKeepTheLeadingCharactersThatFit) {
  struct {
    int64_t value;
    bool wide_slot;  // longlong10_to_str, else long10_to_str
    // Minus 10 writes the value as signed, plus 10 as unsigned: -123 becomes 4294967296 - 123 =
    // 4294967173 in the 32-bit slot.
    int radix;
    uint32_t chars;  // room in characters
    std::string expected;
  } cases[] = {
      {-123, false, -10, 3, "-12"},
      {-123, false, -10, 10, "-123"},
      {-123, false, 10, 20, "4294967173"},
      {0, false, 10, 5, "0"},
      {45678, false, 10, 2, "45"},
      {INT32_MIN, false, -10, 20, "-2147483648"},
      {INT32_MIN, false, 10, 20, "2147483648"},
      {7, false, -10, 0, ""},
      {-7, false, -10, 0, ""},  // not even the sign
      {-7, false, -10, 1, "-"},
      {INT64_MIN, true, -10, 32, "-9223372036854775808"},
      {-1, true, 10, 32, "18446744073709551615"},
      {0, true, -10, 1, "0"},
      {0, true, -10, 0, ""},
      {-5, true, -10, 0, ""},
      {1234567890123, true, 10, 4, "1234"},
  };
  const charset_descriptor* latin1 = &wz_charset_latin1;
  for (const auto& c : cases) {
    // The 8-bit family in `chars` bytes; UCS-2 in twice as many, and with
    // one byte more, which stays unwritten.
    const struct {
      const charset_descriptor* cs;
      uint32_t length;
      std::string expected;
    } runs[] = {{latin1, c.chars, c.expected},
                {ucs2, 2 * c.chars, wide(c.expected)},
                {ucs2, 2 * c.chars + 1, wide(c.expected)}};
    for (const auto& run : runs) {
      SCOPED_TRACE(std::string(run.cs->csname) + " " + std::to_string(c.value) + " length " +
                   std::to_string(run.length));
      // The longest run offers 2 * 32 + 1 = 65 bytes, so the buffer always has a byte after the
      // text for the check of buf[n].
      char buf[80];
      memset(buf, '#', sizeof buf);
      const charset_handler* h = run.cs->cset;
      const uint32_t n =
          c.wide_slot ? h->longlong10_to_str(run.cs, buf, run.length, c.radix, c.value)
                      : h->long10_to_str(run.cs, buf, run.length, c.radix,
                                         static_cast<int32_t>(c.value));
      EXPECT_EQ(std::string(buf, n), run.expected);
      // No terminator is written, and in the odd-length run the spare last byte is not half
      // filled.
      EXPECT_EQ(buf[n], '#');
    }
  }
}

// The bytes that wz_snprintf_ucs2 wrote into a buffer of `size` bytes, up
// to and with the terminating 0 byte; the buffer is checked for writes
// beyond it.
template <typename... Args>
std::string format_ucs2(size_t size, const char* format, Args... args) {
  // Eight bytes beyond the size serve as a guard. Arguments are taken by value, so string literals
  // decay to pointers, as the variadic call needs.
  std::vector<char> buf(size + 8, '#');
  const size_t n = ucs2->cset->snprintf(ucs2, buf.data(), size, format, args...);
  if (size == 0) {
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(buf[0], '#');
    return "";
  }
  // The returned count leaves out the terminator, which is a single 0 byte even though characters
  // take two. Expected texts therefore end in one '\0', and an odd size such as 9 can be filled
  // completely.
  EXPECT_LE(n + 1, size);
  EXPECT_EQ(buf[n], '\0');
  for (size_t i = n + 1; i < buf.size(); i++) EXPECT_EQ(buf[i], '#') << "byte " << i;
  return std::string(buf.data(), n + 1);
}

TEST(SnprintfUcs2, FormatsIntoTwoByteCharacters) {
  // With room to spare the characters are those of C's formatting.
  char narrow[64];
  snprintf(narrow, sizeof narrow, "n=%d u=%u s=%s %% %ld", -42, 3000000000u, "abc", 77L);
  EXPECT_EQ(format_ucs2(200, "n=%d u=%u s=%s %% %ld", -42, 3000000000u, "abc", 77L),
            wide(narrow) + '\0');

  // After "ab" 5 bytes are left besides the terminator's. "xyz" needs 6, so it is cut to 5 / 2 - 1
  // = 1 character, and the c after it still fits.
  EXPECT_EQ(format_ucs2(10, "ab%sc", "xyz"), wide("abxc") + '\0');
  EXPECT_EQ(format_ucs2(9, "abcdefgh"), wide("abcd") + '\0');
  EXPECT_EQ(format_ucs2(8, "abcdefgh"), wide("abc") + '\0');
  EXPECT_EQ(format_ucs2(1, "abc"), std::string(1, '\0'));
  EXPECT_EQ(format_ucs2(0, "abc"), "");
  EXPECT_EQ(format_ucs2(100, "[%s]", static_cast<const char*>(nullptr)), wide("[(null)]") + '\0');
  // Flags, width and precision are skipped, not applied: the string is neither cut to 3 characters
  // nor padded, and the number gets no leading spaces.
  EXPECT_EQ(format_ucs2(100, "%-12.3s|%5d", "abcdef", 7), wide("abcdef|7") + '\0');
  EXPECT_EQ(format_ucs2(100, "%x%c!"), wide("%%!") + '\0');  // other letters take no argument
  EXPECT_EQ(format_ucs2(100, "ab%"), wide("ab") + '\0');     // the format's end
  EXPECT_EQ(format_ucs2(100, "ab%l"), wide("ab") + '\0');
  // The argument is taken as a long but printed from its low 32 bits, which are all ones here.
  EXPECT_EQ(format_ucs2(100, "%lu", 0x1FFFFFFFFUL), wide("4294967295") + '\0');
  // A number needs 32 bytes left, else the output ends.
  EXPECT_EQ(format_ucs2(35, "a%db", 5), wide("a5b") + '\0');
  // With 34 bytes, 31 are left after the 'a' and the terminator's byte, one short of 32. The
  // output ends there, so the b that would fit is dropped as well.
  EXPECT_EQ(format_ucs2(34, "a%db", 5), wide("a") + '\0');
  // A string that would reach the last byte is cut to half the bytes left,
  // less one character.
  EXPECT_EQ(format_ucs2(12, "%s", "abcde"), wide("abcde") + '\0');
  EXPECT_EQ(format_ucs2(11, "%s", "abcde"), wide("abcd") + '\0');
  EXPECT_EQ(format_ucs2(4, "%sz", "abc"), wide("z") + '\0');
}

}  // namespace

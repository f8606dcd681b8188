// Number conversion of the single-byte sets: the decimal parsers and the
// number slots, against glibc's conversions where they agree by design.
#include <gtest/gtest.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "charsets/wz_number.h"

namespace {

const charset_descriptor* const latin1 = &wz_charset_latin1;

// What one call gives: the 64-bit result, the error code, and how many bytes lie before the end
// pointer it left.
struct Strtoll10 {
  int64_t value;
  int error;
  size_t used;
};

Strtoll10 strtoll10(const std::string& text) {
  // The end pointer works both ways: on entry it marks the end of the text, on return the first
  // byte not read.
  char* end = const_cast<char*>(text.data()) + text.size();
  Strtoll10 r;
  r.value = wz_strtoll10(text.data(), &end, &r.error);
  r.used = static_cast<size_t>(end - text.data());
  return r;
}

// The error also carries the sign: 0 for a number without a minus, -1 for one with it, even for
// "-000". ERANGE comes with the nearest limit, and EDOM means no digits were found, with nothing
// used, not even leading spaces or a sign.
TEST(Strtoll10, ReadsDecimalTextIntoSixtyFourBits) {
  const int64_t min = INT64_MIN;
  // Values without a minus use the full unsigned range, so the largest, 18446744073709551615, has
  // all 64 bits set and reads as -1 in an int64_t.
  const int64_t all_ones = -1;
  struct {
    std::string text;
    int64_t value;
    int error;
    size_t used;
  } cases[] = {
      {"18446744073709551615", all_ones, 0, 20},
      {"18446744073709551616", all_ones, ERANGE, 20},
      {"18446744073799999915", all_ones, ERANGE, 20},  // middle digits above, last two not
      {"184467440737095516150", all_ones, ERANGE, 20},  // a 21st digit
      {"-9223372036854775808", min, -1, 20},
      {"-9223372036854775809", min, ERANGE, 20},
      {"-10000000000000000000", min, ERANGE, 21},
      {"00012", 12, 0, 5},
      {"000", 0, 0, 3},
      {"-000", 0, -1, 4},
      {"-", 0, EDOM, 0},
      {"+", 0, EDOM, 0},
      {"  \t", 0, EDOM, 0},
      {"", 0, EDOM, 0},
      {"x1", 0, EDOM, 0},
      {"-x", 0, EDOM, 0},
      {"123abc", 123, 0, 3},
      {"  +42 ", 42, 0, 5},
      {"123456789012", 123456789012, 0, 12},
      {"1234567890", 1234567890, 0, 10},
      {"123456789012345678", 123456789012345678, 0, 18},
      {"1234567890123456789", 1234567890123456789, 0, 19},
      {"-1234567890123456789", -1234567890123456789, -1, 20},
      {"9999999999999999999", static_cast<int64_t>(9999999999999999999ULL), 0, 19},
      {"00000000000000000000000001", 1, 0, 26},
      {"0x10", 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    Strtoll10 r = strtoll10(c.text);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.used, c.used);
  }
}

// With a null end pointer there is no length to stop at, so the NUL ends the text; the values and
// error codes stay the same as with an end.
TEST(Strtoll10, WithoutAnEndTheTextEndsAtItsNul) {
  int error;
  EXPECT_EQ(wz_strtoll10("  -77", nullptr, &error), -77);
  EXPECT_EQ(error, -1);
  EXPECT_EQ(wz_strtoll10("  ", nullptr, &error), 0);
  EXPECT_EQ(error, EDOM);
  EXPECT_EQ(wz_strtoll10("12345678901234", nullptr, &error), 12345678901234);
  EXPECT_EQ(error, 0);
}

TEST(Strtoll10, AgreesWithGlibcOnValidNumbers) {
  uint64_t v = 1;
  // Gives 1, 10, 37, 118 and so on. The unsigned product wraps modulo 2^64, which is well defined,
  // so the later values are spread over the whole 64-bit range.
  for (int i = 0; i < 64; i++, v = v * 3 + 7) {
    const std::string text = std::to_string(v);
    Strtoll10 r = strtoll10(text);
    EXPECT_EQ(static_cast<uint64_t>(r.value), strtoull(text.c_str(), nullptr, 10)) << text;
    // Halving keeps the magnitude at or below INT64_MAX, so the negated number fits and strtoll
    // does not clamp.
    const std::string negative = "-" + std::to_string(v >> 1);
    r = strtoll10(negative);
    EXPECT_EQ(r.value, strtoll(negative.c_str(), nullptr, 10)) << negative;
  }
}

// The same three results as Strtoll10, for the floating-point parser.
struct Strtod {
  double value;
  int error;
  size_t used;
};

// The trailing underscore keeps it apart from the C library's strtod, which the tests below call
// as the reference.
Strtod strtod_(const std::string& text) {
  char* end = const_cast<char*>(text.data()) + text.size();
  Strtod r;
  r.value = wz_strtod(text.data(), &end, &r.error);
  r.used = static_cast<size_t>(end - text.data());
  return r;
}

// Overflow gives the largest finite double with the number's sign and WZ_EOVERFLOW, while
// underflow, as in "1e-400", gives 0 and no error. An exponent without digits is left unread:
// "1e+" uses one byte.
TEST(Strtod, EdgeCases) {
  struct {
    std::string text;
    double value;
    int error;
    size_t used;
  } cases[] = {
      {"1e400", DBL_MAX, WZ_EOVERFLOW, 5},
      {"-1e999", -DBL_MAX, WZ_EOVERFLOW, 6},
      {"1e-400", 0.0, 0, 6},
      {"5.x", 5.0, 0, 2},   // the point is consumed
      {".x", 0.0, 0, 0},
      {"-.x", -0.0, 0, 0},  // back to before the sign; the sign still applies
      {"1e", 1.0, 0, 1},
      {"1e+", 1.0, 0, 1},
      {"1ex", 1.0, 0, 1},
      {"0e5", 0.0, 0, 1},   // no digit counted: the exponent is not taken
      {"5.", 5.0, 0, 1},    // a point at the end is not part of the number
      {"  -2.5e2z", -250.0, 0, 8},
      {"+", 0.0, 0, 1},
      {"   ", 0.0, 0, 3},
      {"000", 0.0, 0, 3},
      {"0.0e500", 0.0, 0, 7},
      {"1e99999", DBL_MAX, WZ_EOVERFLOW, 7},
      {"\xA0" "7", 7.0, 0, 2},  // latin1 white space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    Strtod r = strtod_(c.text);
    EXPECT_EQ(r.value, c.value);
    // Needed because -0.0 == 0.0: the check above cannot tell whether "-.x" kept its sign.
    EXPECT_EQ(std::signbit(r.value), std::signbit(c.value));
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.used, c.used);
  }
}

// The two parsers need not round alike, so a relative difference of four DBL_EPSILON is allowed,
// about 3.7e-14 for 42.
TEST(Strtod, AgreesWithGlibcOnOrdinaryNumbers) {
  const char* texts[] = {"0.1",   "123.456",  "-7.25",  "3e10",      "6.02214076e23",
                         "1e-5",  "2.5E-3",   "42",     "1.5e300",   "4.9e-300",
                         "1e308", "99999.99", "0.0001", "314159e-5", "-0.5e1"};
  for (const char* text : texts) {
    Strtod r = strtod_(text);
    const double expected = strtod(text, nullptr);
    EXPECT_NEAR(r.value, expected, std::fabs(expected) * 4 * DBL_EPSILON) << text;
    EXPECT_EQ(r.error, 0) << text;
    EXPECT_EQ(r.used, strlen(text)) << text;
  }
  // wz_atof takes neither an end nor an error pointer; it skips the spaces and stops quietly at
  // the 'x'.
  EXPECT_EQ(wz_atof("  12.5xyz"), 12.5);
}

// The range test looks at the decimal exponent of the leading digit: long
// mantissas with exponents near the ends of the double range are numbers.
TEST(Strtod, RangeFollowsTheLeadingDigit) {
  // The zeros move the leading digit far from the point. "0." with a hundred zeros and a 1 is
  // 1e-101, so "e50" makes it 1e-51; a 1 with four hundred zeros is 1e400, so "e-300" makes it
  // 1e100.
  const std::string hundred_zeros(100, '0');
  const std::string four_hundred_zeros(400, '0');
  struct {
    std::string text;
    double value;  // expected within a few units in the last place
    int error;
  } cases[] = {
      {"12e307", 1.2e308, 0},
      {"123456789e-305", 1.23456789e-297, 0},
      {"0.000000123e-300", 1.23e-307, 0},
      {"1.7e308", 1.7e308, 0},
      {"1.8e308", DBL_MAX, WZ_EOVERFLOW},
      {"18e307", DBL_MAX, WZ_EOVERFLOW},
      {"4.9e-324", DBL_TRUE_MIN, 0},
      {"123456789e-330", 1.23456789e-322, 0},
      {"1e-325", 0.0, 0},
      {"0.000001e-320", 0.0, 0},
      // Mantissas with more digits than a double can hold.
      {"1" + four_hundred_zeros, DBL_MAX, WZ_EOVERFLOW},
      {"1" + four_hundred_zeros + "e-300", 1e100, 0},
      {"1" + four_hundred_zeros + ".25e-400", 1.0, 0},
      {"0." + hundred_zeros + "1e50", 1e-51, 0},
      // A zero mantissa is zero whatever the exponent.
      {"0.000e99999", 0.0, 0},
      {"0.0e-99999", 0.0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.text.substr(0, 40) + "\"");
    Strtod r = strtod_(c.text);
    // The tolerance shrinks with the value. It is 0 for an expected 0.0 and rounds to 0 for the
    // denormal cases, so those must match exactly.
    EXPECT_NEAR(r.value, c.value, std::fabs(c.value) * 4 * DBL_EPSILON);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.used, c.text.size());
  }
}

// Across the whole exponent range the result is zero, a number or an
// overflow exactly where glibc's is, and close to it.
TEST(Strtod, AgreesWithGlibcAcrossTheExponentRange) {
  // Seven mantissas with 676 exponents each make 4732 texts, running from results that underflow
  // to 0 to results that overflow.
  const char* mantissas[] = {"1", "7", "12", "9.87654321", "123456789", "0.00042",
                             "31415926535897932384626"};
  for (const char* mantissa : mantissas) {
    for (int exponent = -345; exponent <= 330; exponent++) {
      const std::string text = std::string(mantissa) + "e" + std::to_string(exponent);
      SCOPED_TRACE(text);
      const double expected = strtod(text.c_str(), nullptr);
      Strtod r = strtod_(text);
      EXPECT_EQ(r.used, text.size());
      // glibc returns infinity on overflow where wz_strtod returns DBL_MAX with an error. The loop
      // then moves on, because a distance from infinity says nothing.
      if (std::isinf(expected)) {
        EXPECT_EQ(r.value, DBL_MAX);
        EXPECT_EQ(r.error, WZ_EOVERFLOW);
        continue;
      }
      EXPECT_EQ(r.error, 0);
      // Checked apart from the distance below, whose tolerance would let the smallest denormal
      // pass for 0.
      EXPECT_EQ(r.value == 0.0, expected == 0.0);
      // Near the bottom of the range the relative part rounds to 0, for example at 1e-320, so
      // DBL_TRUE_MIN is added to allow a difference of one denormal step.
      EXPECT_NEAR(r.value, expected, std::fabs(expected) * 8 * DBL_EPSILON + DBL_TRUE_MIN);
    }
  }
}

// strntol clamps to 32 bits with ERANGE but still reads every digit: "99999999999999" uses all 14
// bytes. Reading stops at the first character that is no digit in the base, so "+7fz" in base 16
// is 7 * 16 + 15 = 127 with three bytes used, and "102" in base 2 stops before the '2'.
TEST(Strntol8bit, ReadsIntegersInABase) {
  struct {
    std::string text;
    int base;
    int64_t value;
    int error;
    size_t used;
  } cases[] = {
      {" -2147483648", 10, INT32_MIN, 0, 12},
      {"2147483648", 10, INT32_MAX, ERANGE, 10},
      {"-2147483649", 10, INT32_MIN, ERANGE, 11},
      {"99999999999999", 10, INT32_MAX, ERANGE, 14},
      {"x", 10, 0, EDOM, 0},
      {"  -", 10, 0, EDOM, 0},
      {"", 10, 0, EDOM, 0},
      {"+7fz", 16, 127, 0, 3},
      {"zz", 36, 1295, 0, 2},
      {"102", 2, 2, 0, 2},
      {"\t\n 12 ", 10, 12, 0, 5},
      {"--1", 10, 0, EDOM, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\" base " + std::to_string(c.base));
    char* end = nullptr;
    // Starts at a value no case expects, so a successful call must itself store 0.
    int error = -5;
    const int32_t v = latin1->cset->strntol(latin1, c.text.data(),
                                            static_cast<uint32_t>(c.text.size()), c.base, &end,
                                            &error);
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(error, c.error);
    // With EDOM the end goes back to the start of the text, before any spaces and sign: "  -" uses
    // 0 bytes.
    EXPECT_EQ(static_cast<size_t>(end - c.text.data()), c.used);
  }
}

TEST(Strntol8bit, WidthsAndSignednessAgreeWithGlibc) {
  const char* texts[] = {"0",         "-1",       "4294967295",          "4294967296",
                         "-4294967295", "123456789", "9223372036854775807",
                         "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
                         "18446744073709551615", "18446744073709551616", "  +17", "-0"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const uint32_t length = static_cast<uint32_t>(strlen(text));
    int error;
    char* end;
    // 64-bit members against glibc, whose results and errors agree here.
    errno = 0;
    // The C library sets errno on failure but does not clear it on success, so it is zeroed before
    // each reference call and saved straight after.
    const long long ll = strtoll(text, nullptr, 10);
    const int ll_errno = errno;
    EXPECT_EQ(latin1->cset->strntoll(latin1, text, length, 10, &end, &error), ll);
    EXPECT_EQ(error, ll_errno);
    errno = 0;
    // strtoull accepts a minus and negates in unsigned arithmetic: "-1" gives 18446744073709551615
    // without an error, and strntoull has to do the same.
    const unsigned long long ull = strtoull(text, nullptr, 10);
    const int ull_errno = errno;
    EXPECT_EQ(latin1->cset->strntoull(latin1, text, length, 10, &end, &error), ull);
    EXPECT_EQ(error, ull_errno);
  }
  int error;
  char* end;
  // The same wrap in 32 bits: "-1" is 4294967295 and no error, while 4294967296, one above the
  // limit, gives the same value with ERANGE.
  EXPECT_EQ(latin1->cset->strntoul(latin1, "-1", 2, 10, &end, &error), 4294967295u);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(latin1->cset->strntoul(latin1, "4294967296", 10, 10, &end, &error), 4294967295u);
  EXPECT_EQ(error, ERANGE);
  // A base outside 2..36 reads no digit.
  const char twelve[] = " 12";
  for (int base : {-10, 0, 1, 37}) {
    EXPECT_EQ(latin1->cset->strntoull(latin1, twelve, 3, base, &end, &error), 0u) << base;
    EXPECT_EQ(error, EDOM) << base;
    // The end returns to the very start, before the space, as it does for a text without digits.
    EXPECT_EQ(end, twelve) << base;
  }
  // The length bounds the text.
  EXPECT_EQ(latin1->cset->strntol(latin1, "123", 2, 10, &end, &error), 12);
}

// Four bytes cover just "12.5", so the exponent stays unread. With a length far beyond the array,
// parsing ends at the NUL, six bytes in, and the exponent counts: 12500.
TEST(Strntod8bit, BoundsTheTextByTheLength) {
  char* end;
  int error;
  const char text[] = "12.5e3";
  EXPECT_EQ(latin1->cset->strntod(latin1, text, 4, &end, &error), 12.5);
  EXPECT_EQ(end, text + 4);
  EXPECT_EQ(latin1->cset->strntod(latin1, text, 0x7FFFFFFF, &end, &error), 12500.0);
  EXPECT_EQ(end, text + 6);
  // The strtoll10 slot also takes a null end pointer and then reads up to the NUL.
  EXPECT_EQ(latin1->cset->strtoll10(latin1, "99", nullptr, &error), 99);
}

}  // namespace

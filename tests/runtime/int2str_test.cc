// Numbers to text and text to numbers, against Python's integers as the
// oracle for every radix from 2 to 36, plus the boundary cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/wz_strings.h"
#include "tests/support/test_support.h"

namespace {

// Python side of the oracle.  Input lines:
//   n <bits> <value> <radix> <upper>       -> the value as radix text
//   s <radix> <sign> <digits> <lower> <upper> <consumed>
//                                          -> value, EDOM or ERANGE
// A negative radix prints the signed value, a positive one the value as
// an unsigned number of <bits> bits.  "." stands for an empty field.
constexpr const char* kOracle = R"PY(
import sys
D = '0123456789abcdefghijklmnopqrstuvwxyz'
def radix_text(v, r, bits):
    sign = ''
    if r < 0:
        r = -r
        if v < 0:
            sign, v = '-', -v
    else:
        v &= (1 << bits) - 1
    s = ''
    while True:
        v, d = divmod(v, r)
        s = D[d] + s
        if v == 0:
            return sign + s
for line in open(sys.argv[1]):
    f = line.split()
    if f[0] == 'n':
        s = radix_text(int(f[2]), int(f[3]), int(f[1]))
        print(s.upper() if f[4] == '1' else s)
    else:
        radix, sign, digits, lo, hi, consumed = f[1:]
        if consumed == '0':
            print('EDOM')
            continue
        digits = '' if digits == '.' else digits[:20]
        v = int(digits or '0', int(radix))
        if sign == '-':
            v = -v
        print(v if int(lo) <= v <= int(hi) else 'ERANGE')
)PY";

// Runs the oracle over the given lines; one output line per input line.
std::vector<std::string> run_oracle(const std::vector<std::string>& lines) {
  // The script and the input go into a temporary directory, and Python's output is split into
  // lines, so that result[i] belongs to lines[i].
  wz_test::TempDir dir;
  std::string input;
  for (const auto& l : lines) input += l + "\n";
  wz_test::write_file(dir.file("oracle.py"), kOracle);
  wz_test::write_file(dir.file("in.txt"), input);
  int status = -1;
  std::istringstream out(wz_test::run_command("python3 " + dir.file("oracle.py") + " " + dir.file("in.txt"), &status));
  EXPECT_EQ(status, 0);
  std::vector<std::string> result;
  for (std::string l; std::getline(out, l);) result.push_back(l);
  EXPECT_EQ(result.size(), lines.size());
  // Callers index the result by input number. If Python printed too few lines, the padding keeps
  // those accesses in range and the empty strings show up as mismatches.
  result.resize(lines.size());
  return result;
}

// Random values of every magnitude, and the extremes.
int64_t random_value(std::mt19937_64& rng) {
  switch (rng() % 8) {
    case 0: return INT64_MIN;
    case 1: return INT64_MAX;
    case 2: return static_cast<int64_t>(rng() % 3) - 1;
    // Shifting a random 64-bit value right by 0 to 63 bits spreads the results over all lengths
    // and keeps the sign; without the shift nearly all values would be huge.
    default: return static_cast<int64_t>(rng()) >> (rng() % 64);
  }
}

TEST(NumberToText, AllRadixesAgainstPython) {
  enum Kind { kInt2str, kInt10, kLonglong2str, kLonglong10 };
  struct Call {
    Kind kind;
    int64_t value;
    int radix;  // as passed to the conversion
    int upcase;
  };
  // The fixed seed makes a failing input come back on the next run.
  std::mt19937_64 rng(20240611);
  std::vector<Call> calls;
  std::vector<std::string> lines;
  for (int i = 0; i < 4000; i++) {
    Call c{static_cast<Kind>(i % 4), random_value(rng), 0, 1};
    bool is32 = c.kind == kInt2str || c.kind == kInt10;
    // Narrowing keeps the low 32 bits, so INT64_MIN turns into 0 and INT64_MAX into -1. The oracle
    // gets the narrowed value; the 32-bit minimum has its own rows in BoundaryCases.
    if (is32) c.value = static_cast<int32_t>(c.value);
    int oracle_radix;
    if (c.kind == kInt2str || c.kind == kLonglong2str) {
      // The magnitude runs from 2 to 36. The sign decides how a negative value is read: -1 in
      // radix -16 is "-1", while in radix 16 it is "ffffffff" for 32 bits.
      c.radix = static_cast<int>(2 + rng() % 35) * (rng() % 2 ? -1 : 1);
      oracle_radix = c.radix;
      // Only int2str takes a case argument. The other kinds keep upcase at 1, so longlong2str is
      // expected to give capital letters.
      if (c.kind == kInt2str) c.upcase = static_cast<int>(rng() % 2);
    } else {
      // Only the sign of the radix counts for the decimal forms.
      c.radix = static_cast<int>(1 + rng() % 40) * (rng() % 2 ? -1 : 1);
      oracle_radix = c.radix < 0 ? -10 : 10;
    }
    calls.push_back(c);
    lines.push_back("n " + std::to_string(is32 ? 32 : 64) + " " + std::to_string(c.value) + " " +
                    std::to_string(oracle_radix) + " " + std::to_string(c.upcase));
  }
  auto expected = run_oracle(lines);
  for (size_t i = 0; i < calls.size(); i++) {
    const Call& c = calls[i];
    // The longest result is a minus sign, 64 binary digits and the NUL, 66 bytes in all, so end[1]
    // still lies inside the buffer.
    char buf[80];
    // The filler makes a byte written after the NUL visible.
    memset(buf, '#', sizeof buf);
    char* end = nullptr;
    switch (c.kind) {
      case kInt2str: end = int2str(static_cast<int32_t>(c.value), buf, c.radix, c.upcase); break;
      case kInt10: end = int10_to_str(static_cast<int32_t>(c.value), buf, c.radix); break;
      case kLonglong2str: end = longlong2str(c.value, buf, c.radix); break;
      case kLonglong10: end = longlong10_to_str(c.value, buf, c.radix); break;
    }
    ASSERT_NE(end, nullptr) << lines[i];
    // The returned pointer stands on the NUL, so its distance from buf is the length of the text.
    ASSERT_EQ(std::string(buf, static_cast<size_t>(end - buf)), expected[i]) << lines[i];
    ASSERT_EQ(*end, 0);
    ASSERT_EQ(end[1], '#') << "wrote past the NUL: " << lines[i];
  }
}

TEST(NumberToText, BoundaryCases) {
  struct Case {
    const char* what;
    char* (*convert)(char*);
    const char* expected;  // null: the call returns null and writes nothing
  };
  // The lambdas capture nothing and therefore convert to plain function pointers, which lets one
  // table hold converters with different parameters. Radixes whose magnitude is outside 2 to 36
  // must be refused, whatever their sign.
  const Case cases[] = {
      {"int2str radix 1", [](char* b) { return int2str(5, b, 1, 0); }, nullptr},
      {"int2str radix 37", [](char* b) { return int2str(5, b, 37, 0); }, nullptr},
      {"int2str radix -1", [](char* b) { return int2str(-5, b, -1, 0); }, nullptr},
      {"int2str radix -37", [](char* b) { return int2str(-5, b, -37, 0); }, nullptr},
      {"int2str radix 0", [](char* b) { return int2str(5, b, 0, 0); }, nullptr},
      {"longlong2str radix 37", [](char* b) { return longlong2str(5, b, 37); }, nullptr},
      {"longlong2str radix -1", [](char* b) { return longlong2str(5, b, -1); }, nullptr},
      {"int2str -255 radix -16 upper", [](char* b) { return int2str(-255, b, -16, 1); }, "-FF"},
      {"int2str -1 radix 16", [](char* b) { return int2str(-1, b, 16, 0); }, "ffffffff"},
      {"int2str 0", [](char* b) { return int2str(0, b, -36, 0); }, "0"},
      {"int2str min radix -2", [](char* b) { return int2str(INT32_MIN, b, -2, 0); },
       "-10000000000000000000000000000000"},
      {"int10_to_str min signed", [](char* b) { return int10_to_str(INT32_MIN, b, -10); }, "-2147483648"},
      {"int10_to_str min unsigned", [](char* b) { return int10_to_str(INT32_MIN, b, 10); }, "2147483648"},
      {"int10_to_str -1 unsigned", [](char* b) { return int10_to_str(-1, b, 10); }, "4294967295"},
      {"longlong2str 0 radix -10", [](char* b) { return longlong2str(0, b, -10); }, "0"},
      {"longlong2str -1 radix 2", [](char* b) { return longlong2str(-1, b, 2); },
       "1111111111111111111111111111111111111111111111111111111111111111"},
      {"longlong2str min radix -2", [](char* b) { return longlong2str(INT64_MIN, b, -2); },
       "-1000000000000000000000000000000000000000000000000000000000000000"},
      {"longlong10_to_str -1 unsigned", [](char* b) { return longlong10_to_str(-1, b, 10); },
       "18446744073709551615"},
      {"longlong10_to_str 0 signed", [](char* b) { return longlong10_to_str(0, b, -10); }, "0"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    char buf[80];
    memset(buf, '#', sizeof buf);
    char* end = k.convert(buf);
    if (k.expected == nullptr) {
      EXPECT_EQ(end, nullptr);
      EXPECT_EQ(buf[0], '#');
      continue;
    }
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(end - buf)), k.expected);
    EXPECT_EQ(*end, 0);
    EXPECT_EQ(end[1], '#');
  }

  char buf[32];
  // Unlike the converters above, llstr returns the start of the buffer, so its result can be used
  // directly as a string.
  EXPECT_EQ(llstr(INT64_MIN, buf), buf);
  EXPECT_STREQ(buf, "-9223372036854775808");
  EXPECT_STREQ(llstr(42, buf), "42");
}

struct ParseResult {
  bool ok;
  int32_t value;
  int error;         // errno after the call
  ptrdiff_t end;     // offset of the returned pointer, -1 for null
};

// Value and errno are preset to numbers that no row expects, which proves that str2int sets both:
// errno to 0 on success, value to 0 on failure.
ParseResult parse(const std::string& text, int radix, int32_t lower, int32_t upper) {
  int32_t value = 12345;
  errno = 999;
  char* end = str2int(text.c_str(), radix, lower, upper, &value);
  return {end != nullptr, value, errno, end ? end - text.c_str() : -1};
}

TEST(TextToNumber, BoundaryCases) {
  struct Case {
    const char* text;
    int radix;
    int32_t lower, upper;
    int error;       // 0, EDOM or ERANGE
    int32_t value;   // on success
    ptrdiff_t end;   // on success
  };
  // At most 20 digits are read after the leading zeros. A longer run of ones in radix 2 gives 2^20
  // - 1 = 1048575 and ends at offset 20, or at 23 when three zeros come first. In "0x1F" the x
  // ends the number after the 0. The row "007" in radix 0 succeeds because leading zeros are
  // accepted whatever the radix. The 1 followed by zeros in radix 36 is a multiple of 2^32, so a
  // sum kept in 32 bits would wrap to 0 and seem in range.
  const Case cases[] = {
      {"  +0012", 10, 0, 100, 0, 12, 7},
      {"", 10, 0, 100, EDOM, 0, 0},
      {"-", 10, 0, 100, EDOM, 0, 0},
      {"x", 10, 0, 100, EDOM, 0, 0},
      {"  ", 10, 0, 100, EDOM, 0, 0},
      {"+-1", 10, -100, 100, EDOM, 0, 0},
      {"0000", 10, 0, 100, 0, 0, 4},
      {"-0", 10, 0, 100, 0, 0, 2},
      {"101", 10, 0, 100, ERANGE, 0, 0},
      {"100", 10, 0, 100, 0, 100, 3},
      {"-5", 10, 0, INT32_MAX, ERANGE, 0, 0},
      {"-2147483648", 10, INT32_MIN, INT32_MAX, 0, INT32_MIN, 11},
      {"2147483648", 10, INT32_MIN, INT32_MAX, ERANGE, 0, 0},
      {"2147483647", 10, INT32_MIN, INT32_MAX, 0, INT32_MAX, 10},
      {"-2147483648", 10, -10, INT32_MAX, ERANGE, 0, 0},
      {"0x1F", 16, 0, 1000, 0, 0, 1},
      {"\t\n 1f!", 16, 0, 1000, 0, 31, 5},
      {"11111111111111111111111", 2, 0, INT32_MAX, 0, 1048575, 20},
      {"00011111111111111111111111", 2, 0, INT32_MAX, 0, 1048575, 23},
      {"zZ", 36, 0, 2000, 0, 35 * 36 + 35, 2},
      // Both bounds hold whatever the sign.
      {"5", 10, 10, 100, ERANGE, 0, 0},
      {"-5", 10, -100, -10, ERANGE, 0, 0},
      {"-50", 10, -100, -10, 0, -50, 3},
      // Twenty digits of the largest radix: far beyond any bound.
      {"ZZZZZZZZZZZZZZZZZZZZ", 36, INT32_MIN, INT32_MAX, ERANGE, 0, 0},
      {"10000000000000000000", 36, INT32_MIN, INT32_MAX, ERANGE, 0, 0},
      {"-ZZZZZZZZZZZZZZZZZZZZZZ", 36, INT32_MIN, INT32_MAX, ERANGE, 0, 0},
      // The radix is not checked; one that no digit is below reads no digit.
      {"12", 0, 0, 100, EDOM, 0, 0},
      {"12", -7, 0, 100, EDOM, 0, 0},
      {"12", 1, 0, 100, EDOM, 0, 0},
      {"007", 0, 0, 100, 0, 0, 2},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string("\"") + k.text + "\" radix " + std::to_string(k.radix));
    ParseResult r = parse(k.text, k.radix, k.lower, k.upper);
    EXPECT_EQ(r.error, k.error);
    EXPECT_EQ(r.ok, k.error == 0);
    // A failed call must store 0 and return null, so the value and end columns of the error rows
    // are not consulted.
    EXPECT_EQ(r.value, k.error == 0 ? k.value : 0);
    EXPECT_EQ(r.end, k.error == 0 ? k.end : -1);
  }
}

TEST(TextToNumber, TheTextsEndStopsEveryRadix) {
  // A radix above 127 takes every character that is no letter or digit as
  // the value 127; the NUL still ends the digits.  The text is exactly
  // its own bytes on the heap, so a read beyond it is caught.
  struct {
    const char* text;
    int radix;
    int32_t value;
    ptrdiff_t end;
  } cases[] = {
      {"12", 200, 202, 2},
      {"1.", 200, 327, 2},
      {"", 200, 0, -1},
      {"-1", 128, -1, 2},
  };
  // In radix 200 "12" is 1 * 200 + 2 = 202 and "1." is 200 + 127 = 327. Were the NUL taken as one
  // more digit of value 127, the end offsets would be larger and the empty text would not fail.
  for (auto k : cases) {
    size_t n = strlen(k.text) + 1;
    std::unique_ptr<char[]> text(new char[n]);
    memcpy(text.get(), k.text, n);
    // The preset 5 shows that the failing row really stores 0.
    int32_t value = 5;
    char* end = str2int(text.get(), k.radix, INT32_MIN, INT32_MAX, &value);
    EXPECT_EQ(end ? end - text.get() : -1, k.end) << k.text;
    EXPECT_EQ(value, k.value) << k.text;
  }
}

TEST(TextToNumber, AllRadixesAgainstPython) {
  struct Input {
    std::string text;
    int radix;
    int32_t lower, upper;
    ptrdiff_t end;  // where the digits end
  };
  const char* blanks = " \t\n\v\f\r";
  // None of these is a digit in a radix up to 36. The blank checks that spaces are skipped at the
  // front but not after the digits, and \xE9 is negative where char is signed.
  const char* terminators[] = {"", ".", " ", "#", "\xE9", "_"};
  const int32_t lowers[] = {INT32_MIN, INT32_MIN + 1, -1000, -1, 0, 7};
  const int32_t uppers[] = {INT32_MAX, INT32_MAX - 1, 1000, 0, -3, 1 << 20};
  std::mt19937_64 rng(77);
  std::vector<Input> inputs;
  std::vector<std::string> lines;
  for (int i = 0; i < 6000; i++) {
    Input in;
    in.radix = static_cast<int>(2 + rng() % 35);
    std::string text(rng() % 3, ' ');
    for (auto& c : text) c = blanks[rng() % 6];
    // The '.' means that no sign is written into the text; the oracle receives it as the
    // placeholder for an empty field.
    const char sign = "+-."[rng() % 3];
    if (sign != '.') text += sign;
    // A quarter of the inputs get one to three leading zeros. With no digits after them the text
    // is still a valid zero, not EDOM.
    size_t zeros = rng() % 4 == 0 ? 1 + rng() % 3 : 0;
    text += std::string(zeros, '0');
    // Digit counts around the length of the largest 32-bit magnitude.
    int full = static_cast<int>(std::ceil(31 * std::log(2.0) / std::log(in.radix)));
    // The lengths around full lie close to the 32-bit limits, while 20 and 23 sit at and beyond
    // the point where reading stops.
    int counts[] = {0, 1, 2, full - 1, full, full, full + 1, 20, 23, static_cast<int>(rng() % 24)};
    int ndigits = std::max(0, counts[rng() % 10]);
    std::string digits;
    for (int d = 0; d < ndigits; d++) {
      // The first digit is never 0, as it would otherwise count as a leading zero and shift the
      // place where the 20 digits end.
      int v = d == 0 ? static_cast<int>(1 + rng() % (in.radix - 1)) : static_cast<int>(rng() % in.radix);
      char c = "0123456789abcdefghijklmnopqrstuvwxyz"[v];
      digits += rng() % 2 ? static_cast<char>(toupper(c)) : c;
    }
    text += digits;
    // Blanks, sign and zeros count in full, the digits up to 20. A minus, two zeros and 23 digits
    // make 26 characters, so the end is 26 - 23 + 20 = 23. This has to be computed before the tail
    // is added.
    in.end = static_cast<ptrdiff_t>(text.size()) - ndigits + std::min(ndigits, 20);
    std::string tail = terminators[rng() % 6];
    // Sometimes the tail is the first character that is too large for the radix, such as 'A' for
    // 10 or '2' for 2. Radix 36 has no such character.
    if (in.radix < 36 && rng() % 4 == 0) tail = std::string(1, "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[in.radix]);
    text += tail;
    in.text = text;
    if (rng() % 2) {
      in.lower = INT32_MIN;
      in.upper = INT32_MAX;
    } else {
      // The bounds are drawn independently, so lower may exceed upper, as with 7 and -3. No value
      // fits then, and both sides must report ERANGE as soon as there is a digit.
      in.lower = rng() % 4 ? lowers[rng() % 6] : static_cast<int32_t>(rng());
      in.upper = rng() % 4 ? uppers[rng() % 6] : static_cast<int32_t>(rng());
    }
    inputs.push_back(in);
    // The zeros are left out of the digits field because the oracle cuts that field at 20
    // characters itself. The last field tells it whether any digit or zero was present, which
    // separates EDOM from a plain 0.
    lines.push_back("s " + std::to_string(in.radix) + " " + sign + " " + (digits.empty() ? "." : digits) + " " +
                    std::to_string(in.lower) + " " + std::to_string(in.upper) + " " +
                    (zeros + digits.size() ? "1" : "0"));
  }
  auto expected = run_oracle(lines);
  // The generator must reach every outcome often.
  for (const char* outcome : {"EDOM", "ERANGE"})
    EXPECT_GT(std::count(expected.begin(), expected.end(), outcome), 300) << outcome;
  // Numbers start with a digit or a minus, so anything not beginning with 'E' is a successful
  // parse.
  EXPECT_GT(std::count_if(expected.begin(), expected.end(), [](const std::string& e) { return e[0] != 'E'; }), 1500);
  for (size_t i = 0; i < inputs.size(); i++) {
    const Input& in = inputs[i];
    ParseResult r = parse(in.text, in.radix, in.lower, in.upper);
    std::string got;
    if (r.ok) {
      got = std::to_string(r.value);
      ASSERT_EQ(r.error, 0) << lines[i];
      ASSERT_EQ(r.end, in.end) << lines[i];
    } else {
      // An unexpected errno is spelled out, so that it cannot match an oracle line and shows in
      // the failure message.
      got = r.error == EDOM ? "EDOM" : r.error == ERANGE ? "ERANGE" : "errno " + std::to_string(r.error);
      ASSERT_EQ(r.value, 0) << lines[i];
    }
    ASSERT_EQ(got, expected[i]) << lines[i] << " text \"" << in.text << "\"";
  }
}

}  // namespace

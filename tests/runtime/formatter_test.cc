// The bounded formatter: glibc's snprintf as the oracle where the two agree,
// explicit cases where this formatter's rules differ, and a random-format
// loop that checks nothing is ever written past the buffer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "runtime/wz_strings.h"

namespace {

// Formats into a buffer of `size` bytes followed by canaries; fails the
// test when a canary changed or the result is not a NUL-terminated string
// of the returned length.
template <typename... Args>
std::string format(size_t size, const char* fmt, Args... args) {
  constexpr size_t kCanaries = 32;
  std::vector<char> buf(size + kCanaries, '\x5A');
  size_t len = wz_snprintf(buf.data(), size, fmt, args...);
  for (size_t i = size; i < buf.size(); i++) {
    EXPECT_EQ(buf[i], '\x5A') << "byte " << i << " written past size " << size << " by \"" << fmt << "\"";
    if (buf[i] != '\x5A') break;
  }
  if (size == 0) {
    EXPECT_EQ(len, 0u);
    return {};
  }
  EXPECT_LT(len, size) << fmt;
  if (len >= size) return {};
  EXPECT_EQ(buf[len], 0) << fmt;
  EXPECT_EQ(strlen(buf.data()), len) << fmt;
  return std::string(buf.data(), len);
}

template <typename... Args>
std::string glibc(size_t size, const char* fmt, Args... args) {
  std::vector<char> buf(size);
  snprintf(buf.data(), size, fmt, args...);
  return buf.data();
}

TEST(Formatter, NumbersAgreeWithGlibc) {
  const char* int_formats[] = {"%d", "%5d", "%12d", "%1d", "%u", "%10u", "%010u", "%x",
                               "%08x", "%3x", "<%d|%u>", "%-d", "%7x!"};
  const int values[] = {0, 1, -1, 42, -42, 255, 4096, 123456789, -1000000, INT32_MAX, INT32_MIN};
  for (const char* f : int_formats)
    for (int v : values) EXPECT_EQ(format(64, f, v, v), glibc(64, f, v, v)) << f << " " << v;

  // Zero fill agrees with glibc for values without a sign.
  for (int v : {0, 7, 42, 99999, 123456789, INT32_MAX}) {
    for (const char* f : {"%05d", "%012d", "%03u", "%02d"}) EXPECT_EQ(format(64, f, v), glibc(64, f, v)) << f;
  }

  // With "l" the argument is a long; values that fit 32 bits print alike.
  const long long_values[] = {0, -1, 42, -42, INT32_MAX, INT32_MIN};
  for (long v : long_values) {
    EXPECT_EQ(format(64, "%ld", v), glibc(64, "%ld", v)) << v;
    EXPECT_EQ(format(64, "%8ld", v), glibc(64, "%8ld", v)) << v;
  }
  const unsigned long ulong_values[] = {0, 1, 255, UINT32_MAX, 0x89ABCDEF};
  for (unsigned long v : ulong_values) {
    EXPECT_EQ(format(64, "%lu", v), glibc(64, "%lu", v)) << v;
    EXPECT_EQ(format(64, "%lx", v), glibc(64, "%lx", v)) << v;
  }
}

TEST(Formatter, LongArgumentsPrintTheirLow32Bits) {
  EXPECT_EQ(format(64, "%ld", 0x100000005L), "5");
  EXPECT_EQ(format(64, "%ld", 0x80000000L), "-2147483648");
  EXPECT_EQ(format(64, "%lu", -1L), "4294967295");
  EXPECT_EQ(format(64, "%lx", 0x1234567890L), "34567890");
  // Arguments after a long are still read from the right place.
  EXPECT_EQ(format(64, "%ld %s %d", 0x700000001L, "x", 9), "1 x 9");
}

TEST(Formatter, StringsAndTextTruncateLikeGlibc) {
  const char* fmts[] = {"abcdef", "%s", "[%s]", "%.3s", "%.0s", "ab%.10s|%s"};
  for (const char* f : fmts)
    for (size_t size = 1; size < 14; size++)
      EXPECT_EQ(format(size, f, "hello", "world"), glibc(size, f, "hello", "world")) << f << " size " << size;
}

TEST(Formatter, OwnRules) {
  struct Case {
    const char* fmt;
    int value;  // the argument, when the format takes one
    size_t size;
    const char* expected;
  };
  const Case cases[] = {
      {"%5d", 42, 64, "   42"},
      {"%05d", 42, 64, "00042"},
      {"%x", 255, 64, "ff"},
      {"%u", -1, 64, "4294967295"},
      // The fill goes before the sign.
      {"%05d", -42, 64, "00-42"},
      // "-" is accepted but numbers stay right-aligned.
      {"%-5d|", 42, 64, "   42|"},
      {"%-05d", 7, 64, "00007"},
      // Precision is ignored for numbers.
      {"%.3d", 12345, 64, "12345"},
      // A number that does not fit ends the output before it.
      {"ab%dcd", 12345, 6, "ab"},
      {"ab%dcd", 123, 6, "ab123"},
      {"%d", -100, 4, ""},
      // The width is cut to the room left.
      {"a%5d", 42, 6, "a  42"},
      {"a%05x", 10, 5, "a00a"},
      // Widths saturate instead of overflowing.
      {"%99999999999d", 42, 20, "                 42"},
      {"%099999999999999999999999d", 42, 8, "0000042"},
      // Other letters write one "%" and take no argument.
      {"%%", 0, 64, "%"},
      {"%%d", 0, 64, "%d"},
      {"%c", 0, 64, "%"},
      {"%5%", 0, 64, "%"},
      {"%.*s", 0, 64, "%s"},
      {"%lld", 0, 64, "%d"},
      {"ab%%", 0, 3, "ab"},
      // A format ending inside a conversion ends there.
      {"x%", 0, 64, "x"},
      {"x%5", 0, 64, "x"},
      {"x%-0.", 0, 64, "x"},
      {"x%l", 0, 64, "x"},
      // Plain text.
      {"abc", 0, 3, "ab"},
      {"abc", 0, 1, ""},
      {"", 0, 5, ""},
  };
  for (const auto& k : cases) EXPECT_EQ(format(k.size, k.fmt, k.value), k.expected) << k.fmt << " size " << k.size;
}

TEST(Formatter, StringRules) {
  struct Case {
    const char* fmt;
    const char* arg;
    size_t size;
    const char* expected;
  };
  const Case cases[] = {
      {"%s", nullptr, 64, "(null)"},
      {"%s", nullptr, 4, "(nu"},
      {"%.2s", "abcdef", 64, "ab"},
      {"%.s|", "abc", 64, "|"},
      {"%.99999999999999999999999s", "abc", 64, "abc"},
      // The width is ignored for strings.
      {"%10s|", "ab", 64, "ab|"},
      {"%-10s|", "ab", 64, "ab|"},
      {"%ls", "ab", 64, "ab"},
      {"[%s]%d", "abc", 5, "[abc"},
  };
  for (const auto& k : cases) EXPECT_EQ(format(k.size, k.fmt, k.arg, 7), k.expected) << k.fmt << " size " << k.size;
}

TEST(Formatter, PrecisionBoundsTheStringRead) {
  // No NUL after the three bytes: the address sanitizer catches any read
  // beyond them.
  std::unique_ptr<char[]> bytes(new char[3]{'x', 'y', 'z'});
  EXPECT_EQ(format(64, "%.3s", bytes.get()), "xyz");
  EXPECT_EQ(format(64, "<%.2s>", bytes.get()), "<xy>");
}

TEST(Formatter, SizeZeroWritesNothing) {
  EXPECT_EQ(format(0, "abc%d", 5), "");
  EXPECT_EQ(wz_snprintf(nullptr, 0, "abc%s", "x"), 0u);
}

// Random formats of every shape with random buffer sizes.  The arguments
// are all of the type the conversions of one run ask for: strings, ints,
// or longs (every number conversion then carries "l").
TEST(Formatter, RandomFormatsStayInsideTheBuffer) {
  std::mt19937 rng(4242);
  auto pick = [&](std::initializer_list<const char*> options) {
    return *(options.begin() + rng() % options.size());
  };
  auto digits = [&]() {
    return pick({"", "", "0", "1", "5", "12", "07", "40", "99999999999", "184467440737095516160"});
  };
  const char* strings[] = {"", "a", "hello", "a longer string of some forty characters", nullptr,
                           "\xE9\xFF", "%d%s", "x", "0123456789"};
  for (int run = 0; run < 6000; run++) {
    const int kind = run % 3;  // 0 strings, 1 ints, 2 longs
    std::string fmt;
    int conversions = 0;
    int pieces = static_cast<int>(rng() % 10);
    for (int p = 0; p < pieces; p++) {
      switch (rng() % 4) {
        case 0: fmt += pick({"a", "xyz", " ", "\xE9", "%%", "%c", "%*", "%.*s", "%5%"}); break;
        default: {
          if (conversions == 8) break;
          fmt += '%';
          if (rng() % 3 == 0) fmt += '-';
          fmt += digits();
          if (rng() % 3 == 0) {
            fmt += '.';
            fmt += digits();
          }
          if (kind == 2 || (kind == 0 && rng() % 4 == 0)) fmt += 'l';
          fmt += kind == 0 ? "s" : pick({"d", "u", "x"});
          conversions++;
        }
      }
    }
    fmt += pick({"", "", "", "%", "%12", "%-0.", "%l", "tail"});
    size_t size = rng() % 3 == 0 ? rng() % 4 : rng() % 48;
    SCOPED_TRACE("format \"" + fmt + "\" size " + std::to_string(size));
    if (kind == 0) {
      const char* a[8];
      for (auto& s : a) s = strings[rng() % 9];
      format(size, fmt.c_str(), a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
    } else if (kind == 1) {
      int a[8];
      for (auto& v : a) v = static_cast<int>(rng()) >> (rng() % 32);
      format(size, fmt.c_str(), a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
    } else {
      long a[8];
      for (auto& v : a) v = static_cast<long>((static_cast<uint64_t>(rng()) << 32) | rng());
      format(size, fmt.c_str(), a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
    }
    if (HasFailure()) break;
  }
}

}  // namespace

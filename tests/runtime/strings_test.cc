// String copies and block moves: results, returned ends, and that nothing
// is written past what each call owns (canary bytes after every result).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/wz_strings.h"
#include "tests/support/test_support.h"

namespace {

constexpr char kCanary = '#';

// A destination prefilled with canary bytes.
struct Dest {
  explicit Dest(size_t n = 64) : bytes(n, kCanary) {}
  char* p() { return bytes.data(); }
  // The first n bytes as written (NULs included).
  std::string head(size_t n) const { return std::string(bytes.data(), n); }
  bool untouched_from(size_t from) const {
    for (size_t i = from; i < bytes.size(); i++)
      if (bytes[i] != kCanary) return false;
    return true;
  }
  std::vector<char> bytes;
};

TEST(StringCopies, StrmovStrendStrcend) {
  Dest d;
  EXPECT_EQ(strmov(d.p(), "abc"), d.p() + 3);
  EXPECT_EQ(d.head(4), std::string("abc\0", 4));
  EXPECT_TRUE(d.untouched_from(4));
  EXPECT_EQ(strmov(d.p(), ""), d.p());

  const char* s = "hello";
  EXPECT_EQ(strend(s), s + 5);
  const char* empty = "";
  EXPECT_EQ(strend(empty), empty);

  struct {
    char c;
    ptrdiff_t at;
  } cases[] = {{'h', 0}, {'l', 2}, {'o', 4}, {'z', 5}, {'\0', 5}};
  for (auto k : cases) EXPECT_EQ(strcend(s, k.c) - s, k.at) << k.c;
  // A byte above 127 is found like any other.
  const char high[] = "a\xE9" "b";
  EXPECT_EQ(strcend(high, '\xE9') - high, 1);
}

TEST(StringCopies, StrnmovAndStrmakeBoundaries) {
  struct Case {
    const char* src;
    size_t n;
    std::string strnmov_bytes;  // bytes written by strnmov
    ptrdiff_t strnmov_end;
    std::string strmake_bytes;  // bytes written by strmake
    ptrdiff_t strmake_end;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"abc", 0, ""s, 0, "\0"s, 0},
      {"abc", 2, "ab"s, 2, "ab\0"s, 2},
      // Exactly n bytes: strnmov leaves no NUL, strmake puts it at dst + n.
      {"abc", 3, "abc"s, 3, "abc\0"s, 3},
      {"abc", 4, "abc\0"s, 3, "abc\0"s, 3},
      {"abc", 10, "abc\0"s, 3, "abc\0"s, 3},
      {"", 5, "\0"s, 0, "\0"s, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.src) + " n=" + std::to_string(k.n));
    Dest a;
    EXPECT_EQ(strnmov(a.p(), k.src, k.n) - a.p(), k.strnmov_end);
    EXPECT_EQ(a.head(k.strnmov_bytes.size()), k.strnmov_bytes);
    EXPECT_TRUE(a.untouched_from(k.strnmov_bytes.size()));
    Dest b;
    EXPECT_EQ(strmake(b.p(), k.src, k.n) - b.p(), k.strmake_end);
    EXPECT_EQ(b.head(k.strmake_bytes.size()), k.strmake_bytes);
    EXPECT_TRUE(b.untouched_from(k.strmake_bytes.size()));
  }
}

TEST(StringCopies, StrxmovConcatenatesUpToNull) {
  Dest d;
  EXPECT_EQ(strxmov(d.p(), "ab", "", "cde", "f", nullptr), d.p() + 6);
  EXPECT_EQ(d.head(7), std::string("abcdef\0", 7));
  EXPECT_TRUE(d.untouched_from(7));

  Dest e;
  EXPECT_EQ(strxmov(e.p(), nullptr), e.p());
  EXPECT_EQ(e.bytes[0], 0);
  EXPECT_TRUE(e.untouched_from(1));
}

TEST(StringCopies, IsPrefix) {
  struct {
    const char* s;
    const char* prefix;
    int expected;
  } cases[] = {
      {"abc", "", 1}, {"", "", 1},     {"abc", "ab", 1}, {"abc", "abc", 1},
      {"ab", "abc", 0}, {"abc", "b", 0}, {"", "a", 0},     {"aBc", "ab", 0},
  };
  for (auto k : cases) EXPECT_EQ(is_prefix(k.s, k.prefix), k.expected) << k.s << " / " << k.prefix;
}

TEST(BlockMoves, BmoveUppShiftsTowardsHigherAddresses) {
  for (size_t shift : {1u, 3u, 8u}) {
    for (size_t len : {0u, 1u, 7u, 20u}) {
      std::string buf = "0123456789abcdefghijklmnopqrstuvwxyz";
      std::string model = buf;
      memmove(model.data() + shift, model.data(), len);
      auto* b = reinterpret_cast<uchar*>(buf.data());
      bmove_upp(b + shift + len, b + len, len);
      EXPECT_EQ(buf, model) << "shift " << shift << " len " << len;
    }
  }
}

TEST(BlockMoves, Bmove512CopiesExactlyTheLength) {
  for (size_t len : {0u, 512u, 1024u, 4096u, 512u * 7, 700u, 100u}) {
    // The source is exactly len bytes, so any read beyond it is caught by
    // the address sanitizer; the destination has canaries after len.
    auto src = wz_test::random_bytes<std::vector<uchar>>(len, static_cast<uint32_t>(512 + len));
    std::vector<uchar> dst(len + 64, 0xA5);
    bmove512(dst.data(), src.data(), len);
    EXPECT_TRUE(std::equal(src.begin(), src.end(), dst.begin())) << len;
    for (size_t i = len; i < dst.size(); i++) ASSERT_EQ(dst[i], 0xA5) << "len " << len << " byte " << i;
  }
}

TEST(BlockMoves, BchangeAgainstStringModel) {
  const std::string text = "HEADtail-of-the-buffer";
  struct {
    size_t old_len;
    const char* new_text;
  } cases[] = {
      {4, "head"},        // equal lengths: the rest stays in place
      {4, "LONGERHEAD"},  // grows: the rest moves up
      {4, "H"},           // shrinks: the rest moves down
      {4, ""},            // removes the head
      {0, "new-"},        // pure insertion
      {22, "all"},        // replaces everything
  };
  for (auto k : cases) {
    SCOPED_TRACE(k.new_text);
    size_t new_len = strlen(k.new_text);
    std::string model = std::string(k.new_text) + text.substr(k.old_len);
    std::vector<uchar> buf(model.size() + 32, '#');
    std::copy(text.begin(), text.end(), buf.begin());
    bchange(buf.data(), k.old_len, reinterpret_cast<const uchar*>(k.new_text), new_len, text.size());
    // Bytes past the longer of the two layouts are never touched.
    size_t owned = std::max(model.size(), text.size());
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(model.size())), model);
    for (size_t i = owned; i < buf.size(); i++) ASSERT_EQ(buf[i], '#') << i;
  }
}

}  // namespace

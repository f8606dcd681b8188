// The utf8 and ucs2 character sets: conversions of every code and of every
// short byte sequence against Python's codecs and iconv, the class and case
// tables against glibc, case change, the UCS-2 unit operations, and their
// edge cases.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "charsets/wz_charset.h"
#include "charsets/wz_unicode.h"
#include "tests/charsets/text_oracle.h"
#include "tests/support/test_support.h"

namespace {

const charset_descriptor* const utf8 = &wz_charset_utf8_general_ci;
const charset_descriptor* const utf8_bin = &wz_charset_utf8_bin;
const charset_descriptor* const ucs2 = &wz_charset_ucs2_general_ci;
const charset_descriptor* const ucs2_bin = &wz_charset_ucs2_bin;

const uchar* u(const std::string& s) { return reinterpret_cast<const uchar*>(s.data()); }

using wz_test::unhex;

using wz_text_oracle::hex;

// Python's forms of every code 0-0xFFFF: UTF-8 with surrogates passed, and
// UTF-16BE.
struct python_forms {
  std::vector<std::string> utf8, utf16;
};

const python_forms& forms() {
  static const python_forms f = [] {
    const char script[] =
        "for c in range(0x10000):\n"
        "    ch = chr(c)\n"
        "    print(ch.encode('utf-8', 'surrogatepass').hex(),"
        " ch.encode('utf-16-be', 'surrogatepass').hex())\n";
    std::istringstream out(wz_text_oracle::run_python(script, ""));
    python_forms result;
    for (std::string a, b; out >> a >> b;) {
      result.utf8.push_back(unhex(a));
      result.utf16.push_back(unhex(b));
    }
    return result;
  }();
  return f;
}

TEST(Utf8Conversion, EveryCodeBothWaysAsPython) {
  const python_forms& f = forms();
  ASSERT_EQ(f.utf8.size(), 0x10000u);
  for (wz_wc_t code = 0; code <= 0xFFFF; code++) {
    const std::string& expected = f.utf8[code];
    uchar out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    ASSERT_EQ(utf8->cset->wc_mb(utf8, code, out, out + 4), static_cast<int>(expected.size()));
    ASSERT_EQ(std::string(reinterpret_cast<char*>(out), expected.size()), expected) << code;
    ASSERT_EQ(out[expected.size()], 0xEE);
    // Exactly the room it needs, and one byte less.
    ASSERT_EQ(utf8->cset->wc_mb(utf8, code, out, out + expected.size()),
              static_cast<int>(expected.size()));
    ASSERT_EQ(utf8->cset->wc_mb(utf8, code, out, out + expected.size() - 1), -1);
    wz_wc_t back = 0xDEAD;
    ASSERT_EQ(utf8->cset->mb_wc(utf8, &back, u(expected), u(expected) + expected.size()),
              static_cast<int>(expected.size()));
    ASSERT_EQ(back, code);
  }
  uchar out[4];
  EXPECT_EQ(utf8->cset->wc_mb(utf8, 0x10000, out, out + 4), 0);
  EXPECT_EQ(utf8->cset->wc_mb(utf8, 0x41, out, out), -1);
}

// Every sequence of one, two and three bytes: the decoder takes exactly the
// forms Python writes, and refuses every other start.
TEST(Utf8Conversion, EveryShortSequenceAsPython) {
  const python_forms& f = forms();
  ASSERT_EQ(f.utf8.size(), 0x10000u);
  std::vector<bool> valid2(1 << 16), valid3(1 << 24);
  for (const std::string& form : f.utf8) {
    const auto* b = u(form);
    if (form.size() == 2) valid2[b[0] << 8 | b[1]] = true;
    if (form.size() == 3) valid3[b[0] << 16 | b[1] << 8 | b[2]] = true;
  }
  auto expected_code = [&f](const uchar* b, int length) {
    const std::string form(reinterpret_cast<const char*>(b), length);
    for (wz_wc_t c = 0; c <= 0xFFFF; c++)
      if (f.utf8[c] == form) return c;
    return wz_wc_t{0xFFFFFFFF};
  };
  uchar seq[3];
  for (uint32_t v = 0; v < (1u << 24); v++) {
    seq[0] = static_cast<uchar>(v >> 16);
    seq[1] = static_cast<uchar>(v >> 8);
    seq[2] = static_cast<uchar>(v);
    wz_wc_t code = 0xDEAD;
    const int n = wz_utf8_uni(utf8, &code, seq, seq + 3);
    const bool one = seq[0] < 0x80, two = valid2[v >> 8], three = valid3[v];
    const int expected = one ? 1 : two ? 2 : three ? 3 : 0;
    if (n != expected) FAIL() << hex(std::string(reinterpret_cast<char*>(seq), 3)) << " gives " << n;
    if (n == 1 && code != seq[0]) FAIL() << v;
    // Spot-check the decoded codes of long forms (all were checked the
    // other way above); every 4099th sequence is enough here.
    if (n > 1 && v % 4099 == 0 && code != expected_code(seq, n)) FAIL() << v;
    // ismbchar agrees.
    const uint32_t mb = wz_ismbchar_utf8(utf8, reinterpret_cast<char*>(seq),
                                         reinterpret_cast<char*>(seq) + 3);
    if (mb != (n > 1 ? static_cast<uint32_t>(n) : 0u)) FAIL() << v;
  }
  struct {
    std::string bytes;
    int result;
    wz_wc_t code;
  } cases[] = {
      {"\xE0\x80\x80", 0, 0},             // overlong
      {"\xE0\x9F\xBF", 0, 0},             // overlong
      {"\xE0\xA0\x80", 3, 0x0800},
      {"\xED\xA0\x80", 3, 0xD800},        // a surrogate is a code like any other
      {"\xF0\x90\x80\x80", 0, 0},         // four bytes: none
      {"\xC0\x80", 0, 0},
      {"\xC1\xBF", 0, 0},
      {"\x80", 0, 0},
      {"\xC3", -1, 0},                    // cut off
      {"\xC3\x41", 0, 0},
      {"\xE3\x81", -1, 0},                // cut off, even before the third byte is seen
      {"\xE3\x41", -1, 0},
      {"\xE3\x41\x41", 0, 0},
      {"\xE3\x81\x82", 3, 0x3042},
      {"", -1, 0},
  };
  for (const auto& c : cases) {
    wz_wc_t code = 0;
    EXPECT_EQ(wz_utf8_uni(utf8, &code, u(c.bytes), u(c.bytes) + c.bytes.size()), c.result)
        << hex(c.bytes);
    if (c.result > 0) {
      EXPECT_EQ(code, c.code) << hex(c.bytes);
    }
  }
}

TEST(Ucs2Conversion, EveryCodeBothWaysAsPython) {
  const python_forms& f = forms();
  ASSERT_EQ(f.utf16.size(), 0x10000u);
  for (wz_wc_t code = 0; code <= 0xFFFF; code++) {
    uchar out[2];
    ASSERT_EQ(ucs2->cset->wc_mb(ucs2, code, out, out + 2), 2);
    ASSERT_EQ(std::string(reinterpret_cast<char*>(out), 2), f.utf16[code]) << code;
    wz_wc_t back;
    ASSERT_EQ(ucs2->cset->mb_wc(ucs2, &back, out, out + 2), 2);
    ASSERT_EQ(back, code);
  }
}

// iconv converts the whole Basic Multilingual Plane but the surrogates
// between UCS-2BE and UTF-8, in both directions, as one stream.
TEST(UnicodeConversion, StreamsAsIconv) {
  std::string ucs2_text, utf8_text;
  for (wz_wc_t code = 0; code <= 0xFFFF; code++) {
    if (code >= 0xD800 && code <= 0xDFFF) continue;
    uchar out[3];
    ucs2_text.append(reinterpret_cast<char*>(out), ucs2->cset->wc_mb(ucs2, code, out, out + 2));
    utf8_text.append(reinterpret_cast<char*>(out), utf8->cset->wc_mb(utf8, code, out, out + 3));
  }
  wz_test::TempDir dir;
  wz_test::write_file(dir.file("ucs2"), ucs2_text);
  wz_test::write_file(dir.file("utf8"), utf8_text);
  EXPECT_TRUE(wz_test::run_command("iconv -f UCS-2BE -t UTF-8 " + dir.file("ucs2")) == utf8_text);
  EXPECT_TRUE(wz_test::run_command("iconv -f UTF-8 -t UCS-2BE " + dir.file("utf8")) == ucs2_text);
  // Our decoder reads the stream back.
  const uchar* p = u(utf8_text);
  const uchar* end = p + utf8_text.size();
  size_t units = 0;
  while (p < end) {
    wz_wc_t code;
    const int n = utf8->cset->mb_wc(utf8, &code, p, end);
    ASSERT_GT(n, 0);
    ASSERT_EQ(code, static_cast<wz_wc_t>(static_cast<uchar>(ucs2_text[2 * units]) << 8 |
                                         static_cast<uchar>(ucs2_text[2 * units + 1])));
    p += n;
    units++;
  }
  EXPECT_EQ(units * 2, ucs2_text.size());
}

TEST(UnicodeTables, ClassesAndCaseMapsAsGlibc) {
  for (const charset_descriptor* cs : {utf8, utf8_bin, ucs2, ucs2_bin}) {
    SCOPED_TRACE(cs->name);
    EXPECT_EQ(cs->ctype[0], 0);
    for (int b = 0; b < 256; b++) {
      const uchar cls = cs->ctype[b + 1];
      if (b >= 0x80) {
        EXPECT_EQ(cls, cs->mbmaxlen == 3 ? 0x03 : 0x00) << b;
        EXPECT_EQ(cs->to_upper[b], b);
        EXPECT_EQ(cs->to_lower[b], b);
        continue;
      }
      EXPECT_EQ((cls & 0x01) != 0, isupper(b) != 0) << b;
      EXPECT_EQ((cls & 0x02) != 0, islower(b) != 0) << b;
      EXPECT_EQ((cls & 0x04) != 0, isdigit(b) != 0) << b;
      EXPECT_EQ((cls & 0x08) != 0, isspace(b) != 0) << b;
      EXPECT_EQ((cls & 0x10) != 0, ispunct(b) != 0) << b;
      EXPECT_EQ((cls & 0x20) != 0, iscntrl(b) != 0) << b;
      EXPECT_EQ((cls & 0x40) != 0, b == ' ') << b;
      EXPECT_EQ((cls & 0x80) != 0, isxdigit(b) != 0) << b;
      EXPECT_EQ(cs->to_upper[b], toupper(b)) << b;
      EXPECT_EQ(cs->to_lower[b], tolower(b)) << b;
    }
  }
  EXPECT_EQ(utf8->sort_order, utf8->to_upper);
  EXPECT_EQ(ucs2->sort_order, ucs2->to_upper);
  EXPECT_EQ(utf8_bin->sort_order, nullptr);
  EXPECT_EQ(ucs2_bin->sort_order, nullptr);
}

TEST(Utf8Set, CharacterLengths) {
  struct {
    uint32_t byte, length;
  } leads[] = {{0x00, 1}, {0x7F, 1}, {0x80, 0}, {0xC1, 0}, {0xC2, 2}, {0xDF, 2},
               {0xE0, 3}, {0xEF, 3}, {0xF0, 0}, {0xFF, 0}};
  for (const auto& l : leads) EXPECT_EQ(utf8->cset->mbcharlen(utf8, l.byte), l.length) << l.byte;
  for (uint32_t b : {0u, 0x41u, 0xFFu}) EXPECT_EQ(ucs2->cset->mbcharlen(ucs2, b), 2u);
  EXPECT_EQ(ucs2->cset->ismbchar(ucs2, "a", "a" + 1), 2u);
}

std::string change_case(const charset_descriptor* cs, std::string text, bool upper) {
  (upper ? cs->cset->caseup : cs->cset->casedn)(cs, text.data(), static_cast<uint32_t>(text.size()));
  return text;
}

TEST(Utf8Set, CaseChangeStopsWhereTheLengthWouldChange) {
  struct {
    std::string text;
    bool upper;
    std::string expected;
  } cases[] = {
      {"abc\xC3\xA9", true, "ABC\xC3\x89"},
      {"ABC\xC3\x89", false, "abc\xC3\xA9"},
      {"\xC4\xB1x", true, "\xC4\xB1x"},            // U+0131 would become I: stops at once
      {"a\xC4\xB1x", true, "A\xC4\xB1x"},
      {"\xC4\xB0" "A", false, "\xC4\xB0" "A"},     // U+0130 would become i
      {"\xC5\xBF", true, "\xC5\xBF"},              // long s would become S
      {"\xE2\x84\xAA", false, "\xE2\x84\xAA"},     // Kelvin sign would become k
      {"\xCF\x82", true, "\xCE\xA3"},              // final sigma
      {"a\xFF" "b", true, "A\xFF" "b"},            // stops at what does not decode
      {"ab\xC3", true, "AB\xC3"},                  // and at what is cut off
      {"\xEF\xBD\x81", true, "\xEF\xBC\xA1"},      // full-width a
      {"\xD0\xB9", true, "\xD0\x99"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(change_case(utf8, c.text, c.upper)), hex(c.expected)) << hex(c.text);
    if (c.text.find('\0') == std::string::npos) {
      std::string s = c.text;
      (c.upper ? utf8->cset->caseup_str : utf8->cset->casedn_str)(utf8, s.data());
      EXPECT_EQ(hex(s), hex(c.expected)) << hex(c.text);
    }
  }
}

TEST(Ucs2Set, UnitOperations) {
  const std::string text("\x00" "a" "\x01\x31" "\x00 " "\x00 " "\x41", 9);  // a, U+0131, 2 spaces, odd byte
  EXPECT_EQ(ucs2->cset->numchars(ucs2, text.data(), text.data() + 9), 4u);
  EXPECT_EQ(ucs2->cset->charpos(ucs2, text.data(), text.data() + 9, 7), 14u);
  EXPECT_EQ(ucs2->cset->well_formed_len(ucs2, text.data(), text.data() + 9, 10), 8u);
  EXPECT_EQ(ucs2->cset->well_formed_len(ucs2, text.data(), text.data() + 9, 3), 6u);
  EXPECT_EQ(ucs2->cset->lengthsp(ucs2, text.data(), 8), 4u);
  EXPECT_EQ(ucs2->cset->lengthsp(ucs2, text.data(), 9), 9u);  // ends in "  A" bytes
  EXPECT_EQ(ucs2->cset->lengthsp(ucs2, "\x00 \x00 ", 4), 0u);
  EXPECT_EQ(ucs2->cset->scan(ucs2, text.data() + 4, text.data() + 9, WZ_SEQ_SPACES), 4u);
  EXPECT_EQ(ucs2->cset->scan(ucs2, text.data() + 4, text.data() + 9, WZ_SEQ_INTTAIL), 0u);

  std::string up = change_case(ucs2, text, true);
  EXPECT_EQ(hex(up), hex(std::string("\x00" "A" "\x00\x49" "\x00 " "\x00 " "\x41", 9)));
  EXPECT_EQ(hex(change_case(ucs2, up, false)),
            hex(std::string("\x00" "a" "\x00\x69" "\x00 " "\x00 " "\x41", 9)));
  char word[] = "abc";
  ucs2->cset->caseup_str(ucs2, word);
  EXPECT_STREQ(word, "abc");

  std::string fill(5, '#');
  ucs2->cset->fill(ucs2, fill.data(), 5, 'x');
  EXPECT_EQ(fill, std::string("\0x\0x#", 5));  // an odd last byte is left

  EXPECT_EQ(ucs2->cset->numcells(ucs2, "\x30\x42\x00" "a", "\x30\x42\x00" "a" + 4), 3u);
}

// Space runs of texts whose odd byte could start a space unit, each in a
// heap block of exactly its size: a unit is looked at only when both of
// its bytes are there.
TEST(Ucs2Set, SpaceRunsReadWholeUnitsOnly) {
  struct {
    std::string text;
    uint32_t without_trailing, leading;
  } cases[] = {
      {std::string("\x00", 1), 1, 0},
      {std::string("\x00 \x00", 3), 3, 2},
      {std::string(" \x00 ", 3), 3, 0},  // units 20 00 and an odd byte: no trailing space
      {std::string("\x00 \x00 ", 4), 0, 4},
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    const std::vector<char> text(c.text.begin(), c.text.end());
    EXPECT_EQ(ucs2->cset->lengthsp(ucs2, text.data(), static_cast<uint32_t>(text.size())),
              c.without_trailing)
        << hex(c.text);
    EXPECT_EQ(ucs2->cset->scan(ucs2, text.data(), text.data() + text.size(), WZ_SEQ_SPACES),
              c.leading)
        << hex(c.text);
  }
}

TEST(UnicodeSets, DisplayCells) {
  struct {
    std::string text;
    uint32_t cells;
  } cases[] = {
      {"\xE3\x81\x82" "a", 3},   // U+3042 is wide
      {"a\xFF" "b", 2},          // a byte that does not decode counts nothing
      {"\xE1\x84\x80", 2},       // U+1100
      {"\xE1\x85\x9A", 1},       // U+115A
      {"\xE1\x85\x9F", 2},       // U+115F
      {"\xEA\xB0\x80", 2},       // U+AC00
      {"\xED\x9E\xA3", 2},       // U+D7A3
      {"\xED\x9E\xA4", 1},       // U+D7A4
      {"\xE4\xB8\x80", 2},       // U+4E00
      {"\xE4\xB6\xB5", 2},       // U+4DB5
      {"\xE4\xB6\xB6", 1},       // U+4DB6
      {"\xEF\xBC\x81", 2},       // U+FF01
      {"\xEF\xBD\xA1", 1},       // U+FF61
      {"\xE3\x80\xBF", 1},       // U+303F
      {"\xE2\x8C\xA9", 2},       // U+2329
      {"\xEF\xA4\x80", 2},       // U+F900
      {"\xEF\xA9\xAB", 1},       // U+FA6B
      {"\xC3\xA9", 1},
      {"\xE3\x81", 0},           // cut off: nothing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8->cset->numcells(utf8, c.text.data(), c.text.data() + c.text.size()), c.cells)
        << hex(c.text);
  }
  for (uint32_t page : {0x33u, 0x4Cu, 0x4Eu, 0x9Eu, 0xA0u, 0xA3u, 0xACu, 0xD6u, 0xF9u}) {
    EXPECT_EQ(utr11_data[page].flag, 1) << page;
    EXPECT_EQ(utr11_data[page].page, nullptr) << page;
  }
  EXPECT_EQ(wz_utr11_extra_cells(0x1100), 1);
  EXPECT_EQ(wz_utr11_extra_cells(0x10000), 0);
}

}  // namespace

// The conversions of the Chinese, Korean and Japanese sets: every one-,
// two- and (ujis) three-byte sequence decoded, and every code of the Basic
// Multilingual Plane encoded, against Python's codecs with the sets' own
// changes as a table; iconv as a second oracle with its differences listed;
// round trips; the edge cases of the sets' definitions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "charsets/wz_charset.h"
#include "charsets/wz_cjk.h"
#include "tests/charsets/cjk_sets.h"
#include "tests/charsets/collation_checks.h"
#include "tests/charsets/text_oracle.h"
#include "tests/support/test_support.h"

namespace {

using collation_checks::bytes;
using wz_text_oracle::hex;

using namespace cjk_sets;  // big5, euckr, gb2312, gbk, sjis, ujis

struct set_oracles {
  const charset_descriptor* cs;
  const char* codec;  // Python's
  const char* iconv;
};

const set_oracles kSets[] = {
    {big5, "big5", "BIG5"},      {euckr, "cp949", "CP949"},         {gb2312, "gb2312", "EUC-CN"},
    {gbk, "gbk", "GBK"},         {sjis, "shift_jis", "SHIFT_JIS"}, {ujis, "euc_jp", "EUC-JP"},
};

// --- Python's codecs --------------------------------------------------------

// What a codec says: every sequence of one byte, of two bytes starting at
// 80 or above and (euc_jp) of 8F and two bytes that decodes to exactly one
// character, and the bytes of every code that encodes.
struct codec_view {
  std::map<std::string, wz_wc_t> decoded;
  std::vector<std::string> encoded = std::vector<std::string>(0x10000);
};

constexpr char kCodecScript[] = R"(
import sys
for codec in open(sys.argv[1]).read().split():
    out = []
    def one(data):
        try:
            text = data.decode(codec)
        except UnicodeDecodeError:
            return None
        return ord(text) if len(text) == 1 else None
    seqs = [bytes([a]) for a in range(256)]
    seqs += [bytes([a, b]) for a in range(0x80, 0x100) for b in range(256)]
    if codec == 'euc_jp':
        seqs += [bytes([0x8F, a, b]) for a in range(256) for b in range(256)]
    for s in seqs:
        c = one(s)
        if c is not None:
            out.append('D %s %s %x' % (codec, s.hex(), c))
    for code in range(0x10000):
        if 0xD800 <= code <= 0xDFFF:
            continue
        try:
            out.append('E %s %x %s' % (codec, code, chr(code).encode(codec).hex()))
        except UnicodeEncodeError:
            pass
    print('\n'.join(out))
)";

const std::map<std::string, codec_view>& python() {
  static const std::map<std::string, codec_view> views = [] {
    std::string codecs;
    for (const set_oracles& s : kSets) codecs += std::string(s.codec) + " ";
    std::istringstream out(wz_text_oracle::run_python(kCodecScript, codecs));
    std::map<std::string, codec_view> result;
    for (std::string kind, codec, a, b; out >> kind >> codec >> a >> b;) {
      codec_view& v = result[codec];
      if (kind == "D")
        v.decoded[wz_test::unhex(a)] = static_cast<wz_wc_t>(std::stoul(b, nullptr, 16));
      else
        v.encoded[std::stoul(a, nullptr, 16)] = wz_test::unhex(b);
    }
    return result;
  }();
  return views;
}

// --- the sets' own changes ----------------------------------------------------

// Where a set decodes a sequence otherwise than its codec (code 0:
// illegal).
struct decode_change {
  const charset_descriptor* cs;
  std::string bytes;
  wz_wc_t code;
};

const decode_change kDecodeChanges[] = {
    // big5: codes that the codec gives a character another code has, or
    // one the set leaves out.
    {big5, "\xA1\x5A", 0xFFFD}, {big5, "\xA1\xC3", 0xFFFD}, {big5, "\xA1\xC5", 0xFFFD},
    {big5, "\xA1\xFE", 0xFFFD}, {big5, "\xA2\x40", 0xFFFD}, {big5, "\xA2\xCC", 0xFFFD},
    {big5, "\xA2\xCE", 0xFFFD},
    // euckr: the euro and registered signs are not in the set.
    {euckr, "\xA2\xE6", 0}, {euckr, "\xA2\xE7", 0},
    // The JIS X 0208 reverse solidus is the backslash, not U+FF3C.
    {sjis, "\x81\x5F", 0x005C}, {ujis, "\xA1\xC0", 0x005C},
};

// Where a set encodes a code otherwise than its codec ("" unencodable).
struct encode_change {
  const charset_descriptor* cs;
  wz_wc_t code;
  std::string bytes;
};

const encode_change kEncodeChanges[] = {
    {big5, 0x02CD, ""},       {big5, 0x2574, ""},  {big5, 0xFFE3, ""},
    {big5, 0xFFFD, "\xA2\xCE"},  // the highest of the codes that decode to it
    {euckr, 0x00AE, ""},      {euckr, 0x20AC, ""},
    {sjis, 0x005C, "\x81\x5F"},  // ASCII but the backslash
    {sjis, 0x00A5, ""},       {sjis, 0x203E, ""},  {sjis, 0xFF3C, ""},
    // Only JIS X 0201's Roman half has these, and 8E 5C / 8E 7E decode to
    // nothing.
    {ujis, 0x00A5, ""},       {ujis, 0x203E, ""},  {ujis, 0xFF3C, ""},
};

// ujis's user-defined rows: F5-FE A1-FE is U+E000 on, the same after 8F
// U+E3AC on; the codec has neither.
wz_wc_t ujis_user_code(const std::string& s) {
  auto b = [&s](size_t i) { return static_cast<uchar>(s[i]); };
  auto euc = [](uchar c) { return c >= 0xA1 && c <= 0xFE; };
  if (s.size() == 2 && b(0) >= 0xF5 && b(0) <= 0xFE && euc(b(1)))
    return 0xE000 + 94 * (b(0) - 0xF5) + (b(1) - 0xA1);
  if (s.size() == 3 && b(0) == 0x8F && b(1) >= 0xF5 && b(1) <= 0xFE && euc(b(2)))
    return 0xE3AC + 94 * (b(1) - 0xF5) + (b(2) - 0xA1);
  return 0;
}

struct decoded {
  int result;
  wz_wc_t code;
  bool operator==(const decoded&) const = default;
};

// What the set's decoder gives for a buffer of exactly these bytes.
decoded expected_decode(const set_oracles& set, const std::string& s) {
  const codec_view& py = python().at(set.codec);
  auto b = [&s](size_t i) { return static_cast<uchar>(s[i]); };
  if (b(0) < 0x80) return {1, b(0)};
  if (auto it = py.decoded.find(s.substr(0, 1)); it != py.decoded.end()) return {1, it->second};
  if (s.size() < 2) return {-1, 0};
  std::string pair = s.substr(0, 2);
  if (set.cs == ujis && b(0) == 0x8F) {
    if (b(1) < 0xA1 || b(1) == 0xFF) return {0, 0};
    if (s.size() < 3) return {-1, 0};
    pair = s.substr(0, 3);
  }
  if (set.cs == gb2312) pair[1] = static_cast<char>(b(1) | 0x80);  // the high bits are not asked
  if (set.cs == ujis) {
    if (const wz_wc_t user = ujis_user_code(pair)) return {static_cast<int>(pair.size()), user};
  }
  for (const decode_change& c : kDecodeChanges)
    if (c.cs == set.cs && c.bytes == pair)
      return c.code == 0 ? decoded{0, 0} : decoded{2, c.code};
  auto it = py.decoded.find(pair);
  if (it == py.decoded.end()) return {0, 0};
  return {static_cast<int>(pair.size()), it->second};
}

std::string expected_encode(const set_oracles& set, wz_wc_t code) {
  for (const encode_change& c : kEncodeChanges)
    if (c.cs == set.cs && c.code == code) return c.bytes;
  if (set.cs == ujis && code >= 0xE000 && code <= 0xE757) {
    const wz_wc_t row = code < 0xE3AC ? code - 0xE000 : code - 0xE3AC;
    std::string out = code < 0xE3AC ? "" : "\x8F";
    return out + bytes({static_cast<int>(0xF5 + row / 94), static_cast<int>(0xA1 + row % 94)});
  }
  return python().at(set.codec).encoded[code];
}

decoded decode(const charset_descriptor* cs, const std::string& s) {
  // A copy of exactly the input's size: a read past it is caught.
  std::vector<uchar> copy(s.begin(), s.end());
  wz_wc_t code = 0xDEADBEEF;
  const int n = cs->cset->mb_wc(cs, &code, copy.data(), copy.data() + copy.size());
  return {n, n > 0 ? code : 0};
}

// Every sequence the decoder is asked about: one byte, two bytes from a
// byte of 80 or above, and for ujis 8F with two more.
std::vector<std::string> all_sequences(const charset_descriptor* cs) {
  std::vector<std::string> out;
  for (int a = 0; a < 256; a++) out.push_back(bytes({a}));
  for (int a = 0x80; a < 256; a++)
    for (int b = 0; b < 256; b++) out.push_back(bytes({a, b}));
  if (cs == ujis)
    for (int a = 0; a < 256; a++)
      for (int b = 0; b < 256; b++) out.push_back(bytes({0x8F, a, b}));
  return out;
}

TEST(CjkConversion, EverySequenceDecodesAsPythonWithTheSetsChanges) {
  for (const set_oracles& set : kSets) {
    SCOPED_TRACE(set.cs->name);
    size_t mapped = 0;
    for (const std::string& s : all_sequences(set.cs)) {
      const decoded want = expected_decode(set, s), got = decode(set.cs, s);
      if (got != want)
        FAIL() << hex(s) << ": " << got.result << " U+" << std::hex << got.code << ", expected "
               << want.result << " U+" << want.code;
      mapped += got.result == static_cast<int>(s.size()) && s.size() > 1;
    }
    // The two- and three-byte codes that decode where both bytes count.
    const std::map<const charset_descriptor*, size_t> counts = {
        {big5, 13710}, {euckr, 17046},
        {gb2312, 7445 * 2},  // B0 21 and B0 A1 are one character
        {gbk, 21791},  {sjis, 6879},
        {ujis, 63 + 6879 + 6067 + 2 * 940},
    };
    EXPECT_EQ(mapped, counts.at(set.cs));
  }
}

TEST(CjkConversion, EveryCodeEncodesAsPythonWithTheSetsChanges) {
  for (const set_oracles& set : kSets) {
    SCOPED_TRACE(set.cs->name);
    for (wz_wc_t code = 0; code <= 0x10000; code++) {
      const std::string want = code > 0xFFFF ? "" : expected_encode(set, code);
      uchar out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
      const int n = set.cs->cset->wc_mb(set.cs, code, out, out + 4);
      const std::string got(reinterpret_cast<char*>(out), n > 0 ? n : 0);
      if (got != want || (want.empty() && n != 0))
        FAIL() << "U+" << std::hex << code << ": " << n << " " << hex(got) << ", expected "
               << hex(want);
      if (want.empty()) continue;
      // Exactly the room it needs, and one byte less.
      std::vector<uchar> exact(want.size());
      ASSERT_EQ(set.cs->cset->wc_mb(set.cs, code, exact.data(), exact.data() + exact.size()), n);
      ASSERT_EQ(set.cs->cset->wc_mb(set.cs, code, exact.data(), exact.data() + exact.size() - 1),
                -1);
    }
  }
}

// Decoding a code's bytes gives the code back; encoding a sequence's code
// gives the sequence back, except where two sequences share a code.
TEST(CjkConversion, RoundTrips) {
  const std::map<const charset_descriptor*, std::vector<std::string>> one_way = {
      {big5, {"\xA1\x5A", "\xA1\xC3", "\xA1\xC5", "\xA1\xFE", "\xA2\x40", "\xA2\xCC"}},
      {sjis, {"\x5C"}},                       // U+005C is written 81 5F
      {ujis, {"\xA1\xC0", "\x8F\xA2\xB7"}},  // U+005C and U+007E are written as ASCII
  };
  for (const set_oracles& set : kSets) {
    SCOPED_TRACE(set.cs->name);
    const auto ways = one_way.find(set.cs);
    size_t round = 0;
    for (const std::string& s : all_sequences(set.cs)) {
      const decoded d = decode(set.cs, s);
      if (d.result != static_cast<int>(s.size())) continue;
      uchar out[4];
      const int n = set.cs->cset->wc_mb(set.cs, d.code, out, out + 4);
      const std::string back(reinterpret_cast<char*>(out), n > 0 ? n : 0);
      const bool listed = ways != one_way.end() &&
                          std::find(ways->second.begin(), ways->second.end(), s) != ways->second.end();
      // gb2312 writes the high bits that its decoder does not ask for.
      const bool high_bits_cleared = set.cs == gb2312 && s.size() == 2 && !(s[1] & 0x80);
      if (listed || high_bits_cleared) {
        EXPECT_NE(back, s) << hex(s);
        EXPECT_EQ(decode(set.cs, back).code, d.code) << hex(s);
      } else if (back != s) {
        FAIL() << hex(s) << " comes back as " << hex(back);
      }
      round++;
    }
    EXPECT_GT(round, 6000u);
  }
}

// --- iconv ------------------------------------------------------------------

// How iconv reads each character of a set where it differs from us.
struct iconv_difference {
  const charset_descriptor* cs;
  std::string bytes;
  wz_wc_t iconv_code;  // 0: iconv reads no character
};

const iconv_difference kIconvDifferences[] = {
    // The Shift-JIS and EUC-JP tables of iconv keep U+FF3C for the reverse
    // solidus and read JIS X 0212 2237 as the full-width tilde; ...
    {sjis, "\x81\x5F", 0xFF3C},
    {ujis, "\xA1\xC0", 0xFF3C},
    {ujis, "\x8F\xA2\xB7", 0xFF5E},
    // ... and read the one-byte backslash and tilde of Shift-JIS as JIS X
    // 0201 Roman: the yen sign and the overline.
    {sjis, "\x5C", 0x00A5},
    {sjis, "\x7E", 0x203E},
};

// The sequences of a set that iconv is shown: every multi-byte character
// we decode in its written form, and ASCII.  big5 shows iconv only its
// hanzi: its BIG5 is another vendor's table for the symbols.
std::vector<std::string> iconv_sequences(const charset_descriptor* cs) {
  std::vector<std::string> out;
  for (const std::string& s : all_sequences(cs)) {
    const decoded d = decode(cs, s);
    if (d.result != static_cast<int>(s.size()) || (s.size() == 1 && s[0] == '\n')) continue;
    if (cs == gb2312 && s.size() == 2 && !(s[1] & 0x80)) continue;
    if (cs == big5 && s.size() == 2 && !(d.code >= 0x4E00 && d.code <= 0x9FFF)) continue;
    out.push_back(s);
  }
  return out;
}

TEST(CjkConversion, DecodesAsIconvButForTheListedDifferences) {
  wz_test::TempDir dir;
  for (const set_oracles& set : kSets) {
    SCOPED_TRACE(set.cs->name);
    const std::vector<std::string> seqs = iconv_sequences(set.cs);
    std::string input;
    for (const std::string& s : seqs) input += s + "\n";
    wz_test::write_file(dir.file("in"), input);
    // Each line holds one sequence; -c drops what iconv cannot read, so a
    // line it cannot read comes out empty.
    const std::string out = wz_test::run_command(std::string("iconv -c -f ") + set.iconv +
                                                 " -t UTF-32BE " + dir.file("in"));
    std::vector<std::vector<wz_wc_t>> lines(1);
    for (size_t i = 0; i + 4 <= out.size(); i += 4) {
      const wz_wc_t c = static_cast<uchar>(out[i]) << 24 | static_cast<uchar>(out[i + 1]) << 16 |
                        static_cast<uchar>(out[i + 2]) << 8 | static_cast<uchar>(out[i + 3]);
      if (c == '\n')
        lines.emplace_back();
      else
        lines.back().push_back(c);
    }
    lines.pop_back();
    ASSERT_EQ(lines.size(), seqs.size());
    std::vector<std::string> differences;
    for (size_t i = 0; i < seqs.size(); i++) {
      const wz_wc_t ours = decode(set.cs, seqs[i]).code;
      const std::vector<wz_wc_t> theirs = lines[i];
      if (theirs == std::vector<wz_wc_t>{ours}) continue;
      wz_wc_t expected_theirs = 0xFFFFFFFF;
      for (const iconv_difference& d : kIconvDifferences)
        if (d.cs == set.cs && d.bytes == seqs[i]) expected_theirs = d.iconv_code;
      // glibc has no user-defined rows in EUC-JP.
      if (ujis_user_code(seqs[i]) != 0 && set.cs == ujis) expected_theirs = 0;
      const bool as_listed = expected_theirs == 0
                                 ? theirs.empty()
                                 : theirs == std::vector<wz_wc_t>{expected_theirs};
      if (!as_listed) differences.push_back(hex(seqs[i]));
    }
    EXPECT_TRUE(differences.empty()) << differences.size() << " unlisted, first "
                                     << differences.front();
  }
}

// --- the definitions' edge cases ----------------------------------------------

TEST(CjkConversion, DefinitionCases) {
  struct {
    const charset_descriptor* cs;
    std::string bytes;
    int result;
    wz_wc_t code;
  } decodes[] = {
      {big5, "\xA1\xFE", 2, 0xFFFD},
      {big5, "\xA4\x40", 2, 0x4E00},
      {big5, "\xA4", -1, 0},              // cut off
      {big5, "\x80\x40", 0, 0},
      {euckr, "\xA2\xE6", 0, 0},
      {euckr, "\x81\x41", 2, 0xAC02},     // an extended syllable: decoded, though not ismbchar
      {gb2312, "\xB0\x21", 2, 0x554A},    // as B0 A1
      {gb2312, "\xB0\xA1", 2, 0x554A},
      {gb2312, "\xA0\xA1", 0, 0},         // row 20: below the map
      {gb2312, "\x80\x80", 0, 0},
      {gbk, "\x81\x40", 2, 0x4E02},
      {gbk, "\xFE\xFF", 0, 0},
      {sjis, "\x5C", 1, 0x5C},
      {sjis, "\x7E", 1, 0x7E},
      {sjis, "\xB1", 1, 0xFF71},
      {sjis, "\x81\x5F", 2, 0x5C},
      {sjis, "\x81", -1, 0},
      {sjis, "\x81\x7F", 0, 0},           // 7F is no trail byte
      {sjis, "\xA0\x40", 0, 0},
      {ujis, "\xA4\xA2", 2, 0x3042},
      {ujis, "\x8E\xB1", 2, 0xFF71},
      {ujis, "\x8E\xA0", 0, 0},
      {ujis, "\x8E\x5C", 0, 0},
      {ujis, "\x8F\xA2\xB7", 3, 0x7E},
      {ujis, "\x8F\xA1\xA1", 0, 0},       // unassigned in JIS X 0212
      {ujis, "\xF5\xA1", 2, 0xE000},
      {ujis, "\xFE\xFE", 2, 0xE3AB},
      {ujis, "\x8F\xF5\xA1", 3, 0xE3AC},
      {ujis, "\x8F\xFE\xFE", 3, 0xE757},
      {ujis, "\x8F\xA2", -1, 0},
      {ujis, "\x8F\x41\xA1", 0, 0},
      {ujis, "\x8F\xA2\x41", 0, 0},
      {ujis, "\xA4\x41", 0, 0},
      {ujis, "", -1, 0},
  };
  for (const auto& c : decodes) {
    SCOPED_TRACE(std::string(c.cs->name) + " " + hex(c.bytes));
    std::vector<uchar> copy(c.bytes.begin(), c.bytes.end());
    wz_wc_t code = 0;
    EXPECT_EQ(c.cs->cset->mb_wc(c.cs, &code, copy.data(), copy.data() + copy.size()), c.result);
    if (c.result > 0) {
      EXPECT_EQ(code, c.code);
    }
  }
  struct {
    const charset_descriptor* cs;
    wz_wc_t code;
    std::string bytes;
  } encodes[] = {
      {big5, 0x2574, ""},          {big5, 0xFFE3, ""},          {big5, 0x02CD, ""},
      {big5, 0xFFFD, "\xA2\xCE"},  {big5, 0xFF0F, "\xA2\x41"},  {big5, 0xFF3C, "\xA2\x42"},
      {big5, 0x5341, "\xA4\x51"},  {big5, 0x5345, "\xA4\xCA"},  {euckr, 0x20AC, ""},
      {euckr, 0xAC02, "\x81\x41"}, {gb2312, 0x554A, "\xB0\xA1"}, {gb2312, 0x30FB, "\xA1\xA4"},
      {gb2312, 0x2015, "\xA1\xAA"}, {sjis, 0x5C, "\x81\x5F"},    {sjis, 0xFF71, "\xB1"},
      {sjis, 0x7E, "\x7E"},        {sjis, 0xFF3C, ""},          {ujis, 0x5C, "\x5C"},
      {ujis, 0xE3AB, "\xFE\xFE"},  {ujis, 0xE757, "\x8F\xFE\xFE"},
      {ujis, 0xE758, ""},          {ujis, 0x00A5, ""},          {ujis, 0x203E, ""},
      {ujis, 0xFF71, "\x8E\xB1"},  {ujis, 0x10000, ""},
  };
  for (const auto& c : encodes) {
    SCOPED_TRACE(std::string(c.cs->name) + " U+" + std::to_string(c.code));
    uchar out[4];
    const int n = c.cs->cset->wc_mb(c.cs, c.code, out, out + 4);
    EXPECT_EQ(n, static_cast<int>(c.bytes.size()));
    EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(out), n > 0 ? n : 0)), hex(c.bytes));
    EXPECT_EQ(c.cs->cset->wc_mb(c.cs, c.code, out, out), -1);  // no room at all
  }
}

}  // namespace

// LIKE ranges of every registered collation: the range built for a pattern
// holds every text that the collation's own matcher says the pattern
// matches, by the collation's own comparison.
//
// A text here is the value of a field of res_length bytes: at most
// res_length bytes and at most res_length / mbmaxlen characters.  A
// collation that ignores trailing spaces is also tried with a field longer
// than its text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "charsets/wz_charset.h"
#include "tests/charsets/collation_checks.h"

namespace {

using collation_checks::bytes;
using collation_checks::check_like_range;
using collation_checks::like_range_case;
using wz_text_oracle::hex;
using wz_text_oracle::len;
using wz_text_oracle::strnncollsp;
using wz_text_oracle::wildcmp;

std::vector<const charset_descriptor*> registered_collations() {
  std::vector<const charset_descriptor*> out;
  for (uint32_t number = 1; number < 255; number++) {
    if (const charset_descriptor* cs = get_charset(number, 0)) out.push_back(cs);
  }
  return out;
}

// The set's bytes for one code, or "" when it has none.
std::string encode(const charset_descriptor* cs, wz_wc_t code) {
  uchar buf[8];
  const int n = cs->cset->wc_mb(cs, code, buf, buf + sizeof(buf));
  return n > 0 ? std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n)) : "";
}

// Length of the character that starts text[i]: what ismbchar finds, else
// one byte.
size_t char_length(const charset_descriptor* cs, const std::string& text, size_t i) {
  if (cs->cset->ismbchar == nullptr) return 1;
  const char* p = text.data() + i;
  const char* end = text.data() + text.size();
  const size_t l = cs->cset->ismbchar(cs, p, end);
  return l == 0 ? 1 : std::min(l, static_cast<size_t>(end - p));
}

std::vector<std::string> split_characters(const charset_descriptor* cs, const std::string& text) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size();) {
    const size_t l = char_length(cs, text, i);
    out.push_back(text.substr(i, l));
    i += l;
  }
  return out;
}

// Pieces that random texts are made of: the ASCII characters (wildcards
// and escape among them) and some Latin, Thai and CJK letters in the set's
// encoding, every byte of a single-byte set, and for a multi-byte set
// random byte sequences that the set reads as one character, whose later
// bytes are often the bytes of the wildcards and the escape.
std::vector<std::string> pieces(const charset_descriptor* cs, std::mt19937& rng) {
  std::vector<std::string> out;
  auto add = [&](const std::string& s) {
    if (!s.empty()) out.push_back(s);
  };
  for (wz_wc_t c = 0; c < 0x7F; c++) add(encode(cs, c));
  for (wz_wc_t c = 0xC0; c < 0x180; c++) add(encode(cs, c));
  for (wz_wc_t c : {0x2020u, 0x20ACu, 0x0E01u, 0x0E40u, 0x0E48u, 0x3042u, 0x4E00u, 0x4120u,
                    0xFF21u, 0xFFFFu})
    add(encode(cs, c));
  if (cs->cset->ismbchar == nullptr) {
    for (int b = 0x80; b < 0x100; b++) add(std::string(1, static_cast<char>(b)));
    return out;
  }
  const uchar often[] = {0x5C, 0x5F, 0x25, 0x20, 0x00, 0x41, 0x61, 0x80, 0xA1, 0xFF};
  std::uniform_int_distribution<int> any_byte(0, 255), pick(0, sizeof(often) - 1), coin(0, 1);
  for (int tries = 0; tries < 40000 && out.size() < 400; tries++) {
    std::string s;
    const uint32_t length = 2 + static_cast<uint32_t>(any_byte(rng)) % (cs->mbmaxlen - 1);
    s += static_cast<char>(coin(rng) ? any_byte(rng) : often[pick(rng)]);
    while (s.size() < length) s += static_cast<char>(coin(rng) ? any_byte(rng) : often[pick(rng)]);
    if (cs->cset->ismbchar(cs, s.data(), s.data() + s.size()) == s.size()) out.push_back(s);
  }
  return out;
}

// A pattern that the text's characters suggest: each character kept,
// escaped, or replaced by the one-character wildcard; a run of characters
// replaced by the many-character wildcard; sometimes cut short and ended
// by one.
std::string pattern_from(const charset_descriptor* cs, const std::vector<std::string>& chars,
                         std::mt19937& rng) {
  const std::string escape = encode(cs, '\\'), one = encode(cs, '_'), many = encode(cs, '%');
  std::uniform_int_distribution<int> percent(0, 99);
  std::uniform_int_distribution<size_t> cut(0, chars.size());
  const size_t end = percent(rng) < 60 ? cut(rng) : chars.size();
  std::string pattern;
  for (size_t i = 0; i < end; i++) {
    const int r = percent(rng);
    const bool special = chars[i] == escape || chars[i] == one || chars[i] == many;
    if (r < 10) {
      pattern += one;
    } else if (r < 15) {
      pattern += many;
      i += static_cast<size_t>(percent(rng) % 3);
    } else if (special || r < 25) {
      pattern += escape + chars[i];
    } else {
      pattern += chars[i];
    }
  }
  if (end < chars.size()) pattern += many;
  return pattern;
}

// Whether the collation orders a text and the text with a trailing space
// as equal.
bool ignores_trailing_spaces(const charset_descriptor* cs) {
  const std::string a = encode(cs, 'a');
  return strnncollsp(cs, a, a + encode(cs, ' ')) == 0;
}

TEST(LikeRange, HoldsEveryTextItsPatternMatches) {
  std::mt19937 rng(32);
  for (const charset_descriptor* cs : registered_collations()) {
    SCOPED_TRACE(cs->name);
    const std::vector<std::string> set_pieces = pieces(cs, rng);
    const bool pad = ignores_trailing_spaces(cs);
    int matched = 0, failed = 0;
    for (int round = 0; round < 3000 && failed < 5; round++) {
      const std::string text = collation_checks::random_text(rng, set_pieces, 12);
      const std::vector<std::string> chars = split_characters(cs, text);
      const std::string pattern = pattern_from(cs, chars, rng);
      if (wildcmp(cs, text, pattern) != 0) continue;
      matched++;
      uint32_t res_length =
          std::max(len(text), static_cast<uint32_t>(chars.size()) * cs->mbmaxlen);
      if (pad) res_length += static_cast<uint32_t>(rng() % 3) * cs->mbmaxlen;
      std::string min(res_length, '#'), max(res_length, '#');
      uint32_t min_length = 0, max_length = 0;
      cs->coll->like_range(cs, pattern.data(), len(pattern), '\\', '_', '%', res_length,
                           min.data(), max.data(), &min_length, &max_length);
      const bool holds = strnncollsp(cs, min, text) <= 0 && strnncollsp(cs, text, max) <= 0;
      if (!holds) failed++;
      EXPECT_TRUE(holds) << cs->name << ": text " << hex(text) << ", pattern " << hex(pattern)
                         << ", min " << hex(min) << ", max " << hex(max);
    }
    EXPECT_GT(matched, 300);
  }
}

// The smallest case of each fault the property found, with the range now
// built: the text lies in it.
TEST(LikeRange, HoldsTheTextsThatOlderRangesLeftOut) {
  struct {
    const char* collation;
    std::string text, pattern;
    uint32_t res_length;
    std::string min, max;
    uint32_t min_length, max_length;
  } cases[] = {
      // A trail byte 5C, 5F or 25 is part of its character: no escape, no
      // wildcard.
      {"big5_bin", bytes({0xA4, 0x5C, 0x78}), bytes({0xA4, 0x5C, 0x78}), 4,
       bytes({0xA4, 0x5C, 0x78, 0x20}), bytes({0xA4, 0x5C, 0x78, 0x20}), 3, 3},
      {"gbk_bin", bytes({0x81, 0x5C, 0x78}), bytes({0x81, 0x5C, 0x78}), 4,
       bytes({0x81, 0x5C, 0x78, 0x20}), bytes({0x81, 0x5C, 0x78, 0x20}), 3, 3},
      {"sjis_bin", bytes({0x83, 0x5C, 0x78}), bytes({0x83, 0x5C, 0x78}), 4,
       bytes({0x83, 0x5C, 0x78, 0x20}), bytes({0x83, 0x5C, 0x78, 0x20}), 3, 3},
      {"sjis_bin", bytes({0x83, 0x5C, 0x78}), bytes({0x83, 0x5C, 0x25}), 4,
       bytes({0x83, 0x5C, 0x00, 0x00}), bytes({0x83, 0x5C, 0xFF, 0xFF}), 2, 4},
      // An escape protects the whole character after it.
      {"big5_chinese_ci", bytes({0xA4, 0x5C, 0x78}), bytes({0x5C, 0xA4, 0x5C, 0x25}), 4,
       bytes({0xA4, 0x5C, 0, 0}), bytes({0xA4, 0x5C, 0xFF, 0xFF}), 2, 4},
      {"utf8_general_ci", bytes({0xC3, 0xA9}), bytes({0x5C, 0xC3, 0xA9}), 3,
       bytes({0xC3, 0xA9, 0x20}), bytes({0xC3, 0xA9, 0x20}), 2, 2},
      // A one-character key: the highest character fills it.
      {"utf8_general_ci", bytes({0xC3, 0xA9}), "%", 3, bytes({0, 0, 0}),
       bytes({0xEF, 0xBF, 0xBF}), 0, 3},
      // UCS-2: whole units; the lowest unit is the collation's lowest
      // character, and stays in the minimum.
      {"ucs2_bin", bytes({0x01, 0x00}), bytes({0x00, 0x25}), 4, bytes({0, 0, 0, 0}),
       bytes({0xFF, 0xFF, 0xFF, 0xFF}), 0, 4},
      {"ucs2_bin", bytes({0x00, 0x61, 0x01, 0x00}), bytes({0x00, 0x61, 0x00, 0x25}), 4,
       bytes({0x00, 0x61, 0, 0}), bytes({0x00, 0x61, 0xFF, 0xFF}), 2, 4},
      {"ucs2_bin", bytes({0x5C, 0x41, 0x00, 0x78}), bytes({0x5C, 0x41, 0x00, 0x78}), 4,
       bytes({0x5C, 0x41, 0x00, 0x78}), bytes({0x5C, 0x41, 0x00, 0x78}), 4, 4},
      {"ucs2_general_ci", bytes({0x00, 0x61, 0x00, 0x01}), bytes({0x00, 0x61, 0x00, 0x5F}), 4,
       bytes({0x00, 0x61, 0, 0}), bytes({0x00, 0x61, 0xFF, 0xFF}), 4, 4},
      {"ucs2_general_ci", bytes({0, 0}), bytes({0, 0}), 2, bytes({0, 0}), bytes({0, 0}), 2, 2},
      {"ucs2_unicode_ci", bytes({0x00, 0x09}), bytes({0x00, 0x25}), 2, bytes({0x00, 0x09}),
       bytes({0xFF, 0xFF}), 0, 2},
      // A letter that may begin a contraction ends the range's prefix.
      {"ucs2_czech_ci", bytes({0x00, 0x63, 0x00, 0x68}), bytes({0x00, 0x63, 0x00, 0x25}), 4,
       bytes({0x00, 0x09, 0x00, 0x09}), bytes({0xFF, 0xFF, 0xFF, 0xFF}), 0, 4},
      // cp1250: the bounds of a, { and (c) hold the byte; the minimum is
      // padded with spaces, and makes no "ch" the pattern does not make.
      {"cp1250_czech_cs", "a", "a", 1, bytes({0x41}), bytes({0xB9}), 1, 1},
      {"cp1250_czech_cs", "{", "{", 1, bytes({0x7B}), bytes({0x7B}), 1, 1},
      {"cp1250_czech_cs", bytes({0xA9}), bytes({0xA9}), 1, bytes({0xA9}), bytes({0xA9}), 1, 1},
      {"cp1250_czech_cs", "ab", "ab%", 3, bytes({0x41, 0x42, 0x20}), bytes({0xB9, 0x62, 0xFF}), 2,
       3},
      {"cp1250_czech_cs", bytes({0xC7, 0x68}), bytes({0xC7, 0x68}), 2, bytes({0x43, 0x20}),
       bytes({0xEE, 0xFF}), 1, 2},
      // tis620_thai_ci: a leading vowel before a wildcard and an upper mark
      // end the prefix; '`' matches 'e' but sorts below it.
      {"tis620_thai_ci", bytes({0xE0, 0xA1}), bytes({0xE0, 0x25}), 2, bytes({0, 0}),
       bytes({0xFF, 0xFF}), 0, 2},
      {"tis620_thai_ci", bytes({0xA1, 0xE8}), bytes({0xA1, 0xE8}), 3, bytes({0xA1, 0, 0}),
       bytes({0xA1, 0xFF, 0xFF}), 1, 3},
      {"tis620_thai_ci", "`", "e", 1, "`", "e", 1, 1},
  };
  for (const auto& c : cases) {
    const charset_descriptor* cs = get_charset_by_name(c.collation, 0);
    ASSERT_NE(cs, nullptr) << c.collation;
    SCOPED_TRACE(std::string(c.collation) + ": text " + hex(c.text));
    ASSERT_EQ(wildcmp(cs, c.text, c.pattern), 0);
    check_like_range(cs, {c.pattern, c.res_length, c.min, c.max, c.min_length, c.max_length, 0});
    EXPECT_LE(strnncollsp(cs, c.min, c.text), 0);
    EXPECT_LE(strnncollsp(cs, c.text, c.max), 0);
  }
}

}  // namespace

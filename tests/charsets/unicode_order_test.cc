// The collations of the Unicode sets: utf8_general_ci, ucs2_general_ci and
// ucs2_bin (utf8_bin is the multi-byte byte order), their comparisons
// against a Python model over uni_plane weights, their sort keys against
// their comparisons, hashing, case-insensitive comparison, UCS-2 LIKE
// ranges, and the Unicode wildcard matcher against a literal recursive
// reading of its algorithm and against Python's regular expressions.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "charsets/wz_charset.h"
#include "charsets/wz_unicode.h"
#include "tests/charsets/text_oracle.h"

namespace {

const charset_descriptor* const utf8 = &wz_charset_utf8_general_ci;
const charset_descriptor* const utf8_bin = &wz_charset_utf8_bin;
const charset_descriptor* const ucs2 = &wz_charset_ucs2_general_ci;
const charset_descriptor* const ucs2_bin = &wz_charset_ucs2_bin;

using wz_text_oracle::encode;
using wz_text_oracle::hex;
using wz_text_oracle::len;
using wz_text_oracle::sign;
using wz_text_oracle::strnncoll;
using wz_text_oracle::strnncollsp;
using wz_text_oracle::strnxfrm;
using wz_text_oracle::u;

// UCS-2 text from codes.
std::string w(std::initializer_list<uint32_t> codes) {
  std::string out;
  for (uint32_t c : codes) {
    out += static_cast<char>(c >> 8);
    out += static_cast<char>(c & 0xFF);
  }
  return out;
}

struct order_case {
  const charset_descriptor* cs;
  std::string a, b;
  bool prefix;
  int strnncoll, strnncollsp;  // signs
};

TEST(UnicodeOrder, EdgeCases) {
  const order_case cases[] = {
      {utf8, "a", "A ", false, -1, 0},
      {utf8, "a", "a\t", false, -1, 1},           // the tab is below space
      {utf8, "a", "a\xC3\xA9", false, -1, -1},
      {utf8, "\xC3\xA0", "A", false, 0, 0},       // U+00E0 weighs A
      {utf8, "\xC3\x9F", "S", false, 1, 1},       // U+00DF is neither S
      {utf8, "\xC3\x9F", "ss", false, 1, 1},      // ... nor ss
      {utf8, "\xD0\xB9", "\xD0\x98", false, 1, 1},  // short i after I
      {utf8, "\xD0\xB9", "\xD0\x99", false, 0, 0},
      {utf8, "\xE2\x84\xAA", "k", false, 1, 1},   // the Kelvin sign keeps its own weight
      {utf8, "abc", "ab", true, 0, 1},            // b as a prefix of a
      {utf8, "ab", "abc", true, -1, -1},
      {utf8, "\xC3\xA9" "x", "e", true, 0, 1},
      {utf8, "a\xFF", "a\xFE", false, 1, 1},      // bytes once a sequence fails
      {utf8, "a\xFF", "a\xFF\x01", false, -1, -1},  // then lengths
      {utf8, "\xC3", "\xC3\xA9", false, -1, -1},  // a cut-off character compares as bytes
      {utf8, "", "", false, 0, 0},
      {utf8, "", "  ", false, -1, 0},
      {ucs2, w({'a'}), w({'A', ' '}), false, -1, 0},
      {ucs2, w({'a'}), w({'a', 9}), false, -1, 1},
      {ucs2, w({'a'}), w({'a', 0x100}), false, -1, -1},  // a unit above 0xFF with a low byte below 0x20
      {ucs2, w({0xE0}), w({'A'}), false, 0, 0},
      {ucs2, w({'a', 'b'}), w({'a'}), true, 0, 1},
      {ucs2, w({'a'}) + "\x01", w({'a'}) + "\x02", false, -1, 0},  // odd last bytes
      {ucs2, "\x01", "\x02", false, -1, 0},
      {ucs2_bin, w({'a'}), w({'A'}), false, 1, 1},
      {ucs2_bin, w({'a', ' '}), w({'a'}), false, 1, 1},  // trailing spaces count
      {ucs2_bin, w({0xE0}), w({'b'}), false, 1, 1},
      {utf8_bin, "a ", "a", false, 1, 0},
      {utf8_bin, "\xC3\xA9", "e", false, 1, 1},
  };
  for (const order_case& c : cases) {
    SCOPED_TRACE(std::string(c.cs->name) + ": " + hex(c.a) + " / " + hex(c.b));
    EXPECT_EQ(sign(strnncoll(c.cs, c.a, c.b, c.prefix)), c.strnncoll);
    EXPECT_EQ(sign(strnncollsp(c.cs, c.a, c.b)), c.strnncollsp);
    EXPECT_EQ(sign(strnncollsp(c.cs, c.b, c.a)), -c.strnncollsp);
    if (!c.prefix) {
      EXPECT_EQ(sign(strnncoll(c.cs, c.b, c.a)), -c.strnncoll);
    }
  }
  // Differences are those of the weights, and of the lengths.
  EXPECT_EQ(strnncoll(utf8, "b", "a"), 1);
  EXPECT_EQ(strnncoll(utf8, "ab", "abcd"), -2);
  EXPECT_EQ(strnncoll(ucs2, w({'a'}), w({'a', 'b'})), -2);
}

TEST(UnicodeOrder, SortKeys) {
  struct {
    const charset_descriptor* cs;
    std::string src;
    uint32_t dst_length;
    std::string key;
  } cases[] = {
      {utf8, "a\xC3\xA9", 5, "AE   "},
      {utf8, "\xC3\x9F", 3, "\xC3\x9F "},
      {utf8, "\xC4\xB1", 2, "I "},                // the weight is shorter than U+0131
      {utf8, "a\xFF" "b", 3, "A  "},              // stops at what does not decode
      {utf8, "\xC3\x9F", 1, " "},                 // the weight does not fit: spaces
      {utf8, "abc", 2, "AB"},
      {utf8_bin, "ab", 4, "ab  "},
      {ucs2, w({'a', 0xE9}), 6, w({'A', 'E', ' '})},
      {ucs2, w({'a'}), 5, w({'A', ' '}) + "#"},   // an odd last byte stays unwritten
      {ucs2, w({'a'}) + "\x01", 3, w({'A'}) + "#"},
      {ucs2_bin, w({'a'}), 6, w({'a', ' ', ' '})},
      {ucs2_bin, w({'a', 'b'}), 2, w({'a'})},
      {ucs2_bin, std::string(1, 0), 4, std::string("\x00\x00 #", 4)},  // copied, then space units
  };
  for (const auto& c : cases)
    EXPECT_EQ(hex(strnxfrm(c.cs, c.src, c.dst_length)), hex(c.key)) << c.cs->name << " " << hex(c.src);
}

TEST(UnicodeOrder, SortKeysInPlace) {
  for (const charset_descriptor* cs : {utf8, ucs2, ucs2_bin, utf8_bin}) {
    const std::string src = cs->mbminlen == 2 ? w({'a', 0xE9, 0x131, 'Z', 0x3042})
                                              : "a\xC3\xA9\xC4\xB1Z\xE3\x81\x82";
    const std::string expected = strnxfrm(cs, src, len(src) + 4);
    std::string buf = src + "####";
    auto* p = reinterpret_cast<uchar*>(buf.data());
    cs->coll->strnxfrm(cs, p, len(buf), p, len(src));
    EXPECT_EQ(hex(buf), hex(expected)) << cs->name;
  }
}

// Random texts over an alphabet of spaces, controls, letters that fold
// together and characters of one, two and three bytes.
const std::vector<uint32_t> kAlphabet = {' ', ' ', '\t', 1, 'a', 'A', 'b', 'z', 0xE0, 0xC0,
                                         0xDF, 0xE9, 0x131, 0x130, 0x419, 0x439, 0x100,
                                         0x1E9B, 0x3042, 0xFF41, 0xFF21, 0xD800};

std::vector<uint32_t> random_codes(std::mt19937& rng, size_t max_length) {
  std::uniform_int_distribution<size_t> length(0, max_length), pick(0, kAlphabet.size() - 1);
  std::vector<uint32_t> codes(length(rng));
  for (uint32_t& c : codes) c = kAlphabet[pick(rng)];
  return codes;
}

// The model: texts as lists of weights; by strnncoll they order as lists,
// by strnncollsp the longer text's rest decides by its first character
// that is not a space (UTF-8: by that character's first byte; UCS-2: a
// unit below 0x20 puts the longer text first).
const char kOrderModel[] = R"(
import sys
weights = {}
for line in open(sys.argv[1]):
    kind, *rest = line.split()
    if kind == 'w':
        weights[int(rest[0], 16)] = int(rest[1], 16)
        continue
    a, b = (bytes.fromhex(x.strip('-')) for x in rest)
    if kind == 'u':
        ta, tb = a.decode('utf-8', 'surrogatepass'), b.decode('utf-8', 'surrogatepass')
    else:
        ta, tb = a.decode('utf-16-be', 'surrogatepass'), b.decode('utf-16-be', 'surrogatepass')
    wa = [weights.get(ord(c), ord(c)) for c in ta]
    wb = [weights.get(ord(c), ord(c)) for c in tb]
    coll = (wa > wb) - (wa < wb)
    n = min(len(wa), len(wb))
    if wa[:n] != wb[:n]:
        sp = coll
    else:
        longer, s = (ta, 1) if len(wa) > len(wb) else (tb, -1)
        rest = [c for c in longer[n:] if c != ' ']
        if not rest:
            sp = 0
        elif kind == 'u':
            sp = s if rest[0].encode('utf-8', 'surrogatepass')[0] > 0x20 else -s
        else:
            sp = -s if ord(rest[0]) < 0x20 else s
    print(coll, sp)
)";

TEST(UnicodeOrder, RandomTextsAsThePythonModel) {
  std::mt19937 rng(2022);
  struct pair_case {
    const charset_descriptor* cs;
    std::string a, b;
  };
  std::vector<pair_case> cases;
  std::string input;
  for (uint32_t c : kAlphabet) {
    char line[32];
    snprintf(line, sizeof line, "w %X %X\n", c, static_cast<unsigned>(wz_unicode_sort(c)));
    input += line;
  }
  for (int i = 0; i < 20000; i++) {
    const charset_descriptor* cs = i % 2 ? utf8 : ucs2;
    pair_case c{cs, encode(cs, random_codes(rng, 5)), encode(cs, random_codes(rng, 5))};
    // A "-" before each text keeps an empty one a field of its own.
    input += std::string(cs == utf8 ? "u -" : "s -") + hex(c.a) + " -" + hex(c.b) + "\n";
    cases.push_back(c);
  }
  std::istringstream out(wz_text_oracle::run_python(kOrderModel, input));
  size_t checked = 0;
  for (int coll, sp; out >> coll >> sp; checked++) {
    ASSERT_LT(checked, cases.size());
    const pair_case& c = cases[checked];
    ASSERT_EQ(sign(strnncoll(c.cs, c.a, c.b)), coll) << c.cs->name << ": " << hex(c.a) << " / " << hex(c.b);
    ASSERT_EQ(sign(strnncollsp(c.cs, c.a, c.b)), sp) << c.cs->name << ": " << hex(c.a) << " / " << hex(c.b);
  }
  EXPECT_EQ(checked, cases.size());
}

// Keys with room for the whole text compare bytewise as strnncollsp
// compares the texts, in every Unicode collation but ucs2_bin.
TEST(UnicodeOrder, KeysCompareAsStrnncollsp) {
  std::mt19937 rng(83);
  for (const charset_descriptor* cs : {utf8, ucs2, utf8_bin}) {
    for (int i = 0; i < 20000; i++) {
      const std::string a = encode(cs, random_codes(rng, 5)), b = encode(cs, random_codes(rng, 5));
      const uint32_t key_length = 16;  // five characters of at most three bytes
      const std::string ka = strnxfrm(cs, a, key_length), kb = strnxfrm(cs, b, key_length);
      ASSERT_EQ(sign(memcmp(ka.data(), kb.data(), key_length)), sign(strnncollsp(cs, a, b)))
          << cs->name << ": " << hex(a) << " / " << hex(b);
    }
  }
}

// ucs2_bin is a collation whose keys the engine stores as sort-key images
// and compares bytewise (its state lacks the bit that asks for strnncoll):
// stored keys and searched keys are both images, so they agree with each
// other.  strnncollsp, which no key comparison of that collation uses,
// counts trailing spaces, while the images are padded with space units:
// a text that ends in a control character orders differently by the two.
TEST(UnicodeOrder, Ucs2BinKeysOrderByTheirImages) {
  EXPECT_EQ(ucs2_bin->state & WZ_CS_STRNXFRM, 0u);
  const std::string a = w({'a', '\t'}), b = w({'a'});
  EXPECT_GT(strnncollsp(ucs2_bin, a, b), 0);
  const std::string ka_tab = strnxfrm(ucs2_bin, a, 8), kb_tab = strnxfrm(ucs2_bin, b, 8);
  EXPECT_LT(memcmp(ka_tab.data(), kb_tab.data(), 8), 0);
  // Whatever the texts, the images order as the texts padded with space
  // units to the key length, compared by code.
  std::mt19937 rng(90);
  for (int i = 0; i < 20000; i++) {
    const std::string ta = encode(ucs2_bin, random_codes(rng, 4));
    const std::string tb = encode(ucs2_bin, random_codes(rng, 4));
    std::string pa = ta, pb = tb;
    while (pa.size() < 8) pa += w({' '});
    while (pb.size() < 8) pb += w({' '});
    const std::string ka = strnxfrm(ucs2_bin, ta, 8), kb = strnxfrm(ucs2_bin, tb, 8);
    ASSERT_EQ(sign(memcmp(ka.data(), kb.data(), 8)), sign(strnncoll(ucs2_bin, pa, pb)))
        << hex(ta) << " / " << hex(tb);
  }
}

struct Hash {
  uint32_t nr1 = 1, nr2 = 4;
};
Hash hash(const charset_descriptor* cs, const std::string& key) {
  Hash h;
  cs->coll->hash_sort(cs, u(key), len(key), &h.nr1, &h.nr2);
  return h;
}
bool same(const Hash& a, const Hash& b) { return a.nr1 == b.nr1 && a.nr2 == b.nr2; }

TEST(UnicodeHash, HashesWeightsTrailingSpacesToo) {
  // One character: the weight's low byte, then its high byte.
  Hash one;
  const uint32_t first = 1u ^ (5u * 0x41 + 256);
  one.nr1 = first ^ (((first & 63) + 7) * 0x00 + (first << 8));
  EXPECT_EQ(hash(utf8, "a").nr1, one.nr1);
  EXPECT_EQ(hash(utf8, "a").nr2, 10u);
  EXPECT_TRUE(same(hash(utf8, "a"), hash(ucs2, w({'a'}))));
  EXPECT_TRUE(same(hash(utf8, "\xC3\xA0"), hash(utf8, "A")));
  EXPECT_FALSE(same(hash(utf8, "a"), hash(utf8, "a ")));  // equal by strnncollsp, not by hash
  EXPECT_TRUE(same(hash(utf8, "a\xFF" "b"), hash(utf8, "a")));  // stops where decoding does
  EXPECT_TRUE(same(hash(ucs2, w({'a'}) + "\x01"), hash(ucs2, w({'a'}))));
  EXPECT_FALSE(same(hash(ucs2_bin, w({'a'})), hash(ucs2_bin, w({'A'}))));
  EXPECT_EQ(hash(ucs2_bin, w({'a'}) + "\x01").nr2, 4u + 3 * 3);  // every byte

  std::mt19937 rng(35);
  int equal_pairs = 0;
  for (int i = 0; i < 100000; i++) {
    for (const charset_descriptor* cs : {utf8, ucs2}) {
      const std::string a = encode(cs, random_codes(rng, 2)), b = encode(cs, random_codes(rng, 2));
      if (strnncoll(cs, a, b) != 0) continue;
      equal_pairs++;
      ASSERT_TRUE(same(hash(cs, a), hash(cs, b))) << cs->name << ": " << hex(a) << " / " << hex(b);
    }
  }
  EXPECT_GT(equal_pairs, 1000);
}

// NUL-terminated texts in buffers of exactly their size.
std::unique_ptr<char[]> c_text(const std::string& s) {
  std::unique_ptr<char[]> p(new char[s.size() + 1]);
  memcpy(p.get(), s.c_str(), s.size() + 1);
  return p;
}

TEST(UnicodeStrcasecmp, ComparesLowerCaseImages) {
  struct {
    const charset_descriptor* cs;
    std::string s, t;
    int expected;  // sign
  } cases[] = {
      {utf8, "ABC\xC3\x89", "abc\xC3\xA9", 0},
      {utf8, "\xC4\xB0", "i", 0},                  // U+0130 lowers to i
      {utf8, "\xE2\x84\xAA", "k", 0},              // the Kelvin sign lowers to k
      {utf8, "a", "b", -1},
      {utf8, "ab", "a", 1},
      {utf8, "", "", 0},
      {utf8, "a\xC3", "a\xC3\xA9", -1},            // a cut-off character: strcmp from there
      {utf8, "a\xE3\x81", "a\xE3\x81\x82", -1},
      {utf8, "\xE3", "b", 1},                     // a lead byte right before the NUL
      {utf8, "x\xEF", "x\xC3", 1},
      {utf8, "\xFF", "\x01", 1},
      {utf8, "\xC3\xA9", "\xC3\xA9x", -1},
      {ucs2, "\x01\x41", "\x01\x42", 0},           // U+0141 and U+0142
      {ucs2_bin, "\x01\x41", "\x01\x42", 0},       // the bin form ignores case too
      {ucs2, "\x01\x41", "\x01\x43", -1},
      {ucs2, "\x01\x41\x01", "\x01\x42", 1},       // the last single byte: 0x01 against the NUL
      {ucs2, "\x01", "\x01\x41", -1},
      {ucs2, "\x01\x41", "\x01\x41\x42\x43", -1},  // nothing read past the shorter NUL
      {ucs2, "", "ab", -1},
      {ucs2, "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cs->name) + ": " + hex(c.s) + " / " + hex(c.t));
    auto s = c_text(c.s), t = c_text(c.t);
    EXPECT_EQ(sign(c.cs->coll->strcasecmp(c.cs, s.get(), t.get())), c.expected);
    EXPECT_EQ(sign(c.cs->coll->strcasecmp(c.cs, t.get(), s.get())), -c.expected);
  }
  EXPECT_EQ(wz_strncasecmp_ucs2(ucs2, "\x01\x41" "a", "\x01\x42" "b", 3), 'a' - 'b');
  EXPECT_EQ(wz_strncasecmp_ucs2(ucs2, "\x01\x41\xFF", "\x01\x42\x01", 3), -2);
}

TEST(Ucs2LikeRange, UnitsWithWildcards) {
  const std::string top = "\xFF\xFF";
  struct {
    std::string pattern;
    uint32_t res_length;
    std::string min, max;
    uint32_t min_length, max_length;
  } cases[] = {
      // The wildcard's lowest unit stays: a space there would be above U+0001.
      {w({'a', '_'}), 6, w({'a', 0, ' '}), w({'a'}) + top + w({' '}), 4, 4},
      {w({'a', 0}), 6, w({'a', 0, ' '}), w({'a', 0, ' '}), 4, 4},
      {w({'a', '%'}), 6, w({'a', 0, 0}), w({'a'}) + top + top, 2, 6},
      {w({'a', '%'}), 5, w({'a', 0}) + "#", w({'a'}) + top + "#", 2, 5},  // odd last byte
      {w({'a', '\\', '%'}), 6, w({'a', '%', ' '}), w({'a', '%', ' '}), 4, 4},
      {w({'a', '\\'}), 6, w({'a', '\\', ' '}), w({'a', '\\', ' '}), 4, 4},
      {w({'a', 'b', 'c'}), 4, w({'a', 'b'}), w({'a', 'b'}), 4, 4},
      {w({'_', 'a'}), 4, w({0, 'a'}), top + w({'a'}), 4, 4},
      {w({0x3042, '%'}) + "\x01", 4, w({0x3042, 0}), w({0x3042}) + top, 2, 4},
      {"", 3, w({' '}) + "#", w({' '}) + "#", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.pattern));
    std::string min(c.res_length + 1, '#'), max(c.res_length + 1, '#');
    uint32_t min_length = 99, max_length = 99;
    EXPECT_EQ(ucs2->coll->like_range(ucs2, c.pattern.data(), len(c.pattern), '\\', '_', '%',
                                     c.res_length, min.data(), max.data(), &min_length,
                                     &max_length),
              0);
    EXPECT_EQ(hex(min.substr(0, c.min.size())), hex(c.min));
    EXPECT_EQ(hex(max.substr(0, c.max.size())), hex(c.max));
    EXPECT_EQ(min.back(), '#');
    EXPECT_EQ(max.back(), '#');
    EXPECT_EQ(min_length, c.min_length);
    EXPECT_EQ(max_length, c.max_length);
  }
}

}  // namespace

// The order of the untailored Unicode collations (ucs2_unicode_ci and
// utf8_unicode_ci): random texts against Python's sorted() keyed by its own
// reading of allkeys, sort keys against comparisons, hashing against
// equality, and the edge cases of the comparison, key, wildcard and search
// operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "charsets/wz_charset.h"
#include "charsets/wz_uca.h"
#include "tests/charsets/text_oracle.h"
#include "tests/support/test_support.h"

namespace {

using wz_text_oracle::encode;
using wz_text_oracle::hex;
using wz_text_oracle::len;
using wz_text_oracle::sign;
using wz_text_oracle::strnncoll;
using wz_text_oracle::strnncollsp;
using wz_text_oracle::strnxfrm;
using wz_text_oracle::u;

const charset_descriptor* ucs2() { return get_charset_by_name("ucs2_unicode_ci", 0); }
const charset_descriptor* utf8() { return get_charset_by_name("utf8_unicode_ci", 0); }

std::pair<uint32_t, uint32_t> hash(const charset_descriptor* cs, const std::string& key) {
  uint32_t nr1 = 1, nr2 = 4;
  cs->coll->hash_sort(cs, u(key), len(key), &nr1, &nr2);
  return {nr1, nr2};
}

// Python sorts the texts by their weight strings, read from allkeys by the
// script itself: the first line of the cases is the table's path, then one
// text a line ("t" and the codes in hexadecimal).  For each text it prints
// two ranks (equal keys share one): by the plain weight string, and by the
// string padded with the space weight to the longest one, which is how
// trailing weights compare with spaces.
constexpr char kSortOracle[] = R"(
def weights(c):
    return own(c)[:8]
texts = [[int(x, 16) for x in l[1:].split()] for l in lines[1:] if l.startswith('t')]
keys = [sum((weights(c) for c in t), []) for t in texts]
longest = max(len(k) for k in keys)
padded = [k + [0x0209] * (longest - len(k)) for k in keys]
def ranks(ks):
    order = sorted(set(tuple(k) for k in ks))
    return [order.index(tuple(k)) for k in ks]
for a, b in zip(ranks(keys), ranks(padded)):
    print(a, b)
)";

// Codes that exercise every kind of row: letters with their case and
// accents, expansions, ignorables, a string cut at 8, implicit weights of
// three bases, unstored pages, controls below the space weight.
const uint32_t kPool[] = {'a',    'A',    'b',    'B',    's',    'S',    'e',    0x00E9,
                          0x00DF, 0x00E4, 0x00C6, ' ',    '\t',   '-',    '0',    0x0000,
                          0xFE70, 0xFDFA, 0x4E00, 0x9FA5, 0x3400, 0xAC00, 0xFFFF, 0xD800,
                          0xFB00, 0x0131, 0x2160, 0x3300, 0xFF21, 0x0300, 0x4DB5, 0xA000};

std::vector<std::vector<uint32_t>> random_texts(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<size_t> length(0, 6), pick(0, std::size(kPool) - 1);
  std::vector<std::vector<uint32_t>> texts(count);
  for (auto& t : texts) {
    t.resize(length(rng));
    for (uint32_t& c : t) c = kPool[pick(rng)];
  }
  return texts;
}

TEST(UcaOrder, RandomTextsSortAsPythonSortsTheirWeights) {
  const auto texts = random_texts(160, 7);
  std::string cases = wz_text_oracle::allkeys_path() + "\n";
  for (const auto& t : texts) {
    cases += "t";
    char buf[8];
    for (uint32_t c : t) {
      snprintf(buf, sizeof(buf), " %X", c);
      cases += buf;
    }
    cases += "\n";
  }
  const std::string script = std::string(wz_text_oracle::kAllkeysPython) + kSortOracle;
  std::istringstream out(wz_text_oracle::run_python(script.c_str(), cases));
  std::vector<int> rank, padded_rank;
  for (int a, b; out >> a >> b;) {
    rank.push_back(a);
    padded_rank.push_back(b);
  }
  ASSERT_EQ(rank.size(), texts.size());

  for (const charset_descriptor* cs : {ucs2(), utf8()}) {
    SCOPED_TRACE(cs->name);
    std::vector<std::string> encoded;
    uint32_t longest = 0;
    for (const auto& t : texts) {
      encoded.push_back(encode(cs, t));
      longest = std::max(longest, len(encoded.back()));
    }
    // Keys long enough for every weight: they compare as strnncollsp does.
    const uint32_t key_length = longest * cs->strxfrm_multiply;
    std::vector<std::string> keys;
    for (const std::string& e : encoded) keys.push_back(strnxfrm(cs, e, key_length));
    int failures = 0;
    for (size_t i = 0; i < texts.size() && failures < 10; i++) {
      for (size_t j = 0; j < texts.size() && failures < 10; j++) {
        const std::string& a = encoded[i];
        const std::string& b = encoded[j];
        const int want = sign(rank[i] - rank[j]);
        const int want_sp = sign(padded_rank[i] - padded_rank[j]);
        const int by_key = sign(memcmp(keys[i].data(), keys[j].data(), key_length));
        if (sign(strnncoll(cs, a, b)) != want || sign(strnncollsp(cs, a, b)) != want_sp ||
            by_key != want_sp) {
          failures++;
          ADD_FAILURE() << hex(a) << " vs " << hex(b) << ": strnncoll "
                        << strnncoll(cs, a, b) << " (python " << want << "), strnncollsp "
                        << strnncollsp(cs, a, b) << " and keys " << by_key << " (python "
                        << want_sp << ")";
        }
        // Texts equal but for trailing spaces hash alike.
        if (want_sp == 0 && hash(cs, a) != hash(cs, b)) {
          failures++;
          ADD_FAILURE() << hex(a) << " and " << hex(b) << " are equal but hash apart";
        }
      }
    }
  }
}

struct order_case {
  std::vector<uint32_t> a, b;
  bool prefix;
  int strnncoll, strnncollsp;  // signs
};

TEST(UcaOrder, EdgeCases) {
  const order_case cases[] = {
      {{'a'}, {'A'}, false, 0, 0},
      {{'a'}, {0x00E4}, false, 0, 0},                  // accents do not count
      {{0x00DF}, {'s', 's'}, false, 0, 0},             // sharp s expands to ss
      {{0x00C6}, {'a', 'e'}, false, 1, 1},             // AE is a letter of its own
      {{'a', 0xFE70, 'b'}, {'a', 'b'}, false, 0, 0},   // an ignorable changes nothing
      {{'a', 0x0000}, {'a'}, false, 0, 0},
      {{'a', ' '}, {'a'}, false, 1, 0},                // trailing spaces do not count
      {{'a', '\t'}, {'a'}, false, 1, -1},              // the tab weighs below the space
      {{'a', 'b', 'c'}, {'a', 'b'}, true, 0, 1},       // b as a prefix of a
      {{'a', 'b'}, {'a', 'b', 'c'}, true, -1, -1},
      {{0x4E00}, {0x4E01}, false, -1, -1},
      {{0x9FA5}, {0x3400}, false, -1, -1},             // 0xFB41... below 0xFB80
      {{0xAC00}, {0xFFFF}, false, -1, -1},             // both unassigned-base pairs
      {{'z'}, {0x4E00}, false, -1, -1},
      {{0xFF21}, {'a'}, false, 0, 0},                  // full-width A, on a 3-cell page
  };
  for (const charset_descriptor* cs : {ucs2(), utf8()}) {
    for (const order_case& c : cases) {
      const std::string a = encode(cs, c.a), b = encode(cs, c.b);
      SCOPED_TRACE(std::string(cs->name) + " " + hex(a) + " vs " + hex(b));
      EXPECT_EQ(sign(strnncoll(cs, a, b, c.prefix)), c.strnncoll);
      EXPECT_EQ(sign(strnncollsp(cs, a, b)), c.strnncollsp);
      EXPECT_EQ(sign(strnncollsp(cs, b, a)), -c.strnncollsp);
    }
  }
}

TEST(UcaOrder, BrokenInputEndsTheText) {
  const charset_descriptor* cs = ucs2();
  // An odd last byte belongs to no unit: never read, never weighed.
  const std::string ab = encode(cs, {'a', 'b'});
  EXPECT_EQ(strnncoll(cs, ab + "\x00", ab), 0);
  EXPECT_EQ(strnncoll(cs, ab + "\x4E", ab), 0);
  EXPECT_EQ(strnncollsp(cs, ab + "\xFF", ab), 0);
  EXPECT_EQ(strnncoll(cs, std::string("\x00", 1), ""), 0);
  // In UTF-8 the first sequence that does not decode ends the text.
  const charset_descriptor* u8 = utf8();
  EXPECT_EQ(strnncoll(u8, "ab\xFF" "cd", "ab"), 0);
  EXPECT_EQ(strnncoll(u8, "ab\xE0\x80\x80", "ab"), 0);  // overlong
  EXPECT_EQ(strnncoll(u8, "ab\xE4\xB8", "ab"), 0);      // cut off
  EXPECT_LT(strnncoll(u8, "ab\xFF", "abc"), 0);
}

TEST(UcaOrder, SortKeys) {
  struct key_case {
    std::vector<uint32_t> text;
    uint32_t length;
    const char* key;  // hexadecimal
  } cases[] = {
      {{'a', 'b'}, 8, "0E330E4A02090209"},           // padded with the space weight
      {{'a', 'b'}, 7, "0E330E4A020900"},             // odd: a final 0 byte
      {{'a', 'b'}, 3, "0E3300"},                      // cut to whole pairs
      {{'a', 'b'}, 1, "00"},
      {{'a', 'b'}, 0, ""},
      {{0x00DF}, 6, "0FEA0FEA0209"},
      {{0x4E00}, 4, "FB40CE00"},
      {{0xFE70, 'a'}, 4, "0E330209"},
      {{}, 5, "0209020900"},
  };
  for (const charset_descriptor* cs : {ucs2(), utf8()}) {
    for (const key_case& c : cases) {
      SCOPED_TRACE(std::string(cs->name) + " " + c.key);
      EXPECT_EQ(hex(strnxfrm(cs, encode(cs, c.text), c.length)), c.key);
    }
  }
}

TEST(UcaOrder, HashFollowsWeightsHighByteFirst) {
  for (const charset_descriptor* cs : {ucs2(), utf8()}) {
    SCOPED_TRACE(cs->name);
    EXPECT_EQ(hash(cs, encode(cs, {'a'})), hash(cs, encode(cs, {'A', ' ', ' '})));
    EXPECT_EQ(hash(cs, encode(cs, {0x00DF})), hash(cs, encode(cs, {'s', 'S'})));
    EXPECT_NE(hash(cs, encode(cs, {'a'})), hash(cs, encode(cs, {'b'})));
    // The steps of weight 0x0E33: bytes 0x0E, then 0x33.
    uint32_t nr1 = 1, nr2 = 4;
    for (uint32_t v : {0x0Eu, 0x33u}) {
      nr1 ^= (((nr1 & 63) + nr2) * v) + (nr1 << 8);
      nr2 += 3;
    }
    EXPECT_EQ(hash(cs, encode(cs, {'a'})), std::make_pair(nr1, nr2));
  }
}

TEST(UcaOrder, CharacterEquality) {
  const charset_descriptor* cs = ucs2();
  struct {
    uint32_t a, b;
    bool equal;
  } cases[] = {
      {'a', 'A', true},        {'a', 0x00E4, true},    {'a', 'b', false},
      {0x00DF, 's', false},    {'s', 0x00DF, false},   // one weight against two
      {0xFF21, 'a', true},                             // rows of 3 and 4 cells
      {0x4E00, 0x4E00, true},  {0x4E00, 0x4E01, false}, {0x4E00, 'a', false},
      {0x0000, 0xFE70, true},                          // both ignorable
      {0x10041, 'A', false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + " " + std::to_string(c.b));
    EXPECT_EQ(wz_uca_charcmp(cs, c.a, c.b) == 0, c.equal);
    EXPECT_EQ(wz_uca_charcmp(cs, c.b, c.a) == 0, c.equal);
  }
}

TEST(UcaOrder, WildcardsMatchByWeightString) {
  struct {
    std::vector<uint32_t> text, pattern;
    int result;
  } cases[] = {
      {{'A', 'b', 'c'}, {0x00E4, '%'}, 0},
      {{'a', 'b', 'c'}, {'_', 'B', 'C'}, 0},
      {{0x00DF}, {'s', 's'}, 1},            // character by character
      {{0x00DF}, {'_'}, 0},
      {{'x', 'a', 'y'}, {'%', 'A', '%'}, 0},
      {{'x', 'y'}, {'%', 'A'}, -1},
      {{'a', '%'}, {'A', '\\', '%'}, 0},     // an escaped wildcard matches itself only
      {{'a', 'b'}, {'A', '\\', '%'}, 1},
      {{'q', '_', 'z'}, {'%', '\\', '_', 'Z'}, 0},
      {{0x4E00}, {0x4E00}, 0},
      {{0x4E01}, {0x4E00}, 1},
      {{}, {'%'}, 0},
  };
  for (const charset_descriptor* cs : {ucs2(), utf8()}) {
    for (const auto& c : cases) {
      const std::string text = encode(cs, c.text), pattern = encode(cs, c.pattern);
      SCOPED_TRACE(std::string(cs->name) + " " + hex(text) + " like " + hex(pattern));
      EXPECT_EQ(wz_text_oracle::wildcmp(cs, text, pattern), c.result);
    }
  }
}

TEST(UcaOrder, SearchComparesByWeights) {
  // "ss" is found where the sharp s stands: the same weights.
  const charset_descriptor* cs = utf8();
  const std::string text = "Stra\xC3\x9F" "e";
  char_match match[2];
  ASSERT_EQ(cs->coll->instr(cs, text.data(), len(text), "SS", 2, match, 2), 2u);
  EXPECT_EQ(match[0].end, 4u);
  EXPECT_EQ(match[0].mb_len, 4u);
  EXPECT_EQ(match[1].end, 6u);
}

TEST(UcaOrder, LikeRangeStartsAtTheTab) {
  // A one-character wildcard puts min_sort_char (the tab) in the minimum
  // key and the highest character in the maximum one.
  const charset_descriptor* cs = ucs2();
  const std::string pattern = encode(cs, {'a', '_'});
  char min[6], max[6];
  uint32_t min_length = 0, max_length = 0;
  ASSERT_EQ(cs->coll->like_range(cs, pattern.data(), len(pattern), '\\', '_', '%', 6, min, max,
                                 &min_length, &max_length),
            0);
  EXPECT_EQ(hex(std::string(min, 6)), "006100090020");
  EXPECT_EQ(hex(std::string(max, 6)), "0061FFFF0020");
}

}  // namespace

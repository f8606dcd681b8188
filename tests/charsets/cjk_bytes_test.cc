// Every byte, every pair of bytes and (ujis) every 8F followed by two bytes
// through every slot of the Chinese, Korean and Japanese collations that
// reads text, each in a buffer of exactly its size, so that the address
// sanitizer sees any read or write outside it; on the way, the byte classes
// against their definitions and what every collation keeps (a text equals
// itself, matches itself, finds itself; keys fill their room; case leaves
// multi-byte characters alone).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "charsets/wz_charset.h"
#include "charsets/wz_cjk.h"
#include "tests/charsets/collation_checks.h"
#include "tests/charsets/text_oracle.h"

namespace {

using collation_checks::bytes;
using wz_text_oracle::hex;

// Both ends belong to the span, so {0xA1, 0xFE} holds 94 values.
struct span {
  int first, last;
};

// An empty list holds no byte.
bool in(int b, const std::vector<span>& spans) {
  for (const span& s : spans)
    if (b >= s.first && b <= s.last) return true;
  return false;
}

// A set's byte classes as its definition gives them: the length of the
// character at the start of `bytes` (0 for a single byte) and the length
// a first byte announces.
struct set_classes {
  const charset_descriptor* ci;
  const charset_descriptor* bin;
  std::vector<span> leads, trails;  // empty for ujis, whose rules are below
};

// Works on the character at the start of the text only and needs all its bytes to be there: for
// big5, A1 40 gives 2, while A1 alone, A1 7F and 41 A1 give 0. Bytes go through uchar because a
// signed char would turn A1 negative and miss every span.
uint32_t expected_ismbchar(const set_classes& set, const std::string& bytes) {
  auto b = [&bytes](size_t i) { return static_cast<uchar>(bytes[i]); };
  if (bytes.size() < 2) return 0;
  if (set.ci == &wz_charset_ujis_japanese_ci) {
    const std::vector<span> euc = {{0xA1, 0xFE}};
    if (in(b(0), euc)) return in(b(1), euc) ? 2 : 0;
    if (b(0) == 0x8E) return in(b(1), {{0xA1, 0xDF}}) ? 2 : 0;
    // The size test comes first, so that a two-byte text such as 8F A1 gives 0 without its third
    // byte being asked for.
    if (b(0) == 0x8F) return bytes.size() >= 3 && in(b(1), euc) && in(b(2), euc) ? 3 : 0;
    return 0;
  }
  return in(b(0), set.leads) && in(b(1), set.trails) ? 2 : 0;
}

// Sees the first byte alone, so it can promise more than expected_ismbchar grants: in ujis, 8E
// gives 2 here although 8E 41 is no character there.
uint32_t expected_mbcharlen(const set_classes& set, int b) {
  if (set.ci == &wz_charset_ujis_japanese_ci) {
    if (b == 0x8F) return 3;
    return b == 0x8E || (b >= 0xA1 && b <= 0xFE) ? 2 : 1;
  }
  return in(b, set.leads) ? 2 : 1;
}

// The order matters: CjkBytes picks a set by its index, and CjkBytesUjis takes the last entry as
// ujis.
const std::vector<set_classes>& sets() {
  static const std::vector<set_classes> all = {
      {&wz_charset_big5_chinese_ci, &wz_charset_big5_bin, {{0xA1, 0xF9}},
       {{0x40, 0x7E}, {0xA1, 0xFE}}},
      {&wz_charset_euckr_korean_ci, &wz_charset_euckr_bin, {{0xA1, 0xFE}}, {{0xA1, 0xFE}}},
      {&wz_charset_gb2312_chinese_ci, &wz_charset_gb2312_bin, {{0xA1, 0xF7}}, {{0xA1, 0xFE}}},
      {&wz_charset_gbk_chinese_ci, &wz_charset_gbk_bin, {{0x81, 0xFE}},
       {{0x40, 0x7E}, {0x80, 0xFE}}},
      {&wz_charset_sjis_japanese_ci, &wz_charset_sjis_bin, {{0x81, 0x9F}, {0xE0, 0xFC}},
       {{0x40, 0x7E}, {0x80, 0xFC}}},
      {&wz_charset_ujis_japanese_ci, &wz_charset_ujis_bin, {}, {}},
  };
  return all;
}

// A heap copy of exactly the text's size (one byte allocated, none used,
// for an empty text).
std::unique_ptr<char[]> exact(const std::string& s) {
  // No room is added for a terminator, so a read one byte past a non-empty text already leaves the
  // allocation.
  std::unique_ptr<char[]> copy(new char[s.empty() ? 1 : s.size()]);
  memcpy(copy.get(), s.data(), s.size());
  return copy;
}

// Copies the terminator that std::string keeps after its data. A zero byte inside the text is
// copied too, and a function that stops at the terminator stops there.
std::unique_ptr<char[]> terminated(const std::string& s) {
  std::unique_ptr<char[]> copy(new char[s.size() + 1]);
  memcpy(copy.get(), s.data(), s.size() + 1);
  return copy;
}

// Failures are collected in one message per set: millions of checks run.
struct failures {
  std::string first;
  size_t count = 0;
  void check(bool ok, const char* what, const std::string& bytes) {
    if (ok) return;
    // Only the first failing check is kept in words; later ones just raise the count.
    if (count++ == 0) first = std::string(what) + " at " + hex(bytes);
  }
};

// The text must not be empty, since numchars is expected to give at least 1.
void charset_slots(const set_classes& set, const std::string& text, failures& f) {
  const charset_descriptor* cs = set.ci;
  const charset_handler* h = cs->cset;
  const auto copy = exact(text);
  const char* b = copy.get();
  const char* e = b + text.size();
  const auto length = static_cast<uint32_t>(text.size());
  f.check(h->ismbchar(cs, b, e) == expected_ismbchar(set, text), "ismbchar", text);
  for (uint32_t i = 0; i < length; i++) {
    // Starting at every offset also begins inside characters and leaves cut-off tails; the answer
    // may never reach beyond the bytes that remain.
    f.check(h->ismbchar(cs, b + i, e) <= length - i, "ismbchar past the end", text);
    f.check(h->mbcharlen(cs, static_cast<uchar>(b[i])) ==
                expected_mbcharlen(set, static_cast<uchar>(b[i])),
            "mbcharlen", text);
    wz_wc_t code;
    const int n = h->mb_wc(cs, &code, reinterpret_cast<const uchar*>(b + i),
                           reinterpret_cast<const uchar*>(e));
    // With one byte left, for example, only -1, 0 and 1 pass.
    f.check(n <= static_cast<int>(length - i) && n >= -1, "mb_wc", text);
  }
  const uint32_t chars = h->numchars(cs, b, e);
  f.check(chars >= 1 && chars <= length, "numchars", text);
  f.check(h->charpos(cs, b, e, chars) == length, "charpos", text);
  // One character too many must give a position beyond the text, here its length plus 2: for a
  // single two-byte character, charpos gives 2 for one character and 4 for two.
  f.check(h->charpos(cs, b, e, chars + 1) == length + 2, "charpos past the text", text);
  f.check(h->well_formed_len(cs, b, e, 9) <= length, "well_formed_len", text);
  f.check(h->lengthsp(cs, b, length) <= length, "lengthsp", text);
  f.check(h->numcells(cs, b, e) <= 2 * length, "numcells", text);

  // Case: a multi-byte character stays as it is.
  const uint32_t mb = h->ismbchar(cs, b, e);
  // The change is made in place, so each function gets a fresh copy. Only the first character is
  // compared, and only if it is multi-byte; single bytes may change.
  for (auto change : {h->caseup, h->casedn}) {
    auto changed = exact(text);
    change(cs, changed.get(), length);
    f.check(mb == 0 || memcmp(changed.get(), b, mb) == 0, "case changed a character", text);
  }
  // Nothing is compared here; the calls are made for their reads and writes in a buffer that ends
  // right after the terminator.
  for (auto change : {h->caseup_str, h->casedn_str}) {
    auto changed = terminated(text);
    change(cs, changed.get());
  }
}

// The text needs at least one byte, because substr(1) throws on an empty one. The second operand
// is the text without its first byte, so it may begin in the middle of a character, and for a
// one-byte text it has length 0.
void collation_slots(const charset_descriptor* cs, const std::string& text, failures& f) {
  const collation_handler* c = cs->coll;
  const auto copy = exact(text), other = exact(text.substr(1));
  const auto* a = reinterpret_cast<const uchar*>(copy.get());
  const auto* b = reinterpret_cast<const uchar*>(other.get());
  const auto length = static_cast<uint32_t>(text.size());
  f.check(c->strnncoll(cs, a, length, a, length, false) == 0, "strnncoll of itself", text);
  f.check(c->strnncollsp(cs, a, length, a, length) == 0, "strnncollsp of itself", text);
  const int ab = c->strnncoll(cs, a, length, b, length - 1, false);
  const int ba = c->strnncoll(cs, b, length - 1, a, length, false);
  // Only signs count, so 3 one way and -1 the other pass, and a 0 must be answered by a 0.
  f.check((ab > 0) == (ba < 0) && (ab < 0) == (ba > 0), "strnncoll antisymmetric", text);
  c->strnncoll(cs, a, length, b, length - 1, true);
  c->strnncollsp(cs, b, length - 1, a, length);
  // Room runs from nothing to one byte more than the text, so keys are both cut short and filled
  // up; the returned length must equal the room each time.
  for (uint32_t room = 0; room <= length + 1; room++) {
    std::unique_ptr<uchar[]> key(new uchar[room == 0 ? 1 : room]);
    f.check(c->strnxfrm(cs, key.get(), room, a, length) == room, "strnxfrm", text);
  }
  uint32_t nr1 = 1, nr2 = 4;
  c->hash_sort(cs, a, length, &nr1, &nr2);

  const char* t = copy.get();
  // As a pattern, such a text need not match itself: \% stands for a plain %. The search goes byte
  // by byte, so a character whose second byte is 5C or 5F, as in sjis 81 5C, is excused too.
  const bool has_wildcards = text.find_first_of("%_\\") != std::string::npos;
  const int self = c->wildcmp(cs, t, t + length, t, t + length, '\\', '_', '%');
  f.check(has_wildcards || self == 0, "a text matches itself", text);
  c->wildcmp(cs, t, t + length, other.get(), other.get() + length - 1, '\\', '_', '%');
  for (uint32_t res_length = 0; res_length <= length + 1; res_length++) {
    std::unique_ptr<char[]> min(new char[res_length == 0 ? 1 : res_length]);
    std::unique_ptr<char[]> max(new char[res_length == 0 ? 1 : res_length]);
    // 99 is larger than any res_length used here, so a length that like_range leaves unset fails
    // the check below.
    uint32_t min_length = 99, max_length = 99;
    c->like_range(cs, t, length, '\\', '_', '%', res_length, min.get(), max.get(), &min_length,
                  &max_length);
    f.check(min_length <= res_length && max_length <= res_length, "like_range", text);
  }
  char_match match[2];
  // An end of 0 in the first entry means that nothing precedes the match: the text is found at its
  // very start.
  f.check(c->instr(cs, t, length, t, length, match, 2) == 2 && match[0].end == 0,
          "a text finds itself", text);
  c->instr(cs, t, length, other.get(), length - 1, match, 2);
  // strcasecmp gets no lengths, so a text with a zero byte inside would be compared only up to
  // that byte.
  if (text.find('\0') == std::string::npos) {
    const auto s = terminated(text);
    f.check(c->strcasecmp(cs, s.get(), s.get()) == 0, "strcasecmp of itself", text);
  }
}


// The parameter is an index into sets().
class CjkBytes : public ::testing::TestWithParam<size_t> {};

TEST_P(CjkBytes, EveryByteAndPairThroughEverySlot) {
  const set_classes& set = sets()[GetParam()];
  failures f;
  auto run = [&](const std::string& text) {
    charset_slots(set, text, f);
    collation_slots(set.ci, text, f);
    collation_slots(set.bin, text, f);
  };
  // Together 256 + 65536 = 65792 texts for each set, all counted in one failures object.
  for (int x = 0; x < 256; x++) run(bytes({x}));
  for (int x = 0; x < 256; x++)
    for (int y = 0; y < 256; y++) run(bytes({x, y}));
  EXPECT_EQ(f.count, 0u) << "first: " << f.first;
}

// The range stops before 6 and must be kept equal to the number of entries in sets(); a set added
// without raising it would not run.
INSTANTIATE_TEST_SUITE_P(Sets, CjkBytes, ::testing::Range<size_t>(0, 6),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           // The name becomes part of the test's name, so it must differ between
                           // sets and suit gtest's rules for names.
                           return std::string(sets()[info.param].ci->csname);
                         });

TEST(CjkBytesUjis, EveryJisX0212ShiftThroughEverySlot) {
  const set_classes& set = sets().back();
  // Stops the test if another set has been put last, since the 8F texts below are meant for ujis.
  ASSERT_EQ(set.ci, &wz_charset_ujis_japanese_ci);
  failures f;
  for (int x = 0; x < 256; x++) {
    for (int y = 0; y < 256; y++) {
      // Only 94 * 94 = 8836 of the 65536 texts are three-byte characters; the others, such as 8F
      // A1 41, announce three bytes but must give 0 from ismbchar.
      const std::string text = bytes({0x8F, x, y});
      charset_slots(set, text, f);
      collation_slots(set.ci, text, f);
      collation_slots(set.bin, text, f);
    }
  }
  EXPECT_EQ(f.count, 0u) << "first: " << f.first;
}

}  // namespace

// Runs every slot of a compiled multi-byte collation on two arbitrary texts,
// each in a buffer of exactly its size (and every output in a buffer of
// exactly the size the call is given), so that a read or write outside
// [begin, end) or past a destination is caught by the sanitizers; a few
// properties every collation keeps are checked on the way.
//
// Input: byte 0 picks the collation from kCollations, byte 1 the length of
// the first text (modulo what is left), byte 2 the sizes of the output
// buffers and counts; the rest is the first text, then the second (also
// the LIKE pattern).  A set compiled in later joins by adding its
// collation names to kCollations.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "charsets/wz_charset.h"

namespace {

const char* const kCollations[] = {
    "utf8_general_ci",
    "utf8_bin",
    "ucs2_general_ci",
    "ucs2_bin",
    "latin2_czech_cs",
    "cp1250_czech_cs",
    "tis620_thai_ci",
    "tis620_bin",
    "ucs2_unicode_ci",
    "ucs2_icelandic_ci",
    "ucs2_latvian_ci",
    "ucs2_romanian_ci",
    "ucs2_slovenian_ci",
    "ucs2_polish_ci",
    "ucs2_estonian_ci",
    "ucs2_spanish_ci",
    "ucs2_swedish_ci",
    "ucs2_turkish_ci",
    "ucs2_czech_ci",
    "ucs2_danish_ci",
    "ucs2_lithuanian_ci",
    "ucs2_slovak_ci",
    "ucs2_spanish2_ci",
    "ucs2_roman_ci",
    "ucs2_persian_ci",
    "utf8_unicode_ci",
    "utf8_icelandic_ci",
    "utf8_latvian_ci",
    "utf8_romanian_ci",
    "utf8_slovenian_ci",
    "utf8_polish_ci",
    "utf8_estonian_ci",
    "utf8_spanish_ci",
    "utf8_swedish_ci",
    "utf8_turkish_ci",
    "utf8_czech_ci",
    "utf8_danish_ci",
    "utf8_lithuanian_ci",
    "utf8_slovak_ci",
    "utf8_spanish2_ci",
    "utf8_roman_ci",
    "utf8_persian_ci",
    "big5_chinese_ci",
    "big5_bin",
    "euckr_korean_ci",
    "euckr_bin",
    "gb2312_chinese_ci",
    "gb2312_bin",
    "gbk_chinese_ci",
    "gbk_bin",
    "sjis_japanese_ci",
    "sjis_bin",
    "ujis_japanese_ci",
    "ujis_bin",
};

void check(bool ok) {
  if (!ok) abort();
}

int sign(int v) { return (v > 0) - (v < 0); }

// A heap copy of exactly `size` bytes (at least one allocated, never read
// when size is 0).
std::unique_ptr<char[]> exact(const char* data, size_t size) {
  std::unique_ptr<char[]> copy(new char[size ? size : 1]);
  if (size) memcpy(copy.get(), data, size);
  return copy;
}

// The text up to its first NUL, NUL-terminated, in a buffer of exactly
// that size.
std::unique_ptr<char[]> terminated(const char* data, size_t size) {
  const size_t length = strnlen(data, size);
  std::unique_ptr<char[]> copy(new char[length + 1]);
  memcpy(copy.get(), data, length);
  copy[length] = 0;
  return copy;
}

void charset_slots(const charset_descriptor* cs, const char* text, uint32_t length,
                   uint32_t knob) {
  const charset_handler* h = cs->cset;
  const char* end = text + length;
  for (const char* p = text; p < end; p++) {
    if (h->ismbchar != nullptr) h->ismbchar(cs, p, end);  // null: a single-byte set
    h->mbcharlen(cs, static_cast<uchar>(*p));
  }
  check(h->numchars(cs, text, end) <= length);
  h->charpos(cs, text, end, knob % 8);
  check(h->well_formed_len(cs, text, end, knob % 8) <= length);
  check(h->lengthsp(cs, text, length) <= length);
  h->numcells(cs, text, end);
  h->scan(cs, text, end, WZ_SEQ_SPACES);
  h->scan(cs, text, end, WZ_SEQ_INTTAIL);

  // Decode every position; encode what decodes into buffers of 1 to 4 bytes.
  const auto* bytes = reinterpret_cast<const uchar*>(text);
  for (uint32_t i = 0; i < length; i++) {
    wz_wc_t code;
    const int n = h->mb_wc(cs, &code, bytes + i, bytes + length);
    check(n <= static_cast<int>(length - i));
    if (n <= 0) continue;
    for (uint32_t room = 1; room <= 4; room++) {
      std::unique_ptr<uchar[]> out(new uchar[room]);
      check(h->wc_mb(cs, code, out.get(), out.get() + room) <= static_cast<int>(room));
    }
  }

  auto copy = exact(text, length);
  h->caseup(cs, copy.get(), length);
  h->casedn(cs, copy.get(), length);
  auto word = terminated(text, length);
  h->caseup_str(cs, word.get());
  h->casedn_str(cs, word.get());
  h->fill(cs, copy.get(), length, knob & 0xFF);

  char* stop;
  int error;
  h->strntol(cs, text, length, 10, &stop, &error);
  h->strntoul(cs, text, length, 16, &stop, &error);
  h->strntoll(cs, text, length, 36, &stop, &error);
  h->strntoull(cs, text, length, 2, &stop, &error);
  h->strntod(cs, text, length, &stop, &error);
  stop = const_cast<char*>(end);
  h->strtoll10(cs, text, &stop, &error);
  const uint32_t room = knob % 24;
  std::unique_ptr<char[]> number(new char[room ? room : 1]);
  h->long10_to_str(cs, number.get(), room, -10, static_cast<int32_t>(knob * 2654435761u));
  h->longlong10_to_str(cs, number.get(), room, 10, static_cast<int64_t>(knob) << 40);
}

void collation_slots(const charset_descriptor* cs, const char* a, uint32_t a_length,
                     const char* b, uint32_t b_length, uint32_t knob) {
  const collation_handler* c = cs->coll;
  const auto* ua = reinterpret_cast<const uchar*>(a);
  const auto* ub = reinterpret_cast<const uchar*>(b);
  check(c->strnncoll(cs, ua, a_length, ua, a_length, false) == 0);
  check(c->strnncollsp(cs, ua, a_length, ua, a_length) == 0);
  c->strnncoll(cs, ua, a_length, ub, b_length, true);
  check(sign(c->strnncoll(cs, ua, a_length, ub, b_length, false)) ==
        -sign(c->strnncoll(cs, ub, b_length, ua, a_length, false)));
  check(sign(c->strnncollsp(cs, ua, a_length, ub, b_length)) ==
        -sign(c->strnncollsp(cs, ub, b_length, ua, a_length)));

  // Keys of the full size the collation may need, and of a cut size.
  for (uint32_t key_length : {a_length * cs->strxfrm_multiply, knob % 16}) {
    std::unique_ptr<uchar[]> key(new uchar[key_length ? key_length : 1]);
    check(c->strnxfrm(cs, key.get(), key_length, ua, a_length) == key_length);
  }

  uint32_t nr1 = 1, nr2 = 4;
  c->hash_sort(cs, ua, a_length, &nr1, &nr2);

  const char* const wild = "\\_%#";
  for (int variant = 0; variant < 2; variant++) {
    const char escape = variant ? wild[3] : wild[0];
    const int r = c->wildcmp(cs, a, a + a_length, b, b + b_length, escape, '_', '%');
    check(r >= -1 && r <= 1);
    const uint32_t res_length = knob % 32;
    std::unique_ptr<char[]> min(new char[res_length ? res_length : 1]);
    std::unique_ptr<char[]> max(new char[res_length ? res_length : 1]);
    uint32_t min_length = 0, max_length = 0;
    c->like_range(cs, b, b_length, escape, '_', '%', res_length, min.get(), max.get(),
                  &min_length, &max_length);
    check(min_length <= res_length && max_length <= res_length);
  }

  char_match match[2];
  const uint32_t found = c->instr(cs, a, a_length, b, b_length, match, 2);
  check(found <= 2);
  if (found == 2) check(match[1].end <= a_length && match[0].end == match[1].beg);

  if (c->strcasecmp != nullptr) {
    auto sa = terminated(a, a_length), sb = terminated(b, b_length);
    c->strcasecmp(cs, sa.get(), sb.get());
    check(c->strcasecmp(cs, sa.get(), sa.get()) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const char* name = kCollations[data[0] % std::size(kCollations)];
  const charset_descriptor* cs = get_charset_by_name(name, 0);
  if (cs == nullptr) abort();  // a compiled collation is always there
  const uint32_t knob = data[2];
  const size_t rest = size - 3;
  const size_t a_size = rest == 0 ? 0 : data[1] % (rest + 1);
  auto a = exact(reinterpret_cast<const char*>(data) + 3, a_size);
  auto b = exact(reinterpret_cast<const char*>(data) + 3 + a_size, rest - a_size);
  const auto a_length = static_cast<uint32_t>(a_size);
  const auto b_length = static_cast<uint32_t>(rest - a_size);
  charset_slots(cs, a.get(), a_length, knob);
  collation_slots(cs, a.get(), a_length, b.get(), b_length, knob);
  return 0;
}

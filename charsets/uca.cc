// Scanners and collation operations of the Unicode collations.
//
// Each operation runs one body for both input forms: the body is a template
// over the scanner pair, so that the pair's next is called directly (and
// inlined) in the loops that compare weights.  No operation allocates, and
// comparisons stop at the first weight that differs.
#include <cstring>

#include "charsets/ctype_internal.h"
#include "charsets/wildcmp_unicode.h"
#include "charsets/wz_uca.h"
#include "charsets/wz_unicode.h"

namespace {

// The weight string every scanner starts from: no pending weight.
constexpr uint16_t nochar[] = {0};

// The scanners look pairs up from 0x41: the table's row and column of 0x40
// are never read.
constexpr uint32_t kContractionLookupFirst = kUcaContractionFirst + 1;

bool in_contraction_range(uint32_t code) {
  return code >= kContractionLookupFirst && code <= kUcaContractionLast;
}

uint16_t contraction_weight(const uint16_t* table, uint32_t first, uint32_t second) {
  return table[(first - kUcaContractionFirst) * kUcaContractionRow +
               (second - kUcaContractionFirst)];
}

// The first implicit weight of a code on a page without weights; leaves the
// second, with a terminating zero, pending in the scanner.  Kept out of
// line: the loops are for characters with stored weights.
[[gnu::noinline]] int implicit_weight(uca_scanner* s) {
  uint16_t pair[2];
  uca_implicit_pair(s->page << 8 | s->code, pair);
  s->implicit[0] = pair[1];
  s->implicit[1] = 0;
  s->wbeg = s->implicit;
  return pair[0];
}

// The single weight of a contraction: nothing stays pending.
int contraction(uca_scanner* s, uint16_t weight) {
  s->implicit[0] = 0;
  s->wbeg = s->implicit;
  return weight;
}

// The first weight of the current character (page, code), or 0 when it is
// ignorable; the rest of its string stays pending.
[[gnu::always_inline]] inline int first_weight(uca_scanner* s) {
  const uint16_t* page = s->uca_weight[s->page];
  if (page == nullptr) return implicit_weight(s);
  s->wbeg = page + s->code * s->uca_length[s->page];
  const int weight = *s->wbeg;
  if (weight != 0) s->wbeg++;
  return weight;
}

inline void init_common(uca_scanner* s, const charset_descriptor* cs, const uchar* text) {
  s->wbeg = nochar;
  s->sbeg = text;
  s->uca_length = cs->sort_order;
  s->uca_weight = cs->sort_order_big;
  s->contractions = cs->contractions;
  s->implicit[0] = s->implicit[1] = 0;
  s->page = s->code = 0;
  s->cs = cs;
}

// The bodies inline the scanners, and the scanners' state never leaves the
// body, so it can live in registers across the loop.
[[gnu::always_inline]] inline void init_ucs2(uca_scanner* s, const charset_descriptor* cs,
                                             const uchar* text, uint32_t length) {
  init_common(s, cs, text);
  s->send = text + (length & ~1u);
}
[[gnu::always_inline]] inline void init_any(uca_scanner* s, const charset_descriptor* cs,
                                            const uchar* text, uint32_t length) {
  init_common(s, cs, text);
  s->send = text + length;
}

[[gnu::always_inline]] inline int next_ucs2(uca_scanner* s) {
  if (*s->wbeg != 0) return *s->wbeg++;
  for (;;) {
    // Both ends are whole units from the start: the odd last byte is
    // never reached.
    if (s->sbeg >= s->send) return -1;
    s->page = s->sbeg[0];
    s->code = s->sbeg[1];
    s->sbeg += 2;
    if (s->contractions != nullptr && s->sbeg < s->send && s->page == 0 && s->sbeg[0] == 0 &&
        in_contraction_range(s->code) && in_contraction_range(s->sbeg[1])) {
      const uint16_t weight = contraction_weight(s->contractions, s->code, s->sbeg[1]);
      if (weight != 0) {
        s->sbeg += 2;
        return contraction(s, weight);
      }
    }
    const int weight = first_weight(s);
    if (weight != 0) return weight;
  }
}

[[gnu::always_inline]] inline int next_any(uca_scanner* s) {
  if (*s->wbeg != 0) return *s->wbeg++;
  const charset_descriptor* cs = s->cs;
  wz_mb_wc_fn* const mb_wc = cs->cset->mb_wc;
  // An ASCII byte of UTF-8 text is its own code: no call needed.
  const bool utf8 = mb_wc == wz_utf8_uni;
  for (;;) {
    wz_wc_t wc;
    int n;
    if (utf8 && s->sbeg < s->send && *s->sbeg < 0x80) {
      wc = *s->sbeg;
      n = 1;
    } else {
      n = mb_wc(cs, &wc, s->sbeg, s->send);
    }
    if (n <= 0) return -1;  // the end, or a sequence that does not decode
    s->sbeg += n;
    // The sets read here decode no code above 0xFFFF.
    s->page = (wc >> 8) & 0xFF;
    s->code = wc & 0xFF;
    if (s->contractions != nullptr && s->page == 0 && in_contraction_range(s->code)) {
      wz_wc_t next;
      const int m = mb_wc(cs, &next, s->sbeg, s->send);
      if (m > 0 && in_contraction_range(next)) {
        const uint16_t weight = contraction_weight(s->contractions, s->code, next);
        if (weight != 0) {
          s->sbeg += m;
          return contraction(s, weight);
        }
      }
    }
    const int weight = first_weight(s);
    if (weight != 0) return weight;
  }
}

// The first weight of U+0020 in the descriptor's own tables.
int space_weight(const charset_descriptor* cs) {
  return cs->sort_order_big[0][0x20 * cs->sort_order[0]];
}

// A scanner pair as the bodies use it: init and next, called directly.
struct ucs2_input {
  static void init(uca_scanner* s, const charset_descriptor* cs, const uchar* text,
                   uint32_t length) {
    init_ucs2(s, cs, text, length);
  }
  [[gnu::always_inline]] static int next(uca_scanner* s) { return next_ucs2(s); }
};
struct any_input {
  static void init(uca_scanner* s, const charset_descriptor* cs, const uchar* text,
                   uint32_t length) {
    init_any(s, cs, text, length);
  }
  [[gnu::always_inline]] static int next(uca_scanner* s) { return next_any(s); }
};

// Takes the weights of both texts until they differ or a's end (-1).
template <typename Input>
void first_difference(uca_scanner* sa, uca_scanner* sb, int* wa, int* wb) {
  do {
    *wa = Input::next(sa);
    *wb = Input::next(sb);
  } while (*wa == *wb && *wa != -1);
}

template <typename Input>
int strnncoll_uca(const charset_descriptor* cs, const uchar* a, uint32_t a_length,
                  const uchar* b, uint32_t b_length, bool b_is_prefix) {
  uca_scanner sa, sb;
  Input::init(&sa, cs, a, a_length);
  Input::init(&sb, cs, b, b_length);
  int wa, wb;
  first_difference<Input>(&sa, &sb, &wa, &wb);
  return (b_is_prefix && wb == -1) ? 0 : wa - wb;
}

template <typename Input>
int strnncollsp_uca(const charset_descriptor* cs, const uchar* a, uint32_t a_length,
                    const uchar* b, uint32_t b_length) {
  uca_scanner sa, sb;
  Input::init(&sa, cs, a, a_length);
  Input::init(&sb, cs, b, b_length);
  int wa, wb;
  first_difference<Input>(&sa, &sb, &wa, &wb);
  if (wa != -1 && wb == -1) {
    const int space = space_weight(cs);
    for (; wa != -1; wa = Input::next(&sa))
      if (wa != space) return wa - space;
    return 0;
  }
  if (wa == -1 && wb != -1) {
    const int space = space_weight(cs);
    for (; wb != -1; wb = Input::next(&sb))
      if (wb != space) return space - wb;
    return 0;
  }
  return wa - wb;
}

template <typename Input>
uint32_t strnxfrm_uca(const charset_descriptor* cs, uchar* dst, uint32_t dst_length,
                      const uchar* src, uint32_t src_length) {
  uchar* const key_end = dst + (dst_length & ~1u);
  uca_scanner s;
  Input::init(&s, cs, src, src_length);
  int w;
  while (dst < key_end && (w = Input::next(&s)) != -1) {
    *dst++ = static_cast<uchar>(w >> 8);
    *dst++ = static_cast<uchar>(w & 0xFF);
  }
  if (dst < key_end) {
    const int space = space_weight(cs);
    while (dst < key_end) {
      *dst++ = static_cast<uchar>(space >> 8);
      *dst++ = static_cast<uchar>(space & 0xFF);
    }
  }
  if (dst_length & 1) *dst = 0;
  return dst_length;
}

template <typename Input>
void hash_sort_uca(const charset_descriptor* cs, const uchar* key, uint32_t length,
                   uint32_t* nr1, uint32_t* nr2) {
  length = cs->cset->lengthsp(cs, reinterpret_cast<const char*>(key), length);
  uca_scanner s;
  Input::init(&s, cs, key, length);
  for (int w; (w = Input::next(&s)) != -1;) {
    wz_hash_step(nr1, nr2, static_cast<uint32_t>(w) >> 8);
    wz_hash_step(nr1, nr2, static_cast<uint32_t>(w) & 0xFF);
  }
}

}  // namespace

void wz_uca_scanner_init_ucs2(uca_scanner* s, const charset_descriptor* cs, const uchar* text,
                              uint32_t length) {
  init_ucs2(s, cs, text, length);
}

int wz_uca_scanner_next_ucs2(uca_scanner* s) { return next_ucs2(s); }

void wz_uca_scanner_init_any(uca_scanner* s, const charset_descriptor* cs, const uchar* text,
                             uint32_t length) {
  init_any(s, cs, text, length);
}

int wz_uca_scanner_next_any(uca_scanner* s) { return next_any(s); }

constinit const uca_scanner_handler wz_ucs2_uca_scanner_handler = {
    wz_uca_scanner_init_ucs2, wz_uca_scanner_next_ucs2};
constinit const uca_scanner_handler wz_any_uca_scanner_handler = {
    wz_uca_scanner_init_any, wz_uca_scanner_next_any};

int wz_strnncoll_ucs2_uca(const charset_descriptor* cs, const uchar* a, uint32_t a_length,
                          const uchar* b, uint32_t b_length, bool b_is_prefix) {
  return strnncoll_uca<ucs2_input>(cs, a, a_length, b, b_length, b_is_prefix);
}
int wz_strnncoll_any_uca(const charset_descriptor* cs, const uchar* a, uint32_t a_length,
                         const uchar* b, uint32_t b_length, bool b_is_prefix) {
  return strnncoll_uca<any_input>(cs, a, a_length, b, b_length, b_is_prefix);
}
int wz_strnncollsp_ucs2_uca(const charset_descriptor* cs, const uchar* a, uint32_t a_length,
                            const uchar* b, uint32_t b_length) {
  return strnncollsp_uca<ucs2_input>(cs, a, a_length, b, b_length);
}
int wz_strnncollsp_any_uca(const charset_descriptor* cs, const uchar* a, uint32_t a_length,
                           const uchar* b, uint32_t b_length) {
  return strnncollsp_uca<any_input>(cs, a, a_length, b, b_length);
}
uint32_t wz_strnxfrm_ucs2_uca(const charset_descriptor* cs, uchar* dst, uint32_t dst_length,
                              const uchar* src, uint32_t src_length) {
  return strnxfrm_uca<ucs2_input>(cs, dst, dst_length, src, src_length);
}
uint32_t wz_strnxfrm_any_uca(const charset_descriptor* cs, uchar* dst, uint32_t dst_length,
                             const uchar* src, uint32_t src_length) {
  return strnxfrm_uca<any_input>(cs, dst, dst_length, src, src_length);
}
void wz_hash_sort_ucs2_uca(const charset_descriptor* cs, const uchar* key, uint32_t length,
                           uint32_t* nr1, uint32_t* nr2) {
  hash_sort_uca<ucs2_input>(cs, key, length, nr1, nr2);
}
void wz_hash_sort_any_uca(const charset_descriptor* cs, const uchar* key, uint32_t length,
                          uint32_t* nr1, uint32_t* nr2) {
  hash_sort_uca<any_input>(cs, key, length, nr1, nr2);
}

int wz_uca_charcmp(const charset_descriptor* cs, wz_wc_t code1, wz_wc_t code2) {
  if (code1 > 0xFFFF || code2 > 0xFFFF) return code1 != code2;
  const uint32_t page1 = code1 >> 8, page2 = code2 >> 8;
  const uint16_t* const table1 = cs->sort_order_big[page1];
  const uint16_t* const table2 = cs->sort_order_big[page2];
  if (table1 == nullptr || table2 == nullptr) return code1 != code2;
  const uint32_t length1 = cs->sort_order[page1], length2 = cs->sort_order[page2];
  const uint16_t* const row1 = table1 + (code1 & 0xFF) * length1;
  const uint16_t* const row2 = table2 + (code2 & 0xFF) * length2;
  const uint32_t common = length1 < length2 ? length1 : length2;
  if (memcmp(row1, row2, common * sizeof(uint16_t)) != 0) return 1;
  // Equal over the shorter row, whose last cell is 0: the longer string
  // has ended there too, unless the longer row goes on.
  if (length1 > length2) return row1[length2];
  if (length2 > length1) return row2[length1];
  return 0;
}

bool wz_uca_may_contract(const charset_descriptor* cs, wz_wc_t code) {
  if (cs->contractions == nullptr) return false;
  for (uint32_t first = kContractionLookupFirst; first <= kUcaContractionLast; first++) {
    for (uint32_t second = kContractionLookupFirst; second <= kUcaContractionLast; second++) {
      if (contraction_weight(cs->contractions, first, second) != 0) {
        if (wz_uca_charcmp(cs, code, first) == 0) return true;
        break;  // the next first character
      }
    }
  }
  return false;
}

int wz_wildcmp_uca(const charset_descriptor* cs, const char* text, const char* text_end,
                   const char* pattern, const char* pattern_end, int escape, int w_one,
                   int w_many) {
  return wz_wildcmp_unicode_by(cs, text, text_end, pattern, pattern_end, escape, w_one, w_many,
                               [cs](wz_wc_t a, wz_wc_t b) { return wz_uca_charcmp(cs, a, b) == 0; });
}

constinit const collation_handler wz_collation_ucs2_uca_handler = {
    .init = wz_coll_init_uca,
    .strnncoll = wz_strnncoll_ucs2_uca,
    .strnncollsp = wz_strnncollsp_ucs2_uca,
    .strnxfrm = wz_strnxfrm_ucs2_uca,
    .like_range = wz_like_range_ucs2,
    .wildcmp = wz_wildcmp_uca,
    .strcasecmp = nullptr,
    .instr = wz_instr_mb,
    .hash_sort = wz_hash_sort_ucs2_uca,
};

constinit const collation_handler wz_collation_any_uca_handler = {
    .init = wz_coll_init_uca,
    .strnncoll = wz_strnncoll_any_uca,
    .strnncollsp = wz_strnncollsp_any_uca,
    .strnxfrm = wz_strnxfrm_any_uca,
    .like_range = wz_like_range_mb,
    .wildcmp = wz_wildcmp_uca,
    .strcasecmp = nullptr,
    .instr = wz_instr_mb,
    .hash_sort = wz_hash_sort_any_uca,
};

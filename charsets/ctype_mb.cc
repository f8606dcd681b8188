// Operations that any multi-byte set can use once it has its own ismbchar,
// mbcharlen, mb_wc and wc_mb: walking text by characters, case change of
// single bytes, case-insensitive equality, substring search and wildcard
// matching that never split a character, LIKE ranges, display width, and
// the byte-order collation of every multi-byte set's _bin collation.
//
// Every byte is untrusted: a walk steps by the character length that
// ismbchar finds inside [pos, end), and never by more than is left.
#include <algorithm>
#include <cstring>

#include "charsets/ctype_internal.h"
#include "charsets/wz_charset.h"
#include "charsets/wz_uca.h"

namespace {

// Length of the multi-byte character at pos, or 0 for a single byte; never
// more than is left (a set like UCS-2 claims 2 bytes even at the last one).
uint32_t mb_length(const charset_descriptor* cs, const char* pos, const char* end) {
  const uint32_t length = cs->cset->ismbchar(cs, pos, end);
  return static_cast<uint32_t>(std::min<size_t>(length, static_cast<size_t>(end - pos)));
}

// Bytes of the character at pos (pos < end): its multi-byte length, or 1.
size_t mb_step(const charset_descriptor* cs, const char* pos, const char* end) {
  const size_t length = mb_length(cs, pos, end);
  return length == 0 ? 1 : length;
}

uchar at(const char* p) { return static_cast<uchar>(*p); }

void case_mb(const charset_descriptor* cs, const uchar* map, char* pos, char* end) {
  while (pos < end) {
    const uint32_t length = mb_length(cs, pos, end);
    if (length != 0) {
      pos += length;
    } else {
      *pos = static_cast<char>(map[at(pos)]);
      pos++;
    }
  }
}

// The wildcard matcher of the multi-byte sets.  Single bytes compare by
// weight, multi-byte characters byte for byte, and a one-character
// wildcard takes a whole character.
//
// As in the single-byte matcher, a many-character wildcard followed by an
// anchor searches the text for the anchor and matches the rest of the
// pattern from each place found, in two phases: the literals and
// one-character wildcards up to the rest's own many-character wildcard
// (match_segment), then that wildcard's search.  A search answers only 0
// or -1, so once the rest reaches its own search, that search's answer is
// the whole match's: it replaces the current search and nothing recurses.

constexpr int kAtManyWildcard = 2;

struct wild_bytes {
  uchar escape, w_one, w_many;
};

template <typename Weight>
int match_segment(const charset_descriptor* cs, const Weight& weight, const wild_bytes& wb,
                  const char** str_io, const char* str_end, const char** wild_io,
                  const char* wild_end) {
  const char* str = *str_io;
  const char* wild = *wild_io;
  int result = -1;  // no later start can match, until a literal has matched
  while (wild != wild_end) {
    while (at(wild) != wb.w_many && at(wild) != wb.w_one) {
      if (at(wild) == wb.escape && wild + 1 != wild_end) wild++;
      const uint32_t l = mb_length(cs, wild, wild_end);
      if (l != 0) {
        if (static_cast<size_t>(str_end - str) < l || memcmp(str, wild, l) != 0) return 1;
        str += l;
        wild += l;
      } else {
        // A single byte meets only a single byte: the lead byte of a text
        // character is not split off, whatever its weight.
        if (str == str_end || mb_length(cs, str, str_end) != 0 ||
            weight(at(wild)) != weight(at(str)))
          return 1;
        str++;
        wild++;
      }
      if (wild == wild_end) return str != str_end ? 1 : 0;
      result = 1;
    }
    if (at(wild) == wb.w_one) {
      do {
        if (str == str_end) return result;
        str += mb_step(cs, str, str_end);
      } while (++wild != wild_end && at(wild) == wb.w_one);
      if (wild == wild_end) break;
    }
    if (at(wild) == wb.w_many) {
      *str_io = str;
      *wild_io = wild;
      return kAtManyWildcard;
    }
  }
  return str != str_end ? 1 : 0;
}

template <typename Weight>
int wildcmp_mb(const charset_descriptor* cs, const Weight& weight, const char* str,
               const char* str_end, const char* wild, const char* wild_end, int escape,
               int w_one, int w_many) {
  const wild_bytes wb{static_cast<uchar>(escape), static_cast<uchar>(w_one),
                      static_cast<uchar>(w_many)};
  int result = match_segment(cs, weight, wb, &str, str_end, &wild, wild_end);
  while (result == kAtManyWildcard) {
    // Skip the run of wildcards; each one-character wildcard eats a
    // character.
    for (wild++; wild != wild_end; wild++) {
      if (at(wild) == wb.w_many) continue;
      if (at(wild) != wb.w_one) break;
      if (str == str_end) return -1;
      str += mb_step(cs, str, str_end);
    }
    if (wild == wild_end) return 0;
    if (str == str_end) return -1;
    if (at(wild) == wb.escape && wild + 1 != wild_end) wild++;
    const char* const anchor = wild;
    const uint32_t anchor_length = mb_length(cs, wild, wild_end);
    const uchar anchor_weight = weight(at(wild));
    wild += anchor_length == 0 ? 1 : anchor_length;
    for (;;) {
      // Find the anchor: the same bytes, or a single byte of its weight.
      for (;;) {
        if (str == str_end) return -1;
        if (anchor_length != 0) {
          if (static_cast<size_t>(str_end - str) >= anchor_length &&
              memcmp(str, anchor, anchor_length) == 0) {
            str += anchor_length;
            break;
          }
        } else if (mb_length(cs, str, str_end) == 0 && weight(at(str)) == anchor_weight) {
          str++;
          break;
        }
        str += mb_step(cs, str, str_end);
      }
      const char* rest_str = str;
      const char* rest_wild = wild;
      result = match_segment(cs, weight, wb, &rest_str, str_end, &rest_wild, wild_end);
      if (result == kAtManyWildcard) {
        str = rest_str;  // the rest's own search decides
        wild = rest_wild;
        break;
      }
      if (result <= 0) return result;
      if (str == str_end || (wild != wild_end && at(wild) == wb.w_many)) return -1;
    }
  }
  return result;
}

struct by_sort_order {
  const uchar* map;
  uchar operator()(uchar c) const { return map[c]; }
};
struct by_byte {
  uchar operator()(uchar c) const { return c; }
};

}  // namespace

// --- walks ------------------------------------------------------------------

uint32_t wz_numchars_mb(const charset_descriptor* cs, const char* begin, const char* end) {
  uint32_t count = 0;
  for (const char* pos = begin; pos < end; pos += mb_step(cs, pos, end)) count++;
  return count;
}

uint32_t wz_charpos_mb(const charset_descriptor* cs, const char* begin, const char* end,
                       uint32_t n) {
  const char* pos = begin;
  for (; n > 0 && pos < end; n--) pos += mb_step(cs, pos, end);
  const auto offset = static_cast<uint32_t>(pos - begin);
  return n == 0 ? offset : offset + 2;
}

uint32_t wz_well_formed_len_mb(const charset_descriptor* cs, const char* begin, const char* end,
                               uint32_t n) {
  const auto* pos = reinterpret_cast<const uchar*>(begin);
  const auto* const stop = reinterpret_cast<const uchar*>(end);
  for (; n > 0; n--) {
    wz_wc_t code;
    const int length = cs->cset->mb_wc(cs, &code, pos, stop);
    if (length <= 0) break;
    pos += length;
  }
  return static_cast<uint32_t>(pos - reinterpret_cast<const uchar*>(begin));
}

uint32_t wz_numcells_mb(const charset_descriptor* cs, const char* begin, const char* end) {
  const auto* pos = reinterpret_cast<const uchar*>(begin);
  const auto* const stop = reinterpret_cast<const uchar*>(end);
  uint32_t cells = 0;
  while (pos < stop) {
    wz_wc_t code;
    const int length = cs->cset->mb_wc(cs, &code, pos, stop);
    if (length <= 0) {
      pos++;
      continue;
    }
    pos += length;
    cells += 1 + static_cast<uint32_t>(wz_utr11_extra_cells(code));
  }
  return cells;
}

// --- case -------------------------------------------------------------------

void wz_caseup_str_mb(const charset_descriptor* cs, char* text) {
  case_mb(cs, cs->to_upper, text, text + strlen(text));
}

void wz_casedn_str_mb(const charset_descriptor* cs, char* text) {
  case_mb(cs, cs->to_lower, text, text + strlen(text));
}

void wz_caseup_mb(const charset_descriptor* cs, char* text, uint32_t length) {
  case_mb(cs, cs->to_upper, text, text + length);
}

void wz_casedn_mb(const charset_descriptor* cs, char* text, uint32_t length) {
  case_mb(cs, cs->to_lower, text, text + length);
}

int wz_strcasecmp_mb(const charset_descriptor* cs, const char* s, const char* t) {
  const uchar* map = cs->to_upper;
  const char* const s_end = s + strlen(s);
  const char* const t_end = t + strlen(t);
  while (s < s_end) {
    const uint32_t length = mb_length(cs, s, s_end);
    if (length != 0) {
      if (static_cast<size_t>(t_end - t) < length || memcmp(s, t, length) != 0) return 1;
      s += length;
      t += length;
    } else {
      // t's NUL is no character of s: a text that ended is not equal.  A
      // single byte meets only a single byte of t: a multi-byte character
      // that ismbchar finds there, not a byte that merely could begin one
      // (a lone lead byte equals itself).
      if (t == t_end || mb_length(cs, t, t_end) != 0 || map[at(s)] != map[at(t)]) return 1;
      s++;
      t++;
    }
  }
  return static_cast<signed char>(*t);
}

uint32_t wz_instr_mb(const charset_descriptor* cs, const char* text, uint32_t text_length,
                     const char* pattern, uint32_t pattern_length, char_match* match,
                     uint32_t slots) {
  if (pattern_length > text_length) return 0;
  if (pattern_length == 0) {
    if (slots > 0) match[0] = {0, 0, 0};
    return 1;
  }
  const char* const end = text + text_length;
  const char* const last = end - pattern_length;  // the last place a match can start
  const auto* const key = reinterpret_cast<const uchar*>(pattern);
  uint32_t chars = 0;
  for (const char* pos = text; pos <= last; pos += mb_step(cs, pos, end), chars++) {
    if (cs->coll->strnncoll(cs, reinterpret_cast<const uchar*>(pos), pattern_length, key,
                            pattern_length, false) == 0) {
      const auto offset = static_cast<uint32_t>(pos - text);
      if (slots > 0) {
        match[0] = {0, offset, chars};
        if (slots > 1) match[1] = {offset, offset + pattern_length, 0};
      }
      return 2;
    }
  }
  return 0;
}

// --- LIKE -------------------------------------------------------------------

int wz_wildcmp_mb(const charset_descriptor* cs, const char* text, const char* text_end,
                  const char* pattern, const char* pattern_end, int escape, int w_one,
                  int w_many) {
  return wildcmp_mb(cs, by_sort_order{cs->sort_order}, text, text_end, pattern, pattern_end,
                    escape, w_one, w_many);
}

int wz_wildcmp_mb_bin(const charset_descriptor* cs, const char* text, const char* text_end,
                      const char* pattern, const char* pattern_end, int escape, int w_one,
                      int w_many) {
  return wildcmp_mb(cs, by_byte{}, text, text_end, pattern, pattern_end, escape, w_one, w_many);
}

void pad_max_char(const charset_descriptor* cs, char* pos, char* end, bool exact_fit) {
  uchar buf[10];
  const int length = cs->cset->wc_mb(cs, cs->max_sort_char, buf, buf + sizeof(buf));
  while (pos < end) {
    const auto room = static_cast<size_t>(end - pos);
    if (length > 0 && (exact_fit ? room >= static_cast<size_t>(length)
                                 : room > static_cast<size_t>(length))) {
      memcpy(pos, buf, static_cast<size_t>(length));
      pos += length;
    } else {
      *pos++ = ' ';
    }
  }
}

namespace {

// Whether the character of `length` bytes at p, with more pattern after it,
// may begin a contraction of the collation.
bool may_contract(const charset_descriptor* cs, const char* p, size_t length, const char* end) {
  if (cs->contractions == nullptr || static_cast<size_t>(end - p) == length) return false;
  wz_wc_t code;
  const auto* pos = reinterpret_cast<const uchar*>(p);
  return cs->cset->mb_wc(cs, &code, pos, pos + length) > 0 && wz_uca_may_contract(cs, code);
}

}  // namespace

// A key holds res_length / mbmaxlen characters.  The pattern is walked by
// characters, as the matcher walks it: an escape protects the whole
// character after it, and a character, escaped or not, takes one of the
// key's characters.
int wz_like_range_mb(const charset_descriptor* cs, const char* pattern, uint32_t pattern_length,
                     char escape, char w_one, char w_many, uint32_t res_length, char* min_str,
                     char* max_str, uint32_t* min_length, uint32_t* max_length) {
  const char* p = pattern;
  const char* const end = pattern + pattern_length;
  char* min = min_str;
  char* max = max_str;
  char* const min_end = min_str + res_length;
  char* const max_end = max_str + res_length;
  // Every text the rest of the pattern can match lies between the lowest
  // character repeated and the highest one repeated to the end of the key.
  auto fill_after_wildcard = [&] {
    *min_length = static_cast<uint32_t>(min - min_str);
    *max_length = res_length;
    memset(min, static_cast<uchar>(cs->min_sort_char & 0xFF), static_cast<size_t>(min_end - min));
    pad_max_char(cs, max, max_end, true);
  };
  for (uint32_t chars_left = res_length / cs->mbmaxlen; p != end && chars_left > 0;
       chars_left--) {
    if (*p == w_one || *p == w_many) {
      fill_after_wildcard();
      return 0;
    }
    if (*p == escape && p + 1 != end) p++;
    const size_t length = mb_step(cs, p, end);
    if (static_cast<size_t>(min_end - min) < length) break;
    if (may_contract(cs, p, length, end)) {
      fill_after_wildcard();
      return 0;
    }
    memcpy(min, p, length);
    memcpy(max, p, length);
    min += length;
    max += length;
    p += length;
  }
  *min_length = *max_length = static_cast<uint32_t>(min - min_str);
  memset(min, ' ', static_cast<size_t>(min_end - min));
  pad_max_char(cs, max, max_end, false);
  return 0;
}

// --- byte order -------------------------------------------------------------

int wz_strnncoll_mb_bin(const charset_descriptor* cs, const uchar* a, uint32_t a_length,
                        const uchar* b, uint32_t b_length, bool b_is_prefix) {
  return wz_strnncoll_8bit_bin(cs, a, a_length, b, b_length, b_is_prefix);
}

int wz_strnncollsp_mb_bin(const charset_descriptor* cs, const uchar* a, uint32_t a_length,
                          const uchar* b, uint32_t b_length) {
  return wz_strnncollsp_8bit_bin(cs, a, a_length, b, b_length);
}

uint32_t wz_strnxfrm_mb_bin(const charset_descriptor* cs, uchar* dst, uint32_t dst_length,
                            const uchar* src, uint32_t src_length) {
  return wz_strnxfrm_8bit_bin(cs, dst, dst_length, src, src_length);
}

int wz_strcasecmp_mb_bin(const charset_descriptor*, const char* s, const char* t) {
  return strcmp(s, t);
}

void wz_hash_sort_mb_bin(const charset_descriptor* cs, const uchar* key, uint32_t length,
                         uint32_t* nr1, uint32_t* nr2) {
  wz_hash_sort_bin(cs, key, length, nr1, nr2);
}

const collation_handler wz_collation_mb_bin_handler = {
    .strnncoll = wz_strnncoll_mb_bin,
    .strnncollsp = wz_strnncollsp_mb_bin,
    .strnxfrm = wz_strnxfrm_mb_bin,
    .like_range = wz_like_range_simple,
    .wildcmp = wz_wildcmp_mb_bin,
    .strcasecmp = wz_strcasecmp_mb_bin,
    .instr = wz_instr_mb,
    .hash_sort = wz_hash_sort_mb_bin,
};

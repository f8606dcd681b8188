// The table-driven operations of single-byte character sets: counting, case
// through to_upper / to_lower, Unicode through tab_to_uni and the
// from-Unicode index, and comparison, sort keys, wildcards, LIKE ranges,
// search and hashing through sort_order.  The byte-order variants of the
// wildcard matcher and the search share their code here.
#include <algorithm>
#include <cstring>

#include "charsets/compiled_set.h"
#include "charsets/ctype_internal.h"
#include "charsets/wz_charset.h"

namespace {

// Weight of a byte: through the sort order, or the byte itself.
struct by_sort_order {
  const uchar* map;
  uchar operator()(char c) const { return map[static_cast<uchar>(c)]; }
};
struct by_byte {
  uchar operator()(char c) const { return static_cast<uchar>(c); }
};

// The wildcard matcher.  Pattern bytes are tested against the wildcards
// and the escape as unsigned bytes; text and pattern bytes compare by
// weight.
//
// A many-byte wildcard followed by an anchor byte searches the text for the
// anchor and matches the rest of the pattern from each place found.  The
// rest is matched in two phases: the literals and one-byte wildcards up to
// its next many-byte wildcard (match_segment), then that wildcard's own
// search.  Only the first phase can fail in a way that lets the search go
// on (result 1); once the rest reaches its own many-byte wildcard, whatever
// that search gives is the answer of the whole match.  So the nested search
// replaces the current one instead of running inside it, and the matcher
// needs no recursion: a pattern of many wildcards cannot exhaust the stack.

// What match_segment gives besides a final 0, 1 or -1: the pattern has
// reached a many-byte wildcard, at which *str and *wild now stand.
constexpr int kAtManyWildcard = 2;

template <typename Weight>
int match_segment(Weight weight, const char** str_io, const char* str_end, const char** wild_io,
                  const char* wild_end, uchar escape, uchar w_one, uchar w_many) {
  auto at = [](const char* p) { return static_cast<uchar>(*p); };
  const char* str = *str_io;
  const char* wild = *wild_io;
  int result = -1;  // no later start can match, until a literal has matched
  while (wild != wild_end) {
    while (at(wild) != w_many && at(wild) != w_one) {
      if (at(wild) == escape && wild + 1 != wild_end) wild++;
      if (str == str_end || weight(*wild) != weight(*str)) return 1;
      wild++;
      str++;
      if (wild == wild_end) return str != str_end ? 1 : 0;
      result = 1;
    }
    if (at(wild) == w_one) {
      do {
        if (str == str_end) return result;
        str++;
      } while (++wild != wild_end && at(wild) == w_one);
      if (wild == wild_end) break;
    }
    if (at(wild) == w_many) {
      *str_io = str;
      *wild_io = wild;
      return kAtManyWildcard;
    }
  }
  return str != str_end ? 1 : 0;
}

template <typename Weight>
int wildcmp(Weight weight, const char* str, const char* str_end, const char* wild,
            const char* wild_end, uchar escape, uchar w_one, uchar w_many) {
  auto at = [](const char* p) { return static_cast<uchar>(*p); };
  int result = match_segment(weight, &str, str_end, &wild, wild_end, escape, w_one, w_many);
  while (result == kAtManyWildcard) {
    // Skip the run of wildcards; each one-byte wildcard eats a byte.
    for (wild++; wild != wild_end; wild++) {
      if (at(wild) == w_many) continue;
      if (at(wild) != w_one) break;
      if (str == str_end) return -1;
      str++;
    }
    if (wild == wild_end) return 0;
    if (str == str_end) return -1;
    if (at(wild) == escape && wild + 1 != wild_end) wild++;
    const uchar anchor = weight(*wild++);
    for (;;) {
      while (str != str_end && weight(*str) != anchor) str++;
      if (str == str_end) return -1;
      str++;
      const char* rest_str = str;
      const char* rest_wild = wild;
      result = match_segment(weight, &rest_str, str_end, &rest_wild, wild_end, escape, w_one,
                             w_many);
      if (result == kAtManyWildcard) {
        str = rest_str;  // the rest's own search decides
        wild = rest_wild;
        break;
      }
      if (result <= 0) return result;
      if (str == str_end || (wild != wild_end && at(wild) == w_many)) return -1;
    }
  }
  return result;
}

template <typename Weight>
uint32_t instr(Weight weight, const char* text, uint32_t text_length, const char* pattern,
               uint32_t pattern_length, char_match* match, uint32_t slots) {
  if (pattern_length > text_length) return 0;
  if (pattern_length == 0) {
    if (slots > 0) match[0] = {0, 0, 0};
    return 1;
  }
  const uint32_t last = text_length - pattern_length;
  for (uint32_t pos = 0; pos <= last; pos++) {
    uint32_t i = 0;
    while (i < pattern_length && weight(text[pos + i]) == weight(pattern[i])) i++;
    if (i == pattern_length) {
      if (slots > 0) {
        match[0] = {0, pos, pos};
        if (slots > 1) match[1] = {pos, pos + pattern_length, pattern_length};
      }
      return 2;
    }
  }
  return 0;
}

// One page group of the from-Unicode index under construction.
struct page_group {
  uint32_t nchars;
  uint16_t from;
  uint16_t to;
};

}  // namespace

// --- counting and case ------------------------------------------------------

uint32_t wz_mbcharlen_8bit(const charset_descriptor*, uint32_t) { return 1; }

uint32_t wz_numchars_8bit(const charset_descriptor*, const char* begin, const char* end) {
  return static_cast<uint32_t>(end - begin);
}

uint32_t wz_numcells_8bit(const charset_descriptor*, const char* begin, const char* end) {
  return static_cast<uint32_t>(end - begin);
}

uint32_t wz_charpos_8bit(const charset_descriptor*, const char*, const char*, uint32_t n) {
  return n;
}

uint32_t wz_well_formed_len_8bit(const charset_descriptor*, const char* begin, const char* end,
                                 uint32_t n) {
  return std::min(static_cast<uint32_t>(end - begin), n);
}

uint32_t wz_lengthsp_8bit(const charset_descriptor*, const char* text, uint32_t length) {
  while (length > 0 && text[length - 1] == ' ') length--;
  return length;
}

namespace {

// Maps a NUL-terminated text in place, stopping after a byte that maps to
// 0.  The terminator itself is never mapped: a loaded map may send NUL to a
// letter, which would unterminate the text and run the loop past it.
void case_str(const uchar* map, char* text) {
  for (; *text != 0; text++) {
    if ((*text = static_cast<char>(map[static_cast<uchar>(*text)])) == 0) break;
  }
}

}  // namespace

void wz_caseup_str_8bit(const charset_descriptor* cs, char* text) { case_str(cs->to_upper, text); }

void wz_casedn_str_8bit(const charset_descriptor* cs, char* text) { case_str(cs->to_lower, text); }

void wz_caseup_8bit(const charset_descriptor* cs, char* text, uint32_t length) {
  const uchar* map = cs->to_upper;
  for (uint32_t i = 0; i < length; i++) text[i] = static_cast<char>(map[static_cast<uchar>(text[i])]);
}

void wz_casedn_8bit(const charset_descriptor* cs, char* text, uint32_t length) {
  const uchar* map = cs->to_lower;
  for (uint32_t i = 0; i < length; i++) text[i] = static_cast<char>(map[static_cast<uchar>(text[i])]);
}

void wz_fill_8bit(const charset_descriptor*, char* to, uint32_t length, int fill_char) {
  memset(to, fill_char, length);
}

uint32_t wz_scan_8bit(const charset_descriptor* cs, const char* begin, const char* end,
                      int kind) {
  const char* s = begin;
  switch (kind) {
    case WZ_SEQ_INTTAIL:
      if (s >= end || *s != '.') return 0;
      for (s++; s < end && *s == '0'; s++) {
      }
      return static_cast<uint32_t>(s - begin);
    case WZ_SEQ_SPACES:
      while (s < end && (cs->ctype[static_cast<uchar>(*s) + 1] & WZ_CTYPE_SPACE)) s++;
      return static_cast<uint32_t>(s - begin);
    default:
      return 0;
  }
}

// --- Unicode ----------------------------------------------------------------

int wz_mb_wc_8bit(const charset_descriptor* cs, wz_wc_t* code, const uchar* pos,
                  const uchar* end) {
  if (pos >= end) return -1;
  *code = cs->tab_to_uni[*pos];
  return (*code == 0 && *pos != 0) ? 0 : 1;
}

int wz_wc_mb_8bit(const charset_descriptor* cs, wz_wc_t code, uchar* pos, uchar* end) {
  if (pos >= end) return -1;
  const uni_index_entry* row = cs->tab_from_uni;
  if (row == nullptr) return 0;  // no index: nothing is representable
  for (; row->tab != nullptr; row++) {
    if (row->from <= code && code <= row->to) {
      *pos = row->tab[code - row->from];
      return (*pos == 0 && code != 0) ? 0 : 1;
    }
  }
  return 0;
}

int create_fromuni(charset_descriptor* cs, wz_cs_alloc alloc) {
  const uint16_t* to_uni = cs->tab_to_uni;
  if (to_uni == nullptr) return 1;

  page_group groups[256] = {};
  for (uint32_t b = 0; b < 256; b++) {
    uint16_t code = to_uni[b];
    if (code == 0 && b != 0) continue;
    page_group& g = groups[code >> 8];
    if (g.nchars == 0) {
      g.from = g.to = code;
    } else {
      g.from = std::min(g.from, code);
      g.to = std::max(g.to, code);
    }
    g.nchars++;
  }
  // Most populated pages first so that lookups usually stop at the first
  // row; ties by ascending code.  Empty groups sort last.
  std::sort(std::begin(groups), std::end(groups), [](const page_group& a, const page_group& b) {
    if (a.nchars != b.nchars) return a.nchars > b.nchars;
    return a.from < b.from;
  });

  uchar* tabs[256];
  uint32_t used = 0;
  for (; used < 256 && groups[used].nchars != 0; used++) {
    const page_group& g = groups[used];
    size_t size = static_cast<size_t>(g.to - g.from) + 1;
    uchar* tab = static_cast<uchar*>(alloc(size));
    if (tab == nullptr) return 1;
    memset(tab, 0, size);
    for (uint32_t b = 1; b < 256; b++) {
      uint16_t code = to_uni[b];
      if (code != 0 && code >= g.from && code <= g.to) tab[code - g.from] = static_cast<uchar>(b);
    }
    tabs[used] = tab;
  }
  auto* index = static_cast<uni_index_entry*>(alloc((used + 1) * sizeof(uni_index_entry)));
  if (index == nullptr) return 1;
  for (uint32_t i = 0; i < used; i++) index[i] = {groups[i].from, groups[i].to, tabs[i]};
  index[used] = {0, 0, nullptr};
  cs->tab_from_uni = index;
  return 0;
}

int wz_cset_init_8bit(charset_descriptor* cs, wz_cs_alloc alloc) {
  return create_fromuni(cs, alloc);
}

// --- collation --------------------------------------------------------------

void set_max_sort_char(charset_descriptor* cs) {
  const uchar* map = cs->sort_order;
  if (map == nullptr) return;
  uchar best = map[static_cast<uchar>(cs->max_sort_char)];
  for (uint32_t b = 0; b < 256; b++) {
    if (map[b] > best) {
      best = map[b];
      cs->max_sort_char = static_cast<uint16_t>(b);
    }
  }
}

int wz_coll_init_simple(charset_descriptor* cs, wz_cs_alloc) {
  set_max_sort_char(cs);
  return 0;
}

int wz_strnncoll_simple(const charset_descriptor* cs, const uchar* a, uint32_t a_length,
                        const uchar* b, uint32_t b_length, bool b_is_prefix) {
  const uchar* map = cs->sort_order;
  if (b_is_prefix && a_length > b_length) a_length = b_length;
  const uint32_t length = std::min(a_length, b_length);
  for (uint32_t i = 0; i < length; i++) {
    if (map[a[i]] != map[b[i]]) return static_cast<int>(map[a[i]]) - static_cast<int>(map[b[i]]);
  }
  return wz_length_difference(a_length, b_length);
}

int wz_strnncollsp_simple(const charset_descriptor* cs, const uchar* a, uint32_t a_length,
                          const uchar* b, uint32_t b_length) {
  const uchar* map = cs->sort_order;
  const uint32_t length = std::min(a_length, b_length);
  for (uint32_t i = 0; i < length; i++) {
    if (map[a[i]] != map[b[i]]) return static_cast<int>(map[a[i]]) - static_cast<int>(map[b[i]]);
  }
  if (a_length == b_length) return 0;
  return a_length > b_length ? wz_space_tail_sign(a + length, a + a_length, true)
                             : wz_space_tail_sign(b + length, b + b_length, false);
}

uint32_t wz_strnxfrm_simple(const charset_descriptor* cs, uchar* dst, uint32_t dst_length,
                            const uchar* src, uint32_t src_length) {
  const uchar* map = cs->sort_order;
  const uint32_t length = std::min(dst_length, src_length);
  // Four bytes per step: every source byte of a step is read before any of
  // its key bytes is stored, which keeps the in-place case exact.
  uint32_t i = 0;
  for (; i + 4 <= length; i += 4) {
    const uchar w0 = map[src[i]], w1 = map[src[i + 1]], w2 = map[src[i + 2]],
                w3 = map[src[i + 3]];
    dst[i] = w0;
    dst[i + 1] = w1;
    dst[i + 2] = w2;
    dst[i + 3] = w3;
  }
  for (; i < length; i++) dst[i] = map[src[i]];
  if (dst_length > length) memset(dst + length, ' ', dst_length - length);
  return dst_length;
}

// The pattern is walked by characters, as the wildcard matchers walk it:
// in a multi-byte set a wildcard or escape byte may be the trail byte of a
// two-byte character, which is no wildcard there, and an escape protects
// the whole character after it.  A character that does not fit the key
// whole is cut at its end.
int wz_like_range_simple(const charset_descriptor* cs, const char* pattern,
                         uint32_t pattern_length, char escape, char w_one, char w_many,
                         uint32_t res_length, char* min_str, char* max_str,
                         uint32_t* min_length, uint32_t* max_length) {
  const char max_char = static_cast<char>(cs->max_sort_char);
  const char* p = pattern;
  const char* const end = pattern + pattern_length;
  uint32_t built = 0;
  auto copy_character = [&] {
    uint32_t length = cs->cset->ismbchar != nullptr ? cs->cset->ismbchar(cs, p, end) : 0;
    length = std::clamp<uint32_t>(length, 1, static_cast<uint32_t>(end - p));
    const uint32_t fits = std::min(length, res_length - built);
    memcpy(min_str + built, p, fits);
    memcpy(max_str + built, p, fits);
    built += fits;
    p += length;
  };
  while (p != end && built < res_length) {
    if (*p == escape && p + 1 != end) {
      p++;
      copy_character();
    } else if (*p == w_one) {
      min_str[built] = '\0';
      max_str[built] = max_char;
      built++;
      p++;
    } else if (*p == w_many) {
      *min_length = built;
      *max_length = res_length;
      memset(min_str + built, 0, res_length - built);
      memset(max_str + built, static_cast<uchar>(max_char), res_length - built);
      return 0;
    } else {
      copy_character();
    }
  }
  *min_length = *max_length = built;
  memset(min_str + built, ' ', res_length - built);
  memset(max_str + built, ' ', res_length - built);
  return 0;
}

int wz_wildcmp_8bit(const charset_descriptor* cs, const char* text, const char* text_end,
                    const char* pattern, const char* pattern_end, int escape, int w_one,
                    int w_many) {
  return wildcmp(by_sort_order{cs->sort_order}, text, text_end, pattern, pattern_end,
                 static_cast<uchar>(escape), static_cast<uchar>(w_one),
                 static_cast<uchar>(w_many));
}

int wz_wildcmp_bin(const charset_descriptor*, const char* text, const char* text_end,
                   const char* pattern, const char* pattern_end, int escape, int w_one,
                   int w_many) {
  return wildcmp(by_byte{}, text, text_end, pattern, pattern_end, static_cast<uchar>(escape),
                 static_cast<uchar>(w_one), static_cast<uchar>(w_many));
}

int wz_strcasecmp_8bit(const charset_descriptor* cs, const char* s, const char* t) {
  const uchar* map = cs->to_upper;
  for (;; s++, t++) {
    const uchar a = map[static_cast<uchar>(*s)];
    const uchar b = map[static_cast<uchar>(*t)];
    if (a != b) return static_cast<int>(a) - static_cast<int>(b);
    // Equal so far and one text ends: a loaded map may give a letter the
    // weight of NUL, so t's end is tested too, or the walk would leave t.
    if (*s == 0 || *t == 0) return 0;
  }
}

uint32_t wz_instr_simple(const charset_descriptor* cs, const char* text, uint32_t text_length,
                         const char* pattern, uint32_t pattern_length, char_match* match,
                         uint32_t slots) {
  return instr(by_sort_order{cs->sort_order}, text, text_length, pattern, pattern_length,
               match, slots);
}

uint32_t wz_instr_bin(const charset_descriptor*, const char* text, uint32_t text_length,
                      const char* pattern, uint32_t pattern_length, char_match* match,
                      uint32_t slots) {
  return instr(by_byte{}, text, text_length, pattern, pattern_length, match, slots);
}

void wz_hash_sort_simple(const charset_descriptor* cs, const uchar* key, uint32_t length,
                         uint32_t* nr1, uint32_t* nr2) {
  const uchar* map = cs->sort_order;
  for (uint32_t i = 0; i < length; i++) wz_hash_step(nr1, nr2, map[key[i]]);
}

// --- operation tables -------------------------------------------------------

constinit const charset_handler wz_charset_8bit_handler = wz_single_byte_handler({
    .init = wz_cset_init_8bit,
    .mb_wc = wz_mb_wc_8bit,
    .wc_mb = wz_wc_mb_8bit,
});

const collation_handler wz_collation_8bit_simple_ci_handler = {
    .init = wz_coll_init_simple,
    .strnncoll = wz_strnncoll_simple,
    .strnncollsp = wz_strnncollsp_simple,
    .strnxfrm = wz_strnxfrm_simple,
    .like_range = wz_like_range_simple,
    .wildcmp = wz_wildcmp_8bit,
    .strcasecmp = wz_strcasecmp_8bit,
    .instr = wz_instr_simple,
    .hash_sort = wz_hash_sort_simple,
};

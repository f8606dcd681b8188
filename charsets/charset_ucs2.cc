// The ucs2 character set (one 16-bit unit per character, high byte first;
// every code 0x0000-0xFFFF is a character) and its two compiled
// collations: ucs2_general_ci, one uni_plane weight per unit, and ucs2_bin,
// code order.  An odd last byte belongs to no character: the unit loops
// leave it alone.
#include <algorithm>
#include <cstring>

#include "charsets/compiled_set.h"
#include "charsets/ctype_internal.h"
#include "charsets/wz_charset.h"
#include "charsets/wz_number.h"
#include "charsets/wz_uca.h"
#include "charsets/wz_unicode.h"
#include "runtime/wz_byteorder.h"

namespace {

constexpr auto ctype_ucs2 = wz_ascii_ctype(0);
constexpr auto to_lower_ucs2 = wz_ascii_case_map(false);
constexpr auto to_upper_ucs2 = wz_ascii_case_map(true);

constexpr uint32_t kSpaceUnit = 0x0020;

bool is_space_unit(const uchar* p) { return p[0] == 0 && p[1] == ' '; }

// strnncoll over units, each mapped by `weight`.  A unit that is cut off
// (one byte left) on either side while both have input decides by the two
// next bytes.
template <typename Weight>
int compare_units(Weight weight, const uchar* a, uint32_t a_length, const uchar* b,
                  uint32_t b_length, bool b_is_prefix) {
  const uchar* const a_end = a + a_length;
  const uchar* const b_end = b + b_length;
  while (a < a_end && b < b_end) {
    if (a_end - a < 2 || b_end - b < 2) return static_cast<int>(*a) - static_cast<int>(*b);
    const wz_wc_t wa = weight(wz_load_be2(a));
    const wz_wc_t wb = weight(wz_load_be2(b));
    if (wa != wb) return static_cast<int>(wa) - static_cast<int>(wb);
    a += 2;
    b += 2;
  }
  const auto b_left = static_cast<uint32_t>(b_end - b);
  if (b_is_prefix) return wz_length_difference(0, b_left);
  return wz_length_difference(static_cast<uint32_t>(a_end - a), b_left);
}

wz_wc_t by_weight(wz_wc_t code) { return wz_unicode_sort(code); }
wz_wc_t by_code(wz_wc_t code) { return code; }

// The lower-case units of a and b over `length` bytes.  Each text is read
// only in its first a_readable / b_readable bytes; a byte past them counts
// as 0, so that a NUL-terminated text is compared as if padded with NULs.
int casecmp_units(const uchar* a, uint32_t a_readable, const uchar* b, uint32_t b_readable,
                  uint32_t length) {
  auto byte = [](const uchar* text, uint32_t readable, uint32_t i) -> uint32_t {
    return i < readable ? text[i] : 0;
  };
  // Whole units end at length & ~1: `i + 2 <= length` would wrap for a
  // length of 0xFFFFFFFE or more and never end.
  const uint32_t units_end = length & ~1u;
  uint32_t i = 0;
  for (; i < units_end; i += 2) {
    const wz_wc_t ca = wz_unicode_lower(byte(a, a_readable, i) << 8 | byte(a, a_readable, i + 1));
    const wz_wc_t cb = wz_unicode_lower(byte(b, b_readable, i) << 8 | byte(b, b_readable, i + 1));
    if (ca != cb) return static_cast<int>(ca) - static_cast<int>(cb);
  }
  if (i < length) {  // a single byte left: signed bytes
    return static_cast<signed char>(byte(a, a_readable, i)) -
           static_cast<signed char>(byte(b, b_readable, i));
  }
  return 0;
}

template <bool kUpper>
void change_case(char* text, uint32_t length) {
  auto* p = reinterpret_cast<uchar*>(text);
  for (uint32_t i = 0; i < (length & ~1u); i += 2) {
    const wz_wc_t code = wz_load_be2(p + i);
    wz_store_be2(p + i, kUpper ? wz_unicode_upper(code) : wz_unicode_lower(code));
  }
}

void hash_units(const uchar* key, uint32_t length, uint32_t* nr1, uint32_t* nr2) {
  for (uint32_t i = 0; i < (length & ~1u); i += 2) {
    const wz_wc_t weight = wz_unicode_sort(wz_load_be2(key + i));
    wz_hash_step(nr1, nr2, weight & 0xFF);
    wz_hash_step(nr1, nr2, weight >> 8);
  }
}

}  // namespace

// --- characters -------------------------------------------------------------

int wz_ucs2_uni(const charset_descriptor*, wz_wc_t* code, const uchar* pos, const uchar* end) {
  if (end - pos < 2) return -1;
  *code = wz_load_be2(pos);
  return 2;
}

int wz_uni_ucs2(const charset_descriptor*, wz_wc_t code, uchar* pos, uchar* end) {
  if (end - pos < 2) return -1;
  wz_store_be2(pos, code);  // only the low 16 bits are kept
  return 2;
}

uint32_t wz_ismbchar_ucs2(const charset_descriptor*, const char*, const char*) { return 2; }

uint32_t wz_mbcharlen_ucs2(const charset_descriptor*, uint32_t) { return 2; }

uint32_t wz_numchars_ucs2(const charset_descriptor*, const char* begin, const char* end) {
  return static_cast<uint32_t>((end - begin) / 2);
}

uint32_t wz_charpos_ucs2(const charset_descriptor*, const char*, const char*, uint32_t n) {
  return 2 * n;
}

uint32_t wz_well_formed_len_ucs2(const charset_descriptor*, const char* begin, const char* end,
                                 uint32_t n) {
  const uint64_t whole = static_cast<uint64_t>(end - begin) & ~uint64_t{1};
  return static_cast<uint32_t>(std::min(whole, 2 * uint64_t{n}));
}

// Units count from the start of the text: an odd last byte is no space
// unit, and nothing before it is trailing.
uint32_t wz_lengthsp_ucs2(const charset_descriptor*, const char* text, uint32_t length) {
  if (length % 2 != 0) return length;
  const auto* p = reinterpret_cast<const uchar*>(text);
  while (length >= 2 && is_space_unit(p + length - 2)) length -= 2;
  return length;
}

void wz_fill_ucs2(const charset_descriptor*, char* to, uint32_t length, int fill_char) {
  for (; length >= 2; length -= 2) {
    *to++ = 0;
    *to++ = static_cast<char>(fill_char);
  }
}

uint32_t wz_scan_ucs2(const charset_descriptor*, const char* begin, const char* end, int kind) {
  if (kind != WZ_SEQ_SPACES) return 0;
  const char* s = begin;
  while (end - s >= 2 && s[0] == 0 && s[1] == ' ') s += 2;
  return static_cast<uint32_t>(s - begin);
}

void wz_caseup_ucs2(const charset_descriptor*, char* text, uint32_t length) {
  change_case<true>(text, length);
}

void wz_casedn_ucs2(const charset_descriptor*, char* text, uint32_t length) {
  change_case<false>(text, length);
}

void wz_caseup_str_ucs2(const charset_descriptor*, char*) {}

void wz_casedn_str_ucs2(const charset_descriptor*, char*) {}

// --- ucs2_general_ci --------------------------------------------------------

int wz_strnncoll_ucs2(const charset_descriptor*, const uchar* a, uint32_t a_length,
                      const uchar* b, uint32_t b_length, bool b_is_prefix) {
  return compare_units(by_weight, a, a_length, b, b_length, b_is_prefix);
}

int wz_strnncollsp_ucs2(const charset_descriptor*, const uchar* a, uint32_t a_length,
                        const uchar* b, uint32_t b_length) {
  a_length &= ~1u;
  b_length &= ~1u;
  const uint32_t common = std::min(a_length, b_length);
  for (uint32_t i = 0; i < common; i += 2) {
    const wz_wc_t wa = wz_unicode_sort(wz_load_be2(a + i));
    const wz_wc_t wb = wz_unicode_sort(wz_load_be2(b + i));
    if (wa != wb) return static_cast<int>(wa) - static_cast<int>(wb);
  }
  if (a_length == b_length) return 0;
  // The longer text's first unit that is not a space decides: a control
  // character puts it first, anything else last.
  const bool a_longer = a_length > b_length;
  const uchar* rest = a_longer ? a : b;
  const uint32_t rest_length = a_longer ? a_length : b_length;
  for (uint32_t i = common; i < rest_length; i += 2) {
    if (is_space_unit(rest + i)) continue;
    const bool control = rest[i] == 0 && rest[i + 1] < ' ';
    return (control ? -1 : 1) * (a_longer ? 1 : -1);
  }
  return 0;
}

uint32_t wz_strnxfrm_ucs2(const charset_descriptor* cs, uchar* dst, uint32_t dst_length,
                          const uchar* src, uint32_t src_length) {
  const uint32_t units = std::min(dst_length, src_length) & ~1u;
  for (uint32_t i = 0; i < units; i += 2) wz_store_be2(dst + i, wz_unicode_sort(wz_load_be2(src + i)));
  cs->cset->fill(cs, reinterpret_cast<char*>(dst + units), dst_length - units, ' ');
  return dst_length;
}

void wz_hash_sort_ucs2(const charset_descriptor*, const uchar* key, uint32_t length,
                       uint32_t* nr1, uint32_t* nr2) {
  hash_units(key, length, nr1, nr2);
}

int wz_strncasecmp_ucs2(const charset_descriptor*, const char* a, const char* b,
                        uint32_t length) {
  return casecmp_units(reinterpret_cast<const uchar*>(a), length,
                       reinterpret_cast<const uchar*>(b), length, length);
}

// Over the longer text's C-string length; the shorter one reads as NULs
// past its terminator, which itself is read as the 0 it is.
int wz_strcasecmp_ucs2(const charset_descriptor*, const char* s, const char* t) {
  const auto s_length = static_cast<uint32_t>(strlen(s));
  const auto t_length = static_cast<uint32_t>(strlen(t));
  return casecmp_units(reinterpret_cast<const uchar*>(s), s_length,
                       reinterpret_cast<const uchar*>(t), t_length, std::max(s_length, t_length));
}

// The pattern is read in whole units; a special unit is one whose high byte
// is 0 and whose low byte is the escape or a wildcard.  A many-character
// wildcard fills the rest of the minimum with min_sort_char and of the
// maximum with max_sort_char; so does a literal that may begin a
// contraction of the collation when more of the pattern follows it.  The
// end of the pattern pads both keys with space units.  A unit that the
// minimum holds stays as written: a wildcard's min_sort_char and a literal
// U+0000 are the text's lowest characters, and a space in their place
// would be above a control character.
int wz_like_range_ucs2(const charset_descriptor* cs, const char* pattern,
                       uint32_t pattern_length, char escape, char w_one, char w_many,
                       uint32_t res_length, char* min_str, char* max_str,
                       uint32_t* min_length, uint32_t* max_length) {
  const auto* p = reinterpret_cast<const uchar*>(pattern);
  const uchar* const p_end = p + pattern_length;
  auto* min = reinterpret_cast<uchar*>(min_str);
  auto* max = reinterpret_cast<uchar*>(max_str);
  uint32_t built = 0;
  auto special = [](const uchar* unit, char c) {
    return unit[0] == 0 && unit[1] == static_cast<uchar>(c);
  };
  for (; p_end - p >= 2 && res_length - built >= 2; p += 2, built += 2) {
    if (special(p, w_one)) {
      wz_store_be2(min + built, cs->min_sort_char);
      wz_store_be2(max + built, cs->max_sort_char);
      continue;
    }
    if (special(p, w_many)) break;
    if (special(p, escape) && p_end - p >= 4) p += 2;
    const wz_wc_t code = wz_load_be2(p);
    if (p_end - p >= 4 && wz_uca_may_contract(cs, code)) break;
    wz_store_be2(min + built, code);
    wz_store_be2(max + built, code);
  }
  if (p_end - p >= 2 && res_length - built >= 2) {
    *min_length = built;
    *max_length = res_length;
    for (; res_length - built >= 2; built += 2) {
      wz_store_be2(min + built, cs->min_sort_char);
      wz_store_be2(max + built, cs->max_sort_char);
    }
    return 0;
  }
  *min_length = *max_length = built;
  for (; res_length - built >= 2; built += 2) {
    wz_store_be2(min + built, kSpaceUnit);
    wz_store_be2(max + built, kSpaceUnit);
  }
  return 0;
}

int wz_wildcmp_ucs2_ci(const charset_descriptor* cs, const char* text, const char* text_end,
                       const char* pattern, const char* pattern_end, int escape, int w_one,
                       int w_many) {
  return wz_wildcmp_unicode(cs, text, text_end, pattern, pattern_end, escape, w_one, w_many,
                            uni_plane);
}

// --- ucs2_bin ---------------------------------------------------------------

int wz_strnncoll_ucs2_bin(const charset_descriptor*, const uchar* a, uint32_t a_length,
                          const uchar* b, uint32_t b_length, bool b_is_prefix) {
  return compare_units(by_code, a, a_length, b, b_length, b_is_prefix);
}

int wz_strnncollsp_ucs2_bin(const charset_descriptor* cs, const uchar* a, uint32_t a_length,
                            const uchar* b, uint32_t b_length) {
  return wz_strnncoll_ucs2_bin(cs, a, a_length, b, b_length, false);
}

uint32_t wz_strnxfrm_ucs2_bin(const charset_descriptor* cs, uchar* dst, uint32_t dst_length,
                              const uchar* src, uint32_t src_length) {
  const uint32_t length = std::min(dst_length, src_length);
  if (dst != src && length > 0) memmove(dst, src, length);
  if (src_length < dst_length)
    cs->cset->fill(cs, reinterpret_cast<char*>(dst + length), dst_length - length, ' ');
  return dst_length;
}

void wz_hash_sort_ucs2_bin(const charset_descriptor*, const uchar* key, uint32_t length,
                           uint32_t* nr1, uint32_t* nr2) {
  for (uint32_t i = 0; i < length; i++) wz_hash_step(nr1, nr2, key[i]);
}

int wz_strcasecmp_ucs2_bin(const charset_descriptor* cs, const char* s, const char* t) {
  return wz_strcasecmp_ucs2(cs, s, t);
}

int wz_wildcmp_ucs2_bin(const charset_descriptor* cs, const char* text, const char* text_end,
                        const char* pattern, const char* pattern_end, int escape, int w_one,
                        int w_many) {
  return wz_wildcmp_unicode(cs, text, text_end, pattern, pattern_end, escape, w_one, w_many,
                            nullptr);
}

// --- tables -----------------------------------------------------------------

constinit const charset_handler wz_charset_ucs2_handler = {
    .ismbchar = wz_ismbchar_ucs2,
    .mbcharlen = wz_mbcharlen_ucs2,
    .numchars = wz_numchars_ucs2,
    .charpos = wz_charpos_ucs2,
    .well_formed_len = wz_well_formed_len_ucs2,
    .lengthsp = wz_lengthsp_ucs2,
    .numcells = wz_numcells_mb,
    .mb_wc = wz_ucs2_uni,
    .wc_mb = wz_uni_ucs2,
    .caseup_str = wz_caseup_str_ucs2,
    .casedn_str = wz_casedn_str_ucs2,
    .caseup = wz_caseup_ucs2,
    .casedn = wz_casedn_ucs2,
    .snprintf = wz_snprintf_ucs2,
    .long10_to_str = wz_l10tostr_ucs2,
    .longlong10_to_str = wz_ll10tostr_ucs2,
    .fill = wz_fill_ucs2,
    .strntol = wz_strntol_ucs2,
    .strntoul = wz_strntoul_ucs2,
    .strntoll = wz_strntoll_ucs2,
    .strntoull = wz_strntoull_ucs2,
    .strntod = wz_strntod_ucs2,
    .strtoll10 = wz_strtoll10_ucs2,
    .scan = wz_scan_ucs2,
};

const collation_handler wz_collation_ucs2_general_ci_handler = {
    .strnncoll = wz_strnncoll_ucs2,
    .strnncollsp = wz_strnncollsp_ucs2,
    .strnxfrm = wz_strnxfrm_ucs2,
    .like_range = wz_like_range_ucs2,
    .wildcmp = wz_wildcmp_ucs2_ci,
    .strcasecmp = wz_strcasecmp_ucs2,
    .instr = wz_instr_mb,
    .hash_sort = wz_hash_sort_ucs2,
};

const collation_handler wz_collation_ucs2_bin_handler = {
    .strnncoll = wz_strnncoll_ucs2_bin,
    .strnncollsp = wz_strnncollsp_ucs2_bin,
    .strnxfrm = wz_strnxfrm_ucs2_bin,
    .like_range = wz_like_range_ucs2,
    .wildcmp = wz_wildcmp_ucs2_bin,
    .strcasecmp = wz_strcasecmp_ucs2_bin,
    .instr = wz_instr_mb,
    .hash_sort = wz_hash_sort_ucs2_bin,
};

namespace {

constexpr compiled_set ucs2_set = {
    .csname = "ucs2",
    .ctype = ctype_ucs2.data(),
    .to_lower = to_lower_ucs2.data(),
    .to_upper = to_upper_ucs2.data(),
    .mbminlen = 2,
    .mbmaxlen = 2,
    .cset = &wz_charset_ucs2_handler,
};

}  // namespace

constinit charset_descriptor wz_charset_ucs2_general_ci = wz_compiled_descriptor(ucs2_set, {
    .number = 35,
    .state = WZ_CS_PRIMARY | WZ_CS_STRNXFRM | WZ_CS_UNICODE,
    .name = "ucs2_general_ci",
    .sort_order = to_upper_ucs2.data(),
    .max_sort_char = 0xFFFF,
    .coll = &wz_collation_ucs2_general_ci_handler,
});

constinit charset_descriptor wz_charset_ucs2_bin = wz_compiled_descriptor(ucs2_set, {
    .number = 90,
    .state = WZ_CS_BINSORT | WZ_CS_UNICODE,
    .name = "ucs2_bin",
    .max_sort_char = 0xFFFF,
    .coll = &wz_collation_ucs2_bin_handler,
});

// The sjis character set (Shift-JIS: one-byte ASCII and half-width
// katakana, two-byte JIS X 0208) and its collations: sjis_japanese_ci,
// which compares two-byte characters by code, and sjis_bin, byte order.
//
// Trail bytes 40-7E include the ASCII letters, so case changes and
// case-insensitive equality go by characters (the multi-byte forms): a
// byte-wise upper-casing would turn 83 61 into 83 41, another character.
#include <algorithm>

#include "charsets/cjk_collation.h"
#include "charsets/cjk_maps.h"
#include "charsets/compiled_set.h"
#include "charsets/wz_charset.h"
#include "charsets/wz_cjk.h"

namespace {

// Converts between Shift-JIS bytes and Unicode by way of JIS X 0208 row and cell numbers, and
// measures, validates and orders such text. These lead and trail ranges drive the pair checks. The
// leads leave out A1-DF, so a half-width katakana byte cannot be mistaken for the start of a pair.
// Both descriptors at the end share one set of character operations and differ in their collation
// handlers.
constexpr dbcs_classes kSjisClasses({{0x81, 0x9F}, {0xE0, 0xFC}}, {{0x40, 0x7E}, {0x80, 0xFC}});

// Lead bytes and katakana are all classed as punctuation here, so a lookup by single byte never
// takes one for a letter, digit or space.
constexpr auto ctype_sjis = cjk_ctype({{{0x80, 0xFC}, WZ_CTYPE_PUNCT}});
constexpr auto to_lower_sjis = wz_ascii_case_map(false);
constexpr auto to_upper_sjis = wz_ascii_case_map(true);
constexpr auto sort_order_sjis = cjk_sort_order({});

constexpr wz_wc_t kKatakanaFirst = 0xFF61;  // byte A1
constexpr wz_wc_t kKatakanaLast = 0xFF9F;   // byte DF

bool is_katakana(uchar c) { return c >= 0xA1 && c <= 0xDF; }

// The JIS X 0208 row and cell of a lead-trail pair, 0 when the bytes are
// not one.  Each lead holds two rows: trails 40-9E (7F left out) the first,
// 9F-FC the second.
uint32_t sjis_to_jis(uchar lead, uchar trail) {
  // Zero can mark a bad pair because the smallest real result is 2121.
  if (!kSjisClasses.is_lead(lead) || !kSjisClasses.is_trail(trail)) return 0;
  // Subtracting C1 from the upper leads closes the gap between 9F and E0: 9F gives row 5D and E0
  // gives 5F. For 83 41 the row is 2 * 2 + 21 = 25 and the cell 41 - 1F = 22, hence 2522. Leads
  // F0-FC give rows above 7E, outside JIS X 0208.
  const uint32_t row = 2 * (lead - (lead < 0xA0 ? 0x81u : 0xC1u)) + 0x21;
  if (trail >= 0x9F) return (row + 1) << 8 | (trail - 0x7Eu);
  // Trails from 80 up subtract one more to skip the unused 7F, so 7E gives cell 5F and 80 gives
  // cell 60.
  return row << 8 | (trail - (trail >= 0x80 ? 0x20u : 0x1Fu));
}

// The pair of a JIS X 0208 row and cell (both 21-7E).
uint32_t jis_to_sjis(uint32_t jis) {
  const uint32_t row = jis >> 8, cell = jis & 0xFF;
  uint32_t lead = ((row - 0x21) >> 1) + 0x81;
  // Row 5F first computes lead A0, which this moves to E0, past the katakana bytes.
  if (lead > 0x9F) lead += 0x40;
  uint32_t trail;
  if (row & 1) {
    trail = cell + 0x1F;
    // Cell 60 would land on 7F, which is no trail byte, so it and later cells move up by one.
    if (trail >= 0x7F) trail++;
  } else {
    trail = cell + 0x7E;
  }
  return lead << 8 | trail;
}

// Ordering policy for the cjk_family templates. Weight and key both return the code unchanged, so
// comparisons and sort keys built from them follow the same order.
struct sjis_codes {
  static const dbcs_classes& classes() { return kSjisClasses; }
  static uint32_t weight(uint32_t code) { return code; }
  static uint32_t key(uint32_t code) { return code; }
};

}  // namespace

// --- characters -------------------------------------------------------------

uint32_t ismbchar_sjis(const charset_descriptor*, const char* pos, const char* end) {
  return kSjisClasses.ismbchar(pos, end);
}

uint32_t mbcharlen_sjis(const charset_descriptor*, uint32_t c) {
  return kSjisClasses.mbcharlen(c);
}

int wz_mb_wc_sjis(const charset_descriptor*, wz_wc_t* code, const uchar* pos, const uchar* end) {
  if (pos >= end) return -1;
  if (pos[0] < 0x80) {
    *code = pos[0];
    return 1;
  }
  if (is_katakana(pos[0])) {
    *code = kKatakanaFirst + (pos[0] - 0xA1u);
    return 1;
  }
  // A lone last byte that is neither ASCII nor katakana reports missing input, even one such as 80
  // that could not start a pair.
  if (end - pos < 2) return -1;
  const uint32_t jis = sjis_to_jis(pos[0], pos[1]);
  const uint16_t uni = jis == 0 ? 0 : jisx0208_map.to_uni(jis);
  if (uni == 0) return 0;
  *code = uni;
  return 2;
}

int wz_wc_mb_sjis(const charset_descriptor*, wz_wc_t code, uchar* pos, uchar* end) {
  if (pos >= end) return -1;
  // U+005C is left to the JIS map below, although byte 5C decodes to U+005C, so the two directions
  // are not mirror images for this character.
  if (code < 0x80 && code != 0x5C) {
    *pos = static_cast<uchar>(code);
    return 1;
  }
  if (code >= kKatakanaFirst && code <= kKatakanaLast) {
    *pos = static_cast<uchar>(0xA1 + (code - kKatakanaFirst));
    return 1;
  }
  const uint16_t jis = jisx0208_map.from_uni(code);
  // Tested before the room check, so an unmapped code returns 0 even when one byte is left, while
  // a mapped one returns -1.
  if (jis == 0) return 0;
  if (end - pos < 2) return -1;
  const uint32_t sjis = jis_to_sjis(jis);
  pos[0] = static_cast<uchar>(sjis >> 8);
  pos[1] = static_cast<uchar>(sjis);
  return 2;
}

uint32_t wz_numcells_sjis(const charset_descriptor*, const char* begin, const char* end) {
  // Read as unsigned, because with a signed char the bytes from 80 up would pass as ASCII.
  const auto* pos = reinterpret_cast<const uchar*>(begin);
  const auto* const stop = reinterpret_cast<const uchar*>(end);
  uint32_t cells = 0;
  while (pos < stop) {
    if (pos[0] < 0x80 || is_katakana(pos[0])) {
      cells++;
      pos++;
    } else {
      cells += 2;
      // The cut at the end keeps pos from passing stop. A lone lead byte there still counts as two
      // cells.
      pos += std::min<ptrdiff_t>(2, stop - pos);
    }
  }
  return cells;
}

uint32_t wz_well_formed_len_sjis(const charset_descriptor*, const char* begin, const char* end,
                                 uint32_t n) {
  const auto* const start = reinterpret_cast<const uchar*>(begin);
  const auto* const stop = reinterpret_cast<const uchar*>(end);
  const uchar* pos = start;
  // Counts characters in n but returns bytes: 41 B1 83 41 83 with n = 10 gives 4, stopping at the
  // unpaired lead. Pairs are checked by byte range alone, so one without a Unicode mapping still
  // counts as well formed.
  for (; n > 0 && pos < stop; n--) {
    if (pos[0] < 0x80)
      pos++;
    else if (kSjisClasses.pair_at(pos, stop))
      pos += 2;
    else if (is_katakana(pos[0]))
      pos++;
    else
      break;
  }
  return static_cast<uint32_t>(pos - start);
}

// --- sjis_japanese_ci -------------------------------------------------------

int wz_strnncoll_sjis(const charset_descriptor* cs, const uchar* a, uint32_t a_length,
                      const uchar* b, uint32_t b_length, bool b_is_prefix) {
  return cjk_family::strnncoll<sjis_codes>(cs, a, a_length, b, b_length, b_is_prefix);
}

int wz_strnncollsp_sjis(const charset_descriptor* cs, const uchar* a, uint32_t a_length,
                        const uchar* b, uint32_t b_length) {
  return cjk_family::strnncollsp<sjis_codes>(cs, a, a_length, b, b_length);
}

uint32_t wz_strnxfrm_sjis(const charset_descriptor* cs, uchar* dst, uint32_t dst_length,
                          const uchar* src, uint32_t src_length) {
  return cjk_family::strnxfrm<sjis_codes>(cs, dst, dst_length, src, src_length);
}

// --- tables -----------------------------------------------------------------

namespace {

constexpr charset_handler sjis_handler = wz_multi_byte_handler({
    .ismbchar = ismbchar_sjis,
    .mbcharlen = mbcharlen_sjis,
    .well_formed_len = wz_well_formed_len_sjis,
    .numcells = wz_numcells_sjis,
    .mb_wc = wz_mb_wc_sjis,
    .wc_mb = wz_wc_mb_sjis,
});

constexpr collation_handler sjis_japanese_ci_handler = {
    .strnncoll = wz_strnncoll_sjis,
    .strnncollsp = wz_strnncollsp_sjis,
    .strnxfrm = wz_strnxfrm_sjis,
    .like_range = wz_like_range_simple,
    .wildcmp = wz_wildcmp_mb,
    .strcasecmp = wz_strcasecmp_mb,
    .instr = wz_instr_mb,
    .hash_sort = wz_hash_sort_simple,
};

constexpr compiled_set sjis_set = {
    .csname = "sjis",
    .ctype = ctype_sjis.data(),
    .to_lower = to_lower_sjis.data(),
    .to_upper = to_upper_sjis.data(),
    .mbminlen = 1,
    .mbmaxlen = 2,
    .cset = &sjis_handler,
};

}  // namespace

// Constant initialization makes the descriptor usable from other static initializers, yet it stays
// writable at run time.
constinit charset_descriptor wz_charset_sjis_japanese_ci = wz_compiled_descriptor(sjis_set, {
    .number = 13,
    .state = WZ_CS_PRIMARY | WZ_CS_STRNXFRM,
    .name = "sjis_japanese_ci",
    .sort_order = sort_order_sjis.data(),
    .coll = &sjis_japanese_ci_handler,
});

constinit charset_descriptor wz_charset_sjis_bin = wz_compiled_descriptor(sjis_set, {
    .number = 88,
    .state = WZ_CS_BINSORT,
    .name = "sjis_bin",
    .coll = &wz_collation_mb_bin_handler,
});

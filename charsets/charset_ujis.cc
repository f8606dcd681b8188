// The ujis character set (EUC-JP: one-byte ASCII, two-byte JIS X 0208,
// half-width katakana after 8E, three-byte JIS X 0212 after 8F, and
// user-defined rows F5-FE in both) and its collations: ujis_japanese_ci,
// byte by byte through sort_order, and ujis_bin, byte order.
#include <algorithm>

#include "charsets/cjk_collation.h"
#include "charsets/cjk_maps.h"
#include "charsets/compiled_set.h"
#include "charsets/wz_charset.h"
#include "charsets/wz_cjk.h"

namespace {

// Converts text between EUC-JP bytes and Unicode and measures it in characters, bytes and display
// cells. The functions are gathered in ujis_handler, which ujis_set passes to both descriptors, so
// the two collations differ only in how they compare. Both converters return the length in bytes
// on success, 0 when the input has no counterpart, and -1 when bytes or room run out. Each
// function sorts the first byte into ASCII, katakana shift, JIS X 0212 shift or pair by its own
// tests, so a change to the encoding has to be carried through all of them.
constexpr auto ctype_ujis = cjk_ctype({{{0x8E, 0x8F}, WZ_CTYPE_PUNCT},
                                       {{0xA1, 0xFE}, WZ_CTYPE_PUNCT}});
constexpr auto to_lower_ujis = wz_ascii_case_map(false);
constexpr auto to_upper_ujis = wz_ascii_case_map(true);
constexpr auto sort_order_ujis = cjk_sort_order({});

constexpr uchar kKatakanaShift = 0x8E;  // SS2: a half-width katakana follows
constexpr uchar kJisX0212Shift = 0x8F;  // SS3: a JIS X 0212 pair follows
// These 63 codes run in step with the trail bytes A1-DF, so an offset converts them and no map is
// needed: 8E B1 is FF61 + 10 = U+FF71.
constexpr wz_wc_t kKatakanaFirst = 0xFF61;
constexpr wz_wc_t kKatakanaLast = 0xFF9F;
// User-defined rows F5-FE, 94 cells each: after no shift U+E000-U+E3AB,
// after SS3 U+E3AC-U+E757.
constexpr uchar kUserRowFirst = 0xF5;
constexpr wz_wc_t kUserCodes = 10 * 94;
constexpr wz_wc_t kUser0208First = 0xE000;
constexpr wz_wc_t kUser0212First = kUser0208First + kUserCodes;

bool in(uchar c, uchar first, uchar last) { return c >= first && c <= last; }
bool is_euc_byte(uchar c) { return in(c, 0xA1, 0xFE); }

// Setting the high bit of each half turns a JIS row and cell into EUC bytes: 0x2422 becomes A4 A2.
// The caller must have checked that two bytes fit.
void put_pair(uchar* pos, uint32_t row_cell) {
  pos[0] = static_cast<uchar>((row_cell >> 8) | 0x80);
  pos[1] = static_cast<uchar>(row_cell | 0x80);
}

}  // namespace

// --- characters -------------------------------------------------------------

uint32_t ismbchar_ujis(const charset_descriptor*, const char* pos, const char* end) {
  const auto* p = reinterpret_cast<const uchar*>(pos);
  const ptrdiff_t left = end - pos;
  // Every multi-byte character needs two bytes or more. The result 0 covers ASCII as well as a
  // broken or cut sequence, so it does not tell them apart.
  if (left < 2) return 0;
  if (is_euc_byte(p[0])) return is_euc_byte(p[1]) ? 2 : 0;
  if (p[0] == kKatakanaShift) return in(p[1], 0xA1, 0xDF) ? 2 : 0;
  if (p[0] == kJisX0212Shift) return left >= 3 && is_euc_byte(p[1]) && is_euc_byte(p[2]) ? 3 : 0;
  return 0;
}

// Judges by the first byte alone and does not look at what follows. Bytes that start no character,
// such as 80 or FF, count as length 1.
uint32_t mbcharlen_ujis(const charset_descriptor*, uint32_t c) {
  if (c == kJisX0212Shift) return 3;
  return c == kKatakanaShift || (c >= 0xA1 && c <= 0xFE) ? 2 : 1;
}

int wz_mb_wc_euc_jp(const charset_descriptor*, wz_wc_t* code, const uchar* pos,
                    const uchar* end) {
  if (pos >= end) return -1;
  const uchar c = pos[0];
  if (c < 0x80) {
    *code = c;
    return 1;
  }
  if (end - pos < 2) return -1;
  if (is_euc_byte(c)) {
    if (!is_euc_byte(pos[1])) return 0;
    // The user-defined rows are computed and must be taken before the map lookup. F5 A1 gives
    // U+E000 and FE FE gives E000 + 94 * 9 + 93 = U+E3AB.
    if (c >= kUserRowFirst) {
      *code = kUser0208First + 94 * (c - kUserRowFirst) + (pos[1] - 0xA1u);
      return 2;
    }
    // The map is keyed by 7-bit row and cell, so A4 A2 is looked up as 0x2422. A result of 0 means
    // the cell is unassigned.
    const uint16_t uni = jisx0208_map.to_uni((c - 0x80u) << 8 | (pos[1] - 0x80u));
    if (uni == 0) return 0;
    *code = uni;
    return 2;
  }
  if (c == kKatakanaShift) {
    if (!in(pos[1], 0xA1, 0xDF)) return 0;
    *code = kKatakanaFirst + (pos[1] - 0xA1u);
    return 2;
  }
  if (c == kJisX0212Shift) {
    if (!is_euc_byte(pos[1])) return 0;
    // The second byte is tested before the length, so 8F 41 is reported as invalid (0), while 8F
    // A1 at the end of the text asks for more input (-1).
    if (end - pos < 3) return -1;
    if (!is_euc_byte(pos[2])) return 0;
    if (pos[1] >= kUserRowFirst) {
      *code = kUser0212First + 94 * (pos[1] - kUserRowFirst) + (pos[2] - 0xA1u);
      return 3;
    }
    const uint16_t uni = jisx0212_map.to_uni((pos[1] - 0x80u) << 8 | (pos[2] - 0x80u));
    if (uni == 0) return 0;
    *code = uni;
    return 3;
  }
  return 0;
}

int wz_wc_mb_euc_jp(const charset_descriptor*, wz_wc_t code, uchar* pos, uchar* end) {
  if (pos >= end) return -1;
  const ptrdiff_t room = end - pos;
  if (code < 0x80) {
    *pos = static_cast<uchar>(code);
    return 1;
  }
  // The order of the lookups decides the bytes written: a code held by both maps goes out in the
  // two-byte JIS X 0208 form, never after 8F.
  if (const uint16_t jis = jisx0208_map.from_uni(code)) {
    if (room < 2) return -1;
    put_pair(pos, jis);
    return 2;
  }
  if (code >= kKatakanaFirst && code <= kKatakanaLast) {
    if (room < 2) return -1;
    pos[0] = kKatakanaShift;
    pos[1] = static_cast<uchar>(0xA1 + (code - kKatakanaFirst));
    return 2;
  }
  if (const uint16_t jis = jisx0212_map.from_uni(code)) {
    if (room < 3) return -1;
    pos[0] = kJisX0212Shift;
    put_pair(pos + 1, jis);
    return 3;
  }
  if (code >= kUser0208First && code < kUser0208First + kUserCodes) {
    if (room < 2) return -1;
    const wz_wc_t offset = code - kUser0208First;
    // Quotient and remainder undo the row arithmetic of wz_mb_wc_euc_jp: U+E05E has offset 94, so
    // row F5 + 1 and cell A1 + 0 give F6 A1.
    pos[0] = static_cast<uchar>(kUserRowFirst + offset / 94);
    pos[1] = static_cast<uchar>(0xA1 + offset % 94);
    return 2;
  }
  if (code >= kUser0212First && code < kUser0212First + kUserCodes) {
    if (room < 3) return -1;
    const wz_wc_t offset = code - kUser0212First;
    pos[0] = kJisX0212Shift;
    pos[1] = static_cast<uchar>(kUserRowFirst + offset / 94);
    pos[2] = static_cast<uchar>(0xA1 + offset % 94);
    return 3;
  }
  return 0;
}

// Returns the bytes taken up by at most n leading characters, stopping before the first broken or
// cut one. Only byte ranges are tested, so a pair that the maps leave unassigned still counts
// here.
uint32_t wz_well_formed_len_ujis(const charset_descriptor*, const char* begin, const char* end,
                                 uint32_t n) {
  const auto* const start = reinterpret_cast<const uchar*>(begin);
  const auto* const stop = reinterpret_cast<const uchar*>(end);
  const uchar* pos = start;
  for (; n > 0 && pos < stop; n--) {
    const uchar c = pos[0];
    const ptrdiff_t left = stop - pos;
    ptrdiff_t length;
    bool whole;
    if (c < 0x80) {
      length = 1;
      whole = true;
    } else if (c == kKatakanaShift) {
      length = 2;
      whole = left >= 2 && in(pos[1], 0xA0, 0xDF);
    } else if (c == kJisX0212Shift) {
      length = 3;
      whole = left >= 3 && is_euc_byte(pos[1]) && is_euc_byte(pos[2]);
    } else {
      length = 2;
      whole = is_euc_byte(c) && left >= 2 && is_euc_byte(pos[1]);
    }
    // The check comes before the step, so pos never passes stop and the result covers whole
    // characters only.
    if (!whole) break;
    pos += length;
  }
  return static_cast<uint32_t>(pos - start);
}

// Half-width katakana take one cell although they take two bytes; other multi-byte characters take
// two cells. The bytes A4 A2 8E B1 41 make 2 + 1 + 1 = 4 cells.
uint32_t wz_numcells_eucjp(const charset_descriptor*, const char* begin, const char* end) {
  const auto* pos = reinterpret_cast<const uchar*>(begin);
  const auto* const stop = reinterpret_cast<const uchar*>(end);
  uint32_t cells = 0;
  while (pos < stop) {
    ptrdiff_t length;
    if (pos[0] == kKatakanaShift) {
      cells += 1;
      length = 2;
    } else if (pos[0] == kJisX0212Shift) {
      cells += 2;
      length = 3;
    } else if (pos[0] >= 0x80) {
      cells += 2;
      length = 2;
    } else {
      cells += 1;
      length = 1;
    }
    // Trail bytes are not examined, so a character cut off by the end is still counted in full.
    // The limit keeps pos from running past stop.
    pos += std::min(length, stop - pos);
  }
  return cells;
}

// --- tables -----------------------------------------------------------------

namespace {

constexpr charset_handler ujis_handler = wz_multi_byte_handler({
    .ismbchar = ismbchar_ujis,
    .mbcharlen = mbcharlen_ujis,
    .well_formed_len = wz_well_formed_len_ujis,
    .numcells = wz_numcells_eucjp,
    .mb_wc = wz_mb_wc_euc_jp,
    .wc_mb = wz_wc_mb_euc_jp,
});

constexpr compiled_set ujis_set = {
    .csname = "ujis",
    .ctype = ctype_ujis.data(),
    .to_lower = to_lower_ujis.data(),
    .to_upper = to_upper_ujis.data(),
    .mbminlen = 1,
    .mbmaxlen = 3,
    .cset = &ujis_handler,
};

}  // namespace

constinit charset_descriptor wz_charset_ujis_japanese_ci = wz_compiled_descriptor(ujis_set, {
    .number = 12,
    .state = WZ_CS_PRIMARY,
    .name = "ujis_japanese_ci",
    .sort_order = sort_order_ujis.data(),
    .coll = &cjk_simple_ci_handler,
});

// sort_order is left null, which stands for byte order.
constinit charset_descriptor wz_charset_ujis_bin = wz_compiled_descriptor(ujis_set, {
    .number = 91,
    .state = WZ_CS_BINSORT,
    .name = "ujis_bin",
    .coll = &wz_collation_mb_bin_handler,
});

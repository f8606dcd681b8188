// The big5 character set (traditional Chinese; one or two bytes a
// character) and its collations: big5_chinese_ci, which compares two-byte
// characters by code and builds sort keys from their stroke-count groups,
// and big5_bin, byte order.
#include <algorithm>
#include <array>
#include <iterator>

#include "charsets/cjk_collation.h"
#include "charsets/cjk_maps.h"
#include "charsets/compiled_set.h"
#include "charsets/wz_charset.h"
#include "charsets/wz_cjk.h"

namespace {

// A trail may be an ASCII byte: 40-7E takes in the letters and the backslash, 5C. A byte's role is
// therefore known only when text is read from the start of a character.
constexpr dbcs_classes kBig5Classes({{0xA1, 0xF9}}, {{0x40, 0x7E}, {0xA1, 0xFE}});

constexpr auto ctype_big5 = cjk_ctype({});
constexpr auto to_lower_big5 = wz_ascii_case_map(false);
constexpr auto to_upper_big5 = wz_ascii_case_map(true);
// Only big5_chinese_ci is given this table below; big5_bin names no sort_order.
constexpr auto sort_order_big5 =
    cjk_sort_order({{0x5B, 0x5C}, {0x5C, 0x5D}, {0x5D, 0x5B}, {0x60, 0x45}, {0x7E, 0x59}});

// Stroke-count groups: codes first..last have the key of their group, the
// first code of its main range.  One line per group; the ranges are plain
// 16-bit ranges, trail class or not.
struct stroke_range {
  // Both ends are inclusive, so a group of one code has first equal to last.
  uint16_t first;
  uint16_t last;
  // Ranges far apart share a key: A442-A453 and C940-C944 both carry A442, so their characters
  // sort as one group.
  uint16_t key;
};

// The lines are ordered by key, not by code, so this table cannot be searched directly;
// kStrokeRanges is the copy to search. A new range may go on any line, as long as it overlaps no
// other.
constexpr stroke_range kStrokeGroups[] = {
    {0xA440, 0xA441, 0xA440},
    {0xA442, 0xA453, 0xA442}, {0xC940, 0xC944, 0xA442},
    {0xA454, 0xA47E, 0xA454}, {0xC945, 0xC94C, 0xA454},
    {0xA4A1, 0xA4FD, 0xA4A1}, {0xC94D, 0xC962, 0xA4A1},
    {0xA4FE, 0xA5DF, 0xA4FE}, {0xC963, 0xC9AA, 0xA4FE},
    {0xA5E0, 0xA6E9, 0xA5E0}, {0xC9AB, 0xCA59, 0xA5E0},
    {0xA6EA, 0xA8C2, 0xA6EA}, {0xCA5A, 0xCBB0, 0xA6EA},
    {0xA260, 0xA260, 0xA8C3}, {0xA8C3, 0xAB44, 0xA8C3}, {0xCBB1, 0xCDDC, 0xA8C3},
    {0xA259, 0xA259, 0xAB45}, {0xAB45, 0xADBB, 0xAB45}, {0xCDDD, 0xD0C7, 0xAB45}, {0xF9DA, 0xF9DA, 0xAB45},
    {0xA25A, 0xA25A, 0xADBC}, {0xADBC, 0xB0AD, 0xADBC}, {0xD0C8, 0xD44A, 0xADBC},
    {0xA25B, 0xA25C, 0xB0AE}, {0xB0AE, 0xB3C2, 0xB0AE}, {0xD44B, 0xD850, 0xB0AE},
    {0xB3C3, 0xB6C2, 0xB3C3}, {0xD851, 0xDCB0, 0xB3C3}, {0xF9DB, 0xF9DB, 0xB3C3},
    {0xA25D, 0xA25D, 0xB6C3}, {0xA25F, 0xA25F, 0xB6C3}, {0xB6C3, 0xB9AB, 0xB6C3}, {0xC6A1, 0xC6A1, 0xB6C3}, {0xDCB1, 0xE0EF, 0xB6C3}, {0xF9D6, 0xF9D6, 0xB6C3}, {0xF9D8, 0xF9D8, 0xB6C3},
    {0xB9AC, 0xBBF4, 0xB9AC}, {0xE0F0, 0xE4E5, 0xB9AC}, {0xF9DC, 0xF9DC, 0xB9AC},
    {0xA261, 0xA261, 0xBBF5}, {0xBBF5, 0xBEA6, 0xBBF5}, {0xE4E6, 0xE8F3, 0xBBF5},
    {0xA25E, 0xA25E, 0xBEA7}, {0xBEA7, 0xC074, 0xBEA7}, {0xE8F4, 0xECB8, 0xBEA7}, {0xF9D7, 0xF9D7, 0xBEA7}, {0xF9D9, 0xF9D9, 0xBEA7},
    {0xC075, 0xC24E, 0xC075}, {0xECB9, 0xEFB6, 0xC075},
    {0xC24F, 0xC35E, 0xC24F}, {0xEFB7, 0xF1EA, 0xC24F},
    {0xC35F, 0xC454, 0xC35F}, {0xF1EB, 0xF3FC, 0xC35F},
    {0xC455, 0xC4D6, 0xC455}, {0xF3FD, 0xF5BF, 0xC455},
    {0xC4D7, 0xC56A, 0xC4D7}, {0xF5C0, 0xF6D5, 0xC4D7},
    {0xC56B, 0xC5C7, 0xC56B}, {0xF6D6, 0xF7CF, 0xC56B},
    {0xC5C8, 0xC5F0, 0xC5C8}, {0xF7D0, 0xF8A4, 0xC5C8},
    {0xC5F1, 0xC654, 0xC5F1}, {0xF8A5, 0xF8ED, 0xC5F1},
    {0xC655, 0xC664, 0xC655}, {0xF8EE, 0xF96A, 0xC655},
    {0xC665, 0xC66B, 0xC665}, {0xF96B, 0xF9A1, 0xC665},
    {0xC66C, 0xC675, 0xC66C}, {0xF9A2, 0xF9B9, 0xC66C},
    {0xC676, 0xC678, 0xC676}, {0xF9BA, 0xF9C5, 0xC676},
    {0xC679, 0xC67C, 0xC679}, {0xF9C7, 0xF9CB, 0xC679},
    {0xC67D, 0xC67D, 0xC67D}, {0xF9CC, 0xF9CF, 0xC67D},
    {0xC67E, 0xC67E, 0xC67E}, {0xF9D1, 0xF9D1, 0xC67E},
    {0xF9C6, 0xF9C6, 0xF9C6}, {0xF9D2, 0xF9D2, 0xF9C6},
    {0xF9D0, 0xF9D0, 0xF9D0},
    {0xF9D3, 0xF9D3, 0xF9D3},
    {0xF9D4, 0xF9D4, 0xF9D4},
    {0xF9D5, 0xF9D5, 0xF9D5},
};
// Lower than every group's key, the least of which is A440, so characters without a group sort
// before those that have one.
constexpr uint16_t kNoStrokeGroup = 0xA140;

// The groups' ranges in code order, for a binary search; no two overlap.
constexpr auto kStrokeRanges = [] {
  std::array<stroke_range, std::size(kStrokeGroups)> sorted{};
  std::copy(std::begin(kStrokeGroups), std::end(kStrokeGroups), sorted.begin());
  // Sorting by first alone is enough, because ranges that do not overlap have their last codes in
  // the same order.
  std::sort(sorted.begin(), sorted.end(),
            [](const stroke_range& a, const stroke_range& b) { return a.first < b.first; });
  return sorted;
}();
// Stops the build if an edit to the groups breaks what the binary search relies on: big5strokexfrm
// looks at a single range, so a second one holding the same code would be missed.
static_assert([] {
  for (size_t i = 0; i < kStrokeRanges.size(); i++) {
    if (kStrokeRanges[i].first > kStrokeRanges[i].last) return false;
    // Neighbours may touch, as A440-A441 and A442-A453 do, but may not share a code.
    if (i > 0 && kStrokeRanges[i - 1].last >= kStrokeRanges[i].first) return false;
  }
  return true;
}());

// The policy that the cjk_family templates take for this collation. Weight and key differ on
// purpose of use: A442 and A443 have different weights but the same key, A442, so equal sort keys
// do not prove that two strings compare equal.
struct big5_order {
  static const dbcs_classes& classes() { return kBig5Classes; }
  static uint32_t weight(uint32_t code) { return code; }
  static uint32_t key(uint32_t code) { return big5strokexfrm(static_cast<uint16_t>(code)); }
};

}  // namespace

// Finds the first range that begins above the code and steps back one. For C945 that is C94D-C962,
// and the step back gives C945-C94C with key A454.
uint16_t big5strokexfrm(uint16_t code) {
  // The last range that begins at or below the code.
  const auto* after = std::upper_bound(
      kStrokeRanges.begin(), kStrokeRanges.end(), code,
      [](uint16_t c, const stroke_range& r) { return c < r.first; });
  // Codes below A259, the lowest start, have no range before them, and stepping back would leave
  // the array.
  if (after == kStrokeRanges.begin()) return kNoStrokeGroup;
  const stroke_range& r = *(after - 1);
  // The range found may end before the code: A262 lands on A261-A261, which does not hold it, and
  // gets A140.
  return code <= r.last ? r.key : kNoStrokeGroup;
}

// --- characters -------------------------------------------------------------

uint32_t ismbchar_big5(const charset_descriptor*, const char* pos, const char* end) {
  return kBig5Classes.ismbchar(pos, end);
}

// Sees the lead byte alone, so its answer does not show that a valid trail follows; ismbchar_big5
// is given the text and its end.
uint32_t mbcharlen_big5(const charset_descriptor*, uint32_t c) {
  return kBig5Classes.mbcharlen(c);
}

int wz_mb_wc_big5(const charset_descriptor*, wz_wc_t* code, const uchar* pos,
                  const uchar* end) {
  // The 0 means that the map is looked up by the code as it stands in the text, with no high bits
  // to strip.
  return pair_mb_wc(big5_map, 0, code, pos, end);
}

int wz_wc_mb_big5(const charset_descriptor*, wz_wc_t code, uchar* pos, uchar* end) {
  return pair_wc_mb(big5_map, 0, code, pos, end);
}

// Returns a length in bytes, while n limits the characters. For 41 A4 40 FF and n = 10 it takes
// one byte, then a pair, and stops at FF, which is no lead: the result is 3.
uint32_t wz_well_formed_len_big5(const charset_descriptor*, const char* begin, const char* end,
                                 uint32_t n) {
  const auto* const start = reinterpret_cast<const uchar*>(begin);
  const auto* const stop = reinterpret_cast<const uchar*>(end);
  const uchar* pos = start;
  // A pair uses up one of n just as a single byte does, and the loop ends at whichever comes
  // first, the count or the end of the text.
  for (; n > 0 && pos < stop; n--) {
    if (pos[0] < 0x80)
      pos++;
    else if (kBig5Classes.pair_at(pos, stop))
      pos += 2;
    else
      break;
  }
  return static_cast<uint32_t>(pos - start);
}

// --- big5_chinese_ci --------------------------------------------------------

int wz_strnncoll_big5(const charset_descriptor* cs, const uchar* a, uint32_t a_length,
                      const uchar* b, uint32_t b_length, bool b_is_prefix) {
  return cjk_family::strnncoll<big5_order>(cs, a, a_length, b, b_length, b_is_prefix);
}

int wz_strnncollsp_big5(const charset_descriptor* cs, const uchar* a, uint32_t a_length,
                        const uchar* b, uint32_t b_length) {
  return cjk_family::strnncollsp<big5_order>(cs, a, a_length, b, b_length);
}

// Works from big5_order's keys, not its weights, so strings that differ only within a stroke-count
// group give the same sort key.
uint32_t wz_strnxfrm_big5(const charset_descriptor* cs, uchar* dst, uint32_t dst_length,
                          const uchar* src, uint32_t src_length) {
  return cjk_family::strnxfrm<big5_order>(cs, dst, dst_length, src, src_length);
}

// --- tables -----------------------------------------------------------------

constinit const charset_handler wz_charset_big5_handler = wz_multi_byte_handler({
    .ismbchar = ismbchar_big5,
    .mbcharlen = mbcharlen_big5,
    .well_formed_len = wz_well_formed_len_big5,
    .numcells = wz_numcells_8bit,
    .mb_wc = wz_mb_wc_big5,
    .wc_mb = wz_wc_mb_big5,
});

// Only the two comparisons and the sort key are particular to big5; the other entries are shared
// functions.
constinit const collation_handler wz_collation_big5_chinese_ci_handler = {
    .strnncoll = wz_strnncoll_big5,
    .strnncollsp = wz_strnncollsp_big5,
    .strnxfrm = wz_strnxfrm_big5,
    .like_range = wz_like_range_simple,
    .wildcmp = wz_wildcmp_mb,
    .strcasecmp = wz_strcasecmp_mb,
    .instr = wz_instr_mb,
    .hash_sort = wz_hash_sort_simple,
};

namespace {

// Both collations are built from this set, so they agree on characters and conversion and differ
// only in order. The maximum of 2 has to match kBig5Classes, which knows no longer character.
constexpr compiled_set big5_set = {
    .csname = "big5",
    .ctype = ctype_big5.data(),
    .to_lower = to_lower_big5.data(),
    .to_upper = to_upper_big5.data(),
    .mbminlen = 1,
    .mbmaxlen = 2,
    .cset = &wz_charset_big5_handler,
};

}  // namespace

// Carries WZ_CS_STRNXFRM, which big5_bin does not, along with the handler that builds the
// stroke-count keys.
constinit charset_descriptor wz_charset_big5_chinese_ci = wz_compiled_descriptor(big5_set, {
    .number = 1,
    .state = WZ_CS_PRIMARY | WZ_CS_STRNXFRM,
    .name = "big5_chinese_ci",
    .sort_order = sort_order_big5.data(),
    .coll = &wz_collation_big5_chinese_ci_handler,
});

// Not primary: that flag belongs to big5_chinese_ci, and this one takes the shared multi-byte
// binary handler.
constinit charset_descriptor wz_charset_big5_bin = wz_compiled_descriptor(big5_set, {
    .number = 84,
    .state = WZ_CS_BINSORT,
    .name = "big5_bin",
    .coll = &wz_collation_mb_bin_handler,
});

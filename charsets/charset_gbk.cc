// The gbk character set (simplified Chinese, extended; one or two bytes a
// character) and its collations: gbk_chinese_ci, which weighs two-byte
// characters by their position in gbk_order, and gbk_bin, byte order.
#include <array>
#include <iterator>

#include "charsets/cjk_collation.h"
#include "charsets/cjk_maps.h"
#include "charsets/compiled_set.h"
#include "charsets/wz_charset.h"
#include "charsets/wz_cjk.h"

namespace {

// Trails leave out 7F, which splits them into runs of 63 and 127. With 126 leads that makes 23940
// pairs.
constexpr dbcs_classes kGbkClasses({{0x81, 0xFE}}, {{0x40, 0x7E}, {0x80, 0xFE}});

constexpr auto ctype_gbk = cjk_ctype({{{0xA1, 0xFE}, WZ_CTYPE_UPPER | WZ_CTYPE_LOWER}});
constexpr auto to_lower_gbk = wz_ascii_case_map(false);
constexpr auto to_upper_gbk = wz_ascii_case_map(true);
constexpr auto sort_order_gbk =
    cjk_sort_order({{0x5B, 0x5C}, {0x5C, 0x5D}, {0x5D, 0x5B}, {0x7E, 0x59}});

// 63 trails in 40-7E plus 127 in 80-FE.
constexpr uint32_t kTrailPlaces = 190;
// Added to a position to make a weight. The last pair's position, 23939, gives 33024 + 23939 =
// 56963, which still fits in 16 bits.
constexpr uint32_t kWeightBase = 0x8100;

// The place of a lead-trail pair: 190 trail places per lead, the trails
// 40-7E and 80-FE in order.
constexpr uint32_t gbk_index(uint32_t code) {
  // The pair must be valid: a lead below 81 would wrap around in unsigned arithmetic.
  const uint32_t lead = code >> 8, trail = code & 0xFF;
  // Subtracting one more from the upper run closes the gap at 7F: 7E has place 62 and 80 has 63.
  // So 8140 is 0, 8180 is 63 and 8240 is 190.
  return (lead - 0x81) * kTrailPlaces + (trail <= 0x7F ? trail - 0x40 : trail - 0x41);
}

// Codes whose position is fixed; every other code takes the free positions
// in ascending code order.
struct fixed_position {
  uint16_t code;
  // Counts from 0, without kWeightBase.
  uint16_t position;
};

// No code and no position may appear twice; either mistake stops the build, while the order is
// being made or at the is_permutation check.
constexpr fixed_position kFixedPositions[] = {
    {0xA996, 0},
    {0xA1A1, 11},
    {0xA1A2, 34},
    {0xA3B0, 340},
    {0xA3C1, 432},
    {0xA3E1, 433},
    {0xB0A2, 851},
    {0xB0A1, 852},
    {0xB0C5, 1058},
    {0x8140, 8653},
    {0x8141, 14277},
    {0xF7FE, 20330},
    {0xD7F9, 21777},
};

// Places the fixed codes first, then deals out what is left. 8140 and 8141 are fixed and position
// 0 belongs to A996, so 8142 gets 1, and so on to 814B with 10; 814C gets 12, because A1A1 holds
// 11.
constexpr std::array<uint16_t, kGbkOrderSize> make_gbk_order() {
  std::array<uint16_t, kGbkOrderSize> order{};
  std::array<bool, kGbkOrderSize> fixed{}, taken{};
  // Marks each entry twice, by code index and by position, since the second pass skips the two
  // independently.
  for (const fixed_position& f : kFixedPositions) {
    order[gbk_index(f.code)] = f.position;
    fixed[gbk_index(f.code)] = true;
    taken[f.position] = true;
  }
  // Only ever rises, which keeps the codes that are not fixed in ascending order.
  uint32_t next = 0;
  for (uint32_t index = 0; index < kGbkOrderSize; index++) {
    if (fixed[index]) continue;
    while (taken[next]) next++;
    order[index] = static_cast<uint16_t>(next++);
  }
  return order;
}

// As many entries as positions, all in range and none repeated, means that each position is used
// exactly once.
constexpr bool is_permutation(const std::array<uint16_t, kGbkOrderSize>& order) {
  std::array<bool, kGbkOrderSize> seen{};
  for (uint16_t position : order) {
    // The range test comes first because position then indexes seen.
    if (position >= kGbkOrderSize || seen[position]) return false;
    seen[position] = true;
  }
  return true;
}

constexpr auto kGbkOrder = make_gbk_order();
static_assert(is_permutation(kGbkOrder));

// Weight and key are the same value here, unlike in big5_order, so sort keys separate two-byte
// characters just as comparison does.
struct gbk_weights {
  static const dbcs_classes& classes() { return kGbkClasses; }
  static uint32_t weight(uint32_t code) { return gbksortorder(static_cast<uint16_t>(code)); }
  static uint32_t key(uint32_t code) { return gbksortorder(static_cast<uint16_t>(code)); }
};

}  // namespace

// The copy with external linkage, which gbksortorder reads; constinit guarantees that it is ready
// before any dynamic initialization.
constinit const std::array<uint16_t, kGbkOrderSize> gbk_order = kGbkOrder;

// A996, at position 0, weighs 8100 and A1A1, at 11, weighs 810B. Codes that are not valid pairs
// all share one weight, just past the last position.
uint16_t gbksortorder(uint16_t code) {
  // Must precede gbk_index, which would give 817F the same place, 63, as the valid 8180.
  if (!kGbkClasses.is_lead(static_cast<uchar>(code >> 8)) ||
      !kGbkClasses.is_trail(static_cast<uchar>(code)))
    return static_cast<uint16_t>(kWeightBase + kGbkOrderSize);
  return static_cast<uint16_t>(kWeightBase + gbk_order[gbk_index(code)]);
}

// --- characters -------------------------------------------------------------

uint32_t ismbchar_gbk(const charset_descriptor*, const char* pos, const char* end) {
  return kGbkClasses.ismbchar(pos, end);
}

uint32_t mbcharlen_gbk(const charset_descriptor*, uint32_t c) { return kGbkClasses.mbcharlen(c); }

int wz_mb_wc_gbk(const charset_descriptor*, wz_wc_t* code, const uchar* pos,
                 const uchar* end) {
  // As for big5, the 0 leaves the code whole for the lookup.
  return pair_mb_wc(gbk_map, 0, code, pos, end);
}

int wz_wc_mb_gbk(const charset_descriptor*, wz_wc_t code, uchar* pos, uchar* end) {
  return pair_wc_mb(gbk_map, 0, code, pos, end);
}

// --- gbk_chinese_ci ---------------------------------------------------------

int wz_strnncoll_gbk(const charset_descriptor* cs, const uchar* a, uint32_t a_length,
                     const uchar* b, uint32_t b_length, bool b_is_prefix) {
  return cjk_family::strnncoll<gbk_weights>(cs, a, a_length, b, b_length, b_is_prefix);
}

int wz_strnncollsp_gbk(const charset_descriptor* cs, const uchar* a, uint32_t a_length,
                       const uchar* b, uint32_t b_length) {
  return cjk_family::strnncollsp<gbk_weights>(cs, a, a_length, b, b_length);
}

uint32_t wz_strnxfrm_gbk(const charset_descriptor* cs, uchar* dst, uint32_t dst_length,
                         const uchar* src, uint32_t src_length) {
  return cjk_family::strnxfrm<gbk_weights>(cs, dst, dst_length, src, src_length);
}

// --- tables -----------------------------------------------------------------

namespace {

// Names no well_formed_len, unlike the big5 handler, so that entry is left to
// wz_multi_byte_handler.
constexpr charset_handler gbk_handler = wz_multi_byte_handler({
    .ismbchar = ismbchar_gbk,
    .mbcharlen = mbcharlen_gbk,
    .numcells = wz_numcells_8bit,
    .mb_wc = wz_mb_wc_gbk,
    .wc_mb = wz_wc_mb_gbk,
});

constexpr collation_handler gbk_chinese_ci_handler = {
    .strnncoll = wz_strnncoll_gbk,
    .strnncollsp = wz_strnncollsp_gbk,
    .strnxfrm = wz_strnxfrm_gbk,
    .like_range = wz_like_range_simple,
    .wildcmp = wz_wildcmp_mb,
    .strcasecmp = wz_strcasecmp_mb,
    .instr = wz_instr_mb,
    .hash_sort = wz_hash_sort_simple,
};

// Shared by both collations, which therefore differ in order but not in characters or conversion.
constexpr compiled_set gbk_set = {
    .csname = "gbk",
    .ctype = ctype_gbk.data(),
    .to_lower = to_lower_gbk.data(),
    .to_upper = to_upper_gbk.data(),
    .mbminlen = 1,
    .mbmaxlen = 2,
    .cset = &gbk_handler,
};

}  // namespace

// Pairs WZ_CS_STRNXFRM with the handler whose keys come from gbk_order; gbk_bin has neither.
constinit charset_descriptor wz_charset_gbk_chinese_ci = wz_compiled_descriptor(gbk_set, {
    .number = 28,
    .state = WZ_CS_PRIMARY | WZ_CS_STRNXFRM,
    .name = "gbk_chinese_ci",
    .sort_order = sort_order_gbk.data(),
    .coll = &gbk_chinese_ci_handler,
});

constinit charset_descriptor wz_charset_gbk_bin = wz_compiled_descriptor(gbk_set, {
    .number = 87,
    .state = WZ_CS_BINSORT,
    .name = "gbk_bin",
    .coll = &wz_collation_mb_bin_handler,
});

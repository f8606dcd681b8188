// The euckr character set (Korean; one or two bytes a character) and its
// collations: euckr_korean_ci, byte by byte through sort_order, and
// euckr_bin, byte order.  The map is the Unified Hangul Code, so the
// decoder also reads the pairs with leads 81-A0 (extended Hangul
// syllables) that ismbchar, which knows only A1-FE pairs, does not take.
#include "charsets/cjk_collation.h"
#include "charsets/cjk_maps.h"
#include "charsets/compiled_set.h"
#include "charsets/wz_charset.h"
#include "charsets/wz_cjk.h"

namespace {

constexpr dbcs_classes kEucKrClasses({{0xA1, 0xFE}}, {{0xA1, 0xFE}});

constexpr auto ctype_euc_kr = cjk_ctype({{{0x80, 0xFE}, WZ_CTYPE_PUNCT}});
constexpr auto to_lower_euc_kr = wz_ascii_case_map(false);
constexpr auto to_upper_euc_kr = wz_ascii_case_map(true);
constexpr auto sort_order_euc_kr = cjk_sort_order({});

}  // namespace

uint32_t ismbchar_euc_kr(const charset_descriptor*, const char* pos, const char* end) {
  return kEucKrClasses.ismbchar(pos, end);
}

uint32_t mbcharlen_euc_kr(const charset_descriptor*, uint32_t c) {
  return kEucKrClasses.mbcharlen(c);
}

int wz_mb_wc_euc_kr(const charset_descriptor*, wz_wc_t* code, const uchar* pos,
                    const uchar* end) {
  return pair_mb_wc(ksc5601_map, 0, code, pos, end);
}

int wz_wc_mb_euc_kr(const charset_descriptor*, wz_wc_t code, uchar* pos, uchar* end) {
  return pair_wc_mb(ksc5601_map, 0, code, pos, end);
}

namespace {

constexpr charset_handler euc_kr_handler = wz_multi_byte_handler({
    .ismbchar = ismbchar_euc_kr,
    .mbcharlen = mbcharlen_euc_kr,
    .numcells = wz_numcells_8bit,
    .mb_wc = wz_mb_wc_euc_kr,
    .wc_mb = wz_wc_mb_euc_kr,
});

constexpr compiled_set euc_kr_set = {
    .csname = "euckr",
    .ctype = ctype_euc_kr.data(),
    .to_lower = to_lower_euc_kr.data(),
    .to_upper = to_upper_euc_kr.data(),
    .mbminlen = 1,
    .mbmaxlen = 2,
    .cset = &euc_kr_handler,
};

}  // namespace

constinit charset_descriptor wz_charset_euckr_korean_ci = wz_compiled_descriptor(euc_kr_set, {
    .number = 19,
    .state = WZ_CS_PRIMARY,
    .name = "euckr_korean_ci",
    .sort_order = sort_order_euc_kr.data(),
    .coll = &cjk_simple_ci_handler,
});

constinit charset_descriptor wz_charset_euckr_bin = wz_compiled_descriptor(euc_kr_set, {
    .number = 85,
    .state = WZ_CS_BINSORT,
    .name = "euckr_bin",
    .coll = &wz_collation_mb_bin_handler,
});

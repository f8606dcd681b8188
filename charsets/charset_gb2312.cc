// The gb2312 character set (simplified Chinese, EUC-CN; one or two bytes a
// character) and its collations: gb2312_chinese_ci, byte by byte through
// sort_order, and gb2312_bin, byte order.  A two-byte character is a GB 2312
// row and cell, each with the high bit set; the decoder clears both high
// bits without asking for them, so B0 21 reads as B0 A1.
#include "charsets/cjk_collation.h"
#include "charsets/cjk_maps.h"
#include "charsets/compiled_set.h"
#include "charsets/wz_charset.h"
#include "charsets/wz_cjk.h"

namespace {

constexpr dbcs_classes kGb2312Classes({{0xA1, 0xF7}}, {{0xA1, 0xFE}});

constexpr auto ctype_gb2312 =
    cjk_ctype({{{0xA1, 0xFE}, WZ_CTYPE_UPPER | WZ_CTYPE_LOWER}});
constexpr auto to_lower_gb2312 = wz_ascii_case_map(false);
constexpr auto to_upper_gb2312 = wz_ascii_case_map(true);
constexpr auto sort_order_gb2312 =
    cjk_sort_order({{0x5B, 0x5C}, {0x5C, 0x5D}, {0x5D, 0x5B}, {0x7E, 0x59}});

}  // namespace

uint32_t ismbchar_gb2312(const charset_descriptor*, const char* pos, const char* end) {
  return kGb2312Classes.ismbchar(pos, end);
}

uint32_t mbcharlen_gb2312(const charset_descriptor*, uint32_t c) {
  return kGb2312Classes.mbcharlen(c);
}

// Leads 80-A0 give rows below 21 and trails below A1 cells below 21: the
// map has neither, so they do not decode.
int wz_mb_wc_gb2312(const charset_descriptor*, wz_wc_t* code, const uchar* pos,
                    const uchar* end) {
  return pair_mb_wc(gb2312_map, 0x8080, code, pos, end);
}

int wz_wc_mb_gb2312(const charset_descriptor*, wz_wc_t code, uchar* pos, uchar* end) {
  return pair_wc_mb(gb2312_map, 0x8080, code, pos, end);
}

namespace {

constexpr charset_handler gb2312_handler = wz_multi_byte_handler({
    .ismbchar = ismbchar_gb2312,
    .mbcharlen = mbcharlen_gb2312,
    .numcells = wz_numcells_8bit,
    .mb_wc = wz_mb_wc_gb2312,
    .wc_mb = wz_wc_mb_gb2312,
});

constexpr compiled_set gb2312_set = {
    .csname = "gb2312",
    .ctype = ctype_gb2312.data(),
    .to_lower = to_lower_gb2312.data(),
    .to_upper = to_upper_gb2312.data(),
    .mbminlen = 1,
    .mbmaxlen = 2,
    .cset = &gb2312_handler,
};

}  // namespace

constinit charset_descriptor wz_charset_gb2312_chinese_ci = wz_compiled_descriptor(gb2312_set, {
    .number = 24,
    .state = WZ_CS_PRIMARY,
    .name = "gb2312_chinese_ci",
    .sort_order = sort_order_gb2312.data(),
    .coll = &cjk_simple_ci_handler,
});

constinit charset_descriptor wz_charset_gb2312_bin = wz_compiled_descriptor(gb2312_set, {
    .number = 86,
    .state = WZ_CS_BINSORT,
    .name = "gb2312_bin",
    .coll = &wz_collation_mb_bin_handler,
});

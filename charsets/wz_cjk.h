// The Chinese, Korean and Japanese character sets: big5, euckr, gb2312,
// gbk and sjis (one or two bytes a character) and ujis (one to three).
//
// Byte classes (a two-byte character is a lead byte and a trail byte):
//   big5    lead A1-F9, trail 40-7E or A1-FE
//   euckr   lead A1-FE, trail A1-FE
//   gb2312  lead A1-F7, trail A1-FE
//   gbk     lead 81-FE, trail 40-7E or 80-FE
//   sjis    lead 81-9F or E0-FC, trail 40-7E or 80-FC; A1-DF alone are
//           half-width katakana
//   ujis    A1-FE A1-FE; 8E A1-DF (half-width katakana); 8F A1-FE A1-FE
//           (JIS X 0212)
// ismbchar finds these inside [pos, end) only.  The decoders do not ask
// the classes: any pair (or triple) that the set's map holds decodes, so
// euckr decodes the Unified Hangul Code pairs with leads 81-A0 that its
// ismbchar does not take, and gb2312 reads a pair with the high bits of
// both bytes cleared (B0 21 is B0 A1).  Every index into a map, a stroke
// group or the GBK weights is range-checked, whatever the bytes.
//
// Collations: euckr, gb2312 and ujis order byte by byte through sort_order.
// big5, gbk and sjis weigh two-byte characters: where both texts hold one at
// the same place, big5 and sjis compare their codes and gbk their
// gbksortorder weights; anything else compares one byte through sort_order.
// Sort keys write the same weights, high byte first, except that big5
// writes the stroke group of a character (big5strokexfrm), so that two big5
// texts that compare unequal can have equal keys.
//
// Built by: charsets/charset_big5.cc, charsets/charset_euckr.cc,
// charsets/charset_gb2312.cc, charsets/charset_gbk.cc,
// charsets/charset_sjis.cc, charsets/charset_ujis.cc, charsets/cjk_maps.cc.
// Tested by: tests/charsets/cjk_conversion_test.cc,
// tests/charsets/cjk_collation_test.cc, tests/charsets/cjk_bytes_test.cc.
// Measured by: bench/cjk_bench.cc.
#pragma once

#include <array>
#include <cstdint>

#include "charsets/wz_charset.h"

extern const charset_handler wz_charset_big5_handler;
extern const collation_handler wz_collation_big5_chinese_ci_handler;

// --- big5 -------------------------------------------------------------------

wz_ismbchar_fn ismbchar_big5;
wz_mbcharlen_fn mbcharlen_big5;
wz_mb_wc_fn wz_mb_wc_big5;
wz_wc_mb_fn wz_wc_mb_big5;
// Walks ASCII bytes and lead-trail pairs; anything else, or the nth
// character, ends the walk.
wz_well_formed_len_fn wz_well_formed_len_big5;
wz_strnncoll_fn wz_strnncoll_big5;
wz_strnncollsp_fn wz_strnncollsp_big5;
wz_strnxfrm_fn wz_strnxfrm_big5;
// The first code of the stroke-count group of a code; A140 for a code in
// no group.
uint16_t big5strokexfrm(uint16_t code);

// --- euckr ------------------------------------------------------------------

wz_ismbchar_fn ismbchar_euc_kr;
wz_mbcharlen_fn mbcharlen_euc_kr;
wz_mb_wc_fn wz_mb_wc_euc_kr;
wz_wc_mb_fn wz_wc_mb_euc_kr;

// --- gb2312 -----------------------------------------------------------------

wz_ismbchar_fn ismbchar_gb2312;
wz_mbcharlen_fn mbcharlen_gb2312;
wz_mb_wc_fn wz_mb_wc_gb2312;
wz_wc_mb_fn wz_wc_mb_gb2312;

// --- gbk --------------------------------------------------------------------

wz_ismbchar_fn ismbchar_gbk;
wz_mbcharlen_fn mbcharlen_gbk;
wz_mb_wc_fn wz_mb_wc_gbk;
wz_wc_mb_fn wz_wc_mb_gbk;
wz_strnncoll_fn wz_strnncoll_gbk;
wz_strnncollsp_fn wz_strnncollsp_gbk;
wz_strnxfrm_fn wz_strnxfrm_gbk;
// Positions of the 23,940 lead-trail places (leads 81-FE, 190 trails each)
// in the collation: a permutation of 0..23939.
inline constexpr uint32_t kGbkOrderSize = 126 * 190;
extern const std::array<uint16_t, kGbkOrderSize> gbk_order;
// 0x8100 + the position of a two-byte code: above every single-byte weight.
// A code outside the lead and trail classes has no position and weighs
// 0x8100 + kGbkOrderSize.
uint16_t gbksortorder(uint16_t code);

// --- sjis -------------------------------------------------------------------

wz_ismbchar_fn ismbchar_sjis;
wz_mbcharlen_fn mbcharlen_sjis;
// One byte for ASCII (5C and 7E as themselves) and half-width katakana;
// two-byte codes through JIS X 0208.
wz_mb_wc_fn wz_mb_wc_sjis;
// U+005C is written as 81 5F, the JIS X 0208 reverse solidus.
wz_wc_mb_fn wz_wc_mb_sjis;
// ASCII and half-width katakana are one cell; any other byte starts a
// two-byte character of two cells.
wz_numcells_fn wz_numcells_sjis;
wz_well_formed_len_fn wz_well_formed_len_sjis;
wz_strnncoll_fn wz_strnncoll_sjis;
wz_strnncollsp_fn wz_strnncollsp_sjis;
wz_strnxfrm_fn wz_strnxfrm_sjis;

// --- ujis -------------------------------------------------------------------

wz_ismbchar_fn ismbchar_ujis;
wz_mbcharlen_fn mbcharlen_ujis;
// JIS X 0208 after A1-FE, half-width katakana after 8E, JIS X 0212 after
// 8F; the rows F5-FE of both are user-defined: U+E000-U+E3AB and
// U+E3AC-U+E757 in order.
wz_mb_wc_fn wz_mb_wc_euc_jp;
// JIS X 0208, then half-width katakana, then JIS X 0212, then the
// user-defined rows.  U+00A5 and U+203E, which only JIS X 0201's Roman half
// has, cannot be written (no byte pair of the set decodes to them).
wz_wc_mb_fn wz_wc_mb_euc_jp;
// Takes 8E with a byte A0-DF (one more than the decoder), 8F with two bytes
// A1-FE, and A1-FE pairs.
wz_well_formed_len_fn wz_well_formed_len_ujis;
// 8E: two bytes of one cell; 8F: three bytes of two cells; any other byte
// from 80: two bytes of two cells; ASCII: one.
wz_numcells_fn wz_numcells_eucjp;

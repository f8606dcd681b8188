// Short names of the six compiled Chinese, Japanese and Korean collations
// that are case-insensitive, shared by the tests of those sets.
//
// Built by: header only.  Used by: tests/charsets/cjk_collation_test.cc,
// tests/charsets/cjk_conversion_test.cc.
#pragma once

#include "charsets/wz_charset.h"
#include "charsets/wz_cjk.h"

namespace cjk_sets {

inline const charset_descriptor* const big5 = &wz_charset_big5_chinese_ci;
inline const charset_descriptor* const euckr = &wz_charset_euckr_korean_ci;
inline const charset_descriptor* const gb2312 = &wz_charset_gb2312_chinese_ci;
inline const charset_descriptor* const gbk = &wz_charset_gbk_chinese_ci;
inline const charset_descriptor* const sjis = &wz_charset_sjis_japanese_ci;
inline const charset_descriptor* const ujis = &wz_charset_ujis_japanese_ci;

}  // namespace cjk_sets

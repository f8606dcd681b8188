// The UTF-8 text of the Unicode benchmarks: about 80% ASCII letters, 15%
// two-byte Latin letters and 5% kana, cut to `length` bytes at a character
// boundary and padded with ASCII.  With `upper`, the same text in capitals
// (the same weights under the case-insensitive collations).
//
// Built by: header only.  Used by: bench/utf8_bench.cc, bench/uca_bench.cc.
#pragma once

#include <random>
#include <string>

#include "charsets/wz_charset.h"
#include "charsets/wz_unicode.h"

inline std::string mixed_text(size_t length, bool upper) {
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> kind(0, 99), letter(0, 25);
  std::string text;
  for (;;) {
    const int k = kind(rng);
    const int l = letter(rng);
    wz_wc_t code;
    if (k < 80)
      code = static_cast<wz_wc_t>((upper ? 'A' : 'a') + l);
    else if (k < 95)
      code = static_cast<wz_wc_t>((upper ? 0xC0 : 0xE0) + (l % 23));
    else
      code = static_cast<wz_wc_t>(0x3041 + l);
    uchar buf[3];
    const int n = wz_uni_utf8(&wz_charset_utf8_general_ci, code, buf, buf + 3);
    if (text.size() + n > length) break;
    text.append(reinterpret_cast<char*>(buf), n);
  }
  text.resize(length, upper ? 'A' : 'a');
  return text;
}

inline const uchar* u(const std::string& s) { return reinterpret_cast<const uchar*>(s.data()); }

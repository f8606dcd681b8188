// Small helpers shared by the collation modules.
//
// Built by: header only.
// Tested by: tests/charsets/collation_test.cc,
// tests/charsets/utf8_ucs2_test.cc, tests/charsets/czech_thai_maps_test.cc.
#pragma once

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>

#include "charsets/wz_charset.h"
#include "runtime/wz_base.h"

// Orders two texts that are equal up to the shorter one by their lengths:
// the difference itself while it fits an int, else the limit of its sign
// (lengths are 32-bit unsigned, so their difference may not fit).
inline int wz_length_difference(uint32_t a_length, uint32_t b_length) {
  const int64_t difference = int64_t{a_length} - int64_t{b_length};
  return static_cast<int>(std::clamp<int64_t>(difference, INT_MIN, INT_MAX));
}

// One step of the running hash over sort bytes (32-bit, wrapping).
inline void wz_hash_step(uint32_t* nr1, uint32_t* nr2, uint32_t weight) {
  *nr1 ^= (((*nr1 & 63) + *nr2) * weight) + (*nr1 << 8);
  *nr2 += 3;
}

// Decides a comparison whose common part is equal by the rest of the longer
// text: the first byte that is not a space orders the longer text after the
// shorter one when it is above a space, before it when it is a control
// byte.  `rest` is the tail of the longer text; a_is_longer tells whose.
inline int wz_space_tail_sign(const uchar* rest, const uchar* rest_end, bool a_is_longer) {
  const int sign = a_is_longer ? 1 : -1;
  for (; rest < rest_end; rest++) {
    if (*rest != ' ') return *rest < ' ' ? -sign : sign;
  }
  return 0;
}

// The classes of the ASCII bytes (control, space, punctuation, digits and
// letters, hexadecimal digits marked), and `above` for every byte
// 0x80-0xFF; indexed by byte + 1 with entry 0 = 0.
constexpr std::array<uchar, 257> wz_ascii_ctype(uchar above) {
  std::array<uchar, 257> table{};
  for (uint32_t b = 0; b < 256; b++) {
    uchar cls;
    if (b >= 0x80) {
      cls = above;
    } else if (b < 0x20 || b == 0x7F) {
      cls = (b >= 0x09 && b <= 0x0D) ? WZ_CTYPE_CONTROL | WZ_CTYPE_SPACE : WZ_CTYPE_CONTROL;
    } else if (b == ' ') {
      cls = WZ_CTYPE_SPACE | WZ_CTYPE_BLANK;
    } else if (b >= '0' && b <= '9') {
      cls = WZ_CTYPE_DIGIT | WZ_CTYPE_XDIGIT;
    } else if (b >= 'A' && b <= 'Z') {
      cls = b <= 'F' ? WZ_CTYPE_UPPER | WZ_CTYPE_XDIGIT : WZ_CTYPE_UPPER;
    } else if (b >= 'a' && b <= 'z') {
      cls = b <= 'f' ? WZ_CTYPE_LOWER | WZ_CTYPE_XDIGIT : WZ_CTYPE_LOWER;
    } else {
      cls = WZ_CTYPE_PUNCT;
    }
    table[b + 1] = cls;
  }
  return table;
}

// A case map that changes the ASCII letters only.
constexpr std::array<uchar, 256> wz_ascii_case_map(bool to_upper) {
  std::array<uchar, 256> map{};
  for (uint32_t b = 0; b < 256; b++) {
    const bool change = to_upper ? (b >= 'a' && b <= 'z') : (b >= 'A' && b <= 'Z');
    map[b] = static_cast<uchar>(change ? (to_upper ? b - 0x20 : b + 0x20) : b);
  }
  return map;
}

// Small helpers shared by the single-byte collation modules.
//
// Built by: header only.  Tested by: tests/charsets/collation_test.cc.
#pragma once

#include <algorithm>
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

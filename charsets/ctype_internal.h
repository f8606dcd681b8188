// Small helpers shared by the single-byte collation modules.
#pragma once

#include <cstdint>

#include "runtime/wz_base.h"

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

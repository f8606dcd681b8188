// Small helpers shared by the single-byte collation modules.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>

#include "charsets/wz_charset.h"
#include "charsets/wz_number.h"
#include "runtime/wz_base.h"

// The operation table of a single-byte set: the generic counting, number
// and scan operations with the set's own init, conversions and case
// operations.
constexpr charset_handler wz_single_byte_handler(
    int (*init)(charset_descriptor*, wz_cs_alloc),
    int (*mb_wc)(const charset_descriptor*, wz_wc_t*, const uchar*, const uchar*),
    int (*wc_mb)(const charset_descriptor*, wz_wc_t, uchar*, uchar*),
    void (*caseup_str)(const charset_descriptor*, char*),
    void (*casedn_str)(const charset_descriptor*, char*),
    void (*caseup)(const charset_descriptor*, char*, uint32_t),
    void (*casedn)(const charset_descriptor*, char*, uint32_t)) {
  return charset_handler{
      init,           nullptr,          wz_mbcharlen_8bit,     wz_numchars_8bit,
      wz_charpos_8bit, wz_well_formed_len_8bit, wz_lengthsp_8bit, wz_numcells_8bit,
      mb_wc,          wc_mb,            caseup_str,            casedn_str,
      caseup,         casedn,           wz_snprintf_8bit,      wz_long10_to_str_8bit,
      wz_longlong10_to_str_8bit, wz_fill_8bit, wz_strntol_8bit, wz_strntoul_8bit,
      wz_strntoll_8bit, wz_strntoull_8bit, wz_strntod_8bit,    wz_strtoll10_8bit,
      wz_scan_8bit,
  };
}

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

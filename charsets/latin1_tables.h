// The latin1 character tables.  They back the runtime's own white-space,
// digit and case-insensitive tests (whatever collation a program chooses)
// and are pointed to by the compiled latin1 collations.
//
// ctype_latin1 has 257 entries, indexed by byte value + 1, so that an
// end-of-input value of -1 can be looked up.  Class bits below.
#pragma once

#include "runtime/wz_base.h"

inline constexpr uchar WZ_CTYPE_UPPER = 0x01;
inline constexpr uchar WZ_CTYPE_LOWER = 0x02;
inline constexpr uchar WZ_CTYPE_DIGIT = 0x04;
inline constexpr uchar WZ_CTYPE_SPACE = 0x08;
inline constexpr uchar WZ_CTYPE_PUNCT = 0x10;
inline constexpr uchar WZ_CTYPE_CONTROL = 0x20;
inline constexpr uchar WZ_CTYPE_BLANK = 0x40;
inline constexpr uchar WZ_CTYPE_XDIGIT = 0x80;

extern const uchar ctype_latin1[257];
extern const uchar to_lower_latin1[256];
extern const uchar to_upper_latin1[256];
extern const uchar sort_order_latin1[256];

// The runtime's tests on one byte.
inline bool wz_latin1_isspace(uchar c) { return ctype_latin1[c + 1] & WZ_CTYPE_SPACE; }
inline bool wz_latin1_isdigit(uchar c) { return ctype_latin1[c + 1] & WZ_CTYPE_DIGIT; }

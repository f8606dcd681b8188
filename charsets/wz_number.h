// The number slots of charset_handler, in two families: the 8-bit family
// for sets whose digits and signs are single ASCII bytes, and the UCS-2
// family, which reads and writes characters through the set's mb_wc and
// wc_mb.  Under both lie two decimal parsers, wz_strtoll10 and wz_strtod.
//
// Errors go through the caller's error pointer with the system's numbers:
// 0 success, EDOM (33) no number, ERANGE (34) out of range, WZ_EOVERFLOW
// (79) floating overflow, WZ_EILSEQ (88) an illegal character in UCS-2
// input; wz_strtoll10 gives -1 for a valid negative number.  A base outside
// 2..36 finds no number.  Nothing here allocates, prints or touches
// wz_errno.
//
// Built by: charsets/number_8bit.cc, charsets/number_ucs2.cc.  Tested by:
// tests/charsets/number_8bit_test.cc, tests/charsets/number_ucs2_test.cc.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "charsets/wz_charset.h"

// Decimal text to a 64-bit pattern: signed for a text with '-', else
// unsigned up to 2^64 - 1.  With `end`, *end bounds the text on input and
// receives the first byte not used; without it the text ends at its NUL
// (and at most 65535 bytes after its first non-blank).
int64_t wz_strtoll10(const char* text, char** end, int* error);
// Decimal text to double; *end bounds the text on input and receives the
// first byte not used.  Digits are gathered with a rounding at each step
// and scaled by powers of ten once.  A value whose leading digit lies above
// 10^308 (or that rounds to infinity) gives +-DBL_MAX with WZ_EOVERFLOW;
// one below 10^-324 gives 0 without an error.
double wz_strtod(const char* text, char** end, int* error);
// wz_strtod of a NUL-terminated text (at most 65535 bytes are looked at).
double wz_atof(const char* text);

wz_snprintf_fn wz_snprintf_8bit;
// Decimal text of value into to[0..length): a negative radix with a
// negative value writes '-' first (the minimum value's magnitude is taken
// as unsigned), a positive radix the value's unsigned pattern; the leading
// characters that fit are kept (nothing for a length of 0); no NUL.
// Returns the bytes written.
wz_long10_to_str_fn wz_long10_to_str_8bit;
wz_longlong10_to_str_fn wz_longlong10_to_str_8bit;
// Text in a base (2..36) to an integer: leading white space (cs->ctype) and
// one sign are skipped; *end gets the first byte that is not a digit, or
// the text start when there is no digit.  Out of range gives the member's
// limit with ERANGE; the unsigned members wrap a negated value.
wz_strntol_fn wz_strntol_8bit;
wz_strntoul_fn wz_strntoul_8bit;
wz_strntoll_fn wz_strntoll_8bit;
wz_strntoull_fn wz_strntoull_8bit;
// wz_strtod over text[0..length); the length 0x7FFFFFFF stands for 65535.
wz_strntod_fn wz_strntod_8bit;
wz_strtoll10_fn wz_strtoll10_8bit;

// ---------------------------------------------------------------------------
// UCS-2 family.

// Formats into 2-byte characters (high byte 0) with a single 0 byte at the
// end: %s (cut to fit), %d and %u of a 32-bit value (output stops when
// fewer than 32 bytes are left); width, precision and '-' are ignored; any
// other letter writes '%'.  Returns the bytes written before the 0 byte;
// a size below 1 writes nothing.
size_t wz_vsnprintf_ucs2(char* to, size_t size, const char* format, va_list ap);
wz_snprintf_fn wz_snprintf_ucs2;
// The decimal text of the 8-bit members, written with cs's wc_mb up to the
// first character that does not fit in length bytes.
wz_long10_to_str_fn wz_l10tostr_ucs2;
wz_longlong10_to_str_fn wz_ll10tostr_ucs2;
// Text read with cs's mb_wc to an integer in a base (2..36).  Before the
// number any run of spaces, tabs and signs is skipped, each '-' reversing
// the sign.  *end gets the first character that is not a digit; without a
// digit, EDOM with *end after the skipped blanks and signs; an illegal
// character before or in the number, WZ_EILSEQ with *end at it.  Ranges as
// in the 8-bit family.
wz_strntol_fn wz_strntol_ucs2;
wz_strntoul_fn wz_strntoul_ucs2;
wz_strntoll_fn wz_strntoll_ucs2;
wz_strntoull_fn wz_strntoull_ucs2;
// wz_strtod of the characters 1..'e' at the start of the first
// min(length, 255) bytes; *end gets the position after the last character
// used.
wz_strntod_fn wz_strntod_ucs2;
// wz_strtoll10 over 2-byte big-endian units (a unit above 0xFF is no blank,
// sign or digit), bounded by *end rounded down to whole units.  Without an
// end it gives 0 with EDOM.
wz_strtoll10_fn wz_strtoll10_ucs2;

// Number conversion and formatting for character sets whose digits and
// signs are single ASCII bytes (the 8-bit family of the number slots of
// charset_handler), and the two decimal parsers under them.
//
// Errors go through the caller's error pointer with the system's numbers:
// 0 success, EDOM (33) no number, ERANGE (34) out of range, WZ_EOVERFLOW
// (79) floating overflow; wz_strtoll10 gives -1 for a valid negative
// number.  Nothing here allocates, prints or touches wz_errno.
#pragma once

#include <cstddef>
#include <cstdint>

#include "charsets/wz_charset.h"

// Decimal text to a 64-bit pattern: signed for a text with '-', else
// unsigned up to 2^64 - 1.  With `end`, *end bounds the text on input and
// receives the first byte not used; without it the text ends at its NUL
// (and at most 65535 bytes after its first non-blank).
int64_t wz_strtoll10(const char* text, char** end, int* error);
// Decimal text to double; *end bounds the text on input and receives the
// first byte not used.  Overflow gives +-DBL_MAX with WZ_EOVERFLOW.
double wz_strtod(const char* text, char** end, int* error);
// wz_strtod of a NUL-terminated text (at most 65535 bytes are looked at).
double wz_atof(const char* text);

size_t wz_snprintf_8bit(const charset_descriptor* cs, char* to, size_t size,
                        const char* format, ...);
// Decimal text of value into to[0..length): a negative radix with a
// negative value writes '-' first; the leading digits that fit are kept; no
// NUL.  Returns the bytes written.
uint32_t wz_long10_to_str_8bit(const charset_descriptor* cs, char* to, uint32_t length,
                               int radix, int32_t value);
uint32_t wz_longlong10_to_str_8bit(const charset_descriptor* cs, char* to, uint32_t length,
                                   int radix, int64_t value);
// Text in a base (2..36) to an integer: leading white space (cs->ctype) and
// one sign are skipped; *end gets the first byte that is not a digit, or
// the text start when there is no digit.  Out of range gives the member's
// limit with ERANGE; the unsigned members wrap a negated value.
int32_t wz_strntol_8bit(const charset_descriptor* cs, const char* text, uint32_t length,
                        int base, char** end, int* error);
uint32_t wz_strntoul_8bit(const charset_descriptor* cs, const char* text, uint32_t length,
                          int base, char** end, int* error);
int64_t wz_strntoll_8bit(const charset_descriptor* cs, const char* text, uint32_t length,
                         int base, char** end, int* error);
uint64_t wz_strntoull_8bit(const charset_descriptor* cs, const char* text, uint32_t length,
                           int base, char** end, int* error);
// wz_strtod over text[0..length); the length 0x7FFFFFFF stands for 65535.
double wz_strntod_8bit(const charset_descriptor* cs, const char* text, uint32_t length,
                       char** end, int* error);
int64_t wz_strtoll10_8bit(const charset_descriptor* cs, const char* text, char** end,
                          int* error);

// String and number-to-text utilities and the bounded formatter.
//
// None of these functions allocates, takes a lock or sets wz_errno.
// str2int reports through the system's errno (EDOM, ERANGE).
//
// Built by: runtime/strings.cc, runtime/int2str.cc, runtime/formatter.cc,
// runtime/get_date.cc.  Tested by: tests/runtime/strings_test.cc,
// tests/runtime/int2str_test.cc, tests/runtime/formatter_test.cc,
// tests/runtime/get_date_test.cc.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "runtime/wz_base.h"

extern const char _dig_vec_upper[];  // "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
extern const char _dig_vec_lower[];  // "0123456789abcdefghijklmnopqrstuvwxyz"

// Copies source with its NUL; returns a pointer to the NUL in dst.
char* strmov(char* dst, const char* src);
// Pointer to the NUL of s.
char* strend(const char* s);
// First occurrence of c in s, or the NUL when there is none.
char* strcend(const char* s, char c);
// Copies until a NUL has been copied or n bytes were copied (then no NUL is
// written); returns the copied NUL or dst + n.
char* strnmov(char* dst, const char* src, size_t n);
// Copies at most n bytes and always ends with a NUL (dst holds n + 1 bytes);
// returns a pointer to that NUL.
char* strmake(char* dst, const char* src, size_t n);
// Concatenates the sources up to a null pointer; returns the final NUL.
char* strxmov(char* dst, const char* src, ...);
// 1 when prefix begins s (an empty prefix always does), else 0.
int is_prefix(const char* s, const char* prefix);

// Copies len bytes from the top down: used to shift a range towards higher
// addresses within one buffer.
void bmove_upp(uchar* dst_end, const uchar* src_end, size_t len);
// Copies exactly len bytes between buffers that do not overlap, with the C
// library's memcpy (whole 512-byte units or not).  A length of 0 copies
// nothing.
void bmove512(void* dst, const void* src, size_t len);
// Replaces the first old_len bytes of a buffer of tot_len bytes by new_text;
// the rest moves to new_len.  The buffer must hold tot_len - old_len +
// new_len bytes.
void bchange(uchar* buf, size_t old_len, const uchar* new_text, size_t new_len, size_t tot_len);

// Number to text.  A negative radix means a signed value in the radix of
// its magnitude; a positive one an unsigned value (int2str of -1 in radix
// 16 is ffffffff).  Each returns the NUL written after the digits.
// int2str/longlong2str return null for a radix outside -36..-2 and 2..36
// and write nothing; the *10_to_str forms use only the radix's sign.
// Destinations hold 66 bytes for any radix, 21 for decimal.
char* int2str(int32_t val, char* dst, int radix, int upcase);
char* int10_to_str(int32_t val, char* dst, int radix);
char* longlong2str(int64_t val, char* dst, int radix);
char* longlong10_to_str(int64_t val, char* dst, int radix);
char* llstr(int64_t val, char* buf);

// Reads an integer in lower..upper: blanks, one sign, digits of the radix
// (at most 20 after leading zeros).  *val is 0 unless it succeeds.  Returns
// the position after the digits with errno 0, or null with errno EDOM (no
// digit nor zero) or ERANGE (outside lower..upper).
char* str2int(const char* src, int radix, int32_t lower, int32_t upper, int32_t* val);

// get_date flags.
inline constexpr int GETDATE_DATE_TIME = 1;   // " %2d:%02d:%02d" after the date
inline constexpr int GETDATE_SHORT_DATE = 2;  // "%02d%02d%02d" (yymmdd)
inline constexpr int GETDATE_HHMMSS = 4;      // "%02d%02d%02d" time without a blank
// Writes the local date of `date` (0: now), then the time as the flags ask;
// at most 26 characters and the NUL.
void get_date(char* to, int flag, time_t date);

// Bounded formatter: %s %d %u %x with width, zero fill and string
// precision; writes at most size - 1 bytes and a NUL.  Returns the number
// of bytes written before the NUL.  A size of 0 writes nothing.
//   * "-" is accepted and ignored: numbers are always right-aligned, and
//     the fill goes before the sign ("%05d" of -42 is "00-42").
//   * Numbers are 32-bit: without "l" an int/unsigned is read, with "l" a
//     long, of which the low 32 bits are printed.
//   * A string is cut to fit; a number that does not fit ends the output.
//   * Any other conversion letter writes one "%" and takes no argument
//     ("%%" gives "%", "%c" gives "%"); a format ending inside a
//     conversion ends there.
size_t wz_vsnprintf(char* to, size_t size, const char* format, va_list ap);
size_t wz_snprintf(char* to, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

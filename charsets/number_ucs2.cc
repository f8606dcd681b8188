// Number conversion of the UCS-2 sets: characters are read and written
// through the set's mb_wc and wc_mb, or taken as big-endian 2-byte units.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <type_traits>

#include "charsets/number_internal.h"
#include "charsets/wz_number.h"
#include "latin1/latin1_tables.h"
#include "runtime/wz_strings.h"

namespace {

using namespace wz_number_detail;

// The UCS-2 integer readers.  Before the number any run of spaces, tabs and
// signs is skipped, each '-' reversing the sign.  An illegal character
// before or inside the number gives 0 with WZ_EILSEQ and *end at it; no
// digit gives 0 with EDOM and *end after the skipped blanks and signs.
template <typename Int>
Int strnto_ucs2(const charset_descriptor* cs, const char* text, uint32_t length, int base,
                char** end, int* error) {
  const auto* s = reinterpret_cast<const uchar*>(text);
  const uchar* const e = s + length;
  auto fail = [&](const uchar* at, int code) {
    if (end) *end = reinterpret_cast<char*>(const_cast<uchar*>(at));
    *error = code;
    return Int{0};
  };
  if (!base_ok(base)) return fail(s, EDOM);

  auto mb_wc = cs->cset->mb_wc;
  wz_wc_t wc;
  int n;
  bool negative = false;
  for (;; s += n) {
    n = mb_wc(cs, &wc, s, e);
    if (n <= 0) return fail(s, n == 0 ? WZ_EILSEQ : EDOM);
    if (wc == '-')
      negative = !negative;
    else if (wc != ' ' && wc != '\t' && wc != '+')
      break;
  }

  DigitAccumulator<std::make_unsigned_t<Int>> acc(base);
  const uchar* const digits_start = s;
  for (uint32_t d; (d = digit_value(wc)) < static_cast<uint32_t>(base);) {
    acc.add(d);
    s += n;
    n = mb_wc(cs, &wc, s, e);
    if (n < 0) break;  // the text ends after this digit
    if (n == 0) return fail(s, WZ_EILSEQ);
  }
  if (s == digits_start) return fail(s, EDOM);
  if (end) *end = reinterpret_cast<char*>(const_cast<uchar*>(s));
  return finish_int<Int>(acc, negative, error);
}

// The decimal text of value written through wc_mb, character by character,
// up to the first that does not fit.
template <typename Int>
uint32_t to_decimal_ucs2(const charset_descriptor* cs, char* to, uint32_t length, int radix,
                         Int value) {
  char text[kDecimalTextSize];
  const uint32_t n = decimal_text(text, radix, value);
  auto* pos = reinterpret_cast<uchar*>(to);
  uchar* const end = pos + length;
  for (uint32_t i = 0; i < n; i++) {
    const int written = cs->cset->wc_mb(cs, static_cast<uchar>(text[i]), pos, end);
    if (written <= 0) break;
    pos += written;
  }
  return static_cast<uint32_t>(pos - reinterpret_cast<uchar*>(to));
}

// wz_strntod_ucs2 narrows at most this many bytes of its text.
constexpr uint32_t kNarrowBytes = 255;

}  // namespace

size_t wz_vsnprintf_ucs2(char* to, size_t size, const char* format, va_list ap) {
  if (size < 1) return 0;
  char* const start = to;
  char* const last = to + size - 1;  // holds the terminating 0 byte
  // Writes one character as two bytes, high byte 0, while it fits.
  auto put = [&](char c) {
    if (last - to < 2) return false;
    *to++ = 0;
    *to++ = c;
    return true;
  };

  for (const char* fmt = format; *fmt; fmt++) {
    if (*fmt != '%') {
      if (!put(*fmt)) break;
      continue;
    }
    // Width, precision and alignment are read and ignored.
    for (fmt++; wz_latin1_isdigit(static_cast<uchar>(*fmt)) || *fmt == '.' || *fmt == '-';) fmt++;
    const bool is_long = *fmt == 'l';
    if (is_long) fmt++;
    if (*fmt == 0) break;  // the format ends inside a conversion

    if (*fmt == 's') {
      const char* par = va_arg(ap, const char*);
      if (par == nullptr) par = "(null)";
      // A string that would reach the last byte is cut to half the bytes
      // left, less one character.
      const auto left = static_cast<size_t>(last - to);
      size_t len = strnlen(par, left / 2 + 1);
      if (2 * len >= left) len = left / 2 >= 1 ? left / 2 - 1 : 0;
      for (size_t i = 0; i < len && put(par[i]); i++) {
      }
    } else if (*fmt == 'd' || *fmt == 'u') {
      // The value is 32-bit: with "l" the caller passed a long, of which the
      // low 32 bits are printed.
      const uint32_t arg = is_long ? static_cast<uint32_t>(va_arg(ap, unsigned long))
                                   : va_arg(ap, unsigned);
      constexpr ptrdiff_t kNumberRoom = 32;
      if (last - to < kNumberRoom) break;
      char digits[kDecimalTextSize];
      const char* digits_end = int10_to_str(static_cast<int32_t>(arg), digits, *fmt == 'd' ? -10 : 10);
      for (const char* p = digits; p != digits_end; p++) put(*p);
    } else if (!put('%')) {  // any other letter, a second '%' too
      break;
    }
  }
  *to = 0;
  return static_cast<size_t>(to - start);
}

size_t wz_snprintf_ucs2(const charset_descriptor*, char* to, size_t size, const char* format,
                        ...) {
  va_list args;
  va_start(args, format);
  const size_t result = wz_vsnprintf_ucs2(to, size, format, args);
  va_end(args);
  return result;
}

uint32_t wz_l10tostr_ucs2(const charset_descriptor* cs, char* to, uint32_t length, int radix,
                          int32_t value) {
  return to_decimal_ucs2(cs, to, length, radix, value);
}

uint32_t wz_ll10tostr_ucs2(const charset_descriptor* cs, char* to, uint32_t length, int radix,
                           int64_t value) {
  return to_decimal_ucs2(cs, to, length, radix, value);
}

int32_t wz_strntol_ucs2(const charset_descriptor* cs, const char* text, uint32_t length,
                        int base, char** end, int* error) {
  return strnto_ucs2<int32_t>(cs, text, length, base, end, error);
}

uint32_t wz_strntoul_ucs2(const charset_descriptor* cs, const char* text, uint32_t length,
                          int base, char** end, int* error) {
  return strnto_ucs2<uint32_t>(cs, text, length, base, end, error);
}

int64_t wz_strntoll_ucs2(const charset_descriptor* cs, const char* text, uint32_t length,
                         int base, char** end, int* error) {
  return strnto_ucs2<int64_t>(cs, text, length, base, end, error);
}

uint64_t wz_strntoull_ucs2(const charset_descriptor* cs, const char* text, uint32_t length,
                           int base, char** end, int* error) {
  return strnto_ucs2<uint64_t>(cs, text, length, base, end, error);
}

double wz_strntod_ucs2(const charset_descriptor* cs, const char* text, uint32_t length,
                       char** end, int* error) {
  // Characters 1..'e' (all that a number can hold) become one byte each;
  // offset[i] is where the character behind narrow[i] begins in the text.
  char narrow[kNarrowBytes];
  uint32_t offset[kNarrowBytes + 1];
  const auto* const begin = reinterpret_cast<const uchar*>(text);
  const uchar* const stop = begin + std::min(length, kNarrowBytes);
  const uchar* s = begin;
  uint32_t count = 0;
  for (wz_wc_t wc;; count++) {
    offset[count] = static_cast<uint32_t>(s - begin);
    const int n = cs->cset->mb_wc(cs, &wc, s, stop);
    if (n <= 0 || wc < 1 || wc > 'e') break;
    narrow[count] = static_cast<char>(wc);
    s += n;
  }
  char* narrow_end = narrow + count;
  const double result = wz_strtod(narrow, &narrow_end, error);
  if (end) *end = const_cast<char*>(text) + offset[narrow_end - narrow];
  return result;
}

int64_t wz_strtoll10_ucs2(const charset_descriptor*, const char* text, char** end,
                          int* error) {
  if (end == nullptr) {
    *error = EDOM;
    return 0;
  }
  // The bound is taken in whole units from the text start.
  const ptrdiff_t length = *end > text ? *end - text : 0;
  return strtoll10_bounded<Ucs2Units>(text, text + (length & ~ptrdiff_t{1}), end, error);
}

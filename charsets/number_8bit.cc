// Number conversion of the single-byte character sets and the decimal
// parsers under them.
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <limits>
#include <type_traits>

#include "charsets/latin1_tables.h"
#include "charsets/wz_number.h"
#include "runtime/wz_strings.h"

namespace {

// lfactor[n] = 10^n.
constexpr uint32_t lfactor[9] = {1,      10,      100,      1000,     10000,
                                 100000, 1000000, 10000000, 100000000};
// scaler10[n] = 10^(10n); scaler1[n] = 10^n.
constexpr double scaler10[10] = {1.0,  1e10, 1e20, 1e30, 1e40,
                                 1e50, 1e60, 1e70, 1e80, 1e90};
constexpr double scaler1[10] = {1.0, 10.0, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};

constexpr uint32_t kDefaultBound = 65535;

inline bool is_digit(char c) { return static_cast<uchar>(c - '0') <= 9; }

// Value of c as a digit of any base up to 36, or 36 when it is none.
inline uint32_t digit_value(char c) {
  uchar u = static_cast<uchar>(c);
  if (u >= '0' && u <= '9') return u - '0';
  if (u >= 'A' && u <= 'Z') return u - 'A' + 10;
  if (u >= 'a' && u <= 'z') return u - 'a' + 10;
  return 36;
}

// The shared core of the four integer readers.  UInt is the member's
// unsigned width; kSignedMax is the largest positive magnitude allowed (all
// ones for the unsigned members) and kSignedMinMagnitude the largest
// negative magnitude.
template <typename UInt>
struct ParsedInt {
  UInt magnitude;
  bool negative;
  bool overflow;
  bool ok;
};

template <typename UInt>
ParsedInt<UInt> parse_int(const charset_descriptor* cs, const char* text, uint32_t length,
                          int base, char** end) {
  const char* s = text;
  const char* e = text + length;
  ParsedInt<UInt> r{0, false, false, false};
  if (base < 2 || base > 36) {  // no digit can be read in such a base
    if (end) *end = const_cast<char*>(text);
    return r;
  }
  while (s < e && (cs->ctype[static_cast<uchar>(*s) + 1] & WZ_CTYPE_SPACE)) s++;
  if (s < e && (*s == '-' || *s == '+')) {
    r.negative = *s == '-';
    s++;
  }
  const UInt all_ones = std::numeric_limits<UInt>::max();
  const UInt cutoff = all_ones / static_cast<UInt>(base);
  const uint32_t cutlim = static_cast<uint32_t>(all_ones % static_cast<UInt>(base));
  const char* digits_start = s;
  for (; s < e; s++) {
    uint32_t d = digit_value(*s);
    if (d >= static_cast<uint32_t>(base)) break;
    if (r.magnitude > cutoff || (r.magnitude == cutoff && d > cutlim)) {
      r.overflow = true;  // keep the last good value, go on reading digits
    } else if (!r.overflow) {
      r.magnitude = r.magnitude * static_cast<UInt>(base) + d;
    }
  }
  if (s == digits_start) {
    if (end) *end = const_cast<char*>(text);
    return r;
  }
  if (end) *end = const_cast<char*>(s);
  r.ok = true;
  return r;
}

template <typename Int>
Int finish_signed(const ParsedInt<std::make_unsigned_t<Int>>& r, int* error) {
  using UInt = std::make_unsigned_t<Int>;
  if (!r.ok) {
    *error = EDOM;
    return 0;
  }
  const UInt max = static_cast<UInt>(std::numeric_limits<Int>::max());
  bool overflow = r.overflow || (r.negative ? r.magnitude > max + 1 : r.magnitude > max);
  if (overflow) {
    *error = ERANGE;
    return r.negative ? std::numeric_limits<Int>::min() : std::numeric_limits<Int>::max();
  }
  *error = 0;
  return static_cast<Int>(r.negative ? UInt(0) - r.magnitude : r.magnitude);
}

template <typename UInt>
UInt finish_unsigned(const ParsedInt<UInt>& r, int* error) {
  if (!r.ok) {
    *error = EDOM;
    return 0;
  }
  if (r.overflow) {
    *error = ERANGE;
    return std::numeric_limits<UInt>::max();
  }
  *error = 0;
  return r.negative ? UInt(0) - r.magnitude : r.magnitude;
}

// Decimal digits of magnitude, most significant first, into buf; returns
// the count.
template <typename UInt>
uint32_t decimal_digits(UInt magnitude, char* buf) {
  char tmp[24];
  uint32_t n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  for (uint32_t i = 0; i < n; i++) buf[i] = tmp[n - 1 - i];
  return n;
}

template <typename Int>
uint32_t to_decimal(char* to, uint32_t length, int radix, Int value) {
  using UInt = std::make_unsigned_t<Int>;
  if (length == 0) return 0;  // not even room for a sign or a digit
  UInt magnitude = static_cast<UInt>(value);
  uint32_t sign = 0;
  if (radix < 0 && value < 0) {
    magnitude = UInt(0) - magnitude;
    *to++ = '-';
    length--;
    sign = 1;
  }
  char digits[24];
  uint32_t n = decimal_digits(magnitude, digits);
  if (n > length) n = length;
  memcpy(to, digits, n);
  return n + sign;
}

}  // namespace

int64_t wz_strtoll10(const char* text, char** end_ptr, int* error) {
  const char* s = text;
  const char* end;
  if (end_ptr) {
    end = *end_ptr;
    while (s < end && (*s == ' ' || *s == '\t')) s++;
    if (s >= end) goto no_conv;
  } else {
    while (*s == ' ' || *s == '\t') s++;
    if (*s == 0) goto no_conv;
    end = s + kDefaultBound;
  }
  {
    bool negative = false;
    uint32_t cutoff1 = 184467440, cutoff2 = 737095516, cutoff3 = 15;
    *error = 0;
    if (*s == '-') {
      *error = -1;
      negative = true;
      cutoff1 = 92233720;
      cutoff2 = 368547758;
      cutoff3 = 8;
      if (++s == end) goto no_conv;
    } else if (*s == '+') {
      if (++s == end) goto no_conv;
    }

    uint64_t value;
    uint32_t i = 0, j = 0, k = 0;
    if (*s == '0') {
      do {
        if (++s == end) {
          value = 0;
          goto done;
        }
      } while (*s == '0');
    } else if (!is_digit(*s)) {
      goto no_conv;
    }

    // Up to 9 digits into i.
    {
      const char* stop = end - s > 9 ? s + 9 : end;
      for (; s != stop && is_digit(*s); s++) i = i * 10 + static_cast<uint32_t>(*s - '0');
      if (s != stop || s == end || !is_digit(*s)) {
        value = i;
        goto done;
      }
    }
    // Up to 9 more into j.
    {
      const char* start = s;
      const char* stop = end - s > 9 ? s + 9 : end;
      for (; s != stop && is_digit(*s); s++) j = j * 10 + static_cast<uint32_t>(*s - '0');
      uint32_t m = static_cast<uint32_t>(s - start);
      if (m < 9) {
        value = static_cast<uint64_t>(i) * lfactor[m] + j;
        goto done;
      }
      if (s == end || !is_digit(*s)) {
        value = static_cast<uint64_t>(i) * lfactor[8] * 10 + j;
        goto done;
      }
    }
    // The 19th digit.
    k = static_cast<uint32_t>(*s++ - '0');
    if (s == end || !is_digit(*s)) {
      value = static_cast<uint64_t>(i) * 10000000000ULL + static_cast<uint64_t>(j) * 10 + k;
      if (negative && value > (1ULL << 63)) goto overflow;
      goto done;
    }
    // The 20th digit: k holds the last two.
    k = k * 10 + static_cast<uint32_t>(*s++ - '0');
    if ((s != end && is_digit(*s)) || i > cutoff1 ||
        (i == cutoff1 && (j > cutoff2 || (j == cutoff2 && k > cutoff3))))
      goto overflow;
    value = static_cast<uint64_t>(i) * 100000000000ULL + static_cast<uint64_t>(j) * 100 + k;

  done:
    if (end_ptr) *end_ptr = const_cast<char*>(s);
    return static_cast<int64_t>(negative ? 0 - value : value);

  overflow:
    if (end_ptr) *end_ptr = const_cast<char*>(s);
    *error = ERANGE;
    return negative ? std::numeric_limits<int64_t>::min() : static_cast<int64_t>(~0ULL);
  }

no_conv:
  *error = EDOM;
  if (end_ptr) *end_ptr = const_cast<char*>(text);
  return 0;
}

double wz_strtod(const char* text, char** end_ptr, int* error) {
  const char* s = text;
  const char* end = *end_ptr;
  *error = 0;
  while (s < end && wz_latin1_isspace(static_cast<uchar>(*s))) s++;
  if (s >= end) {
    *end_ptr = const_cast<char*>(s);
    return 0.0;
  }
  const char* start = s;
  bool negative = *s == '-';
  if (*s == '-' || *s == '+') {
    if (++s == end) {
      *end_ptr = const_cast<char*>(s);
      return 0.0;
    }
  }
  while (*s == '0') {
    if (++s == end) {
      *end_ptr = const_cast<char*>(s);
      return negative ? -0.0 : 0.0;
    }
  }

  double result = 0.0;
  uint32_t ndigits = 0;
  for (; s < end && is_digit(*s); s++, ndigits++) result = result * 10.0 + (*s - '0');

  uint32_t scale = 0;
  if (s < end - 1 && *s == '.') {
    s++;
    for (; s < end && is_digit(*s); s++, scale++) result = result * 10.0 + (*s - '0');
    if (scale == 0 && ndigits == 0) s = start;
  }

  uint32_t exponent = 0;
  bool negative_exponent = false;
  if (ndigits + scale > 0 && s < end - 1 && (*s == 'e' || *s == 'E')) {
    const char* e = s + 1;
    bool neg = false;
    if (*e == '-' || *e == '+') {
      neg = *e == '-';
      e++;
    }
    if (e < end && is_digit(*e)) {
      for (; e < end && is_digit(*e); e++)
        if (exponent < 9999) exponent = exponent * 10 + static_cast<uint32_t>(*e - '0');
      negative_exponent = neg;
      s = e;
    } else {
      exponent = 0;
    }
  }

  // Total exponent: exponent - scale, or -(exponent + scale).
  int64_t total = negative_exponent ? -(static_cast<int64_t>(exponent) + scale)
                                    : static_cast<int64_t>(exponent) - scale;
  uint64_t n = total < 0 ? static_cast<uint64_t>(-total) : static_cast<uint64_t>(total);
  bool overflow = false;
  // Zero stays zero whatever the scale (an infinite scale would make a NaN).
  if (n != 0 && result != 0.0) {
    if (ndigits + n >= 310 || (ndigits + n == 309 && result >= 1.79769313486232)) {
      if (total < 0)
        result = 0.0;
      else
        overflow = true;
    } else {
      double p = 1.0;
      while (n >= 100) {
        p *= 1e100;
        n -= 100;
      }
      p = (scaler10[n / 10] * scaler1[n % 10]) * p;
      if (total < 0)
        result /= p;
      else
        result *= p;
    }
  }
  *end_ptr = const_cast<char*>(s);
  if (overflow || std::isinf(result)) {
    *error = WZ_EOVERFLOW;
    result = DBL_MAX;
  }
  return negative ? -result : result;
}

double wz_atof(const char* text) {
  int error;
  char* end = const_cast<char*>(text) + kDefaultBound;
  return wz_strtod(text, &end, &error);
}

size_t wz_snprintf_8bit(const charset_descriptor*, char* to, size_t size, const char* format,
                        ...) {
  va_list args;
  va_start(args, format);
  size_t result = wz_vsnprintf(to, size, format, args);
  va_end(args);
  return result;
}

uint32_t wz_long10_to_str_8bit(const charset_descriptor*, char* to, uint32_t length, int radix,
                               int32_t value) {
  return to_decimal<int32_t>(to, length, radix, value);
}

uint32_t wz_longlong10_to_str_8bit(const charset_descriptor*, char* to, uint32_t length,
                                   int radix, int64_t value) {
  return to_decimal<int64_t>(to, length, radix, value);
}

int32_t wz_strntol_8bit(const charset_descriptor* cs, const char* text, uint32_t length,
                        int base, char** end, int* error) {
  return finish_signed<int32_t>(parse_int<uint32_t>(cs, text, length, base, end), error);
}

uint32_t wz_strntoul_8bit(const charset_descriptor* cs, const char* text, uint32_t length,
                          int base, char** end, int* error) {
  return finish_unsigned(parse_int<uint32_t>(cs, text, length, base, end), error);
}

int64_t wz_strntoll_8bit(const charset_descriptor* cs, const char* text, uint32_t length,
                         int base, char** end, int* error) {
  return finish_signed<int64_t>(parse_int<uint64_t>(cs, text, length, base, end), error);
}

uint64_t wz_strntoull_8bit(const charset_descriptor* cs, const char* text, uint32_t length,
                           int base, char** end, int* error) {
  return finish_unsigned(parse_int<uint64_t>(cs, text, length, base, end), error);
}

double wz_strntod_8bit(const charset_descriptor*, const char* text, uint32_t length,
                       char** end, int* error) {
  if (length == 0x7FFFFFFF) length = kDefaultBound;
  char* bound = const_cast<char*>(text) + length;
  double result = wz_strtod(text, &bound, error);
  if (end) *end = bound;
  return result;
}

int64_t wz_strtoll10_8bit(const charset_descriptor*, const char* text, char** end,
                          int* error) {
  return wz_strtoll10(text, end, error);
}

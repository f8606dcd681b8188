// Number conversion of the single-byte character sets and the decimal
// parsers under them.
#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <type_traits>

#include "charsets/number_internal.h"
#include "charsets/wz_number.h"
#include "latin1/latin1_tables.h"
#include "runtime/wz_strings.h"

namespace {

using namespace wz_number_detail;

// scaler10[n] = 10^(10n); scaler1[n] = 10^n.
constexpr double scaler10[10] = {1.0,  1e10, 1e20, 1e30, 1e40,
                                 1e50, 1e60, 1e70, 1e80, 1e90};
constexpr double scaler1[10] = {1.0, 10.0, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};

constexpr uint32_t kDefaultBound = 65535;

// Largest and smallest decimal exponents of a leading digit that a double
// can hold (DBL_MAX is 1.8e308, the smallest subnormal 4.9e-324).
constexpr int64_t kMaxLeadExponent = 308;
constexpr int64_t kMinLeadExponent = -324;

inline bool is_digit(char c) { return static_cast<uchar>(c - '0') <= 9; }

// 10^n for n <= 308: hundreds by repeated 1e100, then one table product.
double power_of_ten(int64_t n) {
  double p = 1.0;
  for (; n >= 100; n -= 100) p *= 1e100;
  return (scaler10[n / 10] * scaler1[n % 10]) * p;
}

// The 8-bit integer readers: white space of the set's ctype, at most one
// sign, then digits of the base.  *end gets the first byte that is not a
// digit, or the text start when there is none.
template <typename Int>
Int strnto_8bit(const charset_descriptor* cs, const char* text, uint32_t length, int base,
                char** end, int* error) {
  const char* s = text;
  const char* e = text + length;
  if (!base_ok(base)) {  // no digit can be read in such a base
    if (end) *end = const_cast<char*>(text);
    *error = EDOM;
    return 0;
  }
  while (s < e && (cs->ctype[static_cast<uchar>(*s) + 1] & WZ_CTYPE_SPACE)) s++;
  bool negative = false;
  if (s < e && (*s == '-' || *s == '+')) negative = *s++ == '-';
  DigitAccumulator<std::make_unsigned_t<Int>> acc(base);
  const char* digits_start = s;
  for (uint32_t d; s < e && (d = digit_value(static_cast<uchar>(*s))) < static_cast<uint32_t>(base); s++)
    acc.add(d);
  if (s == digits_start) {
    if (end) *end = const_cast<char*>(text);
    *error = EDOM;
    return 0;
  }
  if (end) *end = const_cast<char*>(s);
  return finish_int<Int>(acc, negative, error);
}

// Number to text cut to length bytes: the leading characters that fit.
template <typename Int>
uint32_t to_decimal(char* to, uint32_t length, int radix, Int value) {
  char text[kDecimalTextSize];
  uint32_t n = decimal_text(text, radix, value);
  if (n > length) n = length;
  memcpy(to, text, n);
  return n;
}

}  // namespace

int64_t wz_strtoll10(const char* text, char** end_ptr, int* error) {
  if (end_ptr) return strtoll10_bounded<ByteUnits>(text, *end_ptr, end_ptr, error);
  const char* s = text;
  while (*s == ' ' || *s == '\t') s++;
  if (*s == 0) {
    *error = EDOM;
    return 0;
  }
  return strtoll10_from<ByteUnits>(text, s, s + kDefaultBound, nullptr, error);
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

  // The mantissa gathers every digit, rounded to double at each step; the
  // value is mantissa * 10^(exponent - scale + dropped).  `significant`
  // counts the mantissa's digits from its first non-zero one.  A digit that
  // would make the mantissa infinite is left out: an integer digit then
  // counts in `dropped`, a fraction digit changes nothing.
  double mantissa = 0.0;
  int64_t significant = 0;
  int64_t dropped = 0;
  auto take = [&](char c) {
    const double next = mantissa * 10.0 + (c - '0');
    if (std::isinf(next)) return false;
    mantissa = next;
    if (next != 0.0) significant++;
    return true;
  };

  int64_t digits = 0;  // integer and fraction digits read (leading zeros aside)
  for (; s < end && is_digit(*s); s++, digits++) {
    if (!take(*s)) dropped++;
  }
  int64_t scale = 0;
  if (s < end - 1 && *s == '.') {
    const char* point = s++;
    for (; s < end && is_digit(*s); s++, digits++) {
      if (take(*s)) scale++;
    }
    if (s == point + 1 && digits == 0) s = start;
  }

  int64_t exponent = 0;
  if (digits > 0 && s < end - 1 && (*s == 'e' || *s == 'E')) {
    const char* e = s + 1;
    const bool negative_exponent = *e == '-';
    if (*e == '-' || *e == '+') e++;
    if (e < end && is_digit(*e)) {
      for (; e < end && is_digit(*e); e++)
        if (exponent < 9999) exponent = exponent * 10 + (*e - '0');
      if (negative_exponent) exponent = -exponent;
      s = e;
    }
  }
  *end_ptr = const_cast<char*>(s);

  // The range test uses the decimal exponent of the leading digit, so that
  // long mantissas with large exponents (12e307, 123456789e-305) are
  // numbers.  A zero mantissa stays zero whatever the exponent.
  double result = mantissa;
  const int64_t total = exponent - scale + dropped;
  if (mantissa != 0.0 && total != 0) {
    const int64_t lead = significant - 1 + total;
    if (lead > kMaxLeadExponent) {
      result = HUGE_VAL;  // overflow, reported below
    } else if (lead < kMinLeadExponent) {
      result = 0.0;
    } else if (total > 0) {
      result *= power_of_ten(total);  // total <= lead <= 308
    } else {
      // Beyond 10^308 the divisor is applied in steps, the last one taking
      // the value into the subnormal range with a single rounding.
      int64_t n = -total;
      while (n > kMaxLeadExponent) {
        const int64_t step = std::min(n - kMaxLeadExponent, kMaxLeadExponent);
        result /= power_of_ten(step);
        n -= step;
      }
      result /= power_of_ten(n);
    }
  }
  if (std::isinf(result)) {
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
  return to_decimal(to, length, radix, value);
}

uint32_t wz_longlong10_to_str_8bit(const charset_descriptor*, char* to, uint32_t length,
                                   int radix, int64_t value) {
  return to_decimal(to, length, radix, value);
}

int32_t wz_strntol_8bit(const charset_descriptor* cs, const char* text, uint32_t length,
                        int base, char** end, int* error) {
  return strnto_8bit<int32_t>(cs, text, length, base, end, error);
}

uint32_t wz_strntoul_8bit(const charset_descriptor* cs, const char* text, uint32_t length,
                          int base, char** end, int* error) {
  return strnto_8bit<uint32_t>(cs, text, length, base, end, error);
}

int64_t wz_strntoll_8bit(const charset_descriptor* cs, const char* text, uint32_t length,
                         int base, char** end, int* error) {
  return strnto_8bit<int64_t>(cs, text, length, base, end, error);
}

uint64_t wz_strntoull_8bit(const charset_descriptor* cs, const char* text, uint32_t length,
                           int base, char** end, int* error) {
  return strnto_8bit<uint64_t>(cs, text, length, base, end, error);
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

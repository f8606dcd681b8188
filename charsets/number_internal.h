// Pieces shared by the 8-bit and the UCS-2 number families: digit values,
// the overflow-tracking accumulator of the integer readers, the decimal
// text of the number-to-text slots and the 64-bit decimal reader, which
// both families run over their own character units.
//
// Built by: header only, for charsets/number_8bit.cc and
// charsets/number_ucs2.cc.  Tested by: tests/charsets/number_8bit_test.cc,
// tests/charsets/number_ucs2_test.cc.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "charsets/wz_charset.h"
#include "runtime/wz_strings.h"

namespace wz_number_detail {

// lfactor[n] = 10^n.
inline constexpr uint32_t lfactor[9] = {1,      10,      100,      1000,     10000,
                                        100000, 1000000, 10000000, 100000000};

// Value of a character code as a digit of any base up to 36 (0-9, then A-Z
// and a-z for 10-35), or 36 when it is none.
inline uint32_t digit_value(wz_wc_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return 36;
}

inline bool base_ok(int base) { return base >= 2 && base <= 36; }

// Digits of one base gathered at the unsigned width UInt.  A digit that
// would take the value above all-ones sets the overflow mark; the value then
// keeps its last good state while further digits are read.
template <typename UInt>
class DigitAccumulator {
 public:
  explicit DigitAccumulator(int base)
      : base_(static_cast<UInt>(base)),
        cutoff_(std::numeric_limits<UInt>::max() / base_),
        cutlim_(static_cast<uint32_t>(std::numeric_limits<UInt>::max() % base_)) {}

  void add(uint32_t digit) {
    if (value_ > cutoff_ || (value_ == cutoff_ && digit > cutlim_)) {
      overflow_ = true;
    } else if (!overflow_) {
      value_ = value_ * base_ + digit;
    }
  }

  UInt value() const { return value_; }
  bool overflow() const { return overflow_; }

 private:
  UInt base_;
  UInt cutoff_;
  uint32_t cutlim_;
  UInt value_ = 0;
  bool overflow_ = false;
};

// The result of an integer reader that found digits.  Signed members: a
// magnitude beyond the member's range in the text's direction also
// overflows; an overflow gives the limit in that direction.  Unsigned
// members: an overflow gives all ones; a minus gives the wrapped negation
// without an error.
template <typename Int>
Int finish_int(const DigitAccumulator<std::make_unsigned_t<Int>>& acc, bool negative,
               int* error) {
  using UInt = std::make_unsigned_t<Int>;
  const UInt magnitude = acc.value();
  bool overflow = acc.overflow();
  if constexpr (std::is_signed_v<Int>) {
    const UInt max = static_cast<UInt>(std::numeric_limits<Int>::max());
    overflow = overflow || magnitude > (negative ? max + 1 : max);
  }
  if (overflow) {
    *error = ERANGE;
    if (negative && std::is_signed_v<Int>) return std::numeric_limits<Int>::min();
    return std::numeric_limits<Int>::max();
  }
  *error = 0;
  return static_cast<Int>(negative ? UInt{0} - magnitude : magnitude);
}

// Room for the decimal text of any 64-bit value with its sign and NUL.
inline constexpr size_t kDecimalTextSize = 24;

// The decimal text of value into buf (kDecimalTextSize bytes): signed with
// a leading '-' when radix is negative, else the value's unsigned pattern.
// Returns its length.
template <typename Int>
uint32_t decimal_text(char* buf, int radix, Int value) {
  const int r = radix < 0 ? -10 : 10;
  char* end;
  if constexpr (sizeof(Int) == 4)
    end = int10_to_str(value, buf, r);
  else
    end = longlong10_to_str(value, buf, r);
  return static_cast<uint32_t>(end - buf);
}

// Character units of the 64-bit decimal reader.  at() gives the unit's
// character, or a value that is no blank, sign or digit.
struct ByteUnits {
  static constexpr ptrdiff_t kSize = 1;
  static uint32_t at(const char* p) { return static_cast<uchar>(*p); }
};
struct Ucs2Units {  // high byte first; a unit above 0xFF is no ASCII character
  static constexpr ptrdiff_t kSize = 2;
  static uint32_t at(const char* p) { return p[0] == 0 ? static_cast<uchar>(p[1]) : 0x100; }
};

// Decimal text to a 64-bit pattern, from the first non-blank unit s up to
// end (whole units from text).  The value is read in groups of at most 9,
// 9 and 2 digits, and the 20-digit case is checked against the cutoffs of
// the sign.  *end_ptr (when given) gets the first unit not used, or text
// when no number was found.
template <class U>
int64_t strtoll10_from(const char* text, const char* s, const char* end, char** end_ptr,
                       int* error) {
  auto is_digit = [](const char* p) { return U::at(p) - '0' <= 9; };
  auto digit = [](const char* p) { return U::at(p) - '0'; };
  // At most n units after p, but never past end.
  auto ahead = [end](const char* p, ptrdiff_t n) { return (end - p) / U::kSize > n ? p + n * U::kSize : end; };

  bool negative = false;
  uint32_t cutoff1 = 184467440, cutoff2 = 737095516, cutoff3 = 15;
  uint64_t value;
  uint32_t i = 0, j = 0, k = 0;
  *error = 0;
  if (U::at(s) == '-') {
    *error = -1;
    negative = true;
    cutoff1 = 92233720;
    cutoff2 = 368547758;
    cutoff3 = 8;
    if ((s += U::kSize) == end) goto no_conv;
  } else if (U::at(s) == '+') {
    if ((s += U::kSize) == end) goto no_conv;
  }

  if (U::at(s) == '0') {
    do {
      if ((s += U::kSize) == end) {
        value = 0;
        goto done;
      }
    } while (U::at(s) == '0');
  } else if (!is_digit(s)) {
    goto no_conv;
  }

  {  // Up to 9 digits into i.
    const char* stop = ahead(s, 9);
    for (; s != stop && is_digit(s); s += U::kSize) i = i * 10 + digit(s);
    if (s != stop || s == end || !is_digit(s)) {
      value = i;
      goto done;
    }
  }
  {  // Up to 9 more into j.
    const char* start = s;
    const char* stop = ahead(s, 9);
    for (; s != stop && is_digit(s); s += U::kSize) j = j * 10 + digit(s);
    const auto m = static_cast<uint32_t>((s - start) / U::kSize);
    if (m < 9) {
      value = static_cast<uint64_t>(i) * lfactor[m] + j;
      goto done;
    }
    if (s == end || !is_digit(s)) {
      value = static_cast<uint64_t>(i) * 1000000000ULL + j;
      goto done;
    }
  }
  // The 19th digit.
  k = digit(s);
  s += U::kSize;
  if (s == end || !is_digit(s)) {
    value = static_cast<uint64_t>(i) * 10000000000ULL + static_cast<uint64_t>(j) * 10 + k;
    if (negative && value > (1ULL << 63)) goto overflow;
    goto done;
  }
  // The 20th digit: k holds the last two.
  k = k * 10 + digit(s);
  s += U::kSize;
  if ((s != end && is_digit(s)) || i > cutoff1 ||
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

no_conv:
  *error = EDOM;
  if (end_ptr) *end_ptr = const_cast<char*>(text);
  return 0;
}

// The same with a bound (whole units from text): spaces and tabs before
// `end` are skipped first; when nothing else is left, no number.
template <class U>
int64_t strtoll10_bounded(const char* text, const char* end, char** end_ptr, int* error) {
  const char* s = text;
  while (s < end && (U::at(s) == ' ' || U::at(s) == '\t')) s += U::kSize;
  if (s >= end) {
    *error = EDOM;
    *end_ptr = const_cast<char*>(text);
    return 0;
  }
  return strtoll10_from<U>(text, s, end, end_ptr, error);
}

}  // namespace wz_number_detail

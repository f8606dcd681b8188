// Numbers to text in any radix from 2 to 36, and text to a bounded 32-bit
// integer.
#include <cerrno>
#include <cstring>

#include "latin1/latin1_tables.h"
#include "runtime/wz_strings.h"

const char _dig_vec_upper[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
const char _dig_vec_lower[] = "0123456789abcdefghijklmnopqrstuvwxyz";

namespace {

// Room for 64 binary digits and the NUL.
constexpr size_t kDigitBuf = 65;

bool radix_ok(int radix) { return (radix >= 2 && radix <= 36) || (radix >= -36 && radix <= -2); }

// Writes the digits of val (most significant first) and a NUL at dst;
// returns the NUL.  Digits are produced into a local buffer from the least
// significant upwards.  Divisions are 64-bit only while the value needs
// more than 31 bits.
char* unsigned_to_str(uint64_t val, char* dst, unsigned radix, const char* digits) {
  char buf[kDigitBuf];
  char* p = buf + sizeof buf;
  while (val > INT32_MAX) {
    *--p = digits[val % radix];
    val /= radix;
  }
  auto small = static_cast<uint32_t>(val);
  do {
    *--p = digits[small % radix];
    small /= radix;
  } while (small != 0);
  size_t len = static_cast<size_t>(buf + sizeof buf - p);
  memcpy(dst, p, len);
  dst[len] = 0;
  return dst + len;
}

// A negative radix asks for a signed value: the sign is written and the
// magnitude converted, formed in unsigned arithmetic so that the most
// negative value needs no negation of a signed type.
template <typename Signed, typename Unsigned>
char* signed_to_str(Signed val, char* dst, int radix, const char* digits) {
  auto uval = static_cast<Unsigned>(val);
  if (radix < 0) {
    radix = -radix;
    if (val < 0) {
      *dst++ = '-';
      uval = Unsigned{0} - uval;
    }
  }
  return unsigned_to_str(uval, dst, static_cast<unsigned>(radix), digits);
}

// Value of one character as a digit; 127 for anything that is no digit in
// any radix up to 36.
int digit_value(uchar c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return 127;
}

}  // namespace

char* int2str(int32_t val, char* dst, int radix, int upcase) {
  if (!radix_ok(radix)) return nullptr;
  return signed_to_str<int32_t, uint32_t>(val, dst, radix, upcase ? _dig_vec_upper : _dig_vec_lower);
}

char* int10_to_str(int32_t val, char* dst, int radix) {
  return signed_to_str<int32_t, uint32_t>(val, dst, radix < 0 ? -10 : 10, _dig_vec_upper);
}

char* longlong2str(int64_t val, char* dst, int radix) {
  if (!radix_ok(radix)) return nullptr;
  return signed_to_str<int64_t, uint64_t>(val, dst, radix, _dig_vec_upper);
}

char* longlong10_to_str(int64_t val, char* dst, int radix) {
  return signed_to_str<int64_t, uint64_t>(val, dst, radix < 0 ? -10 : 10, _dig_vec_upper);
}

char* llstr(int64_t val, char* buf) {
  longlong2str(val, buf, -10);
  return buf;
}

char* str2int(const char* src, int radix, int32_t lower, int32_t upper, int32_t* val) {
  constexpr int kMaxDigits = 20;
  *val = 0;

  // The magnitude may not exceed that of the larger bound.  The test runs
  // digit by digit from the least significant one: room is what is left of
  // that magnitude for the digits not yet seen, scaled down by the radix
  // (floor), so no intermediate value grows beyond the bound.
  auto magnitude = [](int32_t b) { return b < 0 ? -static_cast<int64_t>(b) : static_cast<int64_t>(b); };
  int64_t room = magnitude(lower) > magnitude(upper) ? magnitude(lower) : magnitude(upper);

  const auto* s = reinterpret_cast<const uchar*>(src);
  while (wz_latin1_isspace(*s)) s++;
  bool negative = false;
  if (*s == '-') {
    negative = true;
    s++;
  } else if (*s == '+') {
    s++;
  }
  const uchar* start = s;
  while (*s == '0') s++;

  // No digit value is below a radix under 1, so neither the collection
  // below nor the divisions after it ever see such a radix.  A radix above
  // 127 takes any other character as 127, but never the text's NUL.
  int digits[kMaxDigits];
  int count = 0;
  while (count < kMaxDigits && *s != 0) {
    int d = digit_value(*s);
    if (d >= radix) break;
    digits[count++] = d;
    s++;
  }
  if (s == start) {
    errno = EDOM;
    return nullptr;
  }

  // scale wraps harmlessly once it exceeds the bound: from then on room is
  // 0, so only zero digits pass and their product is 0.
  uint64_t sum = 0;
  uint64_t scale = 1;
  for (int i = count - 1; i >= 0; i--) {
    int d = digits[i];
    if (d > room) {
      errno = ERANGE;
      return nullptr;
    }
    sum += static_cast<uint64_t>(d) * scale;
    room = (room - d) / radix;
    scale *= static_cast<unsigned>(radix);
  }

  // sum is at most 2^31 here, so the value fits in 64 bits with its sign.
  int64_t value = negative ? -static_cast<int64_t>(sum) : static_cast<int64_t>(sum);
  if (value < lower || value > upper) {
    errno = ERANGE;
    return nullptr;
  }
  *val = static_cast<int32_t>(value);
  errno = 0;
  return const_cast<char*>(reinterpret_cast<const char*>(s));
}

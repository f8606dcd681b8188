// The bounded formatter: a few printf conversions into a buffer of known
// size, never past it.
#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "latin1/latin1_tables.h"
#include "runtime/wz_strings.h"

namespace {

// Reads a run of decimal digits, saturating instead of overflowing.
size_t read_number(const char*& fmt) {
  size_t n = 0;
  while (wz_latin1_isdigit(static_cast<uchar>(*fmt))) {
    size_t d = static_cast<size_t>(*fmt++ - '0');
    n = n > (SIZE_MAX - d) / 10 ? SIZE_MAX : n * 10 + d;
  }
  return n;
}

// Writes the number text for conversion letter 'd', 'u' or 'x'; returns
// the NUL after it.  At most 11 characters and the NUL.
char* number_text(char letter, uint32_t arg, char* dst) {
  if (letter == 'x') return int2str(static_cast<int32_t>(arg), dst, 16, 0);
  return int10_to_str(static_cast<int32_t>(arg), dst, letter == 'd' ? -10 : 10);
}

}  // namespace

size_t wz_vsnprintf(char* to, size_t size, const char* fmt, va_list ap) {
  if (size == 0) return 0;
  char* const start = to;
  char* const end = to + size - 1;  // keeps the last byte for the NUL

  for (; *fmt; fmt++) {
    if (*fmt != '%') {
      if (to == end) break;
      *to++ = *fmt;
      continue;
    }
    fmt++;
    if (*fmt == '-') fmt++;  // numbers are always right-aligned
    bool zero_fill = *fmt == '0';
    size_t width = read_number(fmt);
    size_t precision = SIZE_MAX;  // none
    if (*fmt == '.') {
      fmt++;
      precision = read_number(fmt);
    }
    bool is_long = *fmt == 'l';
    if (is_long) fmt++;
    if (*fmt == 0) break;  // the format ends inside a conversion

    size_t room = static_cast<size_t>(end - to);
    switch (*fmt) {
      case 's': {
        const char* par = va_arg(ap, const char*);
        if (par == nullptr) par = "(null)";
        size_t len = strnlen(par, precision < room ? precision : room);
        memcpy(to, par, len);
        to += len;
        break;
      }
      case 'd':
      case 'u':
      case 'x': {
        // Without "l" the caller passed an int or unsigned; with "l" a
        // long, of which the low 32 bits are used.
        uint32_t arg = is_long ? static_cast<uint32_t>(va_arg(ap, unsigned long)) : va_arg(ap, unsigned);
        constexpr size_t kDirect = 16;  // more than the longest number text
        if (width == 0 && room >= kDirect) {
          to = number_text(*fmt, arg, to);
          break;
        }
        char buf[32];
        size_t len = static_cast<size_t>(number_text(*fmt, arg, buf) - buf);
        if (len > room) goto done;  // a number is never cut
        if (width > room) width = room;
        if (len < width) {
          // The fill goes before a sign too: zero-filled -42 in 5 is 00-42.
          memset(to, zero_fill ? '0' : ' ', width - len);
          to += width - len;
        }
        memcpy(to, buf, len);
        to += len;
        break;
      }
      default:
        // Any other letter (a second "%" included) writes one "%" and is
        // dropped; it takes no argument.
        if (to == end) goto done;
        *to++ = '%';
        break;
    }
  }
done:
  *to = 0;
  return static_cast<size_t>(to - start);
}

size_t wz_snprintf(char* to, size_t size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  size_t len = wz_vsnprintf(to, size, format, ap);
  va_end(ap);
  return len;
}

// The escaper of text bound for a statement: backslash escapes for the
// bytes a quoted string cannot hold as they are, multi-byte characters
// copied whole.
#include <cstring>

#include "charsets/wz_charset.h"

size_t escape_string_for_wuzel(const charset_descriptor* cs, char* to, size_t to_size,
                               const char* from, size_t length) {
  if (to_size == 0) return static_cast<size_t>(-1);
  char* const start = to;
  char* const last = to + to_size - 1;  // kept for the NUL
  const char* const end = from + length;
  const bool multi_byte = cs->cset->ismbchar != nullptr;
  bool overflow = false;
  while (from < end) {
    if (multi_byte) {
      uint32_t l = cs->cset->ismbchar(cs, from, end);
      if (l != 0) {
        if (static_cast<size_t>(last - to) < l) {
          overflow = true;
          break;
        }
        memcpy(to, from, l);
        to += l;
        from += l;
        continue;
      }
    }
    char escape = 0;
    if (multi_byte && cs->cset->mbcharlen(cs, static_cast<uchar>(*from)) > 1) {
      escape = *from;  // a lone lead byte
    } else {
      switch (*from) {
        case 0: escape = '0'; break;
        case '\n': escape = 'n'; break;
        case '\r': escape = 'r'; break;
        case '\032': escape = 'Z'; break;
        case '\'':
        case '"':
        case '\\': escape = *from; break;
        default: break;
      }
    }
    const size_t need = escape != 0 ? 2 : 1;
    if (static_cast<size_t>(last - to) < need) {
      overflow = true;
      break;
    }
    if (escape != 0) {
      *to++ = '\\';
      *to++ = escape;
    } else {
      *to++ = *from;
    }
    from++;
  }
  *to = 0;
  return overflow ? static_cast<size_t>(-1) : static_cast<size_t>(to - start);
}

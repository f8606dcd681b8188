// NUL-terminated string copies that return the end of the result, and the
// block moves used by the key cache and the key-page code.
#include <cstdarg>
#include <cstring>

#include "runtime/wz_strings.h"

char* strmov(char* dst, const char* src) {
  while ((*dst = *src++) != 0) dst++;
  return dst;
}

char* strend(const char* s) {
  while (*s) s++;
  return const_cast<char*>(s);
}

char* strcend(const char* s, char c) {
  for (;; s++) {
    if (*s == c || *s == 0) return const_cast<char*>(s);
  }
}

char* strnmov(char* dst, const char* src, size_t n) {
  while (n-- > 0) {
    if ((*dst = *src++) == 0) return dst;
    dst++;
  }
  return dst;
}

char* strmake(char* dst, const char* src, size_t n) {
  while (n-- > 0) {
    if ((*dst = *src++) == 0) return dst;
    dst++;
  }
  *dst = 0;
  return dst;
}

char* strxmov(char* dst, const char* src, ...) {
  va_list ap;
  va_start(ap, src);
  while (src != nullptr) {
    dst = strmov(dst, src);
    src = va_arg(ap, const char*);
  }
  va_end(ap);
  *dst = 0;
  return dst;
}

int is_prefix(const char* s, const char* prefix) {
  while (*prefix) {
    if (*s++ != *prefix++) return 0;
  }
  return 1;
}

void bmove_upp(uchar* dst_end, const uchar* src_end, size_t len) {
  while (len-- > 0) *--dst_end = *--src_end;
}

void bmove512(void* dst, const void* src, size_t len) {
  // One call: the C library's copy picks the widest moves the processor
  // has, where a loop of fixed 512-byte copies becomes a string move per
  // unit.
  if (len > 0) memcpy(dst, src, len);
}

void bchange(uchar* buf, size_t old_len, const uchar* new_text, size_t new_len, size_t tot_len) {
  size_t rest = tot_len - old_len;
  if (new_len > old_len)
    bmove_upp(buf + new_len + rest, buf + tot_len, rest);
  else
    memmove(buf + new_len, buf + old_len, rest);
  if (new_len > 0) memcpy(buf, new_text, new_len);
}

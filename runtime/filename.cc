// File-name composition: directory parts and internal form.
#include <cstring>

#include "runtime/wz_filename.h"
#include "runtime/wz_strings.h"

size_t dirname_length(const char* name) {
  const char* pos = name - 1;
  for (const char* p = name; *p; p++) {
    if (*p == '/' || *p == ':') pos = p;
  }
  return static_cast<size_t>(pos + 1 - name);
}

size_t dirname_part(char* to, const char* name) {
  size_t length = dirname_length(name);
  convert_dirname(to, name, name + length);
  return length;
}

char* convert_dirname(char* to, const char* from, const char* from_end) {
  // At most WZ_NAME_LEN - 2 characters, leaving room for "/" and the NUL.
  size_t max = WZ_NAME_LEN - 2;
  size_t length = from_end ? static_cast<size_t>(from_end - from) : strlen(from);
  if (length > max) length = max;
  char* to_end = strmake(to, from, length);
  if (to_end != to && to_end[-1] != '/' && to_end[-1] != ':') {
    *to_end++ = '/';
    *to_end = 0;
  }
  return to_end;
}

char* intern_filename(char* to, const char* from) {
  char buff[WZ_NAME_LEN];
  size_t length;
  if (from == to) {  // the name's own buffer: work on a copy
    strmake(buff, from, WZ_NAME_LEN - 1);
    from = buff;
  }
  length = dirname_part(to, from);
  char* end = strend(to);
  strmake(end, from + length, WZ_NAME_LEN - 1 - static_cast<size_t>(end - to));
  return to;
}

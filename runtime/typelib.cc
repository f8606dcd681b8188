// Lookup of a name in a list of names.
#include <cstring>

#include "latin1/latin1_tables.h"
#include "runtime/wz_strings.h"
#include "runtime/wz_typelib.h"

namespace {

// The number n of a "#n#" name (decimal digits after the first "#", read up
// to the first non-digit); 0 when it is not one or n does not fit 32 bits.
uint32_t hash_number(const char* name) {
  size_t length = strlen(name);
  if (length < 2 || name[0] != '#' || name[length - 1] != '#') return 0;
  uint64_t n = 0;
  for (const char* p = name + 1; *p >= '0' && *p <= '9'; p++) {
    n = n * 10 + static_cast<unsigned>(*p - '0');
    if (n > UINT32_MAX) return 0;
  }
  return static_cast<uint32_t>(n);
}

}  // namespace

int find_type(char* name, const typelib* lib, uint32_t flags, size_t name_size) {
  if (lib->count == 0) return 0;
  int candidates = 0;
  int found = 0;
  int position = 1;
  for (const char* const* entry = lib->names; entry && *entry; entry++, position++) {
    const auto* i = reinterpret_cast<const uchar*>(name);
    const auto* j = reinterpret_cast<const uchar*>(*entry);
    for (; *i && to_upper_latin1[*i] == to_upper_latin1[*j]; i++, j++) {
    }
    if (!*j) {
      while (*i == ' ') i++;
      if (!*i) return position;  // an exact match is never copied
    } else if (!*i && !(flags & FIND_TYPE_WHOLE_NAME)) {
      candidates++;
      found = position;
    }
  }
  if (candidates == 0 && (flags & FIND_TYPE_ALLOW_NUMBER)) {
    uint32_t n = hash_number(name);
    if (n >= 1 && n <= lib->count) {
      candidates = 1;
      found = static_cast<int>(n);
    }
  }
  if (candidates == 0 || !name[0]) return 0;
  if (candidates > 1) return -1;
  const char* whole = lib->names[found - 1];
  if (!(flags & FIND_TYPE_KEEP_NAME) && strlen(whole) < name_size) strmov(name, whole);
  return found;
}

const char* get_type(const typelib* lib, uint32_t index) {
  if (index >= lib->count || !lib->names) return "?";
  return lib->names[index];
}

void make_type(char* to, size_t to_size, uint32_t number, const typelib* lib) {
  if (to_size == 0) return;
  const char* text = number ? get_type(lib, number - 1) : "";
  strmake(to, text, to_size - 1);
}

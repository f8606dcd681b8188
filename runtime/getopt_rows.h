// Internal to the options parser and its printers: a row's variable type,
// where its variable is, and reading the variable with its declared width.
//
// Built by: runtime/getopt.cc, runtime/getopt_print.cc.  Tested by:
// tests/runtime/getopt_test.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/wz_getopt.h"

namespace getopt_rows {

inline uint32_t var_type_of(const wz_option* row) { return row->var_type & WZ_GET_TYPE_MASK; }

// The variable of a row: its own pointer, or the registered lookup's.
inline void* variable_of(const wz_option* row, const char* key, size_t key_length) {
  if (row->var_type & WZ_GET_ASK_ADDR) return getopt_get_addr ? getopt_get_addr(key, key_length, row) : nullptr;
  return row->value;
}

// Variables are read byte-exactly with their declared width.
template <typename T>
T load_value(const void* var) {
  T v;
  memcpy(&v, var, sizeof v);
  return v;
}
inline const char* load_text(const void* var) { return load_value<const char*>(var); }

}  // namespace getopt_rows

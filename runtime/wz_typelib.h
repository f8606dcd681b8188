// Lookup of a name in a list of names.
//
// Built by: runtime/typelib.cc.  Tested by: tests/runtime/containers_test.cc.
#pragma once

#include <cstddef>
#include <cstdint>

struct typelib {
  uint32_t count;      // number of names
  const char* name;    // the list's own name (not used by the lookups)
  const char** names;  // the names, ended by a null pointer
};

// find_type flags.
inline constexpr uint32_t FIND_TYPE_WHOLE_NAME = 1;  // no abbreviations
inline constexpr uint32_t FIND_TYPE_KEEP_NAME = 2;   // never rewrite the name buffer
inline constexpr uint32_t FIND_TYPE_ALLOW_NUMBER = 4;  // "#n#" names the n-th name

// Looks name up in lib, letters compared without regard to case (latin1).
// Returns the 1-based position of an exact match (trailing blanks of name
// ignored; the first such name wins), else of the only name that name
// abbreviates (unless FIND_TYPE_WHOLE_NAME), else with
// FIND_TYPE_ALLOW_NUMBER of the n-th name for "#n#"; -1 when name
// abbreviates several names; 0 when nothing matches or name is empty.
//
// A name found by abbreviation or number is copied over name, unless
// FIND_TYPE_KEEP_NAME is set or name_size (the bytes of the name buffer)
// cannot hold it whole.  A caller that does not know its buffer's size
// passes 0, and the buffer is never written.
int find_type(char* name, const typelib* lib, uint32_t flags, size_t name_size = 0);
// The index-th name (0-based), or "?" when there is none.
const char* get_type(const typelib* lib, uint32_t index);
// Writes the number-th name (1-based; "?" when out of range, empty for 0)
// into to, cut to fit its to_size bytes (at least 1).
void make_type(char* to, size_t to_size, uint32_t number, const typelib* lib);

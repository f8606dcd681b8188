// Helpers of the collation tests: texts held in std::string seen as the
// unsigned bytes and 32-bit lengths the operations take, byte strings
// written as numbers, hex dumps for failure messages, and a table-driven
// check of LIKE ranges.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>

#include "charsets/wz_charset.h"
#include "runtime/wz_base.h"

namespace collation_checks {

inline const uchar* u(const std::string& s) { return reinterpret_cast<const uchar*>(s.data()); }
inline uint32_t len(const std::string& s) { return static_cast<uint32_t>(s.size()); }
inline int sign(int v) { return (v > 0) - (v < 0); }

// The bytes given as numbers.
inline std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// "61 62 FF"
inline std::string hex(const std::string& s) {
  std::string out;
  char buf[4];
  for (unsigned char c : s) {
    snprintf(buf, sizeof buf, "%02X ", c);
    out += buf;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

// One LIKE range: the pattern (escape backslash, wildcards '_' and '%'), the key
// length, and the keys, lengths and result expected.
struct like_range_case {
  std::string pattern;
  uint32_t res_length;
  std::string min, max;
  uint32_t min_length, max_length;
  int result;
};

// Builds the range in buffers with guard bytes after the key length and
// checks every output.
inline void check_like_range(const charset_descriptor* cs, const like_range_case& c) {
  SCOPED_TRACE(std::string(cs->name) + ": " + hex(c.pattern));
  std::string min(c.res_length + 4, '#'), max(c.res_length + 4, '#');
  uint32_t min_length = 99, max_length = 99;
  EXPECT_EQ(cs->coll->like_range(cs, c.pattern.data(), len(c.pattern), '\\', '_', '%',
                                 c.res_length, min.data(), max.data(), &min_length, &max_length),
            c.result);
  EXPECT_EQ(hex(min.substr(0, c.res_length)), hex(c.min));
  EXPECT_EQ(hex(max.substr(0, c.res_length)), hex(c.max));
  EXPECT_EQ(min.substr(c.res_length), "####");
  EXPECT_EQ(max.substr(c.res_length), "####");
  EXPECT_EQ(min_length, c.min_length);
  EXPECT_EQ(max_length, c.max_length);
}

}  // namespace collation_checks

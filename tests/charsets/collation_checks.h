// Helpers of the collation tests, beside those of
// tests/charsets/text_oracle.h (whose text views, comparison and key calls
// they take in): byte strings written as numbers, random texts made of
// given pieces, and a table-driven check of LIKE ranges.
//
// Built by: header only.  Used by: tests/charsets/collation_test.cc,
// tests/charsets/czech_test.cc,
// tests/charsets/thai_test.cc, tests/charsets/czech_thai_model_test.cc,
// tests/charsets/cjk_collation_test.cc, tests/charsets/cjk_conversion_test.cc,
// tests/charsets/cjk_bytes_test.cc.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "charsets/wz_charset.h"
#include "runtime/wz_base.h"
#include "tests/charsets/text_oracle.h"

namespace collation_checks {

using wz_text_oracle::hex;
using wz_text_oracle::len;
using wz_text_oracle::sign;
using wz_text_oracle::strnncoll;
using wz_text_oracle::strnncollsp;
using wz_text_oracle::strnxfrm;
using wz_text_oracle::u;

// The bytes given as numbers.
inline std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// A text of random pieces, at least as long as a random length of at most
// max_length (the last piece may pass it).
inline std::string random_text(std::mt19937& rng, const std::vector<std::string>& pieces,
                               size_t max_length) {
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<size_t> length(0, max_length);
  std::string out;
  for (size_t n = length(rng); out.size() < n;) out += pieces[pick(rng)];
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

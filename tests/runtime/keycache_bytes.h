// Byte-array helpers of the key cache tests.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/wz_base.h"
#include "tests/support/test_support.h"

namespace keycache_test {

using Bytes = std::vector<uchar>;

inline Bytes random_bytes(size_t n, uint32_t seed) { return wz_test::random_bytes<Bytes>(n, seed); }

inline Bytes slice(const Bytes& b, size_t from, size_t n) {
  return Bytes(b.begin() + static_cast<ptrdiff_t>(from), b.begin() + static_cast<ptrdiff_t>(from + n));
}

// Copies `from` into `to` at `at`, growing `to` when needed.
inline void put(Bytes& to, size_t at, const Bytes& from) {
  if (to.size() < at + from.size()) to.resize(at + from.size());
  std::copy(from.begin(), from.end(), to.begin() + static_cast<ptrdiff_t>(at));
}

}  // namespace keycache_test

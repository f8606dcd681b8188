// Byte-array helpers of the key cache tests.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

#include "runtime/wz_base.h"
#include "runtime/wz_keycache.h"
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

// The four request counters and the changed blocks of a cache, compared
// as one.
struct Counters {
  uint32_t read_requests = 0, reads = 0, write_requests = 0, writes = 0, blocks_changed = 0;
  bool operator==(const Counters&) const = default;
};

inline Counters counters_of(const key_cache& kc) {
  return {kc.read_requests, kc.reads, kc.write_requests, kc.writes, kc.blocks_changed};
}

inline std::ostream& operator<<(std::ostream& out, const Counters& c) {
  return out << "read requests " << c.read_requests << ", reads " << c.reads
             << ", write requests " << c.write_requests << ", writes " << c.writes
             << ", changed " << c.blocks_changed;
}

}  // namespace keycache_test

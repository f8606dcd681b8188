// The seeded generator of the benchmarks' workloads, and the rows it makes.
//
// The generator is splitmix64: a 64-bit counter through a fixed mix of
// shifts, xors and multiplications, integer arithmetic only, so that every
// compiler and machine makes the same bytes from the same seed.  A
// benchmark that needs random data draws it from here.
//
// Workloads:
//   * the store comparison's rows (bench/engine_vs_stores_bench.cc), made
//     there from the permutation and draws below;
//   * W1: N fixed 64-byte rows, each
//        0  24  name: 1 to 3 lowercase words of 2 to 7 letters, separated
//               by one space, padded with spaces (never starts with byte
//               0, which marks a deleted fixed row)
//       24   4  id, u32 little-endian: a random permutation of 1..N
//       28  16  city: 4 to 15 lowercase letters, padded with spaces
//       44   4  a random i32, little-endian
//       48  16  16 ASCII digits
//     indexed by id (unique) and by name.
//
// Built by: header only.  Used by: bench/engine_vs_stores_bench.cc,
// bench/torvane_check_bench.cc.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/wz_base.h"
#include "runtime/wz_byteorder.h"

namespace bench {

class Generator {
 public:
  explicit Generator(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  }
  // A value in 0..n-1 for n < 2^32 (the high 32 bits scaled to n).
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(((next() >> 32) * n) >> 32); }

 private:
  uint64_t state_;
};

// 1..n in a random order (Fisher-Yates from the top).
inline std::vector<uint32_t> random_permutation(Generator& gen, uint32_t n) {
  std::vector<uint32_t> ids(n);
  for (uint32_t i = 0; i < n; i++) ids[i] = i + 1;
  for (uint32_t i = n; i > 1; i--) std::swap(ids[i - 1], ids[gen.below(i)]);
  return ids;
}

// W1's rows.
namespace w1 {

inline constexpr uint32_t kRowLength = 64;
inline constexpr uint32_t kNameLength = 24;
inline constexpr uint32_t kIdOffset = 24;
inline constexpr uint32_t kCityOffset = 28;
inline constexpr uint32_t kCityLength = 16;
inline constexpr uint32_t kNumberOffset = 44;
inline constexpr uint32_t kDigitsOffset = 48;
inline constexpr uint32_t kDigitsLength = 16;
inline constexpr uint64_t kSeed = 0x5EED0001;

// Letters from `at`, `count` of them.
inline void letters(Generator& gen, uchar* at, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) at[i] = static_cast<uchar>('a' + gen.below(26));
}

// N rows (N x kRowLength bytes) in load order.
inline std::vector<uchar> rows(uint32_t n) {
  Generator gen(kSeed);
  const std::vector<uint32_t> ids = random_permutation(gen, n);
  std::vector<uchar> data(size_t{n} * kRowLength, ' ');
  for (uint32_t i = 0; i < n; i++) {
    uchar* row = data.data() + size_t{i} * kRowLength;
    uint32_t at = 0;
    for (uint32_t word = 0, words = 1 + gen.below(3); word < words; word++) {
      const uint32_t length = 2 + gen.below(6);
      letters(gen, row + at, length);
      at += length + 1;  // 3 words of 7 letters and 2 spaces fit 24 bytes
    }
    wz_store_le4(row + kIdOffset, ids[i]);
    letters(gen, row + kCityOffset, 4 + gen.below(12));
    wz_store_le4(row + kNumberOffset, static_cast<uint32_t>(gen.next()));
    for (uint32_t d = 0; d < kDigitsLength; d++)
      row[kDigitsOffset + d] = static_cast<uchar>('0' + gen.below(10));
  }
  return data;
}

}  // namespace w1

}  // namespace bench

// Bit counting.
#include <bit>

#include "runtime/wz_bits.h"

namespace {

// Counts set bits a byte at a time through a table built at compile time, and finds the position
// of the highest set bit.
constexpr std::array<uchar, 256> bit_counts() {
  std::array<uchar, 256> counts{};
  for (unsigned i = 1; i < 256; i++) counts[i] = static_cast<uchar>((i & 1) + counts[i >> 1]);
  return counts;
}

}  // namespace

constinit const std::array<uchar, 256> nbits = bit_counts();

uint32_t wz_bit_log2(uint32_t value) {
  // Or-ing in 1 makes 0 yield 0.
  return static_cast<uint32_t>(std::bit_width(value | 1)) - 1;
}

uint32_t wz_count_bits(uint64_t value) {
  uint32_t count = 0;
  for (; value; value >>= 8) count += nbits[value & 0xFF];
  return count;
}

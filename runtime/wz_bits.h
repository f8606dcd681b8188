// Bit counting.
//
// Built by: runtime/bits.cc.  Tested by: tests/runtime/containers_test.cc.
#pragma once

#include <array>
#include <cstdint>

#include "runtime/wz_base.h"

// Number of set bits of each byte value.
extern const std::array<uchar, 256> nbits;

// Position of the highest set bit (the integer base-2 logarithm); 0 for 0
// and 1.
uint32_t wz_bit_log2(uint32_t value);
// Number of set bits (0 to 64), summed over the eight bytes from nbits.
uint32_t wz_count_bits(uint64_t value);

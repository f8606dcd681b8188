// Byte order of every integer stored in a file.
//
// Table files and the operations log hold integers little-endian, 1 to 4
// bytes wide (a 3-byte field holds the low three bytes of the value), and
// 8 bytes for the few 64-bit counters.  Two forms are big-endian: UCS-2
// text (a 2-byte unit, high byte first) and the bit streams of compressed
// data files, read most significant bit first in 3- and 4-byte words.
//
// Every read or write of such a field goes through these helpers, byte by
// byte, never through a cast of the buffer to a wider type: the buffers are
// unaligned and their layout is fixed whatever this machine's order is.
//
// A store writes exactly the field's width and nothing beside it; a load
// reads exactly the width.  Stores keep the low bytes of the value.
//
// The width chosen at run time (1 to 4) serves the formats' pointer and
// length fields, whose width a table header decides; a width outside 1..4
// is a caller's fault, caught by the decoders that validate a header before
// any width from it reaches here.
//
// Built by: header only.  Tested by: tests/runtime/byteorder_test.cc.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/wz_base.h"

constexpr uint32_t wz_load_le1(const uchar* p) { return p[0]; }

constexpr uint32_t wz_load_le2(const uchar* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8;
}

constexpr uint32_t wz_load_le3(const uchar* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16;
}

constexpr uint32_t wz_load_le4(const uchar* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

constexpr uint64_t wz_load_le8(const uchar* p) {
  return static_cast<uint64_t>(wz_load_le4(p)) |
         static_cast<uint64_t>(wz_load_le4(p + 4)) << 32;
}

// Signed forms: the stored bytes read as a two's-complement value of their
// own width.
constexpr int32_t wz_load_sle2(const uchar* p) {
  return static_cast<int16_t>(static_cast<uint16_t>(wz_load_le2(p)));
}

constexpr int32_t wz_load_sle3(const uchar* p) {
  uint32_t v = wz_load_le3(p);
  return (v & 0x800000U) ? static_cast<int32_t>(v | 0xFF000000U) : static_cast<int32_t>(v);
}

constexpr int32_t wz_load_sle4(const uchar* p) { return static_cast<int32_t>(wz_load_le4(p)); }

constexpr int64_t wz_load_sle8(const uchar* p) { return static_cast<int64_t>(wz_load_le8(p)); }

constexpr void wz_store_le1(uchar* p, uint32_t v) { p[0] = static_cast<uchar>(v); }

constexpr void wz_store_le2(uchar* p, uint32_t v) {
  p[0] = static_cast<uchar>(v);
  p[1] = static_cast<uchar>(v >> 8);
}

constexpr void wz_store_le3(uchar* p, uint32_t v) {
  p[0] = static_cast<uchar>(v);
  p[1] = static_cast<uchar>(v >> 8);
  p[2] = static_cast<uchar>(v >> 16);
}

constexpr void wz_store_le4(uchar* p, uint32_t v) {
  p[0] = static_cast<uchar>(v);
  p[1] = static_cast<uchar>(v >> 8);
  p[2] = static_cast<uchar>(v >> 16);
  p[3] = static_cast<uchar>(v >> 24);
}

constexpr void wz_store_le8(uchar* p, uint64_t v) {
  wz_store_le4(p, static_cast<uint32_t>(v));
  wz_store_le4(p + 4, static_cast<uint32_t>(v >> 32));
}

// A field whose width (1 to 4 bytes) is known only at run time.
constexpr uint32_t wz_load_le(const uchar* p, unsigned width) {
  uint32_t v = 0;
  for (unsigned i = width; i-- > 0;) v = v << 8 | p[i];
  return v;
}

constexpr void wz_store_le(uchar* p, unsigned width, uint32_t v) {
  for (unsigned i = 0; i < width; ++i, v >>= 8) p[i] = static_cast<uchar>(v);
}

// Big-endian 2-byte unit (UCS-2 text).
constexpr uint32_t wz_load_be2(const uchar* p) {
  return static_cast<uint32_t>(p[0]) << 8 | static_cast<uint32_t>(p[1]);
}

constexpr void wz_store_be2(uchar* p, uint32_t v) {
  p[0] = static_cast<uchar>(v >> 8);
  p[1] = static_cast<uchar>(v);
}

// Big-endian 3- and 4-byte words (bit streams of compressed data files).
constexpr uint32_t wz_load_be3(const uchar* p) {
  return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]);
}

constexpr uint32_t wz_load_be4(const uchar* p) {
  return static_cast<uint32_t>(p[0]) << 24 | wz_load_be3(p + 1);
}

constexpr void wz_store_be4(uchar* p, uint32_t v) {
  p[0] = static_cast<uchar>(v >> 24);
  p[1] = static_cast<uchar>(v >> 16);
  p[2] = static_cast<uchar>(v >> 8);
  p[3] = static_cast<uchar>(v);
}

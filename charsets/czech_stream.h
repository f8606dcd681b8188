// Internal to charsets/czech_latin2.cc and charsets/czech_cp1250.cc.
//
// Comparison and sort keys of the collations whose order is a stream of
// byte values made from the text (the two Czech collations): texts compare
// by their streams, value by value, and a key is the stream itself.
//
// A Stream is built from (text, length) and gives its values through
// next(); the stream ends with 0, which no other value is, and gives 0 again
// when asked further.
//
// Built by: header only.  Tested by: tests/charsets/czech_test.cc,
// tests/charsets/czech_thai_model_test.cc.  Measured by:
// bench/czech_thai_bench.cc.
#pragma once

#include <cstdint>
#include <cstring>

#include "runtime/wz_base.h"

// The first difference of the two streams decides (a's value minus b's);
// streams that end together are equal.  A stream that ends first is the
// smaller, 0 being below every value.
template <typename Stream>
int compare_value_streams(const uchar* a, uint32_t a_length, const uchar* b, uint32_t b_length) {
  Stream sa(a, a_length);
  Stream sb(b, b_length);
  for (;;) {
    const uchar va = sa.next();
    const uchar vb = sb.next();
    if (va != vb) return static_cast<int>(va) - static_cast<int>(vb);
    if (va == 0) return 0;
  }
}

// The stream of the source, one value per key byte, up to and including its
// final 0, cut at the destination length; the rest of the destination is
// filled with spaces.  Returns the destination length.  The source must not
// overlap the destination.
template <typename Stream>
uint32_t write_value_stream(uchar* dst, uint32_t dst_length, const uchar* src,
                            uint32_t src_length) {
  Stream stream(src, src_length);
  uint32_t written = 0;
  while (written < dst_length) {
    const uchar value = stream.next();
    dst[written++] = value;
    if (value == 0) break;
  }
  if (written < dst_length) memset(dst + written, ' ', dst_length - written);
  return dst_length;
}

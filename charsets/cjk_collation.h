// Internal to the Chinese, Korean and Japanese sets (charsets/charset_big5.cc,
// charset_euckr.cc, charset_gb2312.cc, charset_gbk.cc, charset_sjis.cc,
// charset_ujis.cc): byte classes, the 256-byte tables, and the collation
// family that big5, gbk and sjis share.
//
// The family: where both texts stand on a lead-trail pair (each pair
// inside its own text), the two codes are compared by the set's weight;
// anything else compares one byte of each through sort_order.  So a lead
// byte without its trail is a single byte, and a text is walked in step
// with the other: both advance by two or both by one.
//
// Built by: header only.  Tested by: tests/charsets/cjk_collation_test.cc,
// tests/charsets/cjk_bytes_test.cc.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "charsets/ctype_internal.h"
#include "charsets/wz_charset.h"

struct byte_range {
  uchar first;
  uchar last;
};

// Lead and trail bytes of a double-byte set.
class dbcs_classes {
 public:
  constexpr dbcs_classes(std::initializer_list<byte_range> leads,
                         std::initializer_list<byte_range> trails) {
    for (const byte_range& r : leads)
      for (uint32_t b = r.first; b <= r.last; b++) bits_[b] |= kLead;
    for (const byte_range& r : trails)
      for (uint32_t b = r.first; b <= r.last; b++) bits_[b] |= kTrail;
  }
  constexpr bool is_lead(uchar c) const { return bits_[c] & kLead; }
  constexpr bool is_trail(uchar c) const { return bits_[c] & kTrail; }
  // A lead and a trail byte at p, both before end.
  bool pair_at(const uchar* p, const uchar* end) const {
    return end - p >= 2 && is_lead(p[0]) && is_trail(p[1]);
  }
  uint32_t ismbchar(const char* p, const char* end) const {
    return pair_at(reinterpret_cast<const uchar*>(p), reinterpret_cast<const uchar*>(end)) ? 2
                                                                                         : 0;
  }
  uint32_t mbcharlen(uint32_t c) const { return c < 256 && is_lead(static_cast<uchar>(c)) ? 2 : 1; }

 private:
  static constexpr uchar kLead = 1;
  static constexpr uchar kTrail = 2;
  std::array<uchar, 256> bits_{};
};

inline uint32_t pair_code(const uchar* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }

// The ASCII classes, and `cls` for the bytes of each range from 0x80.
constexpr std::array<uchar, 257> cjk_ctype(
    std::initializer_list<std::pair<byte_range, uchar>> high) {
  std::array<uchar, 257> table = wz_ascii_ctype(0);
  for (const auto& [range, cls] : high)
    for (uint32_t b = range.first; b <= range.last; b++) table[b + 1] = cls;
  return table;
}

// The ASCII upper-case map with some bytes moved.
constexpr std::array<uchar, 256> cjk_sort_order(
    std::initializer_list<std::pair<uchar, uchar>> moved) {
  std::array<uchar, 256> map = wz_ascii_case_map(true);
  for (const auto& [byte, weight] : moved) map[byte] = weight;
  return map;
}

// The collation of euckr, gb2312 and ujis: byte by byte through sort_order,
// wildcards, search and case-insensitive equality by characters.
inline constexpr collation_handler cjk_simple_ci_handler = {
    .strnncoll = wz_strnncoll_simple,
    .strnncollsp = wz_strnncollsp_simple,
    .strnxfrm = wz_strnxfrm_simple,
    .like_range = wz_like_range_simple,
    .wildcmp = wz_wildcmp_mb,
    .strcasecmp = wz_strcasecmp_mb,
    .instr = wz_instr_mb,
    .hash_sort = wz_hash_sort_simple,
};

// --- the weighing collation family --------------------------------------------
//
// Order is a class with
//   static const dbcs_classes& classes();
//   static uint32_t weight(uint32_t code);  // compare two different codes
//   static uint32_t key(uint32_t code);     // 16-bit sort-key value

namespace cjk_family {

// Bytes at the start of a and b that are the same, at most count.
inline uint32_t common_prefix(const uchar* a, const uchar* b, uint32_t count) {
  uint32_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // count - i, not i + 8: near the largest count, i + 8 wraps to a small
    // number and the loop would run on past the texts.
    for (; count - i >= 8; i += 8) {
      uint64_t x, y;
      memcpy(&x, a + i, 8);
      memcpy(&y, b + i, 8);
      if (x != y) return i + static_cast<uint32_t>(std::countr_zero(x ^ y)) / 8;
    }
  }
  while (i < count && a[i] == b[i]) i++;
  return i;
}

// Compares count bytes of a and b (both hold at least count).  Returns the
// first difference, or 0 with a and b advanced by count.
template <typename Order>
int compare(const uchar* sort_order, const uchar*& a, const uchar*& b, uint32_t count) {
  const dbcs_classes& classes = Order::classes();
  const uchar* const a_end = a + count;
  const uchar* const b_end = b + count;
  // Bytes that are the same in both texts compare equal, whatever
  // characters they make.  The walk starts again where both texts are
  // sure to stand at the start of a character: a pair wholly inside the
  // common bytes is a pair in both, but at the last common byte only the
  // byte after it, which differs, tells.
  const uint32_t same = common_prefix(a, b, count);
  if (same == count) {
    a = a_end;
    b = b_end;
    return 0;
  }
  uint32_t skip = 0;
  while (skip + 1 < same) skip += classes.pair_at(a + skip, a_end) ? 2 : 1;
  a += skip;
  b += skip;
  while (a < a_end) {
    if (classes.pair_at(a, a_end) && classes.pair_at(b, b_end)) {
      const uint32_t ca = pair_code(a), cb = pair_code(b);
      if (ca != cb) return static_cast<int>(Order::weight(ca)) - static_cast<int>(Order::weight(cb));
      a += 2;
      b += 2;
    } else {
      if (sort_order[*a] != sort_order[*b])
        return static_cast<int>(sort_order[*a]) - static_cast<int>(sort_order[*b]);
      a++;
      b++;
    }
  }
  return 0;
}

template <typename Order>
int strnncoll(const charset_descriptor* cs, const uchar* a, uint32_t a_length, const uchar* b,
              uint32_t b_length, bool b_is_prefix) {
  const uint32_t count = std::min(a_length, b_length);
  if (const int diff = compare<Order>(cs->sort_order, a, b, count)) return diff;
  return wz_length_difference(b_is_prefix ? count : a_length, b_length);
}

template <typename Order>
int strnncollsp(const charset_descriptor* cs, const uchar* a, uint32_t a_length,
                const uchar* b, uint32_t b_length) {
  const uint32_t count = std::min(a_length, b_length);
  if (const int diff = compare<Order>(cs->sort_order, a, b, count)) return diff;
  if (a_length == b_length) return 0;
  return a_length > b_length ? wz_space_tail_sign(a, a + (a_length - count), true)
                             : wz_space_tail_sign(b, b + (b_length - count), false);
}

// One key byte per source byte: a pair writes its 16-bit key, high byte
// first (cut after the high byte when only one byte of room is left); any
// other byte its sort_order weight.  The rest is filled with spaces.  Each
// pair is read before its key is written, so the source may be the
// destination.
template <typename Order>
uint32_t strnxfrm(const charset_descriptor* cs, uchar* dst, uint32_t dst_length,
                  const uchar* src, uint32_t src_length) {
  const dbcs_classes& classes = Order::classes();
  const uchar* const sort_order = cs->sort_order;
  uchar* d = dst;
  uchar* const d_end = dst + dst_length;
  const uchar* s = src;
  const uchar* const s_end = src + src_length;
  while (s < s_end && d < d_end) {
    if (classes.pair_at(s, s_end)) {
      const uint32_t key = Order::key(pair_code(s));
      s += 2;
      *d++ = static_cast<uchar>(key >> 8);
      if (d < d_end) *d++ = static_cast<uchar>(key);
    } else {
      *d++ = sort_order[*s++];
    }
  }
  if (d < d_end) memset(d, ' ', static_cast<size_t>(d_end - d));
  return dst_length;
}

}  // namespace cjk_family

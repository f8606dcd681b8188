// The order of keys: one comparison of two expanded keys (layout in
// engine/key_format.h) that every search, insertion, deletion and check
// uses, so it fixes the order of every stored index.
//
// Keys are compared where they lie (page buffers, key buffers) without a
// copy or an allocation.  Text stored as sort-key images and binary
// segments compare as bytes, eight at a time.  Every count read from a key
// is bounded by its segment's length, so no comparison reads past the
// key's expanded width whatever the key buffers hold.
#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "charsets/wz_charset.h"
#include "engine/key_format.h"
#include "engine/nisam.h"
#include "latin1/latin1_tables.h"
#include "runtime/wz_byteorder.h"

namespace {

// The search length that stands for the whole key: more than any key
// holds.
constexpr int64_t kWholeKey = 2 * ISAM_MAX_KEY_LENGTH;
// Types 15 and 16 end a key as type 0 does; later types are passed over.
constexpr uint8_t kFirstOtherEnd = 15;
constexpr uint8_t kLastOtherEnd = 16;

constexpr uchar kSpace = ' ';
constexpr uchar kMinus = '-';

// The difference of the first unequal bytes of a[0..n) and b[0..n), or 0.
// Keys are compared in blocks of 16, 8 or 4 bytes; a short tail is read as
// the last block again, overlapping bytes already found equal.
template <typename Word>
inline Word load(const uchar* p) {
  Word v;
  memcpy(&v, p, sizeof v);
  return v;
}

inline int difference_at(const uchar* a, const uchar* b, uint32_t at) {
  return static_cast<int>(a[at]) - static_cast<int>(b[at]);
}

// The first unequal byte of two blocks whose xor is `diff` (not 0).
template <typename Word>
inline uint32_t first_unequal(Word diff) {
  if constexpr (std::endian::native == std::endian::little)
    return static_cast<uint32_t>(std::countr_zero(diff)) / 8;
  else
    return static_cast<uint32_t>(std::countl_zero(diff)) / 8;
}

// Compares the word-sized block at `at`: -1 when equal, else the position
// of its first unequal byte.
template <typename Word>
inline int64_t block_difference(const uchar* a, const uchar* b, uint32_t at) {
  Word diff = load<Word>(a + at) ^ load<Word>(b + at);
  return diff ? static_cast<int64_t>(at + first_unequal(diff)) : int64_t{-1};
}

#if defined(__SSE2__)
inline int64_t block16_difference(const uchar* a, const uchar* b, uint32_t at) {
  __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + at));
  __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + at));
  uint32_t unequal = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y))) ^ 0xFFFFu;
  return unequal ? static_cast<int64_t>(at + static_cast<uint32_t>(std::countr_zero(unequal)))
                 : int64_t{-1};
}
#else
inline int64_t block16_difference(const uchar* a, const uchar* b, uint32_t at) {
  int64_t first = block_difference<uint64_t>(a, b, at);
  return first >= 0 ? first : block_difference<uint64_t>(a, b, at + 8);
}
#endif

[[gnu::always_inline]] inline int byte_difference(const uchar* a, const uchar* b, uint32_t n) {
  int64_t at;
  if (n >= 16) {
    uint32_t i = 0;
    for (; i + 16 <= n; i += 16) {
      if ((at = block16_difference(a, b, i)) >= 0)
        return difference_at(a, b, static_cast<uint32_t>(at));
    }
    if (i == n) return 0;
    at = block16_difference(a, b, n - 16);
  } else if (n >= 8) {
    at = block_difference<uint64_t>(a, b, 0);
    if (at < 0) at = block_difference<uint64_t>(a, b, n - 8);
  } else if (n >= 4) {
    at = block_difference<uint32_t>(a, b, 0);
    if (at < 0) at = block_difference<uint32_t>(a, b, n - 4);
  } else {
    for (uint32_t i = 0; i < n; i++) {
      if (a[i] != b[i]) return difference_at(a, b, i);
    }
    return 0;
  }
  return at < 0 ? 0 : difference_at(a, b, static_cast<uint32_t>(at));
}

template <typename T>
int three_way(T a, T b) {
  return (a > b) - (a < b);
}

// -1 when a < b, 0 when equal, else 1: a NaN on either side gives 1.
template <typename T>
int float_order(T a, T b) {
  if (a < b) return -1;
  return a == b ? 0 : 1;
}

float load_float(const uchar* p) {
  uint32_t bits = wz_load_le4(p);
  float v;
  memcpy(&v, &bits, sizeof v);
  return v;
}

double load_double(const uchar* p) {
  uint64_t bits = wz_load_le8(p);
  double v;
  memcpy(&v, &bits, sizeof v);
  return v;
}

// The order of two fixed-width numbers of a segment type (0 for other
// types).
int number_order(uint8_t type, const uchar* a, const uchar* b) {
  switch (type) {
    case ISAM_KT_INT16:
      return three_way(wz_load_sle2(a), wz_load_sle2(b));
    case ISAM_KT_INT32:
      return three_way(wz_load_sle4(a), wz_load_sle4(b));
    case ISAM_KT_UINT16:
      return three_way(wz_load_le2(a), wz_load_le2(b));
    case ISAM_KT_UINT32:
      return three_way(wz_load_le4(a), wz_load_le4(b));
    case ISAM_KT_INT24:
      return three_way(wz_load_sle3(a), wz_load_sle3(b));
    case ISAM_KT_UINT24:
      return three_way(wz_load_le3(a), wz_load_le3(b));
    case ISAM_KT_INT8:
      return three_way(static_cast<int8_t>(a[0]), static_cast<int8_t>(b[0]));
    case ISAM_KT_INT64:
      return three_way(wz_load_sle8(a), wz_load_sle8(b));
    case ISAM_KT_UINT64:
      return three_way(wz_load_le8(a), wz_load_le8(b));
    case ISAM_KT_FLOAT:
      return float_order(load_float(a), load_float(b));
    case ISAM_KT_DOUBLE:
      return float_order(load_double(a), load_double(b));
    default:
      return 0;
  }
}

bool is_digit(const charset_descriptor* cs, uchar c) {
  const uchar* ctype = cs->ctype ? cs->ctype : ctype_latin1;
  return ctype[c + 1] & WZ_CTYPE_DIGIT;
}

// Numeric text, position by position over `count` bytes; a side shorter
// than that reads zeros past its own bytes (a search value's missing
// part).  0 when no position decides.
int numeric_text_order(const charset_descriptor* cs, const uchar* a, uint32_t a_bytes,
                       const uchar* b, uint32_t b_bytes, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) {
    uchar x = i < a_bytes ? a[i] : 0;
    uchar y = i < b_bytes ? b[i] : 0;
    if (x == y) continue;
    bool x_digit = is_digit(cs, x), y_digit = is_digit(cs, y);
    if (x_digit && y_digit) return static_cast<int>(x) - static_cast<int>(y);
    if (x == kMinus) return -1;
    if (y_digit) return -1;
    if (y == kMinus) return 1;
    if (y == kSpace) return 1;
    if (x_digit) return 1;
    if (x == kSpace) return -1;
  }
  return 0;
}

// A space-packed numeric text segment: counts first (a longer number is
// the greater unless it is negative), then digits, with negative numbers
// compared the other way round.  `missing` is how much of the segment a
// leading-part search leaves out.
int packed_numeric_text(const charset_descriptor* cs, const uchar* a, uint32_t la, const uchar* b,
                        uint32_t lb, uint32_t missing, bool descending) {
  if (descending) {
    std::swap(a, b);
    std::swap(la, lb);
  }
  if (la != lb + missing) {
    if (la > lb + missing) return a[0] == kMinus ? -1 : 1;
    return lb > 0 && b[0] == kMinus ? 1 : -1;
  }
  uint32_t count = la;
  if (la > 0 && lb > 0 && a[0] == kMinus && b[0] == kMinus) {
    std::swap(a, b);
    std::swap(la, lb);
  }
  return numeric_text_order(cs, a, la, b, lb, count);
}

// A numeric text segment of n bytes without space packing: common leading
// spaces are skipped; two negative numbers, or a descending segment (once,
// even for two negative numbers), compare the other way round.
int plain_numeric_text(const charset_descriptor* cs, const uchar* a, const uchar* b, uint32_t n,
                       bool descending) {
  uint32_t i = 0;
  while (i < n && a[i] == kSpace && b[i] == kSpace) i++;
  if (i < n && (descending || (a[i] == kMinus && b[i] == kMinus))) std::swap(a, b);
  return numeric_text_order(cs, a + i, n - i, b + i, n - i, n - i);
}

// The end of an equal comparison by the flags: a find matches, a
// not-equal or last search puts the stored key on its side, otherwise the
// data pointers behind the keys decide.
int after_equal_keys(const uchar* a, const uchar* b, uint32_t pointer_width, uint32_t flags) {
  if (flags & ISAM_SF_FIND) return 0;
  if (flags & (ISAM_SF_NOT_EQUAL | ISAM_SF_LAST))
    return (flags & (ISAM_SF_BIGGER | ISAM_SF_LAST)) ? -1 : 1;
  uint32_t width = std::min<uint32_t>(pointer_width, 4);
  uint32_t x = wz_load_le(a, width), y = wz_load_le(b, width);
  if (flags & ISAM_SF_SAME) return three_way(x, y);
  if (flags & ISAM_SF_BIGGER) return x > y ? 1 : -1;
  return x >= y ? 1 : -1;
}

// A leading part of a segment matched: the comparison ends here.  A
// search for the last equal key takes the match as before the searched
// key, as it does an equal whole key, so that it goes on past every
// matching key and then steps back to the last; a match taken as equal
// would stop it at the first matching key the descent meets.
int prefix_match(uint32_t flags) {
  if (flags & ISAM_SF_LAST) return -1;
  if (!(flags & ISAM_SF_NOT_EQUAL)) return 0;
  return (flags & ISAM_SF_BIGGER) ? -1 : 1;
}

// Every segment from `seg` on, `length` bytes of widths remaining.
[[gnu::noinline]] int compare_segments(const isam_keyseg* seg, const uchar* a, const uchar* b,
                                       int64_t length, uint32_t search_flags,
                                       const charset_descriptor* cs) {
  const bool collate = cs->state & WZ_CS_STRNXFRM;
  for (;; seg++) {
    const uint8_t type = seg->type;
    if (type == ISAM_KT_END || (type >= kFirstOtherEnd && type <= kLastOtherEnd) || length <= 0)
      break;
    if (type > kLastOtherEnd) continue;
    const uint32_t seg_length = seg->length;
    const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(seg_length, length));
    const bool descending = seg->flag & ISAM_SEG_DESCENDING;
    const bool whole = length >= seg_length;
    length -= seg_length;

    if (type == ISAM_KT_TEXT || type == ISAM_KT_BINARY) {
      const bool by_collation = collate && type == ISAM_KT_TEXT;
      if (!(seg->flag & ISAM_SEG_SPACE_PACKED)) {
        int r =
            by_collation ? cs->coll->strnncoll(cs, a, n, b, n, false) : byte_difference(a, b, n);
        if (r) return descending ? -r : r;
        a += seg_length;
        b += seg_length;
        continue;
      }
      const uint32_t la = std::min<uint32_t>(*a++, seg_length);
      const uint32_t lb = std::min<uint32_t>(*b++, seg_length);
      const uint32_t count = std::min({la, lb, n});
      // The collation sees all of b: the stored order depends on it.
      int r = by_collation ? cs->coll->strnncoll(cs, a, count, b, lb, false)
                           : byte_difference(a, b, count);
      if (r) return descending ? -r : r;
      if (whole) {
        if (la != lb) {
          int d = static_cast<int>(la) - static_cast<int>(lb);
          return descending ? -d : d;
        }
      } else if (la == lb) {
        return prefix_match(search_flags);
      } else if (la < lb || la <= n) {
        int d = static_cast<int>(la) - static_cast<int>(lb);
        return descending ? -d : d;
      } else {
        // A stored value longer than the searched part of the segment
        // matches when only spaces follow in that part (text of a UCS-2
        // collation: units 00 20 from the segment's start).
        const bool units = type == ISAM_KT_TEXT && cs->mbminlen == 2;
        for (uint32_t i = lb; i < n; i++) {
          if (a[i] != (units && i % 2 == 0 ? 0 : kSpace)) return descending ? -1 : 1;
        }
        return prefix_match(search_flags);
      }
      a += la;
      b += lb;
      continue;
    }

    if (type == ISAM_KT_NUM_TEXT) {
      int r;
      if (seg->flag & ISAM_SEG_SPACE_PACKED) {
        const uint32_t la = std::min<uint32_t>(a[0], seg_length);
        const uint32_t lb = std::min<uint32_t>(b[0], seg_length);
        r = packed_numeric_text(cs, a + 1, la, b + 1, lb, seg_length - n, descending);
        a += 1 + la;
        b += 1 + lb;
      } else {
        r = plain_numeric_text(cs, a, b, n, descending);
        a += seg_length;
        b += seg_length;
      }
      if (r) return r;
      continue;
    }

    int r = number_order(type, a, b);
    if (r) return descending ? -r : r;
    a += seg_length;
    b += seg_length;
  }
  return after_equal_keys(a, b, seg->length, search_flags);
}

// The length a comparison goes by: the whole key unless a find, not-equal
// or last search names a leading part.
int64_t compared_length(uint32_t key_length, uint32_t search_flags) {
  if (!(search_flags & (ISAM_SF_FIND | ISAM_SF_NOT_EQUAL | ISAM_SF_LAST)) || key_length == 0)
    return kWholeKey;
  return key_length;
}

// A whole space-packed byte segment: the difference of the first unequal
// bytes, else of the counts; both keys move past the segment.
[[gnu::always_inline]] inline int packed_bytes(const uchar*& a, const uchar*& b,
                                               uint32_t seg_length) {
  const uint32_t la = std::min<uint32_t>(a[0], seg_length);
  const uint32_t lb = std::min<uint32_t>(b[0], seg_length);
  int r = byte_difference(a + 1, b + 1, std::min(la, lb));
  if (r == 0) r = static_cast<int>(la) - static_cast<int>(lb);
  a += 1 + la;
  b += 1 + lb;
  return r;
}

bool is_unsigned_number(uint8_t type) {
  return type == ISAM_KT_UINT16 || type == ISAM_KT_UINT24 || type == ISAM_KT_UINT32 ||
         type == ISAM_KT_UINT64;
}

// Whole byte segments, space-packed or not, and unsigned numbers; the
// first other segment, a segment cut by a leading-part search, or the end
// of the key hands the rest to the general loop, which gives the same
// results for these segments.
[[gnu::noinline]] int mixed_segments(const isam_keyseg* seg, const uchar* a, const uchar* b,
                                     int64_t length, uint32_t search_flags,
                                     const charset_descriptor* cs) {
  const bool collate = cs->state & WZ_CS_STRNXFRM;
  for (;; seg++) {
    const uint8_t type = seg->type;
    const uint32_t seg_length = seg->length;
    if (!(length >= seg_length && length > 0)) break;
    int r;
    if ((type == ISAM_KT_TEXT && !collate) || type == ISAM_KT_BINARY) {
      if (seg->flag & ISAM_SEG_SPACE_PACKED) {
        r = packed_bytes(a, b, seg_length);
      } else {
        r = byte_difference(a, b, seg_length);
        a += seg_length;
        b += seg_length;
      }
    } else if (is_unsigned_number(type)) {
      r = number_order(type, a, b);
      a += seg_length;
      b += seg_length;
    } else {
      break;
    }
    if (r) return (seg->flag & ISAM_SEG_DESCENDING) ? -r : r;
    length -= seg_length;
  }
  return compare_segments(seg, a, b, length, search_flags, cs);
}

}  // namespace

int isam_key_cmp_general(const isam_keyseg* seg, const uchar* a, const uchar* b,
                         uint32_t key_length, uint32_t search_flags) {
  return compare_segments(seg, a, b, compared_length(key_length, search_flags), search_flags,
                          default_charset_info);
}

int _nisam_key_cmp(const isam_keyseg* seg, const uchar* a, const uchar* b, uint32_t key_length,
                   uint32_t search_flags) {
  const charset_descriptor* cs = default_charset_info;
  const bool collate = cs->state & WZ_CS_STRNXFRM;
  int64_t length = compared_length(key_length, search_flags);
  // What most keys are, in small loops of their own: whole segments
  // compared as bytes (binary, or text kept as sort-key images) and
  // unsigned numbers.  Space-packed byte segments and unsigned 32-bit
  // numbers, the commonest (text keys, and the numbers that identify
  // rows), stay in the tightest loop; the first other segment goes on in
  // mixed_segments.
  for (;; seg++) {
    const uint8_t type = seg->type;
    const uint32_t seg_length = seg->length;
    if (!(length >= seg_length && length > 0)) break;
    int r;
    if (((type == ISAM_KT_TEXT && !collate) || type == ISAM_KT_BINARY) &&
        (seg->flag & ISAM_SEG_SPACE_PACKED)) {
      r = packed_bytes(a, b, seg_length);
    } else if (type == ISAM_KT_UINT32) {
      r = three_way(wz_load_le4(a), wz_load_le4(b));
      a += seg_length;
      b += seg_length;
    } else {
      break;
    }
    if (r) return (seg->flag & ISAM_SEG_DESCENDING) ? -r : r;
    length -= seg_length;
  }
  return mixed_segments(seg, a, b, length, search_flags, cs);
}

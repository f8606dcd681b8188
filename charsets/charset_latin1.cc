// The latin1 character set (Windows-1252 code page) and its three compiled
// collations: latin1_swedish_ci (the default), latin1_bin and
// latin1_german2_ci, whose order expands the umlauts and the sharp s into
// two letters each.
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

#include "charsets/compiled_set.h"
#include "charsets/cp1252_map.h"
#include "charsets/ctype_internal.h"
#include "charsets/wz_charset.h"
#include "latin1/latin1_tables.h"

namespace {

// A German collation table: the identity for 0x00-0xBF with a-z folded to
// A-Z, and the given values for 0xC0-0xFF.
constexpr std::array<uchar, 256> german_table(const uchar (&high)[64]) {
  std::array<uchar, 256> map{};
  for (uint32_t b = 0; b < 0xC0; b++) {
    map[b] = static_cast<uchar>(b >= 0x61 && b <= 0x7A ? b - 0x20 : b);
  }
  for (uint32_t b = 0xC0; b < 256; b++) map[b] = high[b - 0xC0];
  return map;
}

constexpr uchar sort_order_latin1_de_high[64] = {
    0x41, 0x41, 0x41, 0x41, 0xC4, 0x41, 0x5C, 0x43, 0x45, 0x45, 0x45, 0x45, 0x49, 0x49, 0x49, 0x49,
    0x44, 0x4E, 0x4F, 0x4F, 0x4F, 0x4F, 0xD6, 0xD7, 0xD8, 0x55, 0x55, 0x55, 0xDC, 0x59, 0xDE, 0xDF,
    0x41, 0x41, 0x41, 0x41, 0xC4, 0x41, 0x5C, 0x43, 0x45, 0x45, 0x45, 0x45, 0x49, 0x49, 0x49, 0x49,
    0x44, 0x4E, 0x4F, 0x4F, 0x4F, 0x4F, 0xD6, 0xF7, 0xD8, 0x55, 0x55, 0x55, 0xDC, 0x59, 0xDE, 0x59,
};

// First sort byte of each byte in latin1_german2_ci.
constexpr uchar combo1map_high[64] = {
    0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x5C, 0x43, 0x45, 0x45, 0x45, 0x45, 0x49, 0x49, 0x49, 0x49,
    0x44, 0x4E, 0x4F, 0x4F, 0x4F, 0x4F, 0x4F, 0xD7, 0xD8, 0x55, 0x55, 0x55, 0x55, 0x59, 0xDE, 0x53,
    0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x5C, 0x43, 0x45, 0x45, 0x45, 0x45, 0x49, 0x49, 0x49, 0x49,
    0x44, 0x4E, 0x4F, 0x4F, 0x4F, 0x4F, 0x4F, 0xF7, 0xD8, 0x55, 0x55, 0x55, 0x55, 0x59, 0xDE, 0x59,
};

constexpr std::array<uchar, 256> sort_order_latin1_de = german_table(sort_order_latin1_de_high);
constexpr std::array<uchar, 256> combo1map = german_table(combo1map_high);

// Second sort byte of an expanding letter, 0 for all others: the umlauts
// add an E, the sharp s an S.
constexpr std::array<uchar, 256> make_combo2map() {
  std::array<uchar, 256> map{};
  for (uchar b : {0xC4, 0xD6, 0xDC, 0xE4, 0xF6, 0xFC}) map[b] = 'E';
  map[0xDF] = 'S';
  return map;
}
constexpr std::array<uchar, 256> combo2map = make_combo2map();

// Walks the expanded sort bytes of one text.
class expanded_reader {
 public:
  expanded_reader(const uchar* text, uint32_t length) : pos_(text), end_(text + length) {}
  bool more() const { return pos_ < end_ || pending_ != 0; }
  uchar next() {
    if (pending_ != 0) {
      uchar c = pending_;
      pending_ = 0;
      return c;
    }
    pending_ = combo2map[*pos_];
    return combo1map[*pos_++];
  }
  bool pending() const { return pending_ != 0; }
  const uchar* pos() const { return pos_; }
  const uchar* end() const { return end_; }

 private:
  const uchar* pos_;
  const uchar* end_;
  uchar pending_ = 0;
};

// Compares expanded sort bytes while both sides have some; the first
// difference is stored in *diff and true returned.
bool walk_expanded(expanded_reader& a, expanded_reader& b, int* diff) {
  while (a.more() && b.more()) {
    uchar ca = a.next();
    uchar cb = b.next();
    if (ca != cb) {
      *diff = static_cast<int>(ca) - static_cast<int>(cb);
      return true;
    }
  }
  return false;
}

constexpr charset_handler latin1_charset_handler = wz_single_byte_handler({
    .mb_wc = wz_mb_wc_latin1,
    .wc_mb = wz_wc_mb_latin1,
});

}  // namespace

int wz_mb_wc_latin1(const charset_descriptor*, wz_wc_t* code, const uchar* pos,
                    const uchar* end) {
  if (pos >= end) return -1;
  *code = latin1_cs_to_uni[*pos];
  return (*code == 0 && *pos != 0) ? 0 : 1;
}

int wz_wc_mb_latin1(const charset_descriptor*, wz_wc_t code, uchar* pos, uchar* end) {
  if (pos >= end) return -1;
  // Codes beyond 16 bits have no page: they are not representable.
  const uchar* page = code > 0xFFFF ? nullptr : latin1_uni_to_cs[code >> 8];
  *pos = page ? page[code & 0xFF] : 0;
  return (*pos == 0 && code != 0) ? 0 : 1;
}

int wz_strnncoll_latin1_de(const charset_descriptor*, const uchar* a, uint32_t a_length,
                           const uchar* b, uint32_t b_length, bool b_is_prefix) {
  expanded_reader ra(a, a_length);
  expanded_reader rb(b, b_length);
  int diff;
  if (walk_expanded(ra, rb, &diff)) return diff;
  if (ra.more()) return b_is_prefix ? 0 : 1;
  if (rb.more()) return -1;
  return 0;
}

int wz_strnncollsp_latin1_de(const charset_descriptor*, const uchar* a, uint32_t a_length,
                             const uchar* b, uint32_t b_length) {
  expanded_reader ra(a, a_length);
  expanded_reader rb(b, b_length);
  int diff;
  if (walk_expanded(ra, rb, &diff)) return diff;
  if (ra.pending()) return 1;
  if (rb.pending()) return -1;
  if (ra.pos() != ra.end()) return wz_space_tail_sign(ra.pos(), ra.end(), true);
  if (rb.pos() != rb.end()) return wz_space_tail_sign(rb.pos(), rb.end(), false);
  return 0;
}

uint32_t wz_strnxfrm_latin1_de(const charset_descriptor*, uchar* dst, uint32_t dst_length,
                               const uchar* src, uint32_t src_length) {
  // Count the source bytes that contribute and the key bytes they give.
  uint32_t used = 0, key_length = 0;
  bool last_cut = false;  // the last byte's second sort byte did not fit
  for (; used < src_length && key_length < dst_length; used++) {
    key_length++;
    if (combo2map[src[used]] != 0) {
      if (key_length < dst_length)
        key_length++;
      else
        last_cut = true;
    }
  }
  const std::less<const uchar*> before;
  const bool overlap = used > 0 && before(dst, src + used) && before(src, dst + dst_length);
  if (!overlap) {
    uchar* out = dst;
    for (uint32_t i = 0; i < used; i++) {
      *out++ = combo1map[src[i]];
      if (combo2map[src[i]] != 0 && !(last_cut && i + 1 == used)) *out++ = combo2map[src[i]];
    }
  } else {
    // The key grows past the bytes it is made of, so with the source in
    // the destination's own buffer it is written from the end backwards:
    // byte i lands at or after position i and never overwrites a source
    // byte still to be read.
    if (dst != src) memmove(dst, src, used);
    uint32_t out = key_length;
    for (uint32_t i = used; i-- > 0;) {
      const uchar c = dst[i];
      if (combo2map[c] != 0 && !(last_cut && i + 1 == used)) dst[--out] = combo2map[c];
      dst[--out] = combo1map[c];
    }
  }
  if (dst_length > key_length) memset(dst + key_length, ' ', dst_length - key_length);
  return dst_length;
}

void wz_hash_sort_latin1_de(const charset_descriptor* cs, const uchar* key, uint32_t length,
                            uint32_t* nr1, uint32_t* nr2) {
  length = wz_lengthsp_8bit(cs, reinterpret_cast<const char*>(key), length);
  for (uint32_t i = 0; i < length; i++) {
    wz_hash_step(nr1, nr2, combo1map[key[i]]);
    if (combo2map[key[i]] != 0) wz_hash_step(nr1, nr2, combo2map[key[i]]);
  }
}

const collation_handler wz_collation_german2_ci_handler = {
    .strnncoll = wz_strnncoll_latin1_de,
    .strnncollsp = wz_strnncollsp_latin1_de,
    .strnxfrm = wz_strnxfrm_latin1_de,
    .like_range = wz_like_range_simple,
    .wildcmp = wz_wildcmp_8bit,
    .strcasecmp = wz_strcasecmp_8bit,
    .instr = wz_instr_simple,
    .hash_sort = wz_hash_sort_latin1_de,
};

namespace {

constexpr compiled_set latin1_set = {
    .csname = "latin1",
    .ctype = ctype_latin1,
    .to_lower = to_lower_latin1,
    .to_upper = to_upper_latin1,
    .tab_to_uni = latin1_cs_to_uni,
    .cset = &latin1_charset_handler,
};

}  // namespace

constinit charset_descriptor wz_charset_latin1 = wz_compiled_descriptor(latin1_set, {
    .number = 8,
    .state = WZ_CS_PRIMARY,
    .name = "latin1_swedish_ci",
    .sort_order = sort_order_latin1,
    .coll = &wz_collation_8bit_simple_ci_handler,
});

constinit charset_descriptor wz_charset_latin1_bin = wz_compiled_descriptor(latin1_set, {
    .number = 47,
    .state = WZ_CS_BINSORT,
    .name = "latin1_bin",
    .coll = &wz_collation_8bit_bin_handler,
});

constinit charset_descriptor wz_charset_latin1_german2_ci = wz_compiled_descriptor(latin1_set, {
    .number = 31,
    .state = WZ_CS_STRNXFRM,
    .name = "latin1_german2_ci",
    .sort_order = sort_order_latin1_de.data(),
    .strxfrm_multiply = 2,
    .max_sort_char = 0xF7,
    .coll = &wz_collation_german2_ci_handler,
});

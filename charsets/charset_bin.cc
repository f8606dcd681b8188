// The binary character set (bytes are their own codes, no case, byte order)
// and the byte-order collation operations that every single-byte set with
// the binary flag uses.
#include <algorithm>
#include <array>
#include <cstring>

#include "charsets/compiled_set.h"
#include "charsets/ctype_internal.h"
#include "charsets/wz_charset.h"

namespace {

// The latin1 classes for 0x00-0x7F, nothing above (index = byte + 1).
const uchar ctype_bin[257] = {
    0x00,
    0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x28, 0x28, 0x28, 0x28, 0x28, 0x20, 0x20,
    0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
    0x48, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
    0x84, 0x84, 0x84, 0x84, 0x84, 0x84, 0x84, 0x84, 0x84, 0x84, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
    0x10, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x10, 0x10, 0x10, 0x10, 0x10,
    0x10, 0x82, 0x82, 0x82, 0x82, 0x82, 0x82, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x10, 0x10, 0x10, 0x10, 0x20,
    // 0x80-0xFF: no class
};

constexpr std::array<uchar, 256> identity_map() {
  std::array<uchar, 256> map{};
  // The counter is wider than a byte so that it can reach 256 and end the loop; a uchar would wrap
  // to 0.
  for (uint32_t b = 0; b < 256; b++) map[b] = static_cast<uchar>(b);
  return map;
}

// Case maps of a set without case: every byte maps to itself.
constexpr std::array<uchar, 256> bin_char_array = identity_map();

// Only the sign of the result has meaning. An empty range returns before memcmp, which requires
// valid pointers even for a length of 0.
int compare_bytes(const uchar* a, const uchar* b, uint32_t length) {
  return length == 0 ? 0 : memcmp(a, b, length);
}

// A set without case: the case operations change nothing.
wz_case_str_fn wz_case_str_bin;
wz_case_fn wz_case_bin;
void wz_case_str_bin(const charset_descriptor*, char*) {}
void wz_case_bin(const charset_descriptor*, char*, uint32_t) {}

// The four case entries do nothing, in agreement with the identity maps that wz_charset_bin
// carries for to_lower and to_upper.
constexpr charset_handler bin_charset_handler = wz_single_byte_handler({
    .mb_wc = wz_mb_wc_bin,
    .wc_mb = wz_wc_mb_bin,
    .caseup_str = wz_case_str_bin,
    .casedn_str = wz_case_str_bin,
    .caseup = wz_case_bin,
    .casedn = wz_case_bin,
});

}  // namespace

// Returns the bytes read, 1, or -1 at the end of the input, when *code is left as it was. No byte
// is rejected.
int wz_mb_wc_bin(const charset_descriptor*, wz_wc_t* code, const uchar* pos,
                 const uchar* end) {
  if (pos >= end) return -1;
  *code = *pos;
  return 1;
}

// Returns 1 for a byte written, -1 for no room and 0 for a code that has no byte. Room is tested
// first, so code 100 hex gives -1 in a full buffer and 0 otherwise.
int wz_wc_mb_bin(const charset_descriptor*, wz_wc_t code, uchar* pos, uchar* end) {
  if (pos >= end) return -1;
  // Has to come before the cast, which would turn 141 hex into 41.
  if (code >= 256) return 0;
  *pos = static_cast<uchar>(code);
  return 1;
}

// Needs no memory, so the allocator goes unused and the call cannot fail. Of the two handlers
// here, only wz_collation_8bit_bin_handler installs it.
int wz_coll_init_8bit_bin(charset_descriptor* cs, wz_cs_alloc) {
  cs->max_sort_char = 255;
  return 0;
}

// The first differing byte decides, then the lengths.
int wz_strnncoll_binary(const charset_descriptor*, const uchar* a, uint32_t a_length,
                        const uchar* b, uint32_t b_length, bool b_is_prefix) {
  const uint32_t length = std::min(a_length, b_length);
  int cmp = compare_bytes(a, b, length);
  if (cmp != 0) return cmp;
  // With b_is_prefix, whatever a has beyond b is ignored: "abc" against "ab" compares length 2
  // with 2 and is equal. A shorter a still differs, as "a" against "ab" compares 1 with 2.
  return wz_length_difference(b_is_prefix ? length : a_length, b_length);
}

int wz_strnncoll_8bit_bin(const charset_descriptor* cs, const uchar* a, uint32_t a_length,
                          const uchar* b, uint32_t b_length, bool b_is_prefix) {
  return wz_strnncoll_binary(cs, a, a_length, b, b_length, b_is_prefix);
}

// Trailing spaces count here, so "a" and "a " differ; the 8bit_bin version below treats the tail
// separately.
int wz_strnncollsp_binary(const charset_descriptor* cs, const uchar* a, uint32_t a_length,
                          const uchar* b, uint32_t b_length) {
  return wz_strnncoll_binary(cs, a, a_length, b, b_length, false);
}

// The longer string is not greater merely for its length: its bytes past the common part are
// judged by wz_space_tail_sign.
int wz_strnncollsp_8bit_bin(const charset_descriptor*, const uchar* a, uint32_t a_length,
                            const uchar* b, uint32_t b_length) {
  const uint32_t length = std::min(a_length, b_length);
  for (uint32_t i = 0; i < length; i++) {
    // The bytes are unsigned, so FF against 01 gives 254 and high bytes sort last.
    if (a[i] != b[i]) return static_cast<int>(a[i]) - static_cast<int>(b[i]);
  }
  if (a_length == b_length) return 0;
  // The flag tells the helper whose tail it has, true for a and false for b, so that the sign
  // comes out for a against b.
  return a_length > b_length ? wz_space_tail_sign(a + length, a + a_length, true)
                             : wz_space_tail_sign(b + length, b + b_length, false);
}

namespace {

// Always fills dst completely: a longer source is cut, a shorter one padded. With room for 4, "ab"
// becomes two bytes and two pads.
uint32_t copy_and_pad(uchar* dst, uint32_t dst_length, const uchar* src, uint32_t src_length,
                      uchar pad) {
  const uint32_t length = std::min(dst_length, src_length);
  // The source may be dst itself, which needs no copy, or overlap it, which is why this is memmove
  // and not memcpy.
  if (dst != src && length > 0) memmove(dst, src, length);
  if (dst_length > length) memset(dst + length, pad, dst_length - length);
  return dst_length;
}

}  // namespace

// Pads with 00, below every other byte, so a string never sorts after its own extension.
uint32_t wz_strnxfrm_bin(const charset_descriptor*, uchar* dst, uint32_t dst_length,
                         const uchar* src, uint32_t src_length) {
  return copy_and_pad(dst, dst_length, src, src_length, 0x00);
}

// Pads with spaces, so "a" and "a " both become 61 20 20 in three bytes.
uint32_t wz_strnxfrm_8bit_bin(const charset_descriptor*, uchar* dst, uint32_t dst_length,
                              const uchar* src, uint32_t src_length) {
  return copy_and_pad(dst, dst_length, src, src_length, ' ');
}

// Case counts, despite the name, and the comparison ends at the first NUL, unlike the operations
// that take lengths.
int wz_strcasecmp_bin(const charset_descriptor*, const char* s, const char* t) {
  return strcmp(s, t);
}

// Hashes the bytes as they are, trailing spaces included. Both numbers are carried from step to
// step, so the caller must set them beforehand; an empty key leaves them unchanged.
void wz_hash_sort_bin(const charset_descriptor*, const uchar* key, uint32_t length,
                      uint32_t* nr1, uint32_t* nr2) {
  for (uint32_t i = 0; i < length; i++) wz_hash_step(nr1, nr2, key[i]);
}

const collation_handler wz_collation_binary_handler = {
    .strnncoll = wz_strnncoll_binary,
    .strnncollsp = wz_strnncollsp_binary,
    .strnxfrm = wz_strnxfrm_bin,
    .like_range = wz_like_range_simple,
    .wildcmp = wz_wildcmp_bin,
    .strcasecmp = wz_strcasecmp_bin,
    .instr = wz_instr_bin,
    .hash_sort = wz_hash_sort_bin,
};

// Behaves differently from the binary handler in three entries: init, strnncollsp and strnxfrm.
// Its strnncoll only forwards to the binary one.
const collation_handler wz_collation_8bit_bin_handler = {
    .init = wz_coll_init_8bit_bin,
    .strnncoll = wz_strnncoll_8bit_bin,
    .strnncollsp = wz_strnncollsp_8bit_bin,
    .strnxfrm = wz_strnxfrm_8bit_bin,
    .like_range = wz_like_range_simple,
    .wildcmp = wz_wildcmp_bin,
    .strcasecmp = wz_strcasecmp_bin,
    .instr = wz_instr_bin,
    .hash_sort = wz_hash_sort_bin,
};

// A single descriptor is both primary and byte-ordered, where the two-byte sets split those roles
// between two collations.
constinit charset_descriptor wz_charset_bin = wz_compiled_descriptor(
    {
        .csname = "binary",
        .ctype = ctype_bin,
        .to_lower = bin_char_array.data(),
        .to_upper = bin_char_array.data(),
        .cset = &bin_charset_handler,
    },
    {
        .number = 63,
        .state = WZ_CS_BINSORT | WZ_CS_PRIMARY,
        .name = "binary",
        .coll = &wz_collation_binary_handler,
    });

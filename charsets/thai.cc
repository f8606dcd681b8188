// The tis620 character set (TIS-620 Thai) and its two compiled collations:
// tis620_thai_ci, which rewrites text into a sortable form before comparing
// bytes, and tis620_bin (byte order).
//
// The sortable form (thai2sortable) lowers ASCII letters, puts a leading
// vowel behind the consonant it precedes, and takes the upper marks (tone
// marks and the like) out of their places: each one is written at the end
// of the text as a value that also tells how many consonants and other
// letters came before it.  Stored keys of tis620_thai_ci are ordered by
// this exact form, so it is kept to the letter, also where several marks
// overwrite each other's value at the end.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "charsets/compiled_set.h"
#include "charsets/ctype_internal.h"
#include "charsets/czech_thai_maps.h"
#include "charsets/wz_charset.h"

namespace {

// --- set tables -----------------------------------------------------------

// Letters fold to upper case; a few punctuation bytes move next to others.
// Read by the generic operations (wildcards, search, hashing) only.
constexpr std::array<uchar, 256> make_sort_order() {
  std::array<uchar, 256> map = wz_ascii_case_map(true);
  map[0x5B] = 0x5C;
  map[0x5C] = 0x5D;
  map[0x5D] = 0x5B;
  map[0x60] = 0x45;
  map[0x7E] = 0x59;
  return map;
}

// ASCII classes and case maps; bytes 0x80-0xFF have no class and no case.
constexpr std::array<uchar, 257> ctype_tis620 = wz_ascii_ctype(0);
constexpr std::array<uchar, 256> to_lower_tis620 = wz_ascii_case_map(false);
constexpr std::array<uchar, 256> to_upper_tis620 = wz_ascii_case_map(true);
constexpr std::array<uchar, 256> sort_order_tis620 = make_sort_order();

// --- Thai classes ---------------------------------------------------------

constexpr uchar kConsonant = 0x10;
constexpr uchar kLeadingVowel = 0x20;
// Marks of this level or above leave their place in the sortable form.
constexpr uchar kUpperMarkLevel = 9;

// What the sortable form reads of a byte's Thai class: its mark level and
// its flags.  Every byte not named has level 0 and no flag.
struct thai_class {
  uchar level;
  uchar flags;
};

constexpr std::array<thai_class, 256> make_t_ctype() {
  std::array<thai_class, 256> table{};
  for (uint32_t b = 0xA1; b <= 0xCE; b++) table[b].flags = kConsonant;
  for (uint32_t b = 0xE0; b <= 0xE4; b++) table[b].flags = kLeadingVowel;
  table[0xEC].level = 9;
  table[0xE7].level = 10;
  table[0xE8].level = 11;
  table[0xE9].level = 12;
  table[0xEA].level = 13;
  table[0xEB].level = 14;
  return table;
}

constexpr std::array<thai_class, 256> t_ctype = make_t_ctype();

bool is_consonant(uchar c) { return t_ctype[c].flags & kConsonant; }
bool is_leading_vowel(uchar c) { return t_ctype[c].flags & kLeadingVowel; }

// The LIKE range's bytes for a pattern byte: of the bytes with its sort
// weight (the matcher's equality), the one whose sortable image (to_lower
// for ASCII) is lowest, and the one whose image is highest; the byte itself
// where the images tie.
template <bool kHighest>
constexpr std::array<uchar, 256> make_like_range_bound() {
  std::array<uchar, 256> bound{};
  for (uint32_t b = 0; b < 256; b++) {
    bound[b] = static_cast<uchar>(b);
    if (b >= 0x80) continue;  // Thai bytes have a weight of their own
    for (uint32_t c = 0; c < 0x80; c++) {
      if (sort_order_tis620[c] != sort_order_tis620[b]) continue;
      const uchar image = to_lower_tis620[c], best = to_lower_tis620[bound[b]];
      if (kHighest ? image > best : image < best) bound[b] = static_cast<uchar>(c);
    }
  }
  return bound;
}

constexpr std::array<uchar, 256> like_range_low = make_like_range_bound<false>();
constexpr std::array<uchar, 256> like_range_high = make_like_range_bound<true>();

// --- comparisons ------------------------------------------------------------

// Two texts of the longest key (279 bytes) fit the comparisons' stack
// buffer; only longer texts take their forms from the heap.
constexpr size_t kLongestKey = 279;
constexpr size_t kStackForms = 2 * kLongestKey;

// The two orders of forms.  They are inlined where the forms are made: so
// the compiler sees them read only what was written, and the stack buffer
// of the forms needs no clearing.

// Orders two forms as NUL-terminated texts that also end at their length: a
// NUL byte inside a form ends it.
[[gnu::always_inline]] inline int compare_as_strings(const uchar* a, size_t a_length, const uchar* b, size_t b_length) {
  for (size_t i = 0;; i++) {
    const uchar ca = i < a_length ? a[i] : 0;
    const uchar cb = i < b_length ? b[i] : 0;
    if (ca != cb) return static_cast<int>(ca) - static_cast<int>(cb);
    if (ca == 0) return 0;
  }
}

// Orders two forms byte by byte; past the shorter one, the longer one's
// first byte that is not a space decides against a space.
[[gnu::always_inline]] inline int compare_space_padded(const uchar* a, size_t a_length, const uchar* b, size_t b_length) {
  const size_t length = std::min(a_length, b_length);
  for (size_t i = 0; i < length; i++) {
    if (a[i] != b[i]) return static_cast<int>(a[i]) - static_cast<int>(b[i]);
  }
  if (a_length == b_length) return 0;
  return a_length > b_length ? wz_space_tail_sign(a + length, a + a_length, true)
                             : wz_space_tail_sign(b + length, b + b_length, false);
}

// Compares the sortable forms of a and b.  The forms are made in a stack
// buffer, or for long texts in one heap block; when that block cannot be
// had, the texts themselves are compared the same way, a defined order
// rather than a failure.
template <int (*compare)(const uchar*, size_t, const uchar*, size_t)>
int compare_sortable(const uchar* a, size_t a_length, const uchar* b, size_t b_length) {
  if (a_length == 0 && b_length == 0) return 0;
  uchar stack_forms[kStackForms];
  const size_t need = a_length + b_length;
  uchar* forms = stack_forms;
  if (need > sizeof stack_forms) {
    forms = static_cast<uchar*>(malloc(need));
    if (forms == nullptr) return compare(a, a_length, b, b_length);
  }
  uchar* form_a = forms;
  uchar* form_b = forms + a_length;
  std::copy_n(a, a_length, form_a);
  std::copy_n(b, b_length, form_b);
  thai2sortable(form_a, a_length);
  thai2sortable(form_b, b_length);
  const int result = compare(form_a, a_length, form_b, b_length);
  if (forms != stack_forms) free(forms);
  return result;
}

// --- conversions ------------------------------------------------------------

constexpr charset_handler tis620_charset_handler = wz_single_byte_handler({
    .mb_wc = wz_mb_wc_tis620,
    .wc_mb = wz_wc_mb_tis620,
});

}  // namespace

// The form is defined by a walk over the text with a count of bytes not yet
// walked: an upper mark is taken out by moving the unwalked bytes after it
// one place left, and its value bias + level - 8 is written at the last
// byte of the text, which the shortened walk never reaches again.  After k
// marks the text thus ends in k places the walk left: the k - 1 places the
// shifts vacated, each holding a copy of the text's original last byte
// (the last unwalked byte when it was vacated), and the last byte, holding
// the value of the last mark.  This computes that same result in one pass
// instead of a shift per mark: the walked bytes are written behind the
// reading position, the tail is filled at the end.
size_t thai2sortable(uchar* text, size_t length) {
  if (length == 0) return 0;
  const uchar last_byte = text[length - 1];
  uint8_t bias = 248;  // wraps
  size_t read = 0, written = 0, marks = 0;
  uchar last_mark_value = 0;
  while (read < length) {
    const uchar c = text[read];
    if (c < 0x80) {
      text[written++] = to_lower_tis620[c];
      bias -= 8;
      read++;
      continue;
    }
    if (is_consonant(c)) bias -= 8;
    // A leading vowel changes places with a consonant among the bytes not
    // yet walked.
    if (is_leading_vowel(c) && read + 1 < length && is_consonant(text[read + 1])) {
      text[written++] = text[read + 1];
      text[written++] = c;
      read += 2;
      continue;
    }
    const uchar level = t_ctype[c].level;
    if (level >= kUpperMarkLevel) {
      last_mark_value = static_cast<uchar>(bias + level - 8);
      marks++;
      read++;
      continue;
    }
    text[written++] = c;
    read++;
  }
  if (marks > 0) {
    memset(text + written, last_byte, marks - 1);
    text[length - 1] = last_mark_value;
  }
  return length;
}

int wz_strnncoll_tis620(const charset_descriptor*, const uchar* a, uint32_t a_length,
                        const uchar* b, uint32_t b_length, bool b_is_prefix) {
  if (b_is_prefix && a_length > b_length) a_length = b_length;
  return compare_sortable<compare_as_strings>(a, a_length, b, b_length);
}

int wz_strnncollsp_tis620(const charset_descriptor*, const uchar* a, uint32_t a_length,
                          const uchar* b, uint32_t b_length) {
  return compare_sortable<compare_space_padded>(a, a_length, b, b_length);
}

// The sortable form of the source up to its first NUL byte, cut at the
// destination length, then spaces.  Source and destination may be the same
// buffer.
uint32_t wz_strnxfrm_tis620(const charset_descriptor*, uchar* dst, uint32_t dst_length,
                            const uchar* src, uint32_t src_length) {
  uint32_t length = std::min(dst_length, src_length);
  if (length > 0) {
    const void* nul = memchr(src, 0, length);
    if (nul != nullptr) length = static_cast<uint32_t>(static_cast<const uchar*>(nul) - src);
  }
  if (length > 0) memmove(dst, src, length);
  thai2sortable(dst, length);
  if (dst_length > length) memset(dst + length, ' ', dst_length - length);
  return dst_length;
}

// LIKE range.  Texts compare by their sortable forms, so the keys hold only
// what stands at the same place in the form of every text the pattern
// matches:
//   * a literal byte goes into the minimum as the byte of its sort weight
//     whose sortable image is lowest, into the maximum as the one whose
//     image is highest (the matcher takes '`' for 'e' and '~' for 'y',
//     whose images differ; every other weight has one image);
//   * a one-character wildcard is 0x00 in the minimum and 0xFF in the
//     maximum;
//   * the walk ends, as at a many-character wildcard, at an upper mark,
//     which every form moves to its end, and at a leading vowel right
//     before a wildcard, which a consonant in the wildcard's place would
//     move behind itself: the minimum is padded with 0x00, the maximum with
//     0xFF.
// At the end of the pattern both keys are padded with spaces.
int wz_like_range_tis620(const charset_descriptor*, const char* pattern, uint32_t pattern_length,
                         char escape, char w_one, char w_many, uint32_t res_length, char* min_str,
                         char* max_str, uint32_t* min_length, uint32_t* max_length) {
  const auto* p = reinterpret_cast<const uchar*>(pattern);
  const uchar* const end = p + pattern_length;
  const auto one = static_cast<uchar>(w_one), many = static_cast<uchar>(w_many);
  uint32_t built = 0;
  for (; p != end && built < res_length; p++) {
    if (*p == many) break;
    if (*p == one) {
      min_str[built] = '\0';
      max_str[built] = static_cast<char>(0xFF);
      built++;
      continue;
    }
    if (*p == static_cast<uchar>(escape) && p + 1 != end) p++;
    const uchar c = *p;
    if (t_ctype[c].level >= kUpperMarkLevel) break;
    if (is_leading_vowel(c) && p + 1 != end && (p[1] == one || p[1] == many)) break;
    min_str[built] = static_cast<char>(like_range_low[c]);
    max_str[built] = static_cast<char>(like_range_high[c]);
    built++;
  }
  if (p != end && built < res_length) {
    *min_length = built;
    *max_length = res_length;
    memset(min_str + built, 0x00, res_length - built);
    memset(max_str + built, 0xFF, res_length - built);
    return 0;
  }
  *min_length = *max_length = built;
  memset(min_str + built, ' ', res_length - built);
  memset(max_str + built, ' ', res_length - built);
  return 0;
}

int wz_mb_wc_tis620(const charset_descriptor*, wz_wc_t* code, const uchar* pos,
                    const uchar* end) {
  if (pos >= end) return -1;
  *code = tis620_cs_to_uni[*pos];
  return (*code == 0 && *pos != 0) ? 0 : 1;
}

int wz_wc_mb_tis620(const charset_descriptor*, wz_wc_t code, uchar* pos, uchar* end) {
  if (pos >= end) return -1;
  // Codes beyond 16 bits have no page: they are not representable.
  const uchar* page = code > 0xFFFF ? nullptr : tis620_uni_to_cs[code >> 8];
  *pos = page != nullptr ? page[code & 0xFF] : 0;
  return (*pos == 0 && code != 0) ? 0 : 1;
}

namespace {

const collation_handler tis620_thai_collation_handler = {
    .strnncoll = wz_strnncoll_tis620,
    .strnncollsp = wz_strnncollsp_tis620,
    .strnxfrm = wz_strnxfrm_tis620,
    .like_range = wz_like_range_tis620,
    .wildcmp = wz_wildcmp_8bit,
    .strcasecmp = wz_strcasecmp_8bit,
    .instr = wz_instr_simple,
    .hash_sort = wz_hash_sort_simple,
};

constexpr compiled_set tis620_set = {
    .csname = "tis620",
    .ctype = ctype_tis620.data(),
    .to_lower = to_lower_tis620.data(),
    .to_upper = to_upper_tis620.data(),
    .tab_to_uni = tis620_cs_to_uni,
    .cset = &tis620_charset_handler,
};

}  // namespace

constinit charset_descriptor wz_charset_tis620_thai_ci = wz_compiled_descriptor(tis620_set, {
    .number = 18,
    .state = WZ_CS_STRNXFRM | WZ_CS_PRIMARY,
    .name = "tis620_thai_ci",
    .sort_order = sort_order_tis620.data(),
    .strxfrm_multiply = 4,
    .max_sort_char = 0,
    .coll = &tis620_thai_collation_handler,
});

constinit charset_descriptor wz_charset_tis620_bin = wz_compiled_descriptor(tis620_set, {
    .number = 89,
    .state = WZ_CS_BINSORT,
    .name = "tis620_bin",
    .max_sort_char = 0,
    .coll = &wz_collation_8bit_bin_handler,
});

// The utf8 character set (one to three bytes per character) and its two
// compiled collations: utf8_general_ci, one uni_plane weight per character,
// and utf8_bin, byte order through the multi-byte _bin collation.  Also the
// Unicode LIKE matcher that the general_ci collations of both Unicode sets
// use.
#include <algorithm>
#include <cstring>

#include "charsets/compiled_set.h"
#include "charsets/ctype_internal.h"
#include "charsets/wildcmp_unicode.h"
#include "charsets/wz_charset.h"
#include "charsets/wz_unicode.h"

namespace {

// Decodes, encodes, recases, compares, sorts and hashes UTF-8 text of up to three bytes per
// character. Nearly everything passes through decode, which returns a length, 0 for a malformed
// sequence or -1 for a cut one, and callers treat both failures as the end of the readable text.
// The general_ci functions turn each code into a weight from the Unicode case tables and work on
// the weights, while the LIKE matcher takes its table as an argument. The handlers and descriptors
// at the end tie the functions to the two collations, which share utf8_set.
constexpr auto ctype_utf8 = wz_ascii_ctype(WZ_CTYPE_UPPER | WZ_CTYPE_LOWER);
constexpr auto to_lower_utf8 = wz_ascii_case_map(false);
constexpr auto to_upper_utf8 = wz_ascii_case_map(true);

bool is_continuation(uchar c) { return (c & 0xC0) == 0x80; }

// Expects a code of at most 0xFFFF, since anything from 0x800 up is given length 3. wz_uni_utf8
// turns larger codes away before asking.
int utf8_length_of(wz_wc_t code) { return code < 0x80 ? 1 : code < 0x800 ? 2 : 3; }

// One character of [s, e): as wz_utf8_uni.
inline int decode(wz_wc_t* code, const uchar* s, const uchar* e) {
  if (s >= e) return -1;
  const uchar c = s[0];
  if (c < 0x80) {
    *code = c;
    return 1;
  }
  // Bytes 80-BF are continuations and cannot start a character. C0 and C1 could only spell codes
  // below 0x80, which have a one-byte form.
  if (c < 0xC2) return 0;
  if (c < 0xE0) {
    if (e - s < 2) return -1;
    if (!is_continuation(s[1])) return 0;
    *code = (static_cast<wz_wc_t>(c & 0x1F) << 6) | (s[1] & 0x3F);
    return 2;
  }
  if (c < 0xF0) {
    // The length is tested before the contents, so a cut sequence gives -1 even if the bytes
    // present are already wrong.
    if (e - s < 3) return -1;
    // After E0, a second byte below A0 would spell a code under 0x800, which belongs in two bytes.
    // A valid case is E3 81 82: 0x3000 + 0x40 + 0x02 = U+3042.
    if (!is_continuation(s[1]) || !is_continuation(s[2]) || (c == 0xE0 && s[1] < 0xA0))
      return 0;
    *code = (static_cast<wz_wc_t>(c & 0x0F) << 12) | (static_cast<wz_wc_t>(s[1] & 0x3F) << 6) |
            (s[2] & 0x3F);
    return 3;
  }
  return 0;
}

// One character of a NUL-terminated text whose first byte is not ASCII:
// its length, or 0 when it does not decode.  Each continuation byte is
// tested before the next is read, so nothing past the NUL is read.
int decode_terminated(wz_wc_t* code, const uchar* s) {
  const uchar c = s[0];
  // An ASCII byte also ends up here with 0, so the caller has to deal with ASCII first.
  if (c < 0xC2 || c >= 0xF0) return 0;
  if (!is_continuation(s[1])) return 0;
  if (c < 0xE0) {
    *code = (static_cast<wz_wc_t>(c & 0x1F) << 6) | (s[1] & 0x3F);
    return 2;
  }
  if ((c == 0xE0 && s[1] < 0xA0) || !is_continuation(s[2])) return 0;
  *code = (static_cast<wz_wc_t>(c & 0x0F) << 12) | (static_cast<wz_wc_t>(s[1] & 0x3F) << 6) |
          (s[2] & 0x3F);
  return 3;
}

// The length must be utf8_length_of(code) and d must have that much room, as neither is checked.
// U+3042 with length 3 is written as E3 81 82.
inline void encode(wz_wc_t code, uchar* d, int length) {
  switch (length) {
    case 1:
      d[0] = static_cast<uchar>(code);
      break;
    case 2:
      d[0] = static_cast<uchar>(0xC0 | (code >> 6));
      d[1] = static_cast<uchar>(0x80 | (code & 0x3F));
      break;
    default:
      d[0] = static_cast<uchar>(0xE0 | (code >> 12));
      d[1] = static_cast<uchar>(0x80 | ((code >> 6) & 0x3F));
      d[2] = static_cast<uchar>(0x80 | (code & 0x3F));
      break;
  }
}

// The rest of two texts whose characters stop decoding: bytes, then length.
int compare_rest(const uchar* a, const uchar* a_end, const uchar* b, const uchar* b_end) {
  const auto a_left = static_cast<uint32_t>(a_end - a);
  const auto b_left = static_cast<uint32_t>(b_end - b);
  const uint32_t common = std::min(a_left, b_left);
  const int cmp = common == 0 ? 0 : memcmp(a, b, common);
  return cmp != 0 ? cmp : wz_length_difference(a_left, b_left);
}

// Walks two texts by weight while both have characters.  Returns true with
// *result set when the comparison is decided (a weight differs or a
// sequence does not decode); false when one side ran out, with a and b at
// the first characters not compared.
bool compare_weights(const uchar*& a, const uchar* a_end, const uchar*& b, const uchar* b_end,
                     int* result) {
  // ASCII weights are read straight from plane 0, so that plane must be present in uni_plane.
  const unicode_case_entry* const plane00 = uni_plane[0];
  while (a < a_end && b < b_end) {
    wz_wc_t ca, cb;
    int na, nb;
    if (*a < 0x80 && *b < 0x80) {  // the common case: two ASCII bytes
      ca = plane00[*a].sort;
      cb = plane00[*b].sort;
      na = nb = 1;
    } else {
      na = decode(&ca, a, a_end);
      nb = decode(&cb, b, b_end);
      // One failing side is enough to leave weights behind. The raw bytes are then compared from
      // the current position of both texts, including a character that did decode on the other
      // side.
      if (na <= 0 || nb <= 0) {
        *result = compare_rest(a, a_end, b, b_end);
        return true;
      }
      ca = wz_unicode_sort(ca);
      cb = wz_unicode_sort(cb);
    }
    if (ca != cb) {
      *result = static_cast<int>(ca) - static_cast<int>(cb);
      return true;
    }
    // Characters of different byte lengths may share a weight, so each text advances by its own
    // length.
    a += na;
    b += nb;
  }
  return false;
}

// Changes the case in place and stops, rather than skips, at the first character it cannot handle.
// The text from there on stays as it was.
template <bool kUpper>
void change_case(char* text, uint32_t length) {
  auto* pos = reinterpret_cast<uchar*>(text);
  const uchar* const end = pos + length;
  while (pos < end) {
    wz_wc_t code;
    const int n = decode(&code, pos, end);
    if (n <= 0) break;
    const wz_wc_t changed = kUpper ? wz_unicode_upper(code) : wz_unicode_lower(code);
    // A character whose image has another length ends the change.
    if (utf8_length_of(changed) != n) break;
    // The new character fills exactly the bytes of the old one, so unread text is not touched and
    // the total length stays the same.
    encode(changed, pos, n);
    pos += n;
  }
}

}  // namespace

// --- characters -------------------------------------------------------------

int wz_utf8_uni(const charset_descriptor*, wz_wc_t* code, const uchar* pos, const uchar* end) {
  return decode(code, pos, end);
}

int wz_uni_utf8(const charset_descriptor*, wz_wc_t code, uchar* pos, uchar* end) {
  if (pos >= end) return -1;
  // Codes beyond three bytes have no form in this set. This is tested after the empty-buffer
  // check, so with no room at all the answer is -1 for any code.
  if (code > 0xFFFF) return 0;
  const int length = utf8_length_of(code);
  // Room is checked for the whole character before encode runs, so a failed call writes nothing.
  if (end - pos < length) return -1;
  encode(code, pos, length);
  return length;
}

uint32_t wz_ismbchar_utf8(const charset_descriptor*, const char* pos, const char* end) {
  wz_wc_t code;
  const int n = decode(&code, reinterpret_cast<const uchar*>(pos),
                       reinterpret_cast<const uchar*>(end));
  // ASCII, malformed and cut sequences all give 0; only a whole character of two or three bytes
  // gives its length.
  return n > 1 ? static_cast<uint32_t>(n) : 0;
}

// Uses the same first-byte ranges as decode, and the two must stay in step. A byte that can start
// no character gives 0.
uint32_t wz_mbcharlen_utf8(const charset_descriptor*, uint32_t c) {
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;
  if (c < 0xE0) return 2;
  if (c < 0xF0) return 3;
  return 0;
}

void wz_caseup_utf8(const charset_descriptor*, char* text, uint32_t length) {
  change_case<true>(text, length);
}

void wz_casedn_utf8(const charset_descriptor*, char* text, uint32_t length) {
  change_case<false>(text, length);
}

void wz_caseup_str_utf8(const charset_descriptor*, char* text) {
  // The terminating NUL is outside the length passed and change_case never alters the length, so
  // the string still ends where it did.
  change_case<true>(text, static_cast<uint32_t>(strlen(text)));
}

void wz_casedn_str_utf8(const charset_descriptor*, char* text) {
  change_case<false>(text, static_cast<uint32_t>(strlen(text)));
}

// --- utf8_general_ci --------------------------------------------------------

int wz_strnncoll_utf8(const charset_descriptor*, const uchar* a, uint32_t a_length,
                      const uchar* b, uint32_t b_length, bool b_is_prefix) {
  const uchar* const a_end = a + a_length;
  const uchar* const b_end = b + b_length;
  int result;
  // compare_weights moves a and b forward, so the lengths computed below are those of the
  // uncompared rests.
  if (compare_weights(a, a_end, b, b_end, &result)) return result;
  const auto a_left = static_cast<uint32_t>(a_end - a);
  const auto b_left = static_cast<uint32_t>(b_end - b);
  // With b as a prefix, what is left of a is passed as 0 and does not count; only an unfinished b
  // can still make a difference.
  if (b_is_prefix) return wz_length_difference(0, b_left);
  return wz_length_difference(a_left, b_left);
}

int wz_strnncollsp_utf8(const charset_descriptor*, const uchar* a, uint32_t a_length,
                        const uchar* b, uint32_t b_length) {
  const uchar* const a_end = a + a_length;
  const uchar* const b_end = b + b_length;
  int result;
  if (compare_weights(a, a_end, b, b_end, &result)) return result;
  // The walk ends when one text runs out, so at most one of the two has a tail. The last argument
  // tells whose tail it is: true for a, false for b.
  if (a != a_end) return wz_space_tail_sign(a, a_end, true);
  if (b != b_end) return wz_space_tail_sign(b, b_end, false);
  return 0;
}

// Writes the weights themselves in UTF-8. Byte order in UTF-8 follows code order, so comparing two
// keys byte by byte orders them by weight.
uint32_t wz_strnxfrm_utf8(const charset_descriptor*, uchar* dst, uint32_t dst_length,
                          const uchar* src, uint32_t src_length) {
  const unicode_case_entry* const plane00 = uni_plane[0];
  uchar* d = dst;
  uchar* const d_end = dst + dst_length;
  const uchar* s = src;
  const uchar* const s_end = src + src_length;
  // Each weight is written after its character was read, and is never
  // longer: with the source at or after the destination nothing unread is
  // overwritten.
  while (s < s_end && d < d_end) {
    if (*s < 0x80) {
      *d++ = static_cast<uchar>(plane00[*s++].sort);
      continue;
    }
    wz_wc_t code;
    const int n = decode(&code, s, s_end);
    if (n <= 0) break;
    const wz_wc_t weight = wz_unicode_sort(code);
    const int length = utf8_length_of(weight);
    // A weight is written whole or not at all. With dst_length 4 and two three-byte weights, the
    // first fills bytes 0-2 and byte 3 becomes a space.
    if (d_end - d < length) break;
    encode(weight, d, length);
    d += length;
    s += n;
  }
  // The key always fills dst_length, whether the source ran out, stopped decoding or met a weight
  // that did not fit.
  if (d < d_end) memset(d, ' ', static_cast<size_t>(d_end - d));
  return dst_length;
}

void wz_hash_sort_utf8(const charset_descriptor*, const uchar* key, uint32_t length,
                       uint32_t* nr1, uint32_t* nr2) {
  const uchar* const end = key + length;
  while (key < end) {
    wz_wc_t code;
    const int n = decode(&code, key, end);
    if (n <= 0) break;
    const wz_wc_t weight = wz_unicode_sort(code);
    // Hashing weights rather than source bytes makes characters of equal weight hash alike. Each
    // weight goes in as two steps, low byte first: 0x3042 feeds 0x42, then 0x30.
    wz_hash_step(nr1, nr2, weight & 0xFF);
    wz_hash_step(nr1, nr2, weight >> 8);
    key += n;
  }
}

// Compares lower-case forms, not the sort weights used by wz_strnncoll_utf8, so the two may
// disagree on which characters are equal.
int wz_strcasecmp_utf8(const charset_descriptor*, const char* s, const char* t) {
  const auto* a = reinterpret_cast<const uchar*>(s);
  const auto* b = reinterpret_cast<const uchar*>(t);
  const unicode_case_entry* const plane00 = uni_plane[0];
  while (*a != 0 && *b != 0) {
    wz_wc_t ca, cb;
    int na = 1, nb = 1;
    if (*a < 0x80)
      ca = *a;
    else if ((na = decode_terminated(&ca, a)) == 0)
      return strcmp(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b));
    // Neither pointer has moved yet, so if b fails to decode, strcmp starts at the current
    // character of both strings.
    if (*b < 0x80)
      cb = *b;
    else if ((nb = decode_terminated(&cb, b)) == 0)
      return strcmp(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b));
    ca = ca < 0x80 ? plane00[ca].lower : wz_unicode_lower(ca);
    cb = cb < 0x80 ? plane00[cb].lower : wz_unicode_lower(cb);
    if (ca != cb) return static_cast<int>(ca) - static_cast<int>(cb);
    a += na;
    b += nb;
  }
  // At least one string has ended here. Two ends give 0; otherwise the longer string is greater,
  // as \"ab\" against \"a\" gives 98 - 0.
  return static_cast<int>(*a) - static_cast<int>(*b);
}

int wz_wildcmp_unicode(const charset_descriptor* cs, const char* text, const char* text_end,
                       const char* pattern, const char* pattern_end, int escape, int w_one,
                       int w_many, const unicode_case_entry* const* plane) {
  // Without a case table, characters match only when their codes are equal.
  if (plane == nullptr) {
    return wz_wildcmp_unicode_by(cs, text, text_end, pattern, pattern_end, escape, w_one, w_many,
                                 [](wz_wc_t s, wz_wc_t w) { return s == w; });
  }
  auto weight = [plane](wz_wc_t code) {
    const unicode_case_entry* row = wz_unicode_row(plane, code);
    // A code with no entry in the table stands for itself, so it can still match an identical
    // character.
    return row != nullptr ? wz_wc_t{row->sort} : code;
  };
  return wz_wildcmp_unicode_by(cs, text, text_end, pattern, pattern_end, escape, w_one, w_many,
                               [&weight](wz_wc_t s, wz_wc_t w) { return weight(s) == weight(w); });
}

// Fixes the table to uni_plane, so LIKE treats characters as equal by the same weights as the
// general_ci comparison.
int wz_wildcmp_utf8(const charset_descriptor* cs, const char* text, const char* text_end,
                    const char* pattern, const char* pattern_end, int escape, int w_one,
                    int w_many) {
  return wz_wildcmp_unicode(cs, text, text_end, pattern, pattern_end, escape, w_one, w_many,
                            uni_plane);
}

// --- tables -----------------------------------------------------------------

constinit const charset_handler wz_charset_utf8_handler = wz_multi_byte_handler({
    .ismbchar = wz_ismbchar_utf8,
    .mbcharlen = wz_mbcharlen_utf8,
    .numcells = wz_numcells_mb,
    .mb_wc = wz_utf8_uni,
    .wc_mb = wz_uni_utf8,
    .caseup_str = wz_caseup_str_utf8,
    .casedn_str = wz_casedn_str_utf8,
    .caseup = wz_caseup_utf8,
    .casedn = wz_casedn_utf8,
});

namespace {

// The LIKE range and substring search are the generic multi-byte ones; the other slots use the
// functions above.
constexpr collation_handler utf8_general_ci_handler = {
    .strnncoll = wz_strnncoll_utf8,
    .strnncollsp = wz_strnncollsp_utf8,
    .strnxfrm = wz_strnxfrm_utf8,
    .like_range = wz_like_range_mb,
    .wildcmp = wz_wildcmp_utf8,
    .strcasecmp = wz_strcasecmp_utf8,
    .instr = wz_instr_mb,
    .hash_sort = wz_hash_sort_utf8,
};

// mbmaxlen must match the longest form that encode writes, which is three bytes.
constexpr compiled_set utf8_set = {
    .csname = "utf8",
    .ctype = ctype_utf8.data(),
    .to_lower = to_lower_utf8.data(),
    .to_upper = to_upper_utf8.data(),
    .mbminlen = 1,
    .mbmaxlen = 3,
    .cset = &wz_charset_utf8_handler,
};

}  // namespace

// max_sort_char is raised from the default 0xFF to the highest code that three bytes are allowed
// to hold here. The comparison functions above take their weights from the Unicode tables and do
// not read sort_order.
constinit charset_descriptor wz_charset_utf8_general_ci = wz_compiled_descriptor(utf8_set, {
    .number = 33,
    .state = WZ_CS_PRIMARY | WZ_CS_STRNXFRM | WZ_CS_UNICODE,
    .name = "utf8_general_ci",
    .sort_order = to_upper_utf8.data(),
    .max_sort_char = 0xFFFF,
    .coll = &utf8_general_ci_handler,
});

// No weights are needed: byte order in UTF-8 is already code order.
constinit charset_descriptor wz_charset_utf8_bin = wz_compiled_descriptor(utf8_set, {
    .number = 83,
    .state = WZ_CS_BINSORT | WZ_CS_UNICODE,
    .name = "utf8_bin",
    .coll = &wz_collation_mb_bin_handler,
});

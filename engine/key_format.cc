// The key codec (layout in engine/key_format.h): keys built from rows and
// search values, written back into rows, and expanded from key pages.
//
// Expansion is the decoder of bytes read from the index file: every count
// and prefix is bounded by its segment's length and every read by the
// page's used end, so a damaged page expands to at most the key's expanded
// width (which open keeps within the key buffers) or is refused with 126.
#include "engine/key_format.h"

#include <algorithm>
#include <cstring>

#include "charsets/wz_charset.h"
#include "engine/keypage_format.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "runtime/wz_sys.h"

namespace {

constexpr uchar kSpace = ' ';

bool space_packed(const isam_keyseg* seg) { return seg->flag & ISAM_SEG_SPACE_PACKED; }

// Text is kept as its sort-key image unless the collation orders by
// strnncoll.
bool text_as_image(const isam_keyseg* seg, const charset_descriptor* cs) {
  return seg->type == ISAM_KT_TEXT && !(cs->state & WZ_CS_STRNXFRM);
}

// Stores n bytes of a segment's value at `to` (never overlapping `from`).
void store_value(const isam_keyseg* seg, const charset_descriptor* cs, uchar* to, const uchar* from,
                 uint32_t n) {
  if (!text_as_image(seg, cs)) {
    memcpy(to, from, n);
    return;
  }
  uint32_t made = cs->coll->strnxfrm(cs, to, n, from, n);
  if (made < n) memset(to + made, kSpace, n - made);
}

// The bytes of a space-packed field that its key keeps: numeric text
// without its leading spaces, text without the collation's trailing spaces
// (whole units 00 20 in UCS-2), binary without its trailing space bytes.
void trim_spaces(const isam_keyseg* seg, const charset_descriptor* cs, const uchar* field,
                 uint32_t length, uint32_t* from, uint32_t* count) {
  uint32_t begin = 0, end = length;
  if (seg->type == ISAM_KT_NUM_TEXT) {
    while (begin < end && field[begin] == kSpace) begin++;
  } else if (seg->type == ISAM_KT_TEXT) {
    end = cs->cset->lengthsp(cs, reinterpret_cast<const char*>(field), length);
  } else {
    while (end > begin && field[end - 1] == kSpace) end--;
  }
  *from = begin;
  *count = end - begin;
}

// Builds one segment from `taken` bytes of its value; returns the end.
uchar* build_segment(const isam_keyseg* seg, const charset_descriptor* cs, uchar* key,
                     const uchar* value, uint32_t taken) {
  if (!space_packed(seg)) {
    store_value(seg, cs, key, value, taken);
    return key + taken;
  }
  uint32_t from, count;
  trim_spaces(seg, cs, value, taken, &from, &count);
  *key++ = static_cast<uchar>(count);
  store_value(seg, cs, key, value + from, count);
  return key + count;
}

const isam_keyseg* end_segment(const isam_keydef* keydef) {
  return &keydef->seg[keydef->segment_count];
}

}  // namespace

uint32_t isam_keyseg_value_width(uint8_t type) {
  switch (type) {
    case ISAM_KT_INT8:
      return 1;
    case ISAM_KT_INT16:
    case ISAM_KT_UINT16:
      return 2;
    case ISAM_KT_INT24:
    case ISAM_KT_UINT24:
      return 3;
    case ISAM_KT_INT32:
    case ISAM_KT_UINT32:
    case ISAM_KT_FLOAT:
      return 4;
    case ISAM_KT_INT64:
    case ISAM_KT_UINT64:
    case ISAM_KT_DOUBLE:
      return 8;
    default:
      return 0;
  }
}

bool isam_keyseg_is_sound(const isam_keyseg& seg) {
  if (seg.length < isam_keyseg_value_width(seg.type)) return false;
  if ((seg.flag & ISAM_SEG_SPACE_PACKED) && seg.type != ISAM_KT_TEXT &&
      seg.type != ISAM_KT_BINARY && seg.type != ISAM_KT_NUM_TEXT)
    return false;
  if ((seg.flag & (ISAM_SEG_SPACE_PACKED | ISAM_SEG_PREFIX_PACKED)) &&
      seg.length > ISAM_MAX_PACKED_SEGMENT)
    return false;
  return true;
}

uint32_t _nisam_make_key(isam_info* info, uint32_t k, uchar* key, const uchar* record,
                         wz_off_t pos) {
  const isam_keydef* keydef = &info->share->keydefs[k];
  const charset_descriptor* cs = default_charset_info;
  uchar* at = key;
  for (const isam_keyseg* seg = keydef->seg; seg->type != ISAM_KT_END; seg++)
    at = build_segment(seg, cs, at, record + seg->start, seg->length);
  _nisam_dpointer(info, at, pos);
  return static_cast<uint32_t>(at - key) + info->share->active_pointer_bytes;
}

uint32_t _nisam_pack_key(isam_info* info, uint32_t k, uchar* key, const uchar* value,
                         uint32_t length) {
  const isam_keydef* keydef = &info->share->keydefs[k];
  const charset_descriptor* cs = default_charset_info;
  int64_t remaining = length == 0 ? ISAM_MAX_KEY_LENGTH : length;
  const isam_keyseg* seg = keydef->seg;
  uchar* at = key;
  uint32_t missing = 0;  // bytes the last segment taken did not get
  for (; seg->type != ISAM_KT_END && remaining > 0; seg++) {
    uint32_t taken = static_cast<uint32_t>(std::min<int64_t>(seg->length, remaining));
    at = build_segment(seg, cs, at, value, taken);
    missing = seg->length - taken;
    value += seg->length;
    remaining -= seg->length;
  }
  // What the value did not reach is zeros: comparisons on a leading part
  // may look at the rest of its last segment.
  memset(at, 0, missing);
  at += missing;
  if (seg->type == ISAM_KT_END) return remaining >= 0 ? 0 : length;
  for (; seg->type != ISAM_KT_END; seg++) {
    uint32_t width = space_packed(seg) ? 1 : seg->length;
    memset(at, 0, width);
    at += width;
  }
  return length;
}

void _nisam_put_key_in_record(isam_info* info, uint32_t k, uchar* record) {
  const isam_keydef* keydef = &info->share->keydefs[k];
  const charset_descriptor* cs = default_charset_info;
  const uchar* key = info->last_key;
  for (const isam_keyseg* seg = keydef->seg; seg->type != ISAM_KT_END; seg++) {
    uchar* field = record + seg->start;
    uint32_t length = seg->length;
    if (!space_packed(seg)) {
      memcpy(field, key, length);
      key += length;
      continue;
    }
    uint32_t count = std::min<uint32_t>(*key++, length);
    if (seg->type == ISAM_KT_NUM_TEXT) {
      memset(field, kSpace, length - count);
      memcpy(field + length - count, key, count);
    } else if (seg->type == ISAM_KT_TEXT) {
      memcpy(field, key, count);
      cs->cset->fill(cs, reinterpret_cast<char*>(field + count), length - count, kSpace);
    } else {
      memcpy(field, key, count);
      memset(field + count, kSpace, length - count);
    }
    key += count;
  }
}

uint32_t _nisam_get_key(isam_keydef* keydef, uint32_t child_width, uchar** cursor,
                        const uchar* page_end, uchar* key) {
  const uchar* from = *cursor;
  uchar* to = key;
  auto left = [&]() { return static_cast<size_t>(page_end - from); };
  if (from > page_end) return isam_fail(ISAM_E_INDEX_CRASHED, 0u);
  for (const isam_keyseg* seg = keydef->seg; seg->type != ISAM_KT_END; seg++) {
    uint32_t length = seg->length;
    bool spaces = space_packed(seg);
    if (!spaces && !(seg->flag & ISAM_SEG_PREFIX_PACKED)) {
      if (left() < length) return isam_fail(ISAM_E_INDEX_CRASHED, 0u);
      memcpy(to, from, length);
      to += length;
      from += length;
      continue;
    }
    uchar* count_at = to;  // a space-packed segment's count goes here
    if (spaces) to++;
    if (left() < 1) return isam_fail(ISAM_E_INDEX_CRASHED, 0u);
    uint32_t first = *from++;
    uint32_t copy;
    if (first < ISAM_KEY_PREFIX_MARK) {
      // Stored whole: a count, or the full length of an unspaced segment.
      if (spaces ? first > length : first != length) return isam_fail(ISAM_E_INDEX_CRASHED, 0u);
      copy = first;
    } else if (first == ISAM_KEY_PREFIX_MARK) {
      // The previous key's segment, which is in the buffer already.
      uint32_t kept = spaces ? *count_at : length;
      if (kept > length) return isam_fail(ISAM_E_INDEX_CRASHED, 0u);
      to += kept;
      copy = 0;
    } else {
      uint32_t prefix = first - ISAM_KEY_PREFIX_MARK;
      if (prefix > length) return isam_fail(ISAM_E_INDEX_CRASHED, 0u);
      if (spaces) {
        if (left() < 1) return isam_fail(ISAM_E_INDEX_CRASHED, 0u);
        copy = *from++;
        if (copy > length) copy = 0;
      } else {
        copy = length - prefix;
      }
      if (prefix + copy > length) return isam_fail(ISAM_E_INDEX_CRASHED, 0u);
      to += prefix;
    }
    if (left() < copy) return isam_fail(ISAM_E_INDEX_CRASHED, 0u);
    memcpy(to, from, copy);
    to += copy;
    from += copy;
    if (spaces) *count_at = static_cast<uchar>(to - count_at - 1);
  }
  uint32_t pointers = end_segment(keydef)->length + child_width;
  if (left() < pointers) return isam_fail(ISAM_E_INDEX_CRASHED, 0u);
  memcpy(to, from, pointers);
  *cursor += (from - *cursor) + pointers;
  return static_cast<uint32_t>(to - key) + end_segment(keydef)->length;
}

uint32_t _nisam_get_static_key(isam_keydef* keydef, uint32_t child_width, uchar** cursor,
                               const uchar* page_end, uchar* key) {
  uint32_t length = keydef->key_length + child_width;
  if (*cursor > page_end || static_cast<size_t>(page_end - *cursor) < length)
    return isam_fail(ISAM_E_INDEX_CRASHED, 0u);
  memcpy(key, *cursor, length);
  *cursor += length;
  return keydef->key_length;
}

uint32_t _nisam_keylength(const isam_keydef* keydef, const uchar* key) {
  if (!(keydef->flag & ISAM_KEY_SPACE_PACKED)) return keydef->key_length;
  const uchar* at = key;
  for (const isam_keyseg* seg = keydef->seg; seg->type != ISAM_KT_END; seg++) {
    if (space_packed(seg))
      at += 1 + std::min<uint32_t>(*at, seg->length);
    else
      at += seg->length;
  }
  return static_cast<uint32_t>(at - key) + end_segment(keydef)->length;
}

uchar* _nisam_move_key(const isam_keydef* keydef, uchar* to, const uchar* from) {
  uint32_t length = _nisam_keylength(keydef, from);
  memcpy(to, from, length);
  return to + length;
}

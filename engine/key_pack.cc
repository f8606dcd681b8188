// The packed form of a key placed between two keys of a page (layout in
// engine/key_format.h), and the new head of the key after it.
//
// Only the first segment of a key is ever prefix-packed, so only it
// changes when a key comes in between: the new key is stored against the
// key before it, and the key after it, which was stored against that same
// previous key, is stored against the new key.  Its other segments and
// pointers keep their bytes; the caller moves them by the growth worked
// out here, so that they end up behind the next key's new head.
//
// A space-packed prefix-packed segment stores "equal to the previous key's
// segment" as the single mark byte, and only when both values have the
// same length: a value that is a leading part of the previous one (as in a
// descending index, "ab" after "abc") keeps all its bytes as prefix with a
// count of 0, so that it never expands to the longer value.
#include <algorithm>
#include <cstring>

#include "engine/key_format.h"
#include "engine/nisam.h"

namespace {

bool prefix_packed(const isam_keydef* keydef) {
  return (keydef->flag & ISAM_KEY_VARIABLE) && keydef->seg[0].type != ISAM_KT_END &&
         (keydef->seg[0].flag & ISAM_SEG_PREFIX_PACKED);
}

// The first segment's value in an expanded key: its bytes and their count.
struct segment_value {
  const uchar* bytes;
  uint32_t length;
};

segment_value first_value(const isam_keyseg& seg, bool sp, const uchar* key) {
  if (!sp) return {key, seg.length};
  return {key + 1, std::min<uint32_t>(key[0], seg.length)};
}

uint32_t common_prefix(const uchar* a, const uchar* b, uint32_t limit) {
  uint32_t n = 0;
  while (n < limit && a[n] == b[n]) n++;
  return n;
}

// The next key keeps n bytes of the new key (n 0: it is stored whole) and
// takes `taken` bytes of the previous key behind them; count_byte is its
// new count or whole-length byte.  Taking nothing leaves a plain new head.
void take_from_previous(key_pack_temp* temp, uint32_t n, uint32_t taken, const uchar* from,
                        uint32_t count_byte) {
  uint32_t prefix = n ? ISAM_KEY_PREFIX_MARK + n : 0;
  if (taken) {
    temp->next_take_prefix = prefix;
    temp->next_taken = taken;
    temp->next_bytes = from;
  } else {
    temp->next_prefix = prefix;
  }
  temp->next_count = count_byte;
}

}  // namespace

int _nisam_get_pack_key_length(const isam_keydef* keydef, uint32_t child_width, const uchar* next,
                               const uchar* previous, const uchar* key, key_pack_temp* temp) {
  *temp = key_pack_temp{};
  const uint32_t total = _nisam_keylength(keydef, key) + child_width;
  temp->new_bytes = key;
  if (!prefix_packed(keydef)) {
    temp->new_size = total;
    return static_cast<int>(total);
  }
  const isam_keyseg& seg = keydef->seg[0];
  const uint32_t sp = (seg.flag & ISAM_SEG_SPACE_PACKED) ? 1 : 0;
  const segment_value value = first_value(seg, sp, key);
  // A missing previous key is an empty one: nothing is shared with it.  A
  // damaged next key may still claim bytes of it (up to a segment's
  // width): they read as zeros, as the page decoder expands them from an
  // empty buffer.
  static constexpr uchar kNoBytes[ISAM_MAX_PACKED_SEGMENT] = {};
  const segment_value before =
      previous ? first_value(seg, sp, previous) : segment_value{kNoBytes, 0};
  const uint32_t n =
      previous ? common_prefix(value.bytes, before.bytes,
                               sp ? std::min(value.length, before.length) : seg.length)
               : 0;

  if (sp && previous && value.length == before.length && value.length != 0 && n == value.length) {
    // The same first segment as the previous key: the mark alone.  The
    // next key, stored against an equal segment, stays as it is.
    temp->new_prefix = ISAM_KEY_PREFIX_MARK;
    temp->new_bytes = key + sp + value.length;
    temp->new_size = total - value.length;
    return static_cast<int>(temp->new_size);
  }
  if (n > 0) {
    temp->new_prefix = ISAM_KEY_PREFIX_MARK + n;
    temp->new_count = value.length - n;
    temp->new_bytes = key + sp + n;
    temp->new_size = total - n + 1;
  } else {
    temp->new_count = value.length;  // the count, or the segment's width
    temp->new_bytes = key + sp;
    temp->new_size = total + 1 - sp;
  }
  int growth = static_cast<int>(temp->new_size);
  if (!next) return growth;

  // The next key's head as it is: m bytes kept from the previous key, c
  // bytes of its own behind its head.
  temp->has_next = 1;
  const uchar* at = next;
  const uint32_t first = *at++;
  uint32_t m = 0, c = 0, old_head = 1;
  if (first == ISAM_KEY_PREFIX_MARK) {
    // Equal to the previous key: it now takes the previous key's bytes
    // that the new key does not share.
    const uint32_t p = sp ? before.length : seg.length;
    const uint32_t taken = p - std::min(n, p);
    take_from_previous(temp, n, taken, before.bytes + (p - taken), n ? taken : p);
    growth += static_cast<int>(n ? sp + taken : p);
    return growth;
  }
  if (first > ISAM_KEY_PREFIX_MARK) {
    m = std::min<uint32_t>(first - ISAM_KEY_PREFIX_MARK, seg.length);
    if (sp) {
      c = *at++;
      if (c > seg.length) c = 0;
      old_head = 2;
    } else {
      c = seg.length - m;
    }
    if (n < m) {
      // It shares fewer bytes with the new key than with the previous one:
      // the difference is taken from the previous key.
      take_from_previous(temp, n, m - n, before.bytes + n, n ? m - n + c : m + c);
      growth += static_cast<int>(n ? m - n : m - sp);
      return growth;
    }
  } else {
    if (first == 0) {
      temp->next_count = first;  // empty, or not a whole value: left alone
      return growth;
    }
    c = first;  // stored whole: its head is the one length byte
  }

  // It now shares at least m bytes with the new key: each further byte of
  // its own that equals the new key's leaves its own bytes for the prefix.
  const uchar* own = at;
  uint32_t k = 0;
  while (k < c && m + k < value.length && own[k] == value.bytes[m + k]) k++;
  const uint32_t kept = m + k;
  uint32_t new_head;
  if (sp && k == c && kept == value.length) {
    // Equal to the new key.
    temp->next_prefix = ISAM_KEY_PREFIX_MARK;
    new_head = 1;
    growth += static_cast<int>(new_head) - static_cast<int>(old_head + c);
    return growth;
  }
  if (kept > 0) {
    temp->next_prefix = ISAM_KEY_PREFIX_MARK + kept;
    temp->next_count = c - k;
    new_head = 1 + sp;
  } else {
    // Only a key stored whole keeps nothing: it stays as it was.
    temp->next_count = first;
    new_head = old_head;
  }
  growth += static_cast<int>(new_head) - static_cast<int>(old_head) - static_cast<int>(k);
  return growth;
}

void _nisam_store_key(const isam_keydef* keydef, uchar* at, const key_pack_temp* temp) {
  if (!prefix_packed(keydef)) {
    memcpy(at, temp->new_bytes, temp->new_size);
    return;
  }
  const uint32_t sp = (keydef->seg[0].flag & ISAM_SEG_SPACE_PACKED) ? 1 : 0;
  uchar* start = at;
  if (temp->new_prefix) *at++ = static_cast<uchar>(temp->new_prefix);
  if (temp->new_prefix == 0 || (temp->new_prefix > ISAM_KEY_PREFIX_MARK && sp))
    *at++ = static_cast<uchar>(temp->new_count);
  const size_t rest = temp->new_size - static_cast<size_t>(at - start);
  memcpy(at, temp->new_bytes, rest);
  at += rest;
  if (!temp->has_next) return;
  if (temp->next_taken) {
    if (temp->next_take_prefix) *at++ = static_cast<uchar>(temp->next_take_prefix);
    if (sp || !temp->next_take_prefix) *at++ = static_cast<uchar>(temp->next_count);
    memcpy(at, temp->next_bytes, temp->next_taken);
    return;
  }
  if (temp->next_prefix == ISAM_KEY_PREFIX_MARK) {
    *at = static_cast<uchar>(ISAM_KEY_PREFIX_MARK);
    return;
  }
  if (temp->next_prefix) *at++ = static_cast<uchar>(temp->next_prefix);
  if (sp || !temp->next_prefix) *at = static_cast<uchar>(temp->next_count);
}

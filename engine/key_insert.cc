// Key insertion: the descent to the leaf that takes a key, and on the way
// back up the insertion into each page that receives one, with page
// splits, balancing against a neighbour and a new root (page layout in
// engine/keypage_format.h, key forms in engine/key_format.h).
//
// Each level of the descent keeps its page and the key before its insert
// position in buffers of its own, taken from one arena per call that grows
// by chunks of levels as the descent goes deeper; sizes come from the
// index's block length (checked at open) and the longest key, never from
// page contents.  A level's page buffer has ISAM_INSERT_ROOM bytes behind
// the block, which hold any one insertion into a sound page; a larger
// growth is damage (126), never an overrun.  The descent stops at
// ISAM_MAX_TREE_DEPTH levels (126).
//
// Nothing is written until the leaf is reached, and there, before any
// change, the index must be able to supply one new page per level plus one
// for a new root: splits and three-way balances then never fail half-way
// for want of a page (136).  A level whose split or balance fails does not
// write its page; the root changes only once its new page is written.
//
// Pages taken for another page (a neighbour, a new page, a new root) are
// built in the handle's page_buffer, so every such change marks the
// handle's cursor stale: reading on from the current key searches again.
#include <algorithm>
#include <cstring>

#include "engine/key_format.h"
#include "engine/key_insert.h"
#include "engine/key_levels.h"
#include "engine/keypage.h"
#include "engine/keypage_format.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "engine/search.h"
#include "runtime/wz_alloc.h"
#include "runtime/wz_sys.h"

namespace {

struct insert_call {
  isam_info* info;
  isam_keydef* keydef;
  isam_level_arena* arena;
};

// How the search places a key: after all equal keys for the checker's
// row sort, as a duplicate of any equal key in a unique index, else by key
// and data pointer.
uint32_t insert_flag(const isam_keydef* keydef) {
  if (keydef->flag & ISAM_KEY_AFTER_EQUAL) return ISAM_SF_BIGGER;
  return (keydef->flag & ISAM_KEY_UNIQUE) ? ISAM_SF_FIND : ISAM_SF_SAME;
}

// Inserts `key` below the page at pos.  -1 error; 0 done; 1 or 2: key now
// holds the key (with its right child pointer) that the level above is to
// insert at father_key_pos.
int w_search(insert_call* call, uchar* key, wz_off_t pos, uchar* father_buff,
             uchar* father_key_pos, wz_off_t father_page, uint32_t depth) {
  isam_info* info = call->info;
  isam_keydef* keydef = call->keydef;
  if (pos == ISAM_NO_POS) {
    // The leaf is reached and nothing is changed yet: every level may split
    // and the root may grow.
    if (_nisam_check_new_pages(info, keydef, depth + 1)) return -1;
    return 1;
  }
  if (depth >= ISAM_MAX_TREE_DEPTH) return isam_fail(ISAM_E_INDEX_CRASHED);
  uchar *page, *key_buff;
  if (!call->arena->level(depth, &page, &key_buff)) return -1;
  if (!_nisam_fetch_keypage(info, keydef, pos, page, 0)) return -1;
  const uint32_t w = isam_page_child_width(info->share, page);
  uchar* key_pos;
  key_buff[0] = 0;
  int order = keydef->search(info, keydef, page, key, 0, insert_flag(keydef), &key_pos, key_buff);
  if (!key_pos) return -1;
  if (order == 0) {
    uchar* cursor = key_pos;
    uint32_t length = keydef->get_key(keydef, w, &cursor, isam_page_used_end(page), key_buff);
    if (!length) return -1;
    info->duplicate_pos = _nisam_dpos(info, 0, key_buff + length);
    wz_errno = ISAM_E_DUPLICATE_KEY;
    return -1;
  }
  int result = w_search(call, key, _nisam_kpos(w, key_pos), page, key_pos, pos, depth + 1);
  if (result <= 0) return result;
  result = _nisam_insert(info, keydef, key, page, key_pos, key_buff, father_buff, father_key_pos,
                         father_page);
  if (result < 0) return -1;
  if (_nisam_write_keypage(info, keydef, pos, page)) return -1;
  return result;
}

// The key of `length` bytes (data pointer included) at `from` with the
// child pointer of page pos behind it, as a key going up.
void key_with_child(isam_info* info, uchar* to, const uchar* from, uint32_t length,
                    wz_off_t pos) {
  memmove(to, from, length);
  _nisam_kpointer(info, to + length, pos);
}

}  // namespace

int _nisam_ck_write(isam_info* info, uint32_t k, const uchar* key) {
  isam_keydef* keydef = &info->share->keydefs[k];
  isam_level_arena arena(keydef->block_length);
  insert_call call{info, keydef, &arena};
  // The key travels up with child pointers behind it: a buffer of our own.
  uchar buffer[ISAM_MAX_KEY_BUFFER];
  memcpy(buffer, key, _nisam_keylength(keydef, key));
  wz_off_t root = isam_link_pos(info->share->state.key_root[k]);
  int result = w_search(&call, buffer, root, nullptr, nullptr, 0, 0);
  if (result > 0) return _nisam_enlarge_root(info, k, buffer);
  return result;
}

int _nisam_insert(isam_info* info, isam_keydef* keydef, uchar* key, uchar* page, uchar* key_pos,
                  uchar* key_buff, uchar* father_buff, uchar* father_key_pos,
                  wz_off_t father_page) {
  const uint32_t w = isam_page_child_width(info->share, page);
  const uint32_t used = isam_page_used(page);
  uchar* end = page + used;
  uchar* first = isam_page_first_key(page, w);
  if (key_pos < first || key_pos > end) return isam_fail(ISAM_E_INDEX_CRASHED);
  // The first key of a page never refers to a key before it.
  if (key_pos == first && key_pos < end && (keydef->flag & ISAM_KEY_VARIABLE) &&
      (keydef->seg[0].flag & ISAM_SEG_PREFIX_PACKED) && *key_pos >= ISAM_KEY_PREFIX_MARK)
    return isam_fail(ISAM_E_INDEX_CRASHED);
  key_pack_temp temp;
  int growth = _nisam_get_pack_key_length(keydef, w, key_pos == end ? nullptr : key_pos,
                                          key_pos == first ? nullptr : key_buff, key, &temp);
  const int64_t rest = end - key_pos;
  const int64_t new_used = int64_t{used} + growth;
  if (rest + std::min(growth, 0) < 0 || new_used < ISAM_PAGE_HEADER_LENGTH ||
      new_used > int64_t{keydef->block_length} + ISAM_INSERT_ROOM)
    return isam_fail(ISAM_E_INDEX_CRASHED);
  if (growth >= 0)
    memmove(key_pos + growth, key_pos, static_cast<size_t>(rest));
  else
    memmove(key_pos, key_pos - growth, static_cast<size_t>(rest + growth));
  _nisam_store_key(keydef, key_pos, &temp);
  isam_page_set_header(page, static_cast<uint32_t>(new_used), w != 0);
  if (new_used <= keydef->block_length) return 0;
  if ((keydef->flag & ISAM_KEY_VARIABLE) || !father_buff)
    return _nisam_splitt_page(info, keydef, key, page, key_buff);
  return _nisam_balance_page(info, keydef, key, page, father_buff, father_key_pos, father_page);
}

uchar* _nisam_find_half_pos(isam_info* info, isam_keydef* keydef, uchar* page, uchar* key_buff) {
  const uint32_t w = isam_page_child_width(info->share, page);
  const uint32_t used = isam_page_used(page);
  uchar* first = isam_page_first_key(page, w);
  uchar* end = page + used;
  if (!(keydef->flag & ISAM_KEY_VARIABLE)) {
    const uint32_t entry = keydef->key_length + w;
    const uint32_t keys = (used - ISAM_PAGE_HEADER_LENGTH - w) / entry;
    return first + (keys / 2) * entry;
  }
  const uchar* limit = page + (used - ISAM_PAGE_HEADER_LENGTH - w) / 2;
  key_buff[0] = 0;
  uchar* at = first;
  for (;;) {
    uchar* start = at;
    if (!keydef->get_key(keydef, w, &at, end, key_buff)) return nullptr;
    if (at >= limit) return start;
  }
}

int _nisam_splitt_page(isam_info* info, isam_keydef* keydef, uchar* key, uchar* page,
                       uchar* key_buff) {
  const uint32_t w = isam_page_child_width(info->share, page);
  uchar* end = isam_page_used_end(page);
  uchar* first = isam_page_first_key(page, w);
  uchar* half = _nisam_find_half_pos(info, keydef, page, key_buff);
  if (!half) return -1;
  info->cursor_stale = 1;
  // The middle key goes up; a page on either side keeps at least one key.
  uchar* after = half;
  uint32_t length = keydef->get_key(keydef, w, &after, end, key_buff);
  if (!length) return -1;
  if (half == first || after >= end) return isam_fail(ISAM_E_INDEX_CRASHED);
  isam_page_set_header(page, static_cast<uint32_t>(half - page), w != 0);
  // The new page is built in the handle's page buffer; its first child is
  // the one behind the middle key.
  uchar* new_page = info->page_buffer;
  if (w) memcpy(isam_page_first_key(new_page, 0), after - w, w);
  wz_off_t new_pos = _nisam_new(info, keydef);
  if (new_pos == ISAM_NO_POS) return -1;
  key_with_child(info, key, key_buff, length, new_pos);
  // The new page's first key is stored whole; the keys behind it keep
  // their forms, which refer to keys that stay before them.
  uchar* cursor = after;
  if (!keydef->get_key(keydef, w, &cursor, end, key_buff)) return -1;
  key_pack_temp temp;
  const uint32_t first_size = static_cast<uint32_t>(
      _nisam_get_pack_key_length(keydef, w, nullptr, nullptr, key_buff, &temp));
  const size_t rest = static_cast<size_t>(end - cursor);
  const size_t new_used = ISAM_PAGE_HEADER_LENGTH + w + first_size + rest;
  if (new_used > keydef->block_length) return isam_fail(ISAM_E_INDEX_CRASHED);
  uchar* new_first = isam_page_first_key(new_page, w);
  memcpy(new_first + first_size, cursor, rest);
  _nisam_store_key(keydef, new_first, &temp);
  isam_page_set_header(new_page, static_cast<uint32_t>(new_used), w != 0);
  if (_nisam_write_keypage(info, keydef, new_pos, new_page)) return -1;
  return 2;
}

int _nisam_balance_page(isam_info* info, isam_keydef* keydef, uchar* key, uchar* page,
                        uchar* father_buff, uchar* father_key_pos, wz_off_t father_page) {
  isam_share* share = info->share;
  const uint32_t father_w = share->base.child_pointer_bytes;
  const uint32_t kl = keydef->key_length;
  const uint32_t w = isam_page_child_width(share, page);
  const uint32_t k = kl + w;
  const uint32_t father_k = kl + father_w;
  const uint32_t block = keydef->block_length;
  info->cursor_stale = 1;

  uchar* father_first = isam_page_first_key(father_buff, father_w);
  uchar* father_end = isam_page_used_end(father_buff);
  bool right;
  if (father_key_pos != father_end && (share->balance_turn++ & 1))
    right = true;
  else
    right = father_key_pos == father_first;
  uchar* separator = right ? father_key_pos : father_key_pos - father_k;
  if (separator < father_first || separator + father_k > father_end)
    return isam_fail(ISAM_E_INDEX_CRASHED);
  const wz_off_t this_pos = _nisam_kpos(father_w, father_key_pos);
  const wz_off_t next_pos = _nisam_kpos(father_w, right ? separator + father_k : separator);
  if (next_pos == this_pos || next_pos == father_page) return isam_fail(ISAM_E_INDEX_CRASHED);

  uchar* next = info->page_buffer;
  if (!_nisam_fetch_keypage(info, keydef, next_pos, next, 0)) return -1;
  const uint32_t next_used = isam_page_used(next);
  if (isam_page_is_node(next) != (w != 0) || next_used < ISAM_PAGE_HEADER_LENGTH + w ||
      (next_used - ISAM_PAGE_HEADER_LENGTH - w) % k != 0)
    return isam_fail(ISAM_E_INDEX_CRASHED);
  uchar* left = right ? page : next;
  uchar* right_page = right ? next : page;
  const int64_t left_used = isam_page_used(left);
  const int64_t right_used = isam_page_used(right_page);
  const int64_t head = ISAM_PAGE_HEADER_LENGTH;
  const int64_t keys = (left_used + right_used - 2 * head - 2 * w) / k;

  if (next_used + k <= block) {
    // Two pages: the left one gets the smaller half.
    const int64_t new_left = head + w + (keys / 2) * k;
    const int64_t new_right = head + w + ((keys + 1) / 2) * k;
    if (new_left > left_used) {
      // The separator and the right page's first keys go to the left page;
      // the key behind them becomes the separator.
      const int64_t moved = new_left - left_used - kl;
      if (moved < 0 || head + moved + kl > right_used) return isam_fail(ISAM_E_INDEX_CRASHED);
      memcpy(left + left_used, separator, kl);
      memcpy(left + left_used + kl, right_page + head, moved);
      memcpy(separator, right_page + head + moved, kl);
      memmove(right_page + head, right_page + head + moved + kl,
              right_used - head - moved - kl);
    } else {
      // The left page's last keys and the separator go to the front of the
      // right page; the key at the left page's new end becomes the
      // separator.
      const int64_t moved = left_used - new_left - kl;
      if (moved < 0 || new_right > block) return isam_fail(ISAM_E_INDEX_CRASHED);
      memmove(right_page + head + moved + kl, right_page + head, right_used - head);
      memcpy(right_page + head + moved, separator, kl);
      memcpy(right_page + head, left + new_left + kl, moved);
      memcpy(separator, left + new_left, kl);
    }
    isam_page_set_header(left, static_cast<uint32_t>(new_left), w != 0);
    isam_page_set_header(right_page, static_cast<uint32_t>(new_right), w != 0);
    if (_nisam_write_keypage(info, keydef, next_pos, next) ||
        _nisam_write_keypage(info, keydef, father_page, father_buff))
      return -1;
    return 0;
  }

  // Three pages: left, K1, middle (the right page's place), K2, third.
  const int64_t per_page = (keys + 1) / 3;
  const int64_t new_left = head + w + (keys == 5 ? per_page - 1 : per_page) * k;
  const int64_t new_right = head + w + per_page * k;
  const int64_t third_length = w + left_used + right_used - new_left - new_right - k;
  const int64_t tail_from = right_used - third_length;  // where the third page's bytes begin
  const int64_t right_head = tail_from - kl - head;     // what stays of the right page
  const int64_t moved = left_used - new_left - kl;      // left bytes behind K1
  if (third_length < w || right_head < 0 || moved < 0 ||
      head + moved + kl + right_head != new_right || new_right > block ||
      head + third_length > block)
    return isam_fail(ISAM_E_INDEX_CRASHED);
  uchar* third = info->page_buffer + share->base.max_block_length;
  uchar k1[ISAM_MAX_KEY_BUFFER], k2[ISAM_MAX_KEY_BUFFER];
  memcpy(isam_page_first_key(third, 0), right_page + tail_from, third_length);
  memcpy(k2, right_page + tail_from - kl, kl);
  memmove(right_page + new_right - right_head, right_page + head, right_head);
  memcpy(k1, left + new_left, kl);
  memcpy(right_page + head, left + new_left + kl, moved);
  memcpy(right_page + head + moved, separator, kl);
  isam_page_set_header(left, static_cast<uint32_t>(new_left), w != 0);
  isam_page_set_header(right_page, static_cast<uint32_t>(new_right), w != 0);
  isam_page_set_header(third, static_cast<uint32_t>(head + third_length), w != 0);

  const wz_off_t new_pos = _nisam_new(info, keydef);
  if (new_pos == ISAM_NO_POS) return -1;
  if (right) {
    // This page stays left; the neighbour's place takes the third page and
    // the middle page goes to the new page, right of K1.
    key_with_child(info, key, k1, kl, new_pos);
    memcpy(separator, k2, kl);
    if (_nisam_write_keypage(info, keydef, new_pos, next) ||
        _nisam_write_keypage(info, keydef, next_pos, third))
      return -1;
  } else {
    // The neighbour stays left, this page is the middle one and the third
    // page goes to the new page, right of K2.
    memcpy(separator, k1, kl);
    key_with_child(info, key, k2, kl, new_pos);
    if (_nisam_write_keypage(info, keydef, next_pos, next) ||
        _nisam_write_keypage(info, keydef, new_pos, third))
      return -1;
  }
  return 1;
}

int _nisam_enlarge_root(isam_info* info, uint32_t k, const uchar* key) {
  isam_share* share = info->share;
  isam_keydef* keydef = &share->keydefs[k];
  info->cursor_stale = 1;
  const wz_off_t old_root = isam_link_pos(share->state.key_root[k]);
  const uint32_t w = old_root == ISAM_NO_POS ? 0 : share->base.child_pointer_bytes;
  uchar* page = info->page_buffer;
  if (w) _nisam_kpointer(info, isam_page_first_key(page, 0), old_root);
  key_pack_temp temp;
  const uint32_t size =
      static_cast<uint32_t>(_nisam_get_pack_key_length(keydef, w, nullptr, nullptr, key, &temp));
  _nisam_store_key(keydef, isam_page_first_key(page, w), &temp);
  isam_page_set_header(page, ISAM_PAGE_HEADER_LENGTH + w + size, w != 0);
  const wz_off_t pos = _nisam_new(info, keydef);
  if (pos == ISAM_NO_POS) return -1;
  if (_nisam_write_keypage(info, keydef, pos, page)) {
    // The tree stays as it was; the page goes back to the free chain.
    int error = wz_errno;
    _nisam_dispose(info, keydef, pos);
    wz_errno = error;
    return -1;
  }
  share->state.key_root[k] = static_cast<uint32_t>(pos);
  return 0;
}

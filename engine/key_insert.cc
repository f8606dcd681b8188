// Key insertion: the descent to the leaf that takes a key, and on the way
// back up the insertion into each page that receives one, with page
// splits, balancing against a neighbour and a new root (page layout in
// engine/keypage_format.h, key forms in engine/key_format.h).
//
// Each level of the descent keeps its page and the key before its insert
// position in buffers of its own, taken from the handle's level arena,
// which grows by chunks of levels as descents go deeper
// (engine/key_levels.h); sizes come from the table's block lengths
// (checked at open) and the longest key, never from page contents.  A
// level's page buffer has ISAM_INSERT_ROOM bytes behind the block, which
// hold any one insertion into a sound page; a larger growth is damage
// (126), never an overrun.  The descent stops at ISAM_MAX_TREE_DEPTH
// levels (126).
//
// Nothing changes until the leaf is reached, and there, before any
// change, the index must be able to supply one new page per level plus one
// for a new root: splits and three-way balances then never fail half-way
// for want of a page (136).
//
// Writes (engine/key_writes.h): a split's new page, a three-page balance's
// middle page and a new root are written as they are made, lower levels
// first; the pages of the tree are noted and written once the whole
// insertion stands in memory: the pages that receive keys (a balance's
// neighbour, the father whose separator changed, the page that takes the
// key going up), then those that give keys away (a split page, a balanced
// page), higher levels first.  So an index file that cannot grow fails
// the insertion at a new page, before any page of the tree is rewritten.
//
// The pages of a three-page balance: the left page keeps its first keys,
// the middle page (new) takes the left page's last keys, the separator
// and the right page's first keys, and the right page keeps its last
// keys, whichever of the two was the page that overflowed: then each old
// page only gives keys away, and the new page only receives them.
//
// Pages made for the tree (a new page, a new root) are built in the
// handle's page_buffer and neighbours are read into spare buffers of the
// handle (engine/key_writes.h), so every change marks the handle's cursor
// stale: reading on from the current key searches again.
#include <algorithm>
#include <cstring>

#include "engine/key_format.h"
#include "engine/key_insert.h"
#include "engine/key_levels.h"
#include "engine/key_writes.h"
#include "engine/keypage.h"
#include "engine/keypage_format.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "engine/search.h"
#include "runtime/wz_alloc.h"
#include "runtime/wz_sys.h"

namespace {

struct insert_call {
  isam_key_writes* writes;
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
  isam_info* info = call->writes->info();
  isam_keydef* keydef = call->writes->keydef();
  if (pos == ISAM_NO_POS) {
    // The leaf is reached and nothing is changed yet: every level may split
    // and the root may grow.
    if (_nisam_check_new_pages(info, keydef, depth + 1)) return -1;
    call->writes->reached(depth + 1);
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
  return _nisam_insert(info, keydef, call->writes, key, pos, page, key_pos, key_buff, father_buff,
                       father_key_pos, father_page);
}

// The key of `length` bytes (data pointer included) at `from` with the
// child pointer of page pos behind it, as a key going up.
void key_with_child(isam_info* info, uchar* to, const uchar* from, uint32_t length,
                    wz_off_t pos) {
  memmove(to, from, length);
  _nisam_kpointer(info, to + length, pos);
}

// The two pages of a balance and what lies between them.  Fixed-length
// keys: k bytes a key with its child pointer (w bytes on node pages), kl
// a key alone, as the separator in the father holds it.
struct balance_pages {
  uchar* left;
  uchar* right;
  wz_off_t left_pos, right_pos;
  uchar* separator;  // in the father
  bool right_is_neighbour;
  uint32_t w, k, kl;
  int64_t left_used, right_used;
  int64_t keys;  // of both pages, the new one included
};

// The neighbour a balance (or a deletion's underflow) takes, read into a
// buffer of the call: 0 with the pages in *pages, or -1.
int read_neighbour(isam_info* info, isam_keydef* keydef, isam_key_writes* writes,
                   wz_off_t page_pos, uchar* page, uchar* father_buff, uchar* father_key_pos,
                   wz_off_t father_page, balance_pages* pages) {
  isam_share* share = info->share;
  const uint32_t father_w = share->base.child_pointer_bytes;
  const uint32_t kl = keydef->key_length;
  const uint32_t w = isam_page_child_width(share, page);
  const uint32_t father_k = kl + father_w;
  uchar* father_first = isam_page_first_key(father_buff, father_w);
  uchar* father_end = isam_page_used_end(father_buff);
  const bool right = isam_neighbour_is_right(share, father_first, father_key_pos, father_end);
  uchar* separator = right ? father_key_pos : father_key_pos - father_k;
  if (separator < father_first || separator + father_k > father_end) return isam_fail(ISAM_E_INDEX_CRASHED);
  const wz_off_t next_pos = _nisam_kpos(father_w, right ? separator + father_k : separator);
  if (next_pos == page_pos || next_pos == father_page ||
      _nisam_kpos(father_w, father_key_pos) != page_pos)
    return isam_fail(ISAM_E_INDEX_CRASHED);

  uchar* next = writes->spare();
  if (!next || !_nisam_fetch_keypage(info, keydef, next_pos, next, 0)) return -1;
  const uint32_t next_used = isam_page_used(next);
  if (isam_page_is_node(next) != (w != 0) || next_used < ISAM_PAGE_HEADER_LENGTH + w ||
      (next_used - ISAM_PAGE_HEADER_LENGTH - w) % (kl + w) != 0)
    return isam_fail(ISAM_E_INDEX_CRASHED);
  *pages = balance_pages{right ? page : next,
                         right ? next : page,
                         right ? page_pos : next_pos,
                         right ? next_pos : page_pos,
                         separator,
                         right,
                         w,
                         kl + w,
                         kl,
                         0,
                         0,
                         0};
  pages->left_used = isam_page_used(pages->left);
  pages->right_used = isam_page_used(pages->right);
  pages->keys = (pages->left_used + pages->right_used - 2 * ISAM_PAGE_HEADER_LENGTH - 2 * w) /
                pages->k;
  return 0;
}

// Two pages share the keys, the left one the smaller half; the separator
// changes.  The page that overflowed gives keys to its neighbour.
int share_two_pages(const balance_pages& p, uint32_t block) {
  const int64_t head = ISAM_PAGE_HEADER_LENGTH;
  const int64_t new_left = head + p.w + (p.keys / 2) * p.k;
  const int64_t new_right = head + p.w + ((p.keys + 1) / 2) * p.k;
  if (new_left > p.left_used) {
    // The separator and the right page's first keys go to the left page;
    // the key behind them becomes the separator.
    const int64_t moved = new_left - p.left_used - p.kl;
    if (moved < 0 || head + moved + p.kl > p.right_used) return isam_fail(ISAM_E_INDEX_CRASHED);
    memcpy(p.left + p.left_used, p.separator, p.kl);
    memcpy(p.left + p.left_used + p.kl, p.right + head, moved);
    memcpy(p.separator, p.right + head + moved, p.kl);
    memmove(p.right + head, p.right + head + moved + p.kl, p.right_used - head - moved - p.kl);
  } else {
    // The left page's last keys and the separator go to the front of the
    // right page; the key at the left page's new end becomes the
    // separator.
    const int64_t moved = p.left_used - new_left - p.kl;
    if (moved < 0 || new_right > block) return isam_fail(ISAM_E_INDEX_CRASHED);
    memmove(p.right + head + moved + p.kl, p.right + head, p.right_used - head);
    memcpy(p.right + head + moved, p.separator, p.kl);
    memcpy(p.right + head, p.left + new_left + p.kl, moved);
    memcpy(p.separator, p.left + new_left, p.kl);
  }
  isam_page_set_header(p.left, static_cast<uint32_t>(new_left), p.w != 0);
  isam_page_set_header(p.right, static_cast<uint32_t>(new_right), p.w != 0);
  return 0;
}

// Three pages: the left page keeps its first keys, a new middle page takes
// the left page's last keys, the separator and the right page's first
// keys, the right page keeps its last keys; K1 and K2 go between them.
// The father's separator becomes the key that keeps its place among the
// father's keys, and `key` the one to insert there:
//   right neighbour: left K1 [new key] middle, K2 (was the separator) right
//   left neighbour:  left K1 (was the separator) middle, [new key] K2 right,
//   the father's child pointer of the overflowed page now the middle's.
int make_three_pages(isam_info* info, isam_key_writes* writes, const balance_pages& p,
                     uchar* key, uchar* father_key_pos, uint32_t block) {
  const int64_t head = ISAM_PAGE_HEADER_LENGTH;
  const int64_t per_page = (p.keys + 1) / 3;
  const int64_t new_left = head + p.w + (p.keys == 5 ? per_page - 1 : per_page) * p.k;
  const int64_t new_middle = head + p.w + per_page * p.k;
  const int64_t third_length = p.w + p.left_used + p.right_used - new_left - new_middle - p.k;
  const int64_t tail_from = p.right_used - third_length;  // where the right page's keys stay
  const int64_t right_head = tail_from - p.kl - head;     // what the middle takes of the right
  const int64_t moved = p.left_used - new_left - p.kl;    // what it takes of the left, behind K1
  if (third_length < p.w || right_head < 0 || moved < 0 ||
      head + moved + p.kl + right_head != new_middle || new_middle > block ||
      head + third_length > block)
    return isam_fail(ISAM_E_INDEX_CRASHED);

  const wz_off_t middle_pos = writes->new_page();
  if (middle_pos == ISAM_NO_POS) return -1;
  uchar* middle = info->page_buffer;
  memcpy(middle + head, p.left + new_left + p.kl, moved);
  memcpy(middle + head + moved, p.separator, p.kl);
  memcpy(middle + head + moved + p.kl, p.right + head, right_head);
  isam_page_set_header(middle, static_cast<uint32_t>(new_middle), p.w != 0);
  if (writes->write_new(middle_pos, middle)) return -1;

  uchar k1[ISAM_MAX_KEY_BUFFER], k2[ISAM_MAX_KEY_BUFFER];
  memcpy(k1, p.left + new_left, p.kl);
  memcpy(k2, p.right + tail_from - p.kl, p.kl);
  memmove(p.right + head, p.right + tail_from, third_length);
  isam_page_set_header(p.right, static_cast<uint32_t>(head + third_length), p.w != 0);
  isam_page_set_header(p.left, static_cast<uint32_t>(new_left), p.w != 0);
  if (p.right_is_neighbour) {
    memcpy(p.separator, k2, p.kl);
    key_with_child(info, key, k1, p.kl, middle_pos);
  } else {
    memcpy(p.separator, k1, p.kl);
    _nisam_kpointer(info, father_key_pos - info->share->base.child_pointer_bytes, middle_pos);
    key_with_child(info, key, k2, p.kl, p.right_pos);
  }
  return 0;
}

}  // namespace

int _nisam_ck_write(isam_info* info, uint32_t k, const uchar* key) {
  isam_keydef* keydef = &info->share->keydefs[k];
  isam_key_writes writes(info, keydef);
  if (!writes.memory()) return -1;
  insert_call call{&writes, &writes.memory()->arena()};
  // The key travels up with child pointers behind it: a buffer of our own.
  uchar buffer[ISAM_MAX_KEY_BUFFER];
  memcpy(buffer, key, _nisam_keylength(keydef, key));
  wz_off_t root = isam_link_pos(info->share->state.key_root[k]);
  int result = w_search(&call, buffer, root, nullptr, nullptr, 0, 0);
  if (result > 0) result = _nisam_enlarge_root(info, &writes, k, buffer);
  if (result < 0) return -1;
  return writes.commit();
}

int _nisam_insert(isam_info* info, isam_keydef* keydef, isam_key_writes* writes, uchar* key,
                  wz_off_t page_pos, uchar* page, uchar* key_pos, uchar* key_buff,
                  uchar* father_buff, uchar* father_key_pos, wz_off_t father_page) {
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
  if (new_used <= keydef->block_length) {
    writes->gains(page_pos, page);
    return 0;
  }
  if ((keydef->flag & ISAM_KEY_VARIABLE) || !father_buff)
    return _nisam_splitt_page(info, keydef, writes, key, page_pos, page, key_buff);
  return _nisam_balance_page(info, keydef, writes, key, page_pos, page, father_buff,
                             father_key_pos, father_page);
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

int _nisam_splitt_page(isam_info* info, isam_keydef* keydef, isam_key_writes* writes, uchar* key,
                       wz_off_t page_pos, uchar* page, uchar* key_buff) {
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
  wz_off_t new_pos = writes->new_page();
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
  if (writes->write_new(new_pos, new_page)) return -1;
  writes->loses(page_pos, page);
  return 2;
}

int _nisam_balance_page(isam_info* info, isam_keydef* keydef, isam_key_writes* writes, uchar* key,
                        wz_off_t page_pos, uchar* page, uchar* father_buff, uchar* father_key_pos,
                        wz_off_t father_page) {
  info->cursor_stale = 1;
  // The neighbour, as the father's place of the page chooses it.
  balance_pages pages;
  if (read_neighbour(info, keydef, writes, page_pos, page, father_buff, father_key_pos,
                     father_page, &pages))
    return -1;
  const uchar* neighbour = pages.right_is_neighbour ? pages.right : pages.left;
  const wz_off_t neighbour_pos = pages.right_is_neighbour ? pages.right_pos : pages.left_pos;

  // Two pages, when the neighbour has room for a key: it takes keys from
  // this page, and the separator in the father changes.
  if (isam_page_used(neighbour) + pages.k <= keydef->block_length) {
    if (share_two_pages(pages, keydef->block_length)) return -1;
    writes->gains(neighbour_pos, neighbour);
    writes->gains(father_page, father_buff);
    writes->loses(page_pos, page);
    return 0;
  }

  // Three pages, the middle one new; the father takes a key at its level.
  if (make_three_pages(info, writes, pages, key, father_key_pos, keydef->block_length)) return -1;
  writes->loses(pages.left_pos, pages.left);
  writes->loses(pages.right_pos, pages.right);
  return 1;
}

int _nisam_enlarge_root(isam_info* info, isam_key_writes* writes, uint32_t k, const uchar* key) {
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
  const wz_off_t pos = writes->new_page();
  if (pos == ISAM_NO_POS || writes->write_new(pos, page)) return -1;
  writes->sets_root(k, pos);
  return 0;
}

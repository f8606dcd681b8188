// B-tree search: the page searches, the descent from a page to the key
// searched for, and the walks to the first, last, next and previous key.
//
// Every page is read into the handle's page_buffer (the key cache copies),
// so a search below a page replaces it there: a level that goes on with its
// page after searching a child reads it again.  Positions inside a page are
// kept as pointers into page_buffer (key_cursor, page_end); the page itself
// is found again by found_page.  Each level keeps the key before its
// position in a key buffer of its own on the stack (a fixed size, not one
// read from the file), and descents stop at ISAM_MAX_TREE_DEPTH levels.
#include <cstring>

#include "engine/key_format.h"
#include "engine/keypage.h"
#include "engine/keypage_format.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "engine/search.h"
#include "runtime/wz_sys.h"

namespace {

int lost(isam_info* info) {
  info->last_pos = ISAM_NO_POS;
  return -1;
}

bool may_use_cache_block(uint32_t flags) { return !(flags & ISAM_SF_KEEP_BUFFER); }

// Reads the page at pos into page_buffer again when a search below has
// replaced it.  The page, or null (126).
uchar* page_again(isam_info* info, isam_keydef* keydef, wz_off_t pos, uint32_t flags) {
  if (info->last_page == pos) return info->page_buffer;
  return _nisam_fetch_keypage(info, keydef, pos, info->page_buffer, may_use_cache_block(flags));
}

// Makes the key at `at` of the page in page_buffer the current key.
// key_buffer holds the key before it (or the key itself).  0, or -1.
int take_key(isam_info* info, isam_keydef* keydef, uchar* page, uchar* at, uchar* key_buffer) {
  uint32_t w = isam_page_child_width(info->share, page);
  uchar* end = isam_page_used_end(page);
  uchar* cursor = at;
  uint32_t length = keydef->get_key(keydef, w, &cursor, end, key_buffer);
  if (!length) return lost(info);
  memcpy(info->last_key, key_buffer, length);
  info->last_pos = _nisam_dpos(info, 0, info->last_key + length);
  info->cursor_stale = 0;
  info->key_cursor = cursor;
  info->page_end = end - 1;
  info->page_not_buffered = page != info->page_buffer;
  info->found_page = info->last_page;
  return 0;
}

int search_below(isam_info* info, isam_keydef* keydef, const uchar* key, uint32_t key_length,
                 uint32_t flags, wz_off_t pos, uint32_t depth) {
  if (pos == ISAM_NO_POS) {
    wz_errno = ISAM_E_KEY_NOT_FOUND;
    info->last_pos = ISAM_NO_POS;
    return (flags & (ISAM_SF_BIGGER | ISAM_SF_SMALLER | ISAM_SF_LAST)) ? 1 : -1;
  }
  if (depth >= ISAM_MAX_TREE_DEPTH) return lost(isam_fail(ISAM_E_INDEX_CRASHED, info));
  uchar* page =
      _nisam_fetch_keypage(info, keydef, pos, info->page_buffer, may_use_cache_block(flags));
  if (!page) return lost(info);
  // Where the page's keys begin and end, taken before a search below
  // replaces the page in the buffer.
  const uint32_t w = isam_page_child_width(info->share, page);
  const uchar* first_key = isam_page_first_key(page, w);
  const uchar* last_byte = isam_page_used_end(page) - 1;
  uchar key_buffer[ISAM_MAX_KEY_BUFFER];
  uchar* at;
  int order = keydef->search(info, keydef, page, key, key_length, flags, &at, key_buffer);
  if (!at) return lost(info);

  if (order != 0) {
    int result = search_below(info, keydef, key, key_length, flags, _nisam_kpos(w, at), depth + 1);
    if (result <= 0) return result;
    // Nothing suitable below: the answer is on this page, unless it lies
    // before its first key or after its last one.
    if (order > 0) {
      if ((flags & (ISAM_SF_SMALLER | ISAM_SF_LAST)) && at == first_key) return 1;
    } else if ((flags & ISAM_SF_BIGGER) && at >= last_byte) {
      return 1;
    }
  } else if ((flags & ISAM_SF_FIND) && w &&
             (!(keydef->flag & ISAM_KEY_UNIQUE) || key_length != 0)) {
    // An equal key may also lie below, before this one.
    int result =
        search_below(info, keydef, key, key_length, ISAM_SF_FIND, _nisam_kpos(w, at), depth + 1);
    if (result == 0 || (result < 0 && wz_errno != ISAM_E_KEY_NOT_FOUND)) return result;
    info->last_page = ISAM_NO_POS;
  }

  uchar* again = page_again(info, keydef, pos, flags);
  if (!again) return lost(info);
  at = again + (at - page);
  page = again;
  if (at > isam_page_used_end(page)) return lost(isam_fail(ISAM_E_INDEX_CRASHED, info));

  if ((flags & (ISAM_SF_SMALLER | ISAM_SF_LAST)) && order != 0) {
    at = _nisam_get_last_key(info, keydef, page, key_buffer, at);
    if (!at) return lost(info);
    if (!(flags & ISAM_SF_SMALLER) &&
        _nisam_key_cmp(keydef->seg, key_buffer, key, key_length, ISAM_SF_FIND) != 0) {
      wz_errno = ISAM_E_KEY_NOT_FOUND;
      return lost(info);
    }
  }
  return take_key(info, keydef, page, at, key_buffer);
}

// Fixed-length entries of a page: where they begin and how many there are.
// False (126) for a page whose used bytes hold no whole number of keys.
bool fixed_entries(const isam_keydef* keydef, uchar* page, uint32_t w, uchar** first,
                   uint32_t* count) {
  uint32_t entry = keydef->key_length + w;
  *first = isam_page_first_key(page, w);
  uchar* end = isam_page_used_end(page);
  if (entry == 0 || end <= *first || (end - *first) % entry != 0) {
    wz_errno = ISAM_E_INDEX_CRASHED;
    return false;
  }
  *count = static_cast<uint32_t>((end - *first) / entry);
  return true;
}

// Follows the first (or last) child pointer of each page from the root
// down to a leaf, read into page_buffer.  A page must hold a key: on a node
// page without one, child 0 is the only pointer and may lie past the used
// end.  The leaf, or null (last_pos -1; 120 for an empty index).
uchar* leaf_at_the_edge(isam_info* info, isam_keydef* keydef, wz_off_t root, bool last) {
  if (root == ISAM_NO_POS) {
    wz_errno = ISAM_E_KEY_NOT_FOUND;
    lost(info);
    return nullptr;
  }
  wz_off_t pos = root;
  for (uint32_t depth = 0; depth < ISAM_MAX_TREE_DEPTH; depth++) {
    uchar* page = _nisam_fetch_keypage(info, keydef, pos, info->page_buffer, 0);
    if (!page) {
      lost(info);
      return nullptr;
    }
    const uint32_t w = isam_page_child_width(info->share, page);
    if (isam_page_first_key(page, w) >= isam_page_used_end(page)) break;
    if (!w) return page;
    pos = _nisam_kpos(w, last ? isam_page_used_end(page) : isam_page_first_key(page, w));
  }
  lost(isam_fail(ISAM_E_INDEX_CRASHED, info));
  return nullptr;
}

}  // namespace

int _nisam_bin_search(isam_info* info, isam_keydef* keydef, uchar* page, const uchar* key,
                      uint32_t key_length, uint32_t search_flags, uchar** result_pos, uchar*) {
  const uint32_t w = isam_page_child_width(info->share, page);
  const uint32_t entry = keydef->key_length + w;
  uchar* first;
  uint32_t count;
  *result_pos = nullptr;
  if (!fixed_entries(keydef, page, w, &first, &count)) return 0;
  uint32_t lo = 0, hi = count - 1;
  int64_t compared = -1;  // the entry of the last comparison
  int order = 0;
  while (lo != hi) {
    uint32_t mid = (lo + hi) / 2;
    order = _nisam_key_cmp(keydef->seg, first + mid * entry, key, key_length, search_flags);
    compared = mid;
    if (order >= 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  if (compared != lo)
    order = _nisam_key_cmp(keydef->seg, first + lo * entry, key, key_length, search_flags);
  if (order < 0) lo++;
  *result_pos = first + lo * entry;
  return order;
}

int _nisam_seq_search(isam_info* info, isam_keydef* keydef, uchar* page, const uchar* key,
                      uint32_t key_length, uint32_t search_flags, uchar** result_pos,
                      uchar* key_buffer) {
  const uint32_t w = isam_page_child_width(info->share, page);
  uchar* at = isam_page_first_key(page, w);
  uchar* end = isam_page_used_end(page);
  *result_pos = nullptr;
  if (at >= end) {
    wz_errno = ISAM_E_INDEX_CRASHED;
    return 0;
  }
  // Keys are expanded one after the other in place: each from the one
  // before it.
  uchar expanded[ISAM_MAX_KEY_BUFFER] = {};
  int order = -1;
  while (at < end) {
    uchar* next = at;
    uint32_t length = keydef->get_key(keydef, w, &next, end, expanded);
    if (!length) return 0;
    order = _nisam_key_cmp(keydef->seg, expanded, key, key_length, search_flags);
    if (order >= 0) {
      if (order == 0) memcpy(key_buffer, expanded, length);
      break;
    }
    memcpy(key_buffer, expanded, length);
    at = next;
  }
  *result_pos = at;
  return order;
}

uchar* _nisam_get_last_key(isam_info* info, isam_keydef* keydef, uchar* page, uchar* key_buffer,
                           const uchar* end) {
  const uint32_t w = isam_page_child_width(info->share, page);
  uchar* first = isam_page_first_key(page, w);
  uchar* used_end = isam_page_used_end(page);
  if (end > used_end) end = used_end;
  if (!(keydef->flag & ISAM_KEY_VARIABLE)) {
    uint32_t entry = keydef->key_length + w;
    if (end - first < static_cast<ptrdiff_t>(entry) || entry == 0) {
      wz_errno = ISAM_E_INDEX_CRASHED;
      return nullptr;
    }
    uchar* start = page + (end - page) - entry;
    memcpy(key_buffer, start, entry);
    return start;
  }
  key_buffer[0] = 0;
  uchar* at = first;
  uchar* last = nullptr;
  while (at < end) {
    last = at;
    if (!keydef->get_key(keydef, w, &at, used_end, key_buffer)) return nullptr;
  }
  if (!last) wz_errno = ISAM_E_INDEX_CRASHED;
  return last;
}

int _nisam_search(isam_info* info, isam_keydef* keydef, const uchar* key, uint32_t key_length,
                  uint32_t search_flags, wz_off_t pos) {
  return search_below(info, keydef, key, key_length, search_flags, pos, 0);
}

int _nisam_search_first(isam_info* info, isam_keydef* keydef, wz_off_t root) {
  uchar* page = leaf_at_the_edge(info, keydef, root, false);
  if (!page) return -1;
  uchar key_buffer[ISAM_MAX_KEY_BUFFER] = {};
  return take_key(info, keydef, page, isam_page_first_key(page, 0), key_buffer);
}

int _nisam_search_last(isam_info* info, isam_keydef* keydef, wz_off_t root) {
  uchar* page = leaf_at_the_edge(info, keydef, root, true);
  if (!page) return -1;
  uchar key_buffer[ISAM_MAX_KEY_BUFFER];
  uchar* end = isam_page_used_end(page);
  if (!_nisam_get_last_key(info, keydef, page, key_buffer, end)) return lost(info);
  uint32_t length = _nisam_keylength(keydef, key_buffer);
  memcpy(info->last_key, key_buffer, length);
  info->last_pos = _nisam_dpos(info, 0, info->last_key + length);
  info->key_cursor = info->page_end = end;
  info->cursor_stale = 0;
  info->page_not_buffered = 0;
  info->found_page = info->last_page;
  return 0;
}

namespace {

int next_key(isam_info* info, isam_keydef* keydef, const uchar* key, uint32_t search_flags,
             wz_off_t root);

}  // namespace

// Every key a walk gives lies beyond the one before it in the walk's
// direction (key, then data pointer), else the index is damaged: keys out
// of order in a page would otherwise send the search for the key after a
// page's last one back to an earlier key of the walk, and the walk round
// for ever.  The later key is always the compared one, so a key the order
// cannot place (a NaN) never stops a walk.
int _nisam_search_next(isam_info* info, isam_keydef* keydef, const uchar* key,
                       uint32_t search_flags, wz_off_t root) {
  uchar before[ISAM_MAX_KEY_BUFFER];
  _nisam_move_key(keydef, before, key);
  int result = next_key(info, keydef, before, search_flags, root);
  if (result != 0) return result;
  const bool forward = search_flags & ISAM_SF_BIGGER;
  const uchar* later = forward ? info->last_key : before;
  const uchar* earlier = forward ? before : info->last_key;
  if (_nisam_key_cmp(keydef->seg, later, earlier, 0, ISAM_SF_SAME) > 0) return 0;
  return lost(isam_fail(ISAM_E_INDEX_CRASHED, info));
}

namespace {

int next_key(isam_info* info, isam_keydef* keydef, const uchar* key, uint32_t search_flags,
             wz_off_t root) {
  const uint32_t flags = search_flags | ISAM_SF_KEEP_BUFFER;
  auto search_again = [&] { return _nisam_search(info, keydef, key, 0, flags, root); };
  if (((search_flags & ISAM_SF_BIGGER) && info->key_cursor >= info->page_end) ||
      info->last_page == ISAM_NO_POS || info->cursor_stale)
    return search_again();
  uchar* page = info->page_buffer;
  if (info->page_not_buffered) {
    if (!_nisam_fetch_keypage(info, keydef, info->found_page, page, 0)) return lost(info);
    info->page_not_buffered = 0;
  }
  const uint32_t w = isam_page_child_width(info->share, page);
  // A search of a child that finds nothing leaves its pages in the buffer.
  auto back_to_found_page = [&] {
    if (info->last_page == info->found_page) return true;
    if (!_nisam_fetch_keypage(info, keydef, info->found_page, page, 0)) return false;
    info->page_not_buffered = 0;
    return true;
  };
  uchar key_buffer[ISAM_MAX_KEY_BUFFER];
  uint32_t length;
  if (search_flags & ISAM_SF_BIGGER) {
    if (w) {
      int result = _nisam_search(info, keydef, key, 0, flags, _nisam_kpos(w, info->key_cursor));
      if (result <= 0) return result;
      if (!back_to_found_page()) return lost(info);
    }
    // The key at the cursor is expanded from the current key.
    memcpy(key_buffer, key, _nisam_keylength(keydef, key));
    uchar* cursor = info->key_cursor;
    length = keydef->get_key(keydef, w, &cursor, isam_page_used_end(page), key_buffer);
    if (!length) return lost(info);
    info->key_cursor = cursor;
  } else {
    uchar* current = _nisam_get_last_key(info, keydef, page, key_buffer, info->key_cursor);
    if (!current) return lost(info);
    info->key_cursor = current;
    if (current == isam_page_first_key(page, 0)) return search_again();
    if (w) {
      int result = _nisam_search(info, keydef, key, 0, flags, _nisam_kpos(w, current));
      if (result <= 0) return result;
      if (!back_to_found_page()) return lost(info);
    }
    // The current key opens a node page: the key before it lies above.
    if (current == isam_page_first_key(page, w)) return search_again();
    if (!_nisam_get_last_key(info, keydef, page, key_buffer, current)) return lost(info);
    length = _nisam_keylength(keydef, key_buffer);
  }
  memcpy(info->last_key, key_buffer, length);
  info->last_pos = _nisam_dpos(info, 0, info->last_key + length);
  return 0;
}

}  // namespace

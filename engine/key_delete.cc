// Key deletion: the descent to the key, its removal, the predecessor that
// takes a node key's place, and on the way back up the pages that fell to
// half their block length or less, merged with a neighbour or sharing
// their keys with it again (page layout in engine/keypage_format.h, key
// forms in engine/key_format.h).
//
// Buffers: each level of the descent has its page and a key buffer in the
// level arena (engine/key_levels.h); the join of two pages and the new
// form of their father are built in two buffers of the call, taken with
// the arena's first levels before the descent.  So every buffer a deletion uses exists before the first
// page changes, and running out of memory (12) changes nothing.  The
// descent stops at ISAM_MAX_TREE_DEPTH levels (126).
//
// Nothing changes before the key is found at its leaf (or its
// predecessor's leaf).  With variable-length keys a replacement key or a
// new separator may be longer than the key it replaces, and a page that
// then overflows splits through the insertion code: when the father may
// change (a node key is replaced, or the leaf underflows), the index must
// first be able to supply one new page per level above the leaf plus one
// for a new root (136).  A leaf that keeps more than half its block
// changes nothing else and needs no page.
//
// Every key is expanded and re-encoded within the used bytes of its page:
// a prefix, count or length that points outside is 126, never an overrun.
// Pages read here are checked before they change: a page's first key must
// be stored whole, a neighbour's keys must decode (fixed keys: fill its
// used bytes), and a key about to be re-encoded must decode first.
//
// Order of writes: a level writes its page only once what it changed in
// it stands; the father's new form is put in place only after the pages
// below it were written.  A failure part-way through a rearrangement of
// several pages (a failed write or free) still returns -1 with the pages
// already written as they are: a merge whose freed page could not go on
// the free chain leaves that page outside both the tree and the chain; a
// share-out whose second page write failed leaves the two pages and their
// separator out of step; a level whose insertion or split fails (a page
// write or a new page failing) keeps its old page, so after a node key's
// predecessor left its leaf the index lacks the predecessor and still
// holds the deleted key.  The checker repairs these.
#include <algorithm>
#include <cstring>

#include "engine/key_delete.h"
#include "engine/key_format.h"
#include "engine/key_insert.h"
#include "engine/key_levels.h"
#include "engine/keypage.h"
#include "engine/keypage_format.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "engine/search.h"
#include "runtime/wz_sys.h"

namespace {

struct delete_call {
  isam_info* info;
  isam_keydef* keydef;
  isam_level_arena* arena;
  uchar* joined;  // 2 x (block_length + ISAM_INSERT_ROOM): two pages and a separator
  uchar* father;  // block_length + ISAM_INSERT_ROOM: a father's new form
};

bool underflows(const isam_keydef* keydef, const uchar* page) {
  return isam_page_used(page) <= keydef->block_length / 2;
}

bool variable_keys(const isam_keydef* keydef) { return keydef->flag & ISAM_KEY_VARIABLE; }

// Keys whose first segment refers to the key before them.
bool prefix_packed(const isam_keydef* keydef) {
  return variable_keys(keydef) && (keydef->seg[0].flag & ISAM_SEG_PREFIX_PACKED);
}

// Before the first change at the leaf of depth `depth`: every level above
// it may split once and the root may grow (variable-length keys only;
// fixed keys never change size).
int check_room(delete_call* call, uint32_t depth) {
  if (!variable_keys(call->keydef) || depth == 0) return 0;
  return _nisam_check_new_pages(call->info, call->keydef, depth + 1);
}

// The key before `pos` in `page` expanded into key_buff, or null when pos
// is the page's first key position (then key_buff holds an empty key).
// *ok false with 126 for a page that does not decode there.
uchar* key_before(isam_info* info, isam_keydef* keydef, uchar* page, uchar* pos,
                  uchar* key_buff, bool* ok) {
  *ok = true;
  key_buff[0] = 0;
  uint32_t w = isam_page_child_width(info->share, page);
  if (pos <= isam_page_first_key(page, w)) return nullptr;
  if (!_nisam_get_last_key(info, keydef, page, key_buff, pos)) *ok = false;
  return key_buff;
}

// Puts the expanded `key` with the child pointer of page child_pos behind
// it into the node page `page` at `at`, between the key before it and the
// stored key at `at`.  false (126) when the page would outgrow its buffer.
bool put_key(isam_info* info, isam_keydef* keydef, uchar* page, uchar* at, uchar* key,
             wz_off_t child_pos, uchar* scratch) {
  const uint32_t w = info->share->base.child_pointer_bytes;
  uchar* end = isam_page_used_end(page);
  bool ok;
  const uchar* previous = key_before(info, keydef, page, at, scratch, &ok);
  if (!ok) return false;
  if (at < end && prefix_packed(keydef)) {
    // The key at `at` is re-encoded against the new one, and nothing has
    // read it yet: it must decode within the page, and the page's first
    // key must be stored whole.
    uchar next[ISAM_MAX_KEY_BUFFER];
    next[0] = 0;
    if (previous) memcpy(next, previous, _nisam_keylength(keydef, previous));
    uchar* cursor = at;
    if ((!previous && *at >= ISAM_KEY_PREFIX_MARK) ||
        !keydef->get_key(keydef, w, &cursor, end, next)) {
      wz_errno = ISAM_E_INDEX_CRASHED;
      return false;
    }
  }
  key_pack_temp temp;
  int growth =
      _nisam_get_pack_key_length(keydef, w, at == end ? nullptr : at, previous, key, &temp);
  const int64_t rest = end - at;
  const int64_t new_used = int64_t{isam_page_used(page)} + growth;
  if (rest + std::min(growth, 0) < 0 || new_used <= ISAM_PAGE_HEADER_LENGTH + w ||
      new_used > int64_t{keydef->block_length} + ISAM_INSERT_ROOM) {
    wz_errno = ISAM_E_INDEX_CRASHED;
    return false;
  }
  if (growth >= 0)
    memmove(at + growth, at, static_cast<size_t>(rest));
  else
    memmove(at, at - growth, static_cast<size_t>(rest + growth));
  _nisam_store_key(keydef, at, &temp);
  _nisam_kpointer(info, at + temp.new_size - w, child_pos);
  isam_page_set_header(page, static_cast<uint32_t>(new_used), true);
  return true;
}

// Removes the stored key at key_pos (with the child pointer behind it on a
// node page of child width w) from a page whose used bytes end at end; the
// key after it takes over what it kept of the removed key.  key_buff holds
// the key before key_pos, or the removed key itself.  The number of bytes
// removed, or 0 with 126 for a key that does not decode within the page.
uint32_t remove_key(isam_keydef* keydef, uint32_t w, uchar* key_pos, uchar* key_buff, uchar* end);

// Removes `key` from the tree below page pos, read into `page` (key_buff
// is the key buffer of its level).  -1, 0, 1 (this page underflows), 2
// (split; `key` holds the key to insert into the page above).
int d_search(delete_call* call, uchar* key, wz_off_t pos, uchar* page, uchar* key_buff,
             uint32_t depth);

// Takes the greatest key of the subtree of page pos (read into `page`) up
// into `father` at father_key_pos, in place of the key found there, which
// is expanded in found_key: the removal and the replacement happen at the
// leaf, once every buffer is there.  *father_changed is set once the leaf
// is written.  -1, 0, 1 (this page underflows), 2 (split; key to insert
// into the page above).
int del(delete_call* call, uchar* key, uchar* father, uchar* father_key_pos, uchar* found_key,
        wz_off_t pos, uchar* page, uchar* key_buff, uint32_t depth, bool* father_changed);

// Mends the underflow of the child page page_pos (read into `page`) of
// `father` (at father_pos), whose child pointer ends at key_pos, with its
// neighbour: merged into one page, or the keys of both shared out again.
// *father_changed is set once the father's new form is in place.  -1, 0,
// or 1 when the father now underflows.
int underflow(delete_call* call, uchar* father, wz_off_t father_pos, wz_off_t page_pos,
              uchar* page, uchar* key_pos, bool* father_changed);

// Reads the page at pos into buffer: false when it cannot be read, or
// (126) when its first key refers to a key before it.  A page's first key
// is stored whole; a key moved to the front of a page or re-encoded
// against the key put before it relies on that.
bool fetch_page(delete_call* call, wz_off_t pos, uchar* buffer) {
  const isam_keydef* keydef = call->keydef;
  if (!_nisam_fetch_keypage(call->info, call->keydef, pos, buffer, 0)) return false;
  if (!prefix_packed(keydef)) return true;
  const uint32_t w = isam_page_child_width(call->info->share, buffer);
  const uchar* first = isam_page_first_key(buffer, w);
  if (first < isam_page_used_end(buffer) && *first >= ISAM_KEY_PREFIX_MARK) {
    wz_errno = ISAM_E_INDEX_CRASHED;
    return false;
  }
  return true;
}

// Writes a page this level changed.  A failure from below keeps its own
// reason: the write's success must not clear the error number.
int write_changed(delete_call* call, wz_off_t pos, const uchar* page, int result) {
  const int error = wz_errno;
  if (_nisam_write_keypage(call->info, call->keydef, pos, page)) return -1;
  if (result < 0) wz_errno = error;
  return result;
}

// Reads the child page at child_pos for the level below `depth`: 0 with
// the page and key buffers of that level in *child and *child_key, or -1.
int child_level(delete_call* call, wz_off_t child_pos, uint32_t depth, uchar** child,
                uchar** child_key) {
  if (depth + 1 >= ISAM_MAX_TREE_DEPTH) return isam_fail(ISAM_E_INDEX_CRASHED);
  if (!call->arena->level(depth + 1, child, child_key)) return -1;
  if (!fetch_page(call, child_pos, *child)) return -1;
  return 0;
}

// What a page does with the result of the level below it: an underflow
// of the child before key_pos is mended with a neighbour; a key that came
// up goes in at key_pos; a page that then outgrew its block splits.
int after_child(delete_call* call, uchar* key, uchar* page, wz_off_t pos, uchar* key_pos,
                wz_off_t child_pos, uchar* child, uchar* key_buff, int result, bool* changed) {
  isam_info* info = call->info;
  isam_keydef* keydef = call->keydef;
  if (result == 1) {
    result = underflow(call, page, pos, child_pos, child, key_pos, changed);
  } else if (result == 2) {
    bool ok;
    key_before(info, keydef, page, key_pos, key_buff, &ok);
    if (!ok) return -1;
    result = _nisam_insert(info, keydef, key, page, key_pos, key_buff, nullptr, nullptr, 0);
    if (result < 0) {
      *changed = false;  // a failed insertion leaves the page half done
      return -1;
    }
    *changed = true;
    return result;
  }
  if (result == 0 && isam_page_used(page) > keydef->block_length) {
    // A longer replacement key or separator made the page overflow.
    result = _nisam_splitt_page(info, keydef, key, page, key_buff);
    *changed = result >= 0;  // a failed split leaves the page cut in memory
  }
  return result;
}

int d_search(delete_call* call, uchar* key, wz_off_t pos, uchar* page, uchar* key_buff,
             uint32_t depth) {
  isam_info* info = call->info;
  isam_keydef* keydef = call->keydef;
  const uint32_t w = isam_page_child_width(info->share, page);
  uchar* key_pos;
  key_buff[0] = 0;
  int order = keydef->search(info, keydef, page, key, 0, ISAM_SF_SAME, &key_pos, key_buff);
  if (!key_pos) return -1;
  uchar* end = isam_page_used_end(page);
  bool changed = false;
  int result;
  if (order != 0) {
    if (!w) {
      wz_errno = ISAM_E_INDEX_CRASHED;  // the key is not in the index
      return -1;
    }
    const wz_off_t child_pos = _nisam_kpos(w, key_pos);
    uchar *child, *child_key;
    if (child_level(call, child_pos, depth, &child, &child_key)) return -1;
    result = d_search(call, key, child_pos, child, child_key, depth + 1);
    result = after_child(call, key, page, pos, key_pos, child_pos, child, key_buff, result,
                         &changed);
  } else if (!w) {
    // Found in a leaf.  Only a leaf that underflows changes the pages
    // above it (where a longer separator may split one): the room check
    // comes after the removal in memory and before the leaf is written.
    const uint32_t removed = remove_key(keydef, 0, key_pos, key_buff, end);
    if (!removed) return -1;
    isam_page_set_header(page, isam_page_used(page) - removed, false);
    const bool under = underflows(keydef, page);
    if (under && check_room(call, depth)) return -1;
    if (_nisam_write_keypage(info, keydef, pos, page)) return -1;
    return under ? 1 : 0;
  } else {
    // Found in a node page: its predecessor, the greatest key of the
    // subtree before it, takes its place.
    const wz_off_t child_pos = _nisam_kpos(w, key_pos);
    uchar *child, *child_key;
    if (child_level(call, child_pos, depth, &child, &child_key)) return -1;
    result = del(call, key, page, key_pos, key_buff, child_pos, child, child_key, depth + 1,
                 &changed);
    result = after_child(call, key, page, pos, key_pos, child_pos, child, key_buff, result,
                         &changed);
  }
  return changed ? write_changed(call, pos, page, result) : result;
}

int del(delete_call* call, uchar* key, uchar* father, uchar* father_key_pos, uchar* found_key,
        wz_off_t pos, uchar* page, uchar* key_buff, uint32_t depth, bool* father_changed) {
  isam_info* info = call->info;
  isam_keydef* keydef = call->keydef;
  const uint32_t w = isam_page_child_width(info->share, page);
  uchar* end = isam_page_used_end(page);
  uchar* last = _nisam_get_last_key(info, keydef, page, key_buff, end);
  if (!last) return -1;
  if (w) {
    const wz_off_t child_pos = _nisam_kpos(w, end);
    uchar *child, *child_key;
    if (child_level(call, child_pos, depth, &child, &child_key)) return -1;
    bool changed = false;
    int result = del(call, key, father, father_key_pos, found_key, child_pos, child, child_key,
                     depth + 1, father_changed);
    result = after_child(call, key, page, pos, end, child_pos, child, key_buff, result, &changed);
    return changed ? write_changed(call, pos, page, result) : result;
  }

  // The leaf: its last key goes up.  The father's new form is made first
  // (in memory: a damaged father stops here with nothing written), then
  // the leaf is written, and only then does the father count as changed.
  if (check_room(call, depth)) return -1;
  const uint32_t father_w = info->share->base.child_pointer_bytes;
  uchar* father_end = isam_page_used_end(father);
  uchar* after_found = father_key_pos;
  if (!keydef->get_key(keydef, father_w, &after_found, father_end, found_key)) return -1;
  const wz_off_t next_child = _nisam_kpos(father_w, after_found);
  const uint32_t removed = remove_key(keydef, father_w, father_key_pos, found_key, father_end);
  if (!removed) return -1;
  isam_page_set_header(father, isam_page_used(father) - removed, true);
  if (!put_key(info, keydef, father, father_key_pos, key_buff, next_child, found_key)) return -1;
  isam_page_set_header(page, static_cast<uint32_t>(last - page), false);
  if (_nisam_write_keypage(info, keydef, pos, page)) return -1;
  *father_changed = true;
  return underflows(keydef, page) ? 1 : 0;
}

uint32_t remove_key(isam_keydef* keydef, uint32_t w, uchar* key_pos, uchar* key_buff, uchar* end) {
  const size_t available = static_cast<size_t>(end - key_pos);
  if (!variable_keys(keydef)) {
    const size_t size = size_t{keydef->key_length} + w;
    if (size > available) return isam_fail(ISAM_E_INDEX_CRASHED, 0u);
    memmove(key_pos, key_pos + size, available - size);
    return static_cast<uint32_t>(size);
  }
  uchar* next = key_pos;
  if (!keydef->get_key(keydef, w, &next, end, key_buff)) return 0;
  // The bytes [from, to) leave the page.
  uchar* from = key_pos;
  uchar* to = next;
  const isam_keyseg& seg = keydef->seg[0];
  const uint32_t mark = ISAM_KEY_PREFIX_MARK;
  if ((seg.flag & ISAM_SEG_PREFIX_PACKED) && next < end && *next >= mark && *key_pos != mark) {
    // The next key keeps r bytes of the removed one: they must stay.
    const uint32_t sp = (seg.flag & ISAM_SEG_SPACE_PACKED) ? 1 : 0;
    const uint32_t r = *next - mark;
    const uint32_t first = *key_pos;
    const size_t next_head = 1 + sp;  // prefix byte and, space-packed, count byte
    // The removed key's own first-segment bytes behind a prefix byte: a
    // count above the segment's length reads as none, as the decoder
    // reads it, so only bytes of the key itself are ever kept.
    uint32_t own_count = 0;
    if (first > mark && sp)
      own_count = key_pos[1] > seg.length ? 0 : key_pos[1];
    else if (first > mark)
      own_count = seg.length - std::min<uint32_t>(first - mark, seg.length);
    if (r == 0) {
      // The next key equals the removed one: it takes over its head and
      // first-segment bytes, and only the rest of the removed key and the
      // next key's mark go.
      const size_t head = first < mark ? 1 + size_t{first} : 1 + sp + size_t{own_count};
      if (head > static_cast<size_t>(next - key_pos)) return isam_fail(ISAM_E_INDEX_CRASHED, 0u);
      from = key_pos + head;
      to = next + 1;
    } else if (next_head > static_cast<size_t>(end - next)) {
      return isam_fail(ISAM_E_INDEX_CRASHED, 0u);
    } else if (first < mark) {
      // Stored whole: its length byte and first r bytes stay; the next
      // key's head goes.
      const uint32_t next_count = sp ? next[1] : 0;
      if (r > first || (sp && r + next_count > seg.length))
        return isam_fail(ISAM_E_INDEX_CRASHED, 0u);
      if (sp) key_pos[0] = static_cast<uchar>(r + next_count);
      from = key_pos + 1 + r;
      to = next + next_head;
    } else {
      // Keeps p bytes of the key before it: the next key keeps as many,
      // and takes the removed key's own bytes up to r.
      const uint32_t p = first - mark;
      if (r > p) {
        const uint32_t next_count = sp ? next[1] : 0;
        const uint32_t d = r - p;
        if (d > own_count || (sp && r + next_count > seg.length))
          return isam_fail(ISAM_E_INDEX_CRASHED, 0u);
        if (sp) key_pos[1] = static_cast<uchar>(d + next_count);
        from = key_pos + 1 + sp + d;
        to = next + next_head;
      }
    }
  }
  memmove(from, to, static_cast<size_t>(end - to));
  return static_cast<uint32_t>(to - from);
}

int underflow(delete_call* call, uchar* father, wz_off_t father_pos, wz_off_t page_pos,
              uchar* page, uchar* key_pos, bool* father_changed) {
  isam_info* info = call->info;
  isam_keydef* keydef = call->keydef;
  isam_share* share = info->share;
  const uint32_t father_w = share->base.child_pointer_bytes;
  const uint32_t w = isam_page_child_width(share, page);
  const uint32_t block = keydef->block_length;
  const size_t page_room = size_t{block} + ISAM_INSERT_ROOM;
  info->cursor_stale = 1;

  // The neighbour, as a balance chooses it: the last child takes its left
  // neighbour, the first its right one, the others alternate.
  uchar* father_first = isam_page_first_key(father, father_w);
  uchar* father_end = isam_page_used_end(father);
  if (key_pos < father_first || key_pos > father_end || father_first == father_end ||
      _nisam_kpos(father_w, key_pos) != page_pos)
    return isam_fail(ISAM_E_INDEX_CRASHED);
  bool right;
  if (key_pos != father_end && (share->balance_turn++ & 1))
    right = true;
  else
    right = key_pos == father_first;
  // The separator between the two pages, expanded, and where it lies in
  // the father (sep_end behind its child pointer).
  uchar separator[ISAM_MAX_KEY_BUFFER], scratch[ISAM_MAX_KEY_BUFFER], middle[ISAM_MAX_KEY_BUFFER];
  uchar *sep_start, *sep_end;
  bool ok;
  if (right) {
    key_before(info, keydef, father, key_pos, separator, &ok);
    if (!ok) return -1;
    sep_start = sep_end = key_pos;
    if (!keydef->get_key(keydef, father_w, &sep_end, father_end, separator)) return -1;
  } else {
    sep_start = _nisam_get_last_key(info, keydef, father, separator, key_pos);
    if (!sep_start) return -1;
    sep_end = key_pos;
  }
  const wz_off_t next_pos = _nisam_kpos(father_w, right ? sep_end : sep_start);
  if (next_pos == page_pos || next_pos == father_pos) return isam_fail(ISAM_E_INDEX_CRASHED);
  uchar* next = info->page_buffer;
  if (!fetch_page(call, next_pos, next)) return -1;
  if (isam_page_child_width(share, next) != w) return isam_fail(ISAM_E_INDEX_CRASHED);
  uchar* left = right ? page : next;
  uchar* right_page = right ? next : page;
  const wz_off_t left_pos = right ? page_pos : next_pos;
  const wz_off_t right_pos = right ? next_pos : page_pos;
  const uint32_t head = ISAM_PAGE_HEADER_LENGTH + w;
  const uint32_t left_used = isam_page_used(left), right_used = isam_page_used(right_page);
  if (left_used < head || right_used < head) return isam_fail(ISAM_E_INDEX_CRASHED);
  // The join carries the neighbour's keys over as they are and re-encodes
  // the right page's first key against the separator.  Nothing has read
  // the neighbour yet: fixed keys must fill its used bytes exactly, and a
  // right neighbour of variable-length keys must decode within them (a
  // left one is read to its last key below).
  if (!variable_keys(keydef)) {
    if ((isam_page_used(next) - head) % (keydef->key_length + w) != 0)
      return isam_fail(ISAM_E_INDEX_CRASHED);
  } else if (right && right_used > head &&
             !_nisam_get_last_key(info, keydef, next, middle, next + right_used)) {
    return -1;
  }

  // The joined page: the left page's keys, the separator carrying the
  // right page's first child, the right page's keys, its first key
  // re-encoded against the separator.
  const uint32_t sep_length = _nisam_keylength(keydef, separator);
  if (w) memcpy(separator + sep_length, right_page + ISAM_PAGE_HEADER_LENGTH, w);
  const uchar* left_last = nullptr;
  if (left_used > head) {
    if (!_nisam_get_last_key(info, keydef, left, scratch, left + left_used)) return -1;
    left_last = scratch;
  }
  uchar* right_first = right_used > head ? right_page + head : nullptr;
  key_pack_temp temp;
  const int growth = _nisam_get_pack_key_length(keydef, w, right_first, left_last, separator, &temp);
  const int64_t rest = right_used - head;
  const int64_t joined_used = int64_t{left_used} + rest + growth;
  if (rest + std::min(growth, 0) < 0 || joined_used <= head ||
      joined_used > static_cast<int64_t>(2 * page_room) || joined_used > ISAM_PAGE_USED_MASK)
    return isam_fail(ISAM_E_INDEX_CRASHED);
  uchar* joined = call->joined;
  memcpy(joined, left, left_used);
  uchar* at = joined + left_used;
  if (growth >= 0)
    memcpy(at + growth, right_page + head, static_cast<size_t>(rest));
  else
    memcpy(at, right_page + head - growth, static_cast<size_t>(rest + growth));
  _nisam_store_key(keydef, at, &temp);
  isam_page_set_header(joined, static_cast<uint32_t>(joined_used), w != 0);

  // The father's new form without the separator and the child behind it.
  uchar* new_father = call->father;
  const uint32_t father_used = isam_page_used(father);
  memcpy(new_father, father, father_used);
  uchar* new_sep = new_father + (sep_start - father);
  memcpy(middle, separator, sizeof middle);
  const uint32_t removed =
      remove_key(keydef, father_w, new_sep, middle, new_father + father_used);
  if (!removed) return -1;
  isam_page_set_header(new_father, father_used - removed, true);

  if (joined_used <= block) {
    // Merge: the left page keeps everything, the right one is freed.  The
    // father changes once the left page is written; a right page that
    // cannot be freed then lies outside the tree and the free chain.
    memcpy(left, joined, static_cast<size_t>(joined_used));
    if (_nisam_write_keypage(info, keydef, left_pos, left)) return -1;
    memcpy(father, new_father, isam_page_used(new_father));
    *father_changed = true;
    if (_nisam_dispose(info, keydef, right_pos)) return -1;
    return underflows(keydef, father) ? 1 : 0;
  }

  // Share out again at the middle of the joined page: the keys before the
  // middle key stay left, the middle key becomes the separator, the keys
  // after it go right, the first of them stored whole.
  uchar* joined_end = joined + joined_used;
  uchar* half = _nisam_find_half_pos(info, keydef, joined, middle);
  if (!half) return -1;
  uchar* after = half;
  if (!keydef->get_key(keydef, w, &after, joined_end, middle)) return -1;
  if (half == joined + head || after >= joined_end || half - joined > block)
    return isam_fail(ISAM_E_INDEX_CRASHED);
  memcpy(scratch, middle, sizeof scratch);
  uchar* cursor = after;
  if (!keydef->get_key(keydef, w, &cursor, joined_end, scratch)) return -1;
  key_pack_temp first;
  const uint32_t first_size =
      static_cast<uint32_t>(_nisam_get_pack_key_length(keydef, w, nullptr, nullptr, scratch, &first));
  const size_t tail = static_cast<size_t>(joined_end - cursor);
  const size_t new_right = head + first_size + tail;
  if (new_right > block) return isam_fail(ISAM_E_INDEX_CRASHED);
  memcpy(left, joined, static_cast<size_t>(half - joined));
  isam_page_set_header(left, static_cast<uint32_t>(half - joined), w != 0);
  if (w) memcpy(right_page + ISAM_PAGE_HEADER_LENGTH, after - w, w);
  memcpy(right_page + head + first_size, cursor, tail);
  _nisam_store_key(keydef, right_page + head, &first);
  isam_page_set_header(right_page, static_cast<uint32_t>(new_right), w != 0);
  if (!put_key(info, keydef, new_father, new_sep, middle, right_pos, scratch)) return -1;
  if (_nisam_write_keypage(info, keydef, left_pos, left) ||
      _nisam_write_keypage(info, keydef, right_pos, right_page))
    return -1;
  memcpy(father, new_father, isam_page_used(new_father));
  *father_changed = true;
  return underflows(keydef, father) ? 1 : 0;
}

}  // namespace

int _nisam_ck_delete(isam_info* info, uint32_t k, const uchar* key) {
  isam_share* share = info->share;
  isam_keydef* keydef = &share->keydefs[k];
  const wz_off_t root = isam_link_pos(share->state.key_root[k]);
  if (root == ISAM_NO_POS) {
    wz_errno = ISAM_E_INDEX_CRASHED;  // nothing to delete
    return -1;
  }
  // The level buffers, and with the first of them the join's and the
  // father's buffers of the call.
  const size_t page_room = size_t{keydef->block_length} + ISAM_INSERT_ROOM;
  isam_level_arena arena(keydef->block_length, 3 * page_room);
  uchar *page, *key_buff;
  if (!arena.level(0, &page, &key_buff)) return -1;
  delete_call call{info, keydef, &arena, arena.extra(), arena.extra() + 2 * page_room};
  // A split on the way up leaves a key with a child pointer in it.
  uchar buffer[ISAM_MAX_KEY_BUFFER];
  memcpy(buffer, key, _nisam_keylength(keydef, key));
  if (!fetch_page(&call, root, page)) return -1;
  const int result = d_search(&call, buffer, root, page, key_buff, 0);
  if (result == 2) return _nisam_enlarge_root(info, k, buffer);
  if (result != 1) return result;
  // A root left without keys gives way to its only child, or the index is
  // empty; a root with keys stays, however short.
  const uint32_t w = isam_page_child_width(share, page);
  if (isam_page_used(page) > ISAM_PAGE_HEADER_LENGTH + w + 1) return 0;
  share->state.key_root[k] =
      w ? static_cast<uint32_t>(_nisam_kpos(w, isam_page_first_key(page, 0) + w)) : ISAM_NO_LINK;
  return _nisam_dispose(info, keydef, root) ? -1 : 0;
}

// Key deletion: the descent to the key, its removal, the predecessor that
// takes a node key's place, and on the way back up the pages that fell to
// half their block length or less, merged with a neighbour or sharing
// their keys with it again (page layout in engine/keypage_format.h, key
// forms in engine/key_format.h).
//
// Buffers: each level of the descent has its page and a key buffer in the
// handle's level arena (engine/key_levels.h); the join of two pages and
// the new form of their father are built in two buffers taken with the
// arena's first levels before the descent; neighbours are read into spare
// buffers of the handle (engine/key_writes.h).  The descent stops at
// ISAM_MAX_TREE_DEPTH levels (126).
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
// Writes (engine/key_writes.h): the pages of the tree are noted and
// written once the whole deletion stands in memory, so any failure before
// that (12, 126, 136, a split's new page that cannot be written) changes
// no page of the tree.  Then: a node page that takes its deleted key's
// predecessor is written first with only that change (the predecessor then
// lies in both places); the pages that receive keys (a merge's left page,
// a share-out's page that takes keys from its neighbour) before their
// fathers; the pages that give keys away (the leaf a key or predecessor
// leaves, a share-out's other page, a split page) after them, higher
// levels first; a merged-away page goes on the free chain last.
#include <algorithm>
#include <cstring>

#include "engine/key_delete.h"
#include "engine/key_format.h"
#include "engine/key_insert.h"
#include "engine/key_levels.h"
#include "engine/key_writes.h"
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
  isam_key_writes* writes;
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
// into `father` (at father_pos) at father_key_pos, in place of the key
// found there, which is expanded in found_key: the removal and the
// replacement happen at the leaf, once every buffer is there.  -1, 0, 1
// (this page underflows), 2 (split; key to insert into the page above);
// the father has changed whenever the result is not -1.
int del(delete_call* call, uchar* key, uchar* father, wz_off_t father_pos, uchar* father_key_pos,
        uchar* found_key, wz_off_t pos, uchar* page, uchar* key_buff, uint32_t depth);

// Mends the underflow of the child page page_pos (read into `page`) of
// `father` (at father_pos), whose child pointer ends at key_pos, with its
// neighbour: merged into one page, or the keys of both shared out again;
// the father's new form is put in place (the caller notes it).  -1, 0, or
// 1 when the father now underflows.
int underflow(delete_call* call, uchar* father, wz_off_t father_pos, wz_off_t page_pos,
              uchar* page, uchar* key_pos);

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

// Reads the child page at child_pos for the level below `depth`: 0 with
// the page and key buffers of that level in *child and *child_key, or -1.
int child_level(delete_call* call, wz_off_t child_pos, uint32_t depth, uchar** child,
                uchar** child_key) {
  if (depth + 1 >= ISAM_MAX_TREE_DEPTH) return isam_fail(ISAM_E_INDEX_CRASHED);
  if (!call->arena->level(depth + 1, child, child_key)) return -1;
  call->writes->reached(depth + 2);
  if (!fetch_page(call, child_pos, *child)) return -1;
  return 0;
}

// What a page (at pos) does with the result of the level below it: an
// underflow of the child before key_pos is mended with a neighbour; a key
// that came up goes in at key_pos; a page that then outgrew its block
// splits.  `changed`: the level changed the page itself already.  A
// changed page is noted as one whose separators changed, unless the
// insertion or the split noted it.
int after_child(delete_call* call, uchar* key, uchar* page, wz_off_t pos, uchar* key_pos,
                wz_off_t child_pos, uchar* child, uchar* key_buff, int result, bool changed) {
  isam_info* info = call->info;
  isam_keydef* keydef = call->keydef;
  if (result < 0) return -1;
  if (result == 1) {
    result = underflow(call, page, pos, child_pos, child, key_pos);
    if (result < 0) return -1;
    changed = true;
  } else if (result == 2) {
    bool ok;
    key_before(info, keydef, page, key_pos, key_buff, &ok);
    if (!ok) return -1;
    return _nisam_insert(info, keydef, call->writes, key, pos, page, key_pos, key_buff, nullptr,
                         nullptr, 0);
  }
  if (!changed) return result;
  if (isam_page_used(page) > keydef->block_length) {
    // A longer replacement key or separator made the page overflow.
    return _nisam_splitt_page(info, keydef, call->writes, key, pos, page, key_buff);
  }
  call->writes->gains(pos, page);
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
  if (order != 0) {
    if (!w) {
      wz_errno = ISAM_E_INDEX_CRASHED;  // the key is not in the index
      return -1;
    }
    const wz_off_t child_pos = _nisam_kpos(w, key_pos);
    uchar *child, *child_key;
    if (child_level(call, child_pos, depth, &child, &child_key)) return -1;
    const int result = d_search(call, key, child_pos, child, child_key, depth + 1);
    return after_child(call, key, page, pos, key_pos, child_pos, child, key_buff, result, false);
  }
  if (!w) {
    // Found in a leaf.  Only a leaf that underflows changes the pages
    // above it (where a longer separator may split one): the room check
    // comes after the removal in memory.
    const uint32_t removed = remove_key(keydef, 0, key_pos, key_buff, end);
    if (!removed) return -1;
    isam_page_set_header(page, isam_page_used(page) - removed, false);
    const bool under = underflows(keydef, page);
    if (under && check_room(call, depth)) return -1;
    call->writes->loses(pos, page);
    return under ? 1 : 0;
  }
  // Found in a node page: its predecessor, the greatest key of the
  // subtree before it, takes its place.
  const wz_off_t child_pos = _nisam_kpos(w, key_pos);
  uchar *child, *child_key;
  if (child_level(call, child_pos, depth, &child, &child_key)) return -1;
  const int result =
      del(call, key, page, pos, key_pos, key_buff, child_pos, child, child_key, depth + 1);
  return after_child(call, key, page, pos, key_pos, child_pos, child, key_buff, result, true);
}

int del(delete_call* call, uchar* key, uchar* father, wz_off_t father_pos, uchar* father_key_pos,
        uchar* found_key, wz_off_t pos, uchar* page, uchar* key_buff, uint32_t depth) {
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
    const int result = del(call, key, father, father_pos, father_key_pos, found_key, child_pos,
                           child, child_key, depth + 1);
    return after_child(call, key, page, pos, end, child_pos, child, key_buff, result, false);
  }

  // The leaf: its last key goes up in place of the found key.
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
  // The father with its new key is written before anything else: the key
  // then lies there and still in the leaf, whatever the levels between
  // do with the leaf's other keys.  (A father that now overflows is
  // written once it is split.)
  if (isam_page_used(father) <= keydef->block_length) call->writes->first(father_pos, father);
  call->writes->loses(pos, page);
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
      if (r > first || (sp && r + next_count > seg.length)) return isam_fail(ISAM_E_INDEX_CRASHED, 0u);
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
        if (d > own_count || (sp && r + next_count > seg.length)) return isam_fail(ISAM_E_INDEX_CRASHED, 0u);
        if (sp) key_pos[1] = static_cast<uchar>(d + next_count);
        from = key_pos + 1 + sp + d;
        to = next + next_head;
      }
    }
  }
  memmove(from, to, static_cast<size_t>(end - to));
  return static_cast<uint32_t>(to - from);
}

// The two pages of an underflow, in key order, and the separator between
// them in their father.
struct join_pages {
  uchar* left;
  uchar* right;
  wz_off_t left_pos, right_pos;
  uint32_t w;                      // child width of both pages
  uint32_t head;                   // header and first child pointer
  uint32_t left_used, right_used;  // their used lengths
  uchar separator[ISAM_MAX_KEY_BUFFER];  // expanded, with the right page's first child behind
  uchar* sep_start;                      // where it lies in the father
  uchar* sep_end;                        // behind its child pointer
};

// Finds the neighbour (as a balance chooses it) and the separator, reads
// the neighbour into a buffer of the call and checks it.  0 or -1.
int find_neighbour(delete_call* call, uchar* father, wz_off_t father_pos, wz_off_t page_pos,
                   uchar* page, uchar* key_pos, join_pages* j) {
  isam_info* info = call->info;
  isam_keydef* keydef = call->keydef;
  isam_share* share = info->share;
  const uint32_t father_w = share->base.child_pointer_bytes;
  uchar* father_first = isam_page_first_key(father, father_w);
  uchar* father_end = isam_page_used_end(father);
  if (key_pos < father_first || key_pos > father_end || father_first == father_end ||
      _nisam_kpos(father_w, key_pos) != page_pos)
    return isam_fail(ISAM_E_INDEX_CRASHED);
  const bool right = isam_neighbour_is_right(share, father_first, key_pos, father_end);
  bool ok;
  if (right) {
    key_before(info, keydef, father, key_pos, j->separator, &ok);
    if (!ok) return -1;
    j->sep_start = j->sep_end = key_pos;
    if (!keydef->get_key(keydef, father_w, &j->sep_end, father_end, j->separator)) return -1;
  } else {
    j->sep_start = _nisam_get_last_key(info, keydef, father, j->separator, key_pos);
    if (!j->sep_start) return -1;
    j->sep_end = key_pos;
  }
  const wz_off_t next_pos = _nisam_kpos(father_w, right ? j->sep_end : j->sep_start);
  if (next_pos == page_pos || next_pos == father_pos) return isam_fail(ISAM_E_INDEX_CRASHED);
  uchar* next = call->writes->spare();
  if (!next || !fetch_page(call, next_pos, next)) return -1;
  j->w = isam_page_child_width(share, page);
  if (isam_page_child_width(share, next) != j->w) return isam_fail(ISAM_E_INDEX_CRASHED);
  j->left = right ? page : next;
  j->right = right ? next : page;
  j->left_pos = right ? page_pos : next_pos;
  j->right_pos = right ? next_pos : page_pos;
  j->head = ISAM_PAGE_HEADER_LENGTH + j->w;
  j->left_used = isam_page_used(j->left);
  j->right_used = isam_page_used(j->right);
  if (j->left_used < j->head || j->right_used < j->head) return isam_fail(ISAM_E_INDEX_CRASHED);
  // The join carries the neighbour's keys over as they are and re-encodes
  // the right page's first key against the separator.  Nothing has read
  // the neighbour yet: fixed keys must fill its used bytes exactly, and a
  // right neighbour of variable-length keys must decode within them (a
  // left one is read to its last key when the join is built).
  if (!variable_keys(keydef)) {
    if ((isam_page_used(next) - j->head) % (keydef->key_length + j->w) != 0) return isam_fail(ISAM_E_INDEX_CRASHED);
  } else if (right && j->right_used > j->head) {
    uchar last[ISAM_MAX_KEY_BUFFER];
    if (!_nisam_get_last_key(info, keydef, next, last, next + j->right_used)) return -1;
  }
  return 0;
}

// Builds the joined page in call->joined: the left page's keys, the
// separator carrying the right page's first child, the right page's keys,
// its first key re-encoded against the separator.  Its used length, or -1.
int64_t build_join(delete_call* call, join_pages* j) {
  isam_info* info = call->info;
  isam_keydef* keydef = call->keydef;
  const size_t page_room = size_t{keydef->block_length} + ISAM_INSERT_ROOM;
  const uint32_t sep_length = _nisam_keylength(keydef, j->separator);
  if (j->w) memcpy(j->separator + sep_length, j->right + ISAM_PAGE_HEADER_LENGTH, j->w);
  uchar left_last[ISAM_MAX_KEY_BUFFER];
  const uchar* previous = nullptr;
  if (j->left_used > j->head) {
    if (!_nisam_get_last_key(info, keydef, j->left, left_last, j->left + j->left_used)) return -1;
    previous = left_last;
  }
  uchar* right_first = j->right_used > j->head ? j->right + j->head : nullptr;
  key_pack_temp temp;
  const int growth =
      _nisam_get_pack_key_length(keydef, j->w, right_first, previous, j->separator, &temp);
  const int64_t rest = j->right_used - j->head;
  const int64_t joined_used = int64_t{j->left_used} + rest + growth;
  if (rest + std::min(growth, 0) < 0 || joined_used <= j->head ||
      joined_used > static_cast<int64_t>(2 * page_room) || joined_used > ISAM_PAGE_USED_MASK)
    return isam_fail(ISAM_E_INDEX_CRASHED);
  uchar* joined = call->joined;
  memcpy(joined, j->left, j->left_used);
  uchar* at = joined + j->left_used;
  if (growth >= 0)
    memcpy(at + growth, j->right + j->head, static_cast<size_t>(rest));
  else
    memcpy(at, j->right + j->head - growth, static_cast<size_t>(rest + growth));
  _nisam_store_key(keydef, at, &temp);
  isam_page_set_header(joined, static_cast<uint32_t>(joined_used), j->w != 0);
  return joined_used;
}

// The father's new form without the separator and the child behind it,
// in call->father: where the separator was, or null (126).
uchar* father_without_separator(delete_call* call, const uchar* father, const join_pages& j) {
  const uint32_t father_w = call->info->share->base.child_pointer_bytes;
  uchar* new_father = call->father;
  const uint32_t father_used = isam_page_used(father);
  memcpy(new_father, father, father_used);
  uchar* new_sep = new_father + (j.sep_start - father);
  uchar removed_key[ISAM_MAX_KEY_BUFFER];
  memcpy(removed_key, j.separator, sizeof removed_key);
  const uint32_t removed =
      remove_key(call->keydef, father_w, new_sep, removed_key, new_father + father_used);
  if (!removed) return nullptr;
  isam_page_set_header(new_father, father_used - removed, true);
  return new_sep;
}

// Shares the joined page out again at its middle: the keys before the
// middle key stay left, the middle key becomes the separator (put into
// the father's new form at new_sep), the keys after it go right, the first
// of them stored whole.  The page that takes keys from the other is noted
// as gaining them, the other as losing them.  0 or -1.
int share_out(delete_call* call, join_pages* j, int64_t joined_used, uchar* new_sep) {
  isam_info* info = call->info;
  isam_keydef* keydef = call->keydef;
  const uint32_t block = keydef->block_length;
  uchar* joined = call->joined;
  uchar* joined_end = joined + joined_used;
  uchar middle[ISAM_MAX_KEY_BUFFER], scratch[ISAM_MAX_KEY_BUFFER];
  uchar* half = _nisam_find_half_pos(info, keydef, joined, middle);
  if (!half) return -1;
  uchar* after = half;
  if (!keydef->get_key(keydef, j->w, &after, joined_end, middle)) return -1;
  if (half == joined + j->head || after >= joined_end || half - joined > block) return isam_fail(ISAM_E_INDEX_CRASHED);
  memcpy(scratch, middle, sizeof scratch);
  uchar* cursor = after;
  if (!keydef->get_key(keydef, j->w, &cursor, joined_end, scratch)) return -1;
  key_pack_temp first;
  const uint32_t first_size = static_cast<uint32_t>(
      _nisam_get_pack_key_length(keydef, j->w, nullptr, nullptr, scratch, &first));
  const size_t tail = static_cast<size_t>(joined_end - cursor);
  const size_t new_right = j->head + first_size + tail;
  if (new_right > block) return isam_fail(ISAM_E_INDEX_CRASHED);
  // The left page's bytes lead the join: it takes keys when the middle
  // key lies behind them.
  const bool left_gains = half - joined >= j->left_used;
  memcpy(j->left, joined, static_cast<size_t>(half - joined));
  isam_page_set_header(j->left, static_cast<uint32_t>(half - joined), j->w != 0);
  if (j->w) memcpy(j->right + ISAM_PAGE_HEADER_LENGTH, after - j->w, j->w);
  memcpy(j->right + j->head + first_size, cursor, tail);
  _nisam_store_key(keydef, j->right + j->head, &first);
  isam_page_set_header(j->right, static_cast<uint32_t>(new_right), j->w != 0);
  if (!put_key(info, keydef, call->father, new_sep, middle, j->right_pos, scratch)) return -1;
  if (left_gains) {
    call->writes->gains(j->left_pos, j->left);
    call->writes->loses(j->right_pos, j->right);
  } else {
    call->writes->gains(j->right_pos, j->right);
    call->writes->loses(j->left_pos, j->left);
  }
  return 0;
}

int underflow(delete_call* call, uchar* father, wz_off_t father_pos, wz_off_t page_pos,
              uchar* page, uchar* key_pos) {
  isam_keydef* keydef = call->keydef;
  call->info->cursor_stale = 1;
  join_pages j;
  if (find_neighbour(call, father, father_pos, page_pos, page, key_pos, &j)) return -1;
  const int64_t joined_used = build_join(call, &j);
  if (joined_used < 0) return -1;
  uchar* new_sep = father_without_separator(call, father, j);
  if (!new_sep) return -1;
  if (joined_used <= keydef->block_length) {
    // Merge: the left page keeps everything, the right one leaves the
    // tree once its father no longer names it.
    memcpy(j.left, call->joined, static_cast<size_t>(joined_used));
    call->writes->gains(j.left_pos, j.left);
    call->writes->frees(j.right_pos);
  } else if (share_out(call, &j, joined_used, new_sep)) {
    return -1;
  }
  memcpy(father, call->father, isam_page_used(call->father));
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
  // father's buffers.
  isam_key_writes writes(info, keydef);
  isam_key_memory* memory = writes.memory();
  uchar *page, *key_buff;
  if (!memory || !memory->arena().level(0, &page, &key_buff)) return -1;
  delete_call call{info, keydef, &writes, &memory->arena(), memory->joined(), memory->father()};
  // A split on the way up leaves a key with a child pointer in it.
  uchar buffer[ISAM_MAX_KEY_BUFFER];
  memcpy(buffer, key, _nisam_keylength(keydef, key));
  if (!fetch_page(&call, root, page)) return -1;
  int result = d_search(&call, buffer, root, page, key_buff, 0);
  if (result == 2) result = _nisam_enlarge_root(info, &writes, k, buffer);
  if (result < 0) return -1;
  if (result == 1) {
    // A root left without keys gives way to its only child, or the index
    // is empty; a root with keys stays, however short.
    const uint32_t w = isam_page_child_width(share, page);
    if (isam_page_used(page) <= ISAM_PAGE_HEADER_LENGTH + w + 1) {
      writes.sets_root(k, w ? _nisam_kpos(w, isam_page_first_key(page, 0) + w) : ISAM_NO_POS);
      writes.frees(root);
    }
  }
  return writes.commit();
}

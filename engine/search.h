// Internal to the engine; programs reach it through engine/nisam_maint.h.
// B-tree search: the page searches, the descent from a page to a key, and
// the walks to the first, last, next and previous key.  keydef is one of
// the share's keydefs; page positions are file positions, ISAM_NO_POS for
// none.  The searches take no locks: their callers hold one (or a per-call
// lock).  Descents stop at ISAM_MAX_TREE_DEPTH levels with 126, so a cycle
// of child pointers ends.
//
// Built by: engine/search.cc.  Tested by: tests/engine/search_test.cc,
// tests/engine/read_key_test.cc, tests/engine/engine_model_test.cc.
#pragma once

#include <cstdint>

#include "engine/nisam.h"

inline constexpr uint32_t ISAM_MAX_TREE_DEPTH = 64;

// Page searches (a key definition's `search` slot): in the page of a key
// definition, the position of the first key that does not sort before
// `key` under search_flags (or the end of the keys) in *result_pos, and the
// comparison of the key there with `key`.  _nisam_seq_search (variable-
// length keys) leaves in key_buffer the key before that position, or the
// key at it when it compares equal; _nisam_bin_search (fixed-length keys)
// leaves key_buffer alone.  A page without keys or a key the decoder
// refuses: *result_pos null and wz_errno 126.
int _nisam_bin_search(isam_info* info, isam_keydef* keydef, uchar* page, const uchar* key,
                      uint32_t key_length, uint32_t search_flags, uchar** result_pos,
                      uchar* key_buffer);
int _nisam_seq_search(isam_info* info, isam_keydef* keydef, uchar* page, const uchar* key,
                      uint32_t key_length, uint32_t search_flags, uchar** result_pos,
                      uchar* key_buffer);
// The last key of `page` that begins before `end` (on a key boundary: the
// key that ends there), expanded into key_buffer with its child pointer on
// a node page; its position, or null (wz_errno 126) when no key begins
// before `end` or a key the decoder refuses lies in the way.
uchar* _nisam_get_last_key(isam_info* info, isam_keydef* keydef, uchar* page, uchar* key_buffer,
                           const uchar* end);
// Searches the tree below page position pos for `key` (key_length as in
// _nisam_key_cmp) under search_flags.  Found: 0, with the key expanded in
// last_key, last_pos its row, and key_cursor, page_end, found_page,
// cursor_stale and page_not_buffered describing where it lies in
// page_buffer.  Not found: 1 when the flags have ISAM_SF_BIGGER,
// ISAM_SF_SMALLER or ISAM_SF_LAST and the caller may look on, else -1; both
// with wz_errno 120.  -1 with 126 for a page that cannot be read or
// decoded.  Every failure leaves last_pos ISAM_NO_POS.
int _nisam_search(isam_info* info, isam_keydef* keydef, const uchar* key, uint32_t key_length,
                  uint32_t search_flags, wz_off_t pos);
// The first or last key of the tree at root: 0 with the search state set
// as by _nisam_search, or -1 (120 for an empty index, 126 for damage).
int _nisam_search_first(isam_info* info, isam_keydef* keydef, wz_off_t root);
int _nisam_search_last(isam_info* info, isam_keydef* keydef, wz_off_t root);
// The key after (ISAM_SF_BIGGER) or before (ISAM_SF_SMALLER) the current
// key `key` (normally last_key) of the tree at root, from the page of the
// current key when it is still there, else by a new search.  0, or the
// result of _nisam_search; -1 with 126 when the key reached does not lie
// beyond `key` in the walk's direction (keys out of order), so that a walk
// over a damaged index ends.
int _nisam_search_next(isam_info* info, isam_keydef* keydef, const uchar* key,
                       uint32_t search_flags, wz_off_t root);

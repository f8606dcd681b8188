// Internal to the engine; programs reach it through engine/nisam_maint.h.
// Key insertion: the descent to the leaf that takes a key, and on the way
// back up the insertion into each page that receives one, with page
// splits, balancing against a neighbour and a new root.  The caller holds
// the table's write lock (or a per-call one) and built the key with
// _nisam_make_key.
//
// Built by: engine/key_insert.cc.  Tested by: tests/engine/key_insert_test.cc,
// tests/engine/key_insert_model_test.cc, tests/engine/pack_keys_test.cc,
// tests/engine/key_delete_model_test.cc, tests/engine/engine_full_disk_test.cc.
#pragma once

#include <cstdint>

#include "engine/key_format.h"
#include "engine/nisam.h"

class isam_key_writes;  // engine/key_writes.h

// Page buffers handed to these operations have ISAM_INSERT_ROOM bytes
// behind the block: room for one insertion into a full page (the new key,
// its prefix byte, and the next key's re-encoding).
inline constexpr uint32_t ISAM_INSERT_ROOM = 2 * ISAM_MAX_KEY_BUFFER;

// Inserts the expanded key into index k (the caller's key is not
// changed).  0; -1 with wz_errno 121 and duplicate_pos the row of the
// equal key (a unique index: the same key; otherwise the same key and data
// pointer); 136 when the index cannot get one new page per level plus one,
// checked before any change; 126 for a damaged tree (pages that cannot be
// read or decoded, deeper than ISAM_MAX_TREE_DEPTH), 12, or the key
// cache's error.  The pages are written in the order of
// engine/key_writes.h, and any failure leaves the index as it was (pages
// written are put back, new pages given back); only when putting them
// back fails too does the index stay as the failed write left it, every
// key it held still found.  With ISAM_KEY_AFTER_EQUAL in the key's flag, a key goes behind
// the equal keys whose data pointers are not greater, and is never a
// duplicate.
int _nisam_ck_write(isam_info* info, uint32_t k, const uchar* key);
// The operations below note the pages of the tree they change in `writes`
// (engine/key_writes.h), made for keydef; their new pages are written at
// once.
//
// Puts `key` (with the child pointer of its right page behind it on a node
// page) into `page`, the page at page_pos, at key_pos; key_buff holds the
// key before key_pos (variable-length keys).  A page that then holds more
// than block_length bytes is split (variable-length keys, or the root:
// father_buff null) or balanced against a neighbour under father_buff.  0
// the page holds the key; 1 three pages were made; 2 the page was split:
// in both cases `key` now holds the key to insert into the father at
// father_key_pos.  -1 with wz_errno.
int _nisam_insert(isam_info* info, isam_keydef* keydef, isam_key_writes* writes, uchar* key,
                  wz_off_t page_pos, uchar* page, uchar* key_pos, uchar* key_buff,
                  uchar* father_buff, uchar* father_key_pos, wz_off_t father_page);
// Splits an overfull page (at page_pos): it keeps the keys before the
// middle key, the middle key goes up (in `key`, with the new page's
// position behind it) and the keys after it go to a new page built in
// page_buffer and written there, its first key stored whole.  2, or -1
// with wz_errno.  key_buff is scratch.
int _nisam_splitt_page(isam_info* info, isam_keydef* keydef, isam_key_writes* writes, uchar* key,
                       wz_off_t page_pos, uchar* page, uchar* key_buff);
// The key of an overfull page that goes up in a split: for fixed-length
// keys the one after the first half of the keys (keys / 2 stay); for
// variable-length keys the first whose end reaches half the page's key
// bytes, left expanded in key_buff.  Null (126) for a key that does not
// decode.
uchar* _nisam_find_half_pos(isam_info* info, isam_keydef* keydef, uchar* page, uchar* key_buff);
// Balances an overfull page of fixed-length keys (at page_pos) against a
// neighbour under the same father (the father's last child takes its left
// neighbour, the first its right one, the others alternate by
// balance_turn): the two pages share the keys, or, when the neighbour is
// full too, they become three, the middle one a new page.  0 (two pages;
// the father's separator changed), 1 (three pages; `key` holds the key to
// insert into the father), -1 with wz_errno.
int _nisam_balance_page(isam_info* info, isam_keydef* keydef, isam_key_writes* writes, uchar* key,
                        wz_off_t page_pos, uchar* page, uchar* father_buff, uchar* father_key_pos,
                        wz_off_t father_page);
// Makes a new root of index k holding `key`, the old root (if any) as its
// first child: the page is written at once, and key_root changes when
// `writes` commits.  0, or -1 with wz_errno.
int _nisam_enlarge_root(isam_info* info, isam_key_writes* writes, uint32_t k, const uchar* key);

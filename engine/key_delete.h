// Internal to the engine; programs reach it through engine/nisam_maint.h.
// Key deletion: the descent to the key, its removal, and on the way back
// up the pages that fell to half their block length or less.
//
// Built by: engine/key_delete.cc.  Tested by: tests/engine/key_delete_test.cc,
// tests/engine/key_delete_model_test.cc,
// tests/engine/key_delete_damage_test.cc.
#pragma once

#include <cstdint>

#include "engine/nisam.h"

// Removes the expanded key (key and data pointer, built with
// _nisam_make_key) from index k.  0; -1 with wz_errno 126 when the key is
// not there (or the index is empty) and no page written, or for a damaged
// tree (a key, prefix or length pointing outside its page, deeper than
// ISAM_MAX_TREE_DEPTH); 12 with no page changed; 136 when a longer
// replacement key could need a page the index cannot supply, checked before
// any change; or the key cache's error.  The pages are written in the
// order of engine/key_writes.h and put back after a failure, as for an
// insertion.  A page at half its
// block length or less merges with a neighbour or shares keys with it; a
// root left without keys gives way to its only child, an index left
// without keys gets no root.
int _nisam_ck_delete(isam_info* info, uint32_t k, const uchar* key);

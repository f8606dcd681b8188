// Internal to the engine; programs do not use it.
// Reads by key (nisam_rkey) and by position (nisam_rrnd): the choice of
// the index a read uses, and the row read of key-only mode.
//
// Built by: engine/read_key.cc.  Tested by: tests/engine/read_key_test.cc,
// tests/engine/extra_test.cc.
#pragma once

#include <cstdint>

#include "engine/nisam.h"

// The search flags (ISAM_SF_*, engine/key_format.h) of each read mode of
// nisam_rkey.
extern const uint32_t nisam_read_vec[ISAM_RKEY_MODES];

// The index a read by key uses: index, or last_index for -1.  An index
// outside 0..keys_in_use-1 gives -1 with wz_errno 124.  Changing the index
// forgets the current row (last_pos ISAM_NO_POS, update reset to its kept
// bits plus "next" and "previous" found).  A pending record write cache is
// flushed first (failure: -1).
int _nisam_check_index(isam_info* info, int index);
// The row read of a handle in key-only mode: fills the record's key fields
// from the current key (last_key of last_index).  Ends a per-call lock.  0
// (update bit 2 set); -1 for position ISAM_NO_POS, or with 124 when no key
// was read.
int _nisam_read_key_record(isam_info* info, wz_off_t pos, uchar* record);

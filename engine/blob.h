// Internal to the engine; programs reach it through engine/nisam_maint.h.
// The blob fields of a record: the lengths their length bytes give, and
// the references their blob slots hold (the mechanism and its lifetimes
// are described with the blob slot in engine/nisam.h).  Memory only: the
// row codecs build on this module, and it reads no file.
//
// Built by: engine/blob_length.cc, engine/blob_refs.cc.  Tested by:
// tests/engine/blob_length_test.cc, tests/engine/blob_refs_test.cc,
// tests/engine/dynamic_row_test.cc, fuzz/rec_unpack_fuzz.cc.
#pragma once

#include <cstdint>

#include "engine/nisam.h"
#include "engine/nisam_records.h"

// The length of a blob field from its length_bytes (1 to 4) at pos, 0 for
// another width.
uint32_t _calc_blob_length(uint32_t length_bytes, const uchar* pos);
// The sum of the record's blob lengths, each stored in the handle's blob
// descriptors (so it runs before anything that reads them).
uint64_t _calc_total_blob_length(isam_info* info, const uchar* record);
// The bytes of a blob field of a record: its slot resolved with
// nisam_blob_data for the descriptor's length; null (wz_errno 22) when the
// reference is refused.
const uchar* _nisam_blob_bytes(const isam_info* info, const uchar* record, const isam_blob& blob);

// Blob references made by the row readers.  A row read starts a new epoch
// first: every reference the handle gave out before dies.
void _nisam_blob_new_read(isam_info* info);
// Gives in *ref a reference to `length` bytes of the handle's row buffer,
// valid until the next row read (0 for length 0).  0, or -1 with wz_errno
// 12 or 22 when no entry can be had (the read then fails).
int _nisam_blob_add(isam_info* info, const uchar* data, uint32_t length, uint32_t* ref);
// Frees what the reference table took from the heap (close).
void _nisam_blob_free(isam_info* info);

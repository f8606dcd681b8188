// Internal to the engine; programs reach it through engine/nisam_maint.h.
// The packed form of a dynamic row (dynamic_row): what a record of a table
// with dynamic rows becomes before the data file's block chains store it,
// its packer, its validating unpacker and the check of a record against a
// packed row.
//
// Layout (counts unsigned, numbers little-endian):
//   flag bytes  base.flag_bytes bytes: one bit per field of types 1 to 4,
//               in field order, from bit 0 (value 1) of the first byte;
//               bits that no field uses are 0
//   fields      every field in record order:
//     type 0 normal      the field's bytes (5 and 6, made for compressed
//                        tables, are stored the same way, without a bit)
//     type 1 end space   bit 1: length n, then the field's first n bytes
//                        (its trailing spaces cut); bit 0: the field whole
//     type 2 pre space   bit 1: length n, then the field's last n bytes
//                        (its leading spaces cut); bit 0: the field whole
//     type 3 skip zero   bit 1: nothing, the field is all zero bytes;
//                        bit 0: the field whole
//     type 4 blob        bit 1: nothing, the blob is empty; bit 0: the
//                        field's L length bytes (1 to 4, the blob's byte
//                        count), then the blob's bytes
//     type 7 always zero nothing (unpacking leaves the record's bytes alone)
//
// Length n of a stripped field: one byte; for a field of 256 bytes or more
// and n of 128 or more, two bytes: (n & 0x7F) | 0x80, then n >> 7.  A
// reader takes two bytes when the field is longer than 255 bytes and the
// first byte has bit 0x80.  A field is stored stripped only when that is
// shorter than the field (1 + 1 for the two-byte form + n < the field's
// length) and n fits its length form (the two-byte form holds at most
// 32767); otherwise it is stored whole.  Space is the byte 0x20.  An
// all-zero skip-zero field is always left out, whatever its length.
//
// Sizes: every packed row holds at least base.min_packed_length bytes (the
// flag bytes, every normal field and one length byte per field of types 1
// and 2); at most record_length + flag_bytes - 4 x blobs + the blobs'
// lengths, which the in-memory base.packed_record_length of a dynamic
// table (flag bytes counted twice) plus the blobs' lengths bounds.
//
// The operations work on handles of uncompressed tables, whose flag bytes
// open has checked to hold exactly one bit per field of types 1 to 4.
//
// Blob fields in a record hold their length bytes and a 4-byte blob slot
// (engine/nisam.h): the packer resolves the slot through the handle, the
// unpacker fills it with a reference to the blob's bytes inside the packed
// row it was given.
//
// Built by: engine/dynamic_row_format.cc.  Tested by:
// tests/engine/dynamic_row_test.cc (against an independent packer),
// fuzz/rec_unpack_fuzz.cc.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/nisam.h"

// What _nisam_rec_pack and _nisam_rec_unpack return for a failure.
inline constexpr size_t ISAM_PACK_ERROR = SIZE_MAX;
inline constexpr uint32_t ISAM_UNPACK_ERROR = 0xFFFFFFFFu;
// The longest kept length of a stripped field (the two-byte form's limit).
inline constexpr uint32_t ISAM_MAX_STRIPPED_LENGTH = 0x7FFF;

// Packs `record` into `to`, which holds at least the in-memory
// base.packed_record_length plus the blobs' lengths.  The blob lengths come
// from the handle's blob descriptors: _calc_total_blob_length(info, record)
// runs first.  Returns the packed length (flag bytes included), or
// ISAM_PACK_ERROR with wz_errno 22 when a blob slot holds a reference the
// handle refuses.
size_t _nisam_rec_pack(isam_info* info, uchar* to, const uchar* record);

// Unpacks the packed row `from` of `length` bytes into `record`.  Every
// length is bounded by the bytes left, so no input reads or writes outside
// the row and the record.  On success: the handle's packed_length := length,
// each blob descriptor holds its blob's length, and each non-empty blob's
// slot a reference to its bytes inside `from` (which must live while the
// record's blobs are used); the references of earlier unpacks die.  Returns
// the length, or ISAM_UNPACK_ERROR with wz_errno 134 for a row that is too
// short, has a length outside the row, a stripped length not below its
// field's, a field or blob running past the row's end, bytes left over or
// stray bits in the last flag byte (the record is then partly written).
// Allocates nothing.
uint32_t _nisam_rec_unpack(isam_info* info, uchar* record, const uchar* from, uint32_t length);

// 0 when the packed row in the handle's row_buffer (packed_length bytes, as
// the last unpack left it) has the form that packing `record` gives: the
// same flag bits, the same stripped lengths, the same field and blob sizes,
// no bytes left over and no stray bits (the kept bytes of stripped fields
// and whole fields are not compared).  1 otherwise.  wz_errno is left
// alone.
int _nisam_rec_check(const isam_info* info, const uchar* record);

// Internal to the engine; programs reach it through engine/nisam_maint.h.
// A row of a compressed data file.  Encoder and validating decoder.
//
// Rows start at the header length (engine/pack_header_format.h) and follow
// each other without gaps:
//   0   W  the byte count L of the bit string, little-endian, in the
//          header's prefix width W (1 to 3)
//   W   L  the bit string: each field's code in field order, most
//          significant bit first, filled up to a whole byte
// The next row starts at position + W + L.  The state's data_file_length
// ends the last row; 7 zero bytes follow it, which that length does not
// count (a mapped file must have them).
//
// A row is refused (127) when its bit string is longer than the table's
// longest row (the row buffer holds no more) or ends past the data length.
//
// Built by: engine/pack_row_format.cc.  Tested by:
// tests/engine/pack_rows_test.cc, fuzz/pack_row_fuzz.cc.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/wz_base.h"

// The closing bytes behind the last row.
inline constexpr uint32_t ISAM_PACK_FILE_TAIL = 7;

void isam_pack_row_prefix_encode(uchar* to, uint32_t prefix_bytes, uint32_t length);
uint32_t isam_pack_row_prefix_decode(const uchar* from, uint32_t prefix_bytes);
// Whether a row at pos whose prefix says `length` fits the row buffer
// (max_row bytes) and the data (data_length): 0 or 127.
int isam_pack_row_check(wz_off_t pos, uint32_t prefix_bytes, uint32_t length, uint32_t max_row,
                        uint64_t data_length);

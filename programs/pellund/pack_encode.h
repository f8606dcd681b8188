// pellund's second pass: every row of the group read again and written to
// the file buffer as a compressed row (engine/pack_row_format.h), each column
// coded as the choice of programs/pellund/pack_choice.h decided, with the
// codes of its tree (programs/pellund/huff_codes.h).
//
// The prefix width W comes from an estimate E of a row's bits (the flag
// bits left out, rounded down): 1 byte when E / 8 is at most 255, 2 up to
// 65535, else 3; the packlength option replaces it.  Before each row
// ceil((E + 2 x columns) / 8) + W + 4 bytes are reserved in the buffer,
// which holds every row whole: its prefix is filled in place behind it.
//
// A row that no longer fits what the first pass saw (a value missing from
// its column's tree, a byte without a code, a count wider than its bits, a
// cut byte, constant or zero column that changed) fails the table instead
// of writing what no reader could decode as the row.
//
// Built by: programs/pellund/pack_encode.cc.  Tested by:
// tests/pellund/pack_encode_test.cc.  Measured by: bench/pack_encode_bench.cc.
#pragma once

#include <cstdint>
#include <cstdio>

#include "programs/pellund/pack_stats.h"
#include "programs/pellund/pack_writer.h"
#include "programs/pellund/table_group.h"

// Encodes every row of the group into the file buffer `to` and sets the
// group's prefix_bytes, min_packed_length and max_packed_length.
// packlength (the option): 1 to 3 forces the prefix width, 0 chooses it.
// Progress (report.progress) and the prefix report (report.verbose) go to
// report.out, a read error or a row too long for its prefix to report.err.
// 0; 1 on failure (a read error, a row too long for its prefix, a failed
// write, a row that changed); -1 when the row buffer cannot be allocated.
int compress_isam_file(table_group* group, column_stats* columns, bit_buffer* to,
                       uint32_t packlength, const pack_report& report);

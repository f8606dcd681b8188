// pellund's choice of packing per column, from the statistics of
// programs/pellund/pack_stats.h: the field type the compressed file
// records (0 normal, 1 end space, 2 pre space, 3 skip zero, 5 constant,
// 6 value table, 7 always zero), its pack flags, the width of its space
// counts and whether its values are coded through a value tree.
//
// Every alternative is priced with calc_packed_length on the byte counts
// as that alternative would leave them, and every comparison is strict:
// on equal costs the earlier choice stays.  The byte counts are left as
// the chosen packing codes the column, so the column's byte tree holds a
// code for every byte the encoder writes.
//
// Every count the encoder will write fits the column's 4-bit count width:
// a kind of space packing whose counts would need more than 15 bits is not
// chosen, and when all-space rows were priced as trailing runs but leading
// runs are chosen, the count width covers the whole column.
//
// Built by: programs/pellund/pack_choice.cc.  Tested by:
// tests/pellund/pack_choice_test.cc.
#pragma once

#include <cstdint>
#include <cstdio>

#include "programs/pellund/pack_stats.h"

// Chooses every column's packing for `rows` rows (the rows the statistics
// read).  With report.verbose, prints the summary of the choices on
// report.out.  Prices on, and builds scratch value trees on, `queue`.
void check_counts(column_stats* columns, uint32_t column_count, uint32_t rows, wz_queue* queue,
                  const pack_report& report);
// Whether space packing of `kind` (FT_END_SPACE or FT_PRE_SPACE; runs: the
// longest, the 0..7 histogram, the total) is cheaper than coding the spaces as bytes; when it is,
// sets the column's field type, count width and threshold and returns 1, else returns 0 with the
// type and flags unchanged.  Either way the column's byte count of spaces and packed_estimate
// follow the cheapest way. min_count_bits: the count width the column's runs need at least.
// Prices on `queue`.
int test_space_compress(column_stats* column, uint32_t rows, uint32_t longest,
                        const uint32_t* histogram, uint32_t total, int32_t kind,
                        uint32_t min_count_bits, wz_queue* queue);

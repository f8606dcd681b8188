// pellund's statistics of each column, gathered in one pass over every row
// of a table group, and the cost estimate every choice of packing compares.
//
// Per column: how often each byte value occurs (trailing spaces of columns
// that may lose them are left out, leading spaces counted), histograms and
// totals of trailing and leading space runs, rows that are all spaces or
// all zero bytes, the trailing zero bytes every non-zero value has in
// common (columns of at most 8 bytes), and the distinct values, while they
// fit one 8188-byte buffer (a 1-byte column: while there is one).  The pass
// also takes the rows' checksum (the XOR of each row's table checksum).
//
// Declared field types 5 to 7 are gathered as type 0: every byte of theirs
// is counted, so the choice can only pick a packing that loses none.
//
// The cost estimate (calc_packed_length) is the Huffman-coded size of a
// column's byte counts, in bytes, with or without the cost of describing
// the tree.  It allocates nothing: the leaves go into the compression's
// one priority queue, the inner nodes' counts into a scratch array on the stack.
// Costs are summed in 64 bits; counts stay 32-bit.
//
// Built by: programs/pellund/pack_stats.cc.  Tested by:
// tests/pellund/pack_stats_test.cc.
#pragma once

#include <cstdint>
#include <cstdio>

#include "engine/nisam.h"
#include "runtime/wz_rb_tree.h"
#include "runtime/wz_sort.h"

struct huffman_tree;
struct table_group;

struct column_stats {
  uint32_t length;           // the column's bytes
  uint32_t zero_fill;        // trailing zero bytes common to every non-zero value
  uint32_t pack_flags;       // ISAM_PACK_FLAG_* chosen
  uint32_t end_space_max;    // longest run of trailing spaces
  uint32_t pre_space_max;    // longest run of leading spaces
  uint32_t count_bits;       // width of a stored space count
  uint32_t space_threshold;  // ISAM_PACK_FLAG_SELECTED: runs up to this many are coded as bytes
  int32_t field_type;        // the pass: the declared type; the choice: the file's type
  huffman_tree* tree;
  uint32_t byte_counts[256];   // occurrences of each byte value
  uint32_t end_space_rows[8];  // rows with exactly 0..7 trailing spaces
  uint32_t pre_space_rows[8];  // rows with exactly 0..7 leading spaces
  uint32_t end_space_total;
  uint32_t pre_space_total;
  uint32_t zero_rows;        // rows all zero bytes
  uint32_t empty_rows;       // rows all spaces
  uint64_t packed_estimate;  // estimated packed bytes under the packing chosen so far
  rb_tree values;            // the distinct values: keys point into value_buffer
  uchar* value_buffer;       // a copy of each distinct value, in order of first appearance;
                             // null once the column keeps no values
  uchar* value_end;
};

// Room for a column's distinct values (a 1-byte column takes 2 bytes).
inline constexpr uint32_t tree_buff_length = 8188;
// What an all-zero value of at most 16 bytes equals.
inline constexpr uchar zero_string[16] = {};

// Where the steps of a compression report, and what: progress counts
// (progress) and the reports of --verbose on `out`, failures on `err`.
struct pack_report {
  FILE* out;
  FILE* err;
  bool progress;
  bool verbose;
};

// The compression's one priority queue of counts (compare_huff_elements,
// key offset 0, smallest on top; room for at least 256), shared by the
// cost estimate and the tree building, which enlarges it when a value
// tree needs more, is made by its owner with
//   init_queue(&queue, 256, 0, false, compare_huff_elements, nullptr)
// and passed to each step that uses it.

// The statistics array of the first table's columns, zero-filled and set
// up (WZ_REPORT); null when it cannot be allocated.  With records not 0
// each column gets a value buffer (a column that cannot have one keeps no
// values).
column_stats* init_huff_count(isam_info* info, uint32_t records);
// The statistics pass over the group: sets *checksum (the rows' checksum)
// and group->records to the rows read; with report.progress, counts the
// rows on report.out.  0; 1 when the row buffer cannot be allocated or the
// group holds more than 2^32 - 1 rows.
int get_statistic(table_group* group, column_stats* columns, const pack_report& report,
                  uint32_t* checksum);
// Estimated bytes of the column's byte counts coded by a Huffman tree,
// plus the tree's description with with_tree_cost.  The queue is left in
// no particular order.
uint64_t calc_packed_length(column_stats* column, bool with_tree_cost, wz_queue* queue);
// The values' `column->length` bytes compared as unsigned: the difference
// of the first bytes that differ (a minus b), or 0.  arg: the column.
int compare_tree(void* arg, const void* a, const void* b);
// The unsigned 32-bit counts at the start of a and b: -1, 0 or 1.
int compare_huff_elements(void* arg, const void* a, const void* b);
// A column gives up its distinct values for good.
void drop_values(column_stats* column);

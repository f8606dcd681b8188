// From built trees to what the compressed file needs: byte trees shared
// between columns where that costs little, tree numbers, the code of every
// symbol, and each tree's table of entries as the file stores it.
//
// Joining: columns are taken in field order; each column whose tree is not
// yet numbered gets the next number and, when it codes bytes, takes over
// every later unnumbered byte column whose joint tree (priced with its
// description) costs at most 256 bytes more than the two trees apart.  A
// joined column points at the first column's tree; the first column's
// counts become the sums and its tree is rebuilt from them, so later
// candidates are priced against the sums.  Value trees are numbered but
// never shared.
//
// Codes: a code is the path from the root (left 0, right 1), first step in
// its most significant bit, right-aligned in 64 bits; its length is the
// leaf's depth.  A tree whose deepest leaf lies below 64 levels cannot be
// coded and fails (its column's counts pass 2^32 in total).
//
// Entry table: for each inner element, in the order the file stores them,
// the pair (left, right); a leaf is ISAM_PACK_LEAF | its symbol, a link the
// distance from the entry to its child's pair (always 2 for a left link).
//
// Built by: programs/pellund/huff_codes.cc.  Tested by:
// tests/pellund/huff_codes_test.cc.
#pragma once

#include <cstdint>
#include <cstdio>

#include "programs/pellund/huff_tree.h"

struct column_stats;
struct pack_report;

// Numbers the trees of the columns (column->tree) and joins byte trees.
// Returns the number of trees, or -1 when a joined tree cannot be rebuilt.
// With report.verbose, prints the count of trees before and after on
// report.out.  Prices and rebuilds on `queue`.
int join_same_trees(column_stats* columns, uint32_t column_count, wz_queue* queue,
                    const pack_report& report);
// Gives every numbered tree of the array its codes and code lengths (one
// allocation, zero-filled, per tree: 256 slots for byte trees, one per
// value for value trees).  0, or 1 when out of memory or a code would pass
// 64 bits.
int make_huff_decode_table(huffman_tree* trees, uint32_t tree_count);
// Assigns the codes below `element`, which lies `depth` levels below the
// root on the path `code`.  false when a leaf lies deeper than 64 levels.
bool make_traverse_code_tree(huffman_tree* tree, const huffman_element* element, uint32_t depth,
                             uint64_t code);
// Lays out the entry pair of `element` at position p of `table` and the
// pairs below it behind; raises tree->max_offset to the longest right link.
// Returns the next free position.
uint32_t make_offset_code_tree(huffman_tree* tree, const huffman_element* element, uint32_t p,
                               uint16_t* table);

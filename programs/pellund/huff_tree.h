// pellund's Huffman trees: one per column, built from the column's byte
// counts (a byte tree, 256 symbol slots) or from its distinct values (a
// value tree, one symbol per value, numbered by the value's place in the
// column's value buffer).
//
// A tree of n leaves has n - 1 inner elements; the element array holds
// 2 x symbol_count elements, leaves first.  Leaves are queued in ascending
// symbol order (byte trees) or ascending value order (value trees) into
// slots 1, 2, ... of the compression's one priority queue, made a heap, and
// merged smallest first: each merge takes the top (a), then the new top
// (b), and puts {a + b, left a, right b} on top.  Ties between equal
// counts fall as the runtime's heap leaves them, so the same counts always
// give the same tree.  Code lengths are not limited.
//
// A byte tree always has at least two leaves: with fewer real bytes, leaves
// of count 0 are added (symbol 1 when the largest byte found is 0, else
// that byte less 1).  A value tree of one value is that one leaf.
//
// Built by: programs/pellund/huff_tree.cc.  Tested by:
// tests/pellund/huff_tree_test.cc.
#pragma once

#include <cstdint>

#include "engine/nisam.h"
#include "runtime/wz_sort.h"

struct column_stats;

struct huffman_element {
  uint32_t count;         // occurrences; an inner element: the sum of its children
                          // (saturated at 2^32 - 1).  First, for compare_huff_elements.
  huffman_element* left;  // null in a leaf
  union {
    huffman_element* right;  // inner elements
    uint32_t symbol;         // leaves: a byte, or a value's number
  };
};

struct huffman_tree {
  huffman_element* root;
  huffman_element* nodes;      // 2 x symbol_count elements, leaves first
  column_stats* column;        // the column the tree was built from
  uint32_t tree_number;        // from 1 in the file; 0 unnumbered, or joined into another
  uint32_t symbol_count;       // leaves: byte values (at least 2) or distinct values
  uint64_t coded_bytes;        // estimated bytes of all codes of the column(s)
  uint64_t description_bytes;  // estimated bytes of the tree in the file (+ value bytes)
  uint32_t min_symbol;         // smallest symbol (byte trees); 0 for value trees
  uint32_t max_symbol;         // largest symbol
  uint32_t symbol_bits;        // max_bit(max_symbol - min_symbol), before dummy leaves
  uint32_t offset_bits;        // building: max_bit(symbol_count - 1) + 1
  uint32_t max_offset;
  uint32_t max_code_length;
  uint64_t* codes;        // code per symbol slot (right-aligned)
  uint8_t* code_lengths;  // bits per symbol slot; one allocation with codes
};

// Builds the column's tree into `tree` (its element array reused or
// enlarged when it has one) on `queue` (programs/pellund/pack_stats.h) and
// points the column at it.  0; -1 when the queue cannot be enlarged; 1
// when the element array cannot be allocated.  A value tree needs at least
// one value.
int make_huff_tree(huffman_tree* tree, column_stats* column, wz_queue* queue);
// One tree per column, in a new zero-filled array; null when anything
// cannot be allocated (what was built is freed).
huffman_tree* make_huff_trees(column_stats* columns, uint32_t column_count, wz_queue* queue);
// Frees every tree's element array and code table, the tree array, each
// column's value buffer and values, the column array (each when present),
// and the queue: the end of a compression.
void free_counts_and_tree_and_queue(huffman_tree* trees, uint32_t tree_count, column_stats* columns,
                                    uint32_t column_count, wz_queue* queue);

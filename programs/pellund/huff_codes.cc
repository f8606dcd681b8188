// Joining byte trees, codes and entry tables (see
// programs/pellund/huff_codes.h).
#include "programs/pellund/huff_codes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/nisam_maint.h"
#include "programs/pellund/pack_stats.h"

namespace {

// A shared tree may cost this many bytes more than the two apart.
constexpr uint64_t kJoinAllowance = 256;
constexpr uint32_t kByteSlots = 256;
constexpr uint32_t kLongestCode = 64;

// Clamped because a joint count that wrapped could come out as 0, and make_huff_tree gives bytes
// of count 0 no leaf.
uint32_t saturated_sum(uint32_t a, uint32_t b) {
  return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{a} + b, UINT32_MAX));
}

uint64_t tree_cost(const huffman_tree* tree) { return tree->coded_bytes + tree->description_bytes; }

}  // namespace

int join_same_trees(column_stats* columns, uint32_t column_count, wz_queue* queue,
                    const pack_report& report) {
  uint32_t trees = 0;
  for (uint32_t i = 0; i < column_count; i++) {
    column_stats* column = &columns[i];
    huffman_tree* tree = column->tree;
    if (tree->tree_number) continue;  // joined into an earlier tree
    tree->tree_number = ++trees;
    if (column->value_buffer) continue;
    for (uint32_t j = i + 1; j < column_count; j++) {
      column_stats* other = &columns[j];
      if (other->tree->tree_number || other->value_buffer) continue;
      column_stats joint{};
      for (uint32_t b = 0; b < kByteSlots; b++)
        joint.byte_counts[b] = saturated_sum(column->byte_counts[b], other->byte_counts[b]);
      if (calc_packed_length(&joint, true, queue) >
          tree_cost(tree) + tree_cost(other->tree) + kJoinAllowance)
        continue;
      // The sums must be in place before make_huff_tree below, which builds from the column's
      // counts and refreshes the costs that tree_cost reads for the next candidate.
      memcpy(column->byte_counts, joint.byte_counts, sizeof joint.byte_counts);
      wz_no_flags_free(other->tree->nodes);
      // The absorbed tree stays in the array with number 0, so the null keeps the final cleanup
      // from freeing its nodes twice.
      other->tree->nodes = nullptr;
      // This tree already has a number, which is what makes both loops pass over the joined column
      // from now on.
      other->tree = tree;
      if (make_huff_tree(tree, column, queue)) return -1;
    }
  }
  if (report.verbose)
    fprintf(report.out, "Original trees:  %u  After join: %u\n", column_count, trees);
  return static_cast<int>(trees);
}

bool make_traverse_code_tree(huffman_tree* tree, const huffman_element* element, uint32_t depth,
                             uint64_t code) {
  if (element->left) {
    // A leaf at depth 64 still fits; one more step would shift the first one out of the code.
    if (depth == kLongestCode) return false;
    return make_traverse_code_tree(tree, element->left, depth + 1, code << 1) &&
           make_traverse_code_tree(tree, element->right, depth + 1, code << 1 | 1);
  }
  tree->codes[element->symbol] = code;
  tree->code_lengths[element->symbol] = static_cast<uint8_t>(depth);
  tree->max_code_length = std::max(tree->max_code_length, depth);
  return true;
}

int make_huff_decode_table(huffman_tree* trees, uint32_t tree_count) {
  for (uint32_t i = 0; i < tree_count; i++) {
    huffman_tree* tree = &trees[i];
    // An absorbed tree has lost its nodes, so its root must not be followed.
    if (!tree->tree_number) continue;
    const size_t slots = tree->column->value_buffer ? tree->symbol_count : kByteSlots;
    // The 64-bit codes come first to stay aligned, and freeing codes frees the lengths too. With
    // 256 slots the lengths start at byte 2048 of 2304. Symbols without a leaf keep length 0.
    auto* block = static_cast<uchar*>(
        wz_malloc(slots * (sizeof(uint64_t) + sizeof(uint8_t)), WZ_REPORT | WZ_ZERO_FILL));
    if (!block) return 1;
    tree->codes = reinterpret_cast<uint64_t*>(block);
    tree->code_lengths = block + slots * sizeof(uint64_t);
    tree->max_code_length = 0;
    if (!make_traverse_code_tree(tree, tree->root, 0, 0)) return 1;
  }
  return 0;
}

// The element must have children, so a value tree with a single value, whose root is a leaf,
// cannot be passed.
uint32_t make_offset_code_tree(huffman_tree* tree, const huffman_element* element, uint32_t p,
                               uint16_t* table) {
  uint32_t next = p + 2;
  const huffman_element* left = element->left;
  if (!left->left) {
    table[p] = static_cast<uint16_t>(ISAM_PACK_LEAF | left->symbol);
  } else {
    table[p] = 2;
    next = make_offset_code_tree(tree, left, next, table);
  }
  const huffman_element* right = element->right;
  if (!right->left) {
    table[p + 1] = static_cast<uint16_t>(ISAM_PACK_LEAF | right->symbol);
  } else {
    // Counted from the right entry at p + 1, hence the extra 1. If p is 0 and the left child is an
    // inner element over two leaves, that child's pair fills 2 and 3, next is 4 and the distance
    // is 3: 1 + 3 leads to 4.
    const uint32_t distance = next - p - 1;
    table[p + 1] = static_cast<uint16_t>(distance);
    tree->max_offset = std::max(tree->max_offset, distance);
    next = make_offset_code_tree(tree, right, next, table);
  }
  return next;
}

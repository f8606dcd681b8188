// Building pellund's Huffman trees (see programs/pellund/huff_tree.h).
#include "programs/pellund/huff_tree.h"

#include <algorithm>
#include <cassert>

#include "engine/nisam_maint.h"
#include "programs/pellund/pack_stats.h"

namespace {

// Bits of a tree's description besides its entries, with 7 to round up to
// a byte: a byte tree's kind bit, 8 smallest byte, 9 elements, 5 + 5
// widths; a value tree's kind bit, 15 elements, 16 value bytes, 5 + 5.
constexpr int64_t kByteTreeFixedBits = 35;
constexpr int64_t kValueTreeFixedBits = 49;

// Adds a leaf at the next queue slot.
void add_leaf(huffman_tree* tree, wz_queue* queue, uint32_t leaves, uint32_t count,
              uint32_t symbol) {
  huffman_element* leaf = &tree->nodes[leaves];
  leaf->count = count;
  leaf->left = nullptr;
  leaf->symbol = symbol;
  queue->items[leaves + 1] = reinterpret_cast<uchar*>(leaf);
}

// Byte tree leaves, ascending, then dummies of count 0 up to two leaves.
uint32_t queue_byte_leaves(huffman_tree* tree, wz_queue* queue, const column_stats* column) {
  uint32_t leaves = 0;
  for (uint32_t i = tree->min_symbol; i <= tree->max_symbol; i++)
    if (column->byte_counts[i]) add_leaf(tree, queue, leaves++, column->byte_counts[i], i);
  const uint32_t largest = tree->max_symbol;  // 0 also when no byte was found
  while (leaves < 2) {
    if (largest == 0) {
      add_leaf(tree, queue, leaves++, 0, 1);
      tree->max_symbol = 1;
    } else {
      add_leaf(tree, queue, leaves++, 0, largest - 1);
      tree->min_symbol = largest - 1;
    }
  }
  return leaves;
}

// Where tree_walk puts the leaves of a value tree.
struct value_leaves {
  huffman_tree* tree;
  wz_queue* queue;
};

// tree_walk action of value trees: a leaf for one distinct value (key, its
// place in the column's value buffer) at the next queue slot.  Returns 0.
int save_counts_in_queue(void* key, uint32_t count, void* arg) {
  const auto* to = static_cast<value_leaves*>(arg);
  huffman_tree* tree = to->tree;
  const column_stats* column = tree->column;
  const auto index =
      static_cast<uint32_t>((static_cast<uchar*>(key) - column->value_buffer) / column->length);
  add_leaf(tree, to->queue, tree->symbol_count, count, index);
  tree->symbol_count++;
  return 0;
}

}  // namespace

int make_huff_tree(huffman_tree* tree, column_stats* column, wz_queue* queue) {
  const bool value_tree = column->value_buffer != nullptr;
  if (value_tree) {
    tree->symbol_count =
        static_cast<uint32_t>((column->value_end - column->value_buffer) / column->length);
    assert(tree->symbol_count > 0);
    tree->min_symbol = 0;
    tree->max_symbol = tree->symbol_count - 1;
  } else {
    uint32_t found = 0;
    tree->min_symbol = tree->max_symbol = 0;
    for (uint32_t i = 0; i < 256; i++) {
      if (!column->byte_counts[i]) continue;
      if (!found++) tree->min_symbol = i;
      tree->max_symbol = i;
    }
    tree->symbol_count = std::max(found, 2u);
  }

  if (queue->capacity < tree->symbol_count) {
    // Enlarged in place: when that fails the queue stays as it was, for the
    // cost estimates of the columns still to come.
    if (resize_queue(queue, tree->symbol_count)) return -1;
  }
  const size_t bytes = sizeof(huffman_element) * 2 * tree->symbol_count;
  void* nodes =
      tree->nodes ? wz_realloc(tree->nodes, bytes, WZ_REPORT) : wz_malloc(bytes, WZ_REPORT);
  if (!nodes) return 1;
  tree->nodes = static_cast<huffman_element*>(nodes);

  column->tree = tree;
  tree->column = column;
  tree->symbol_bits = max_bit(tree->max_symbol - tree->min_symbol);
  tree->offset_bits = max_bit(tree->symbol_count - 1) + 1;

  uint32_t leaves;
  const int64_t n = tree->symbol_count;
  if (value_tree) {
    tree->symbol_count = 0;
    value_leaves to{tree, queue};
    tree_walk(&column->values, save_counts_in_queue, &to, 0);
    leaves = tree->symbol_count;
    tree->description_bytes = static_cast<uint64_t>(
        ((tree->symbol_bits + 1) * n + (n - 2) * (tree->offset_bits + 1) + kValueTreeFixedBits) /
            8 +
        (column->value_end - column->value_buffer));
  } else {
    tree->description_bytes = static_cast<uint64_t>(
        (n * (tree->symbol_bits + 1) + (n - 2) * (tree->offset_bits + 1) + kByteTreeFixedBits) / 8);
    leaves = queue_byte_leaves(tree, queue, column);
  }

  queue->count = leaves;
  for (uint32_t i = leaves / 2; i > 0; i--) _downheap(queue, i);
  uint64_t whole_bytes = 0, spare_bits = 0;
  for (uint32_t i = 0; i + 1 < leaves; i++) {
    auto* a = reinterpret_cast<huffman_element*>(queue_remove(queue, 0));
    auto* b = reinterpret_cast<huffman_element*>(queue->items[1]);
    huffman_element* inner = &tree->nodes[leaves + i];
    const uint64_t sum = uint64_t{a->count} + b->count;
    inner->count = static_cast<uint32_t>(std::min<uint64_t>(sum, UINT32_MAX));
    inner->left = a;
    inner->right = b;
    whole_bytes += sum / 8;
    spare_bits += sum % 8;
    queue->items[1] = reinterpret_cast<uchar*>(inner);
    _downheap(queue, 1);
  }
  tree->root = reinterpret_cast<huffman_element*>(queue->items[1]);
  tree->coded_bytes = whole_bytes + (spare_bits + 7) / 8;
  return 0;
}

huffman_tree* make_huff_trees(column_stats* columns, uint32_t column_count, wz_queue* queue) {
  auto* trees = static_cast<huffman_tree*>(
      wz_malloc(sizeof(huffman_tree) * column_count, WZ_REPORT | WZ_ZERO_FILL));
  if (!trees) return nullptr;
  for (uint32_t i = 0; i < column_count; i++) {
    if (make_huff_tree(&trees[i], &columns[i], queue)) {
      for (uint32_t j = 0; j < i; j++) {
        wz_no_flags_free(trees[j].nodes);
        columns[j].tree = nullptr;
      }
      wz_no_flags_free(trees);
      return nullptr;
    }
  }
  return trees;
}

void free_counts_and_tree_and_queue(huffman_tree* trees, uint32_t tree_count, column_stats* columns,
                                    uint32_t column_count, wz_queue* queue) {
  if (trees) {
    for (uint32_t i = 0; i < tree_count; i++) {
      wz_no_flags_free(trees[i].nodes);
      wz_no_flags_free(trees[i].codes);
    }
    wz_no_flags_free(trees);
  }
  if (columns) {
    for (uint32_t i = 0; i < column_count; i++) drop_values(&columns[i]);
    wz_no_flags_free(columns);
  }
  delete_queue(queue);
}

// The field descriptions, trees and header of the compressed data file
// (see programs/pellund/pack_writer.h).
#include "programs/pellund/pack_writer.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "engine/nisam_maint.h"
#include "programs/pellund/huff_codes.h"
#include "runtime/wz_file.h"

namespace {

// An offset must leave bit 15 of a decoding-table entry clear.
constexpr uint32_t kMaxOffset = 0x8000;
// Bits of a tree's parameters, at most: kind, 15 elements, 16 value bytes,
// 5 + 5 widths.
constexpr uint64_t kTreeHeadBits = 42;
// Bits of a field description besides its tree number.
constexpr uint64_t kFieldBits = 12;
// An upper bound in bits for one decoding-table entry, used only to size the scratch buffer of a
// tree.
constexpr uint64_t kWidestEntry = 1 + 16;

// Moves what an engine encoder wrote into a scratch buffer to the file
// buffer (the encoders end every piece on a byte).
void put_bytes(bit_buffer* to, const uchar* bytes, size_t length) {
  // Going through write_bits keeps these bytes in order behind bits still waiting in the
  // accumulator.
  for (size_t i = 0; i < length; i++) write_bits(to, bytes[i], 8);
}

// A scratch buffer for one encoder's output.
struct scratch {
  // The writer points into this vector, so it must not be resized, nor the struct copied, while
  // the writer is in use.
  std::vector<uchar> bytes;
  isam_pack_bit_writer writer;
  // Rounds the bits up to bytes and adds one spare: 42 bits give 6 + 1 = 7 bytes.
  explicit scratch(uint64_t bits) : bytes((bits + 7) / 8 + 1) {
    isam_pack_bits_init(&writer, bytes.data(), bytes.size());
  }
};

}  // namespace

int write_field_info(bit_buffer* to, const column_stats* columns, uint32_t column_count,
                     uint32_t trees) {
  const uint32_t tree_bits = isam_pack_tree_number_bits(trees);
  scratch out(uint64_t{column_count} * (kFieldBits + tree_bits));
  for (uint32_t i = 0; i < column_count; i++) {
    const column_stats& c = columns[i];
    // One slot of the description serves two meanings: the zero bytes cut when the zero-fill flag
    // is set, otherwise the width of a stored space count. Tree numbers count from 1 in memory and
    // from 0 in the file, so every column's tree must be numbered by now.
    const packed_field_info field{static_cast<uint32_t>(c.field_type), c.pack_flags,
                                  c.pack_flags & ISAM_PACK_FLAG_ZERO_FILL ? c.zero_fill : c.count_bits,
                                  c.tree->tree_number - 1};
    isam_pack_field_encode(&out.writer, field, tree_bits);
  }
  const size_t length = isam_pack_bits_align(&out.writer);
  // Checked before put_bytes, so a description that did not fit adds nothing to the file buffer.
  if (out.writer.overflow) return 1;
  put_bytes(to, out.bytes.data(), length);
  return 0;
}

uint32_t write_huff_tree(bit_buffer* to, huffman_tree* trees, uint32_t tree_count,
                         uint32_t* value_bytes, FILE* report_out, FILE* err) {
  // One table, sized for the largest numbered tree, is reused for all of them: 256 symbols need 2
  // x 256 entries of 2 bytes, 1024 bytes.
  uint32_t largest = 0;
  for (uint32_t i = 0; i < tree_count; i++)
    if (trees[i].tree_number) largest = std::max(largest, trees[i].symbol_count);
  const size_t table_bytes = sizeof(uint16_t) * 2 * largest;
  auto* table = static_cast<uint16_t*>(wz_malloc(table_bytes, WZ_REPORT));  // message 5
  if (!table) return 0;
  uint32_t intervall_length = 0;
  uint32_t total = 0;
  for (uint32_t i = 0; i < tree_count; i++) {
    huffman_tree* tree = &trees[i];
    // Number 0 marks an array slot that is not written.
    if (!tree->tree_number) continue;
    const column_stats* column = tree->column;
    const bool value_tree = column->value_buffer != nullptr;
    // Reset before make_offset_code_tree runs and read only after it, because the offset width is
    // derived from the result. A tree of one symbol skips the layout and keeps 2.
    tree->max_offset = 2;
    total += tree->symbol_count;
    // A binary tree with n leaves has n - 1 inner nodes of two entries each: 5 symbols give 8
    // entries, 1 symbol gives none.
    const uint32_t entries = 2 * tree->symbol_count - 2;
    const uint32_t laid =
        tree->symbol_count > 1 ? make_offset_code_tree(tree, tree->root, 0, table) : 0;
    tree->offset_bits = max_bit(tree->max_offset);
    if (tree->max_offset >= kMaxOffset) {
      fprintf(err, "Tree offset got too big: %d, aborted\n", static_cast<int>(tree->max_offset));
      wz_no_flags_free(table);
      return 0;
    }
    // A layout of any other length would disagree with the symbol count the description carries,
    // so the table is given up.
    if (laid != entries) {
      fprintf(report_out, "error: Huff-tree-length: %d != calc_length: %d\n", static_cast<int>(laid),
              static_cast<int>(entries));
      wz_no_flags_free(table);
      return 0;
    }
    // This local hides the parameter of the same name; the sum over the trees is kept in
    // intervall_length and handed out after the loop. Byte trees add 0.
    const auto value_bytes =
        static_cast<uint32_t>(value_tree ? column->value_end - column->value_buffer : 0);
    const packed_tree_info info{value_tree,  tree->min_symbol,  tree->symbol_count,
                                value_bytes, tree->symbol_bits, tree->offset_bits};
    intervall_length += value_bytes;
    // A byte tree of 5 symbols reserves 42 + 8 x 17 + 8 = 186 bits, which scratch turns into 25
    // bytes.
    scratch out(kTreeHeadBits + uint64_t{entries} * kWidestEntry + 8 + uint64_t{value_bytes} * 8);
    isam_pack_tree_encode(&out.writer, info, table, column->value_buffer);
    const size_t length = isam_pack_bits_align(&out.writer);
    if (out.writer.overflow) {
      wz_no_flags_free(table);
      return 0;
    }
    // Trees before a failing one are already in the file buffer, so a return of 0 means the output
    // cannot be used.
    put_bytes(to, out.bytes.data(), length);
  }
  wz_no_flags_free(table);
  *value_bytes = intervall_length;
  return total;
}

int write_header(const bit_buffer* out, const table_group* group, uint32_t header_length,
                 uint32_t trees, uint32_t total_symbols, uint32_t value_bytes,
                 uint64_t data_length) {
  // The packed lengths and prefix width come from compress_isam_file, so this must follow the row
  // pass. The last field is a byte width chosen by data length: 65535 gives 2, 65536 gives 3,
  // 16777216 gives 4.
  const packed_file_header header{header_length,
                                  group->min_packed_length,
                                  group->max_packed_length,
                                  total_symbols,
                                  value_bytes,
                                  static_cast<uint16_t>(trees),
                                  static_cast<uint8_t>(group->prefix_bytes),
                                  static_cast<uint8_t>(data_length < (1u << 16)   ? 2
                                                       : data_length < (1u << 24) ? 3
                                                                                  : 4)};
  uchar bytes[ISAM_PACK_HEADER_LENGTH];
  isam_pack_header_encode(header, bytes);
  if (out->test_only) return 0;
  // Written straight to the file, past the bit buffer, whose position does not move.
  return wz_pwrite(out->fd, bytes, sizeof bytes, 0,
                   WZ_ALL_OR_ERROR | WZ_REPORT | WZ_WAIT_IF_FULL) != 0;
}

// _nisam_read_pack_info: a compressed table's header, field descriptions
// and decoding trees, read once per share when the table is opened.
//
// Memory: share->decode_trees holds the decode_tree array with every value
// tree's distinct values behind it; share->decode_tables holds every tree's
// decoding table, sized first for the worst case (2 x elements entries and
// a full quick table per tree) and shrunk to what the tables use.  The raw
// header bytes live in a buffer of their own until the tables are built.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "engine/header_format.h"
#include "engine/nisam.h"
#include "engine/nisam_pack.h"
#include "engine/nisam_records.h"
#include "engine/pack_bits.h"
#include "engine/pack_header_format.h"
#include "runtime/wz_alloc.h"
#include "runtime/wz_file.h"
#include "runtime/wz_fsops.h"
#include "runtime/wz_sys.h"

uint32_t nisam_quick_table_bits = ISAM_MAX_QUICK_TABLE_BITS;

namespace {

// What the trees read so far have used of the allocations.
struct tree_area {
  uint16_t* tables;
  size_t table_room;     // entries
  size_t table_used;
  uchar* values;
  uint32_t value_used;
  uint32_t elements_left;
  uint32_t value_bytes_left;
  uint32_t budget;       // quick-table bits
};

// Depth of the deepest leaf of a checked flat table of `entries` entries
// (1 for a pair of leaves).  Links only lead forward, so one pass sees
// every pair's depth before its entries.
uint32_t find_longest_bitstream(const uint16_t* table, uint32_t entries) {
  uint16_t depth[ISAM_PACK_MAX_BYTE_ELEMENTS];  // per pair
  depth[0] = 1;
  uint32_t longest = 1;
  for (uint32_t p = 0; p < entries; p++) {
    uint32_t d = depth[p / 2];
    if (table[p] & ISAM_PACK_LEAF)
      longest = std::max(longest, d);
    else
      depth[(p + table[p]) / 2] = static_cast<uint16_t>(d + 1);
  }
  return longest;
}

// Fills the 2^bits quick-table entries from `at` with a leaf whose code is
// q - bits long.
void fill_quick_table(uint16_t* at, uint32_t bits, uint32_t q, uint16_t leaf) {
  uint16_t value = static_cast<uint16_t>(leaf | (q - bits) << 8);
  for (uint32_t i = 0; i < (1u << bits); i++) at[i] = value;
}

// Lays the subtree of the flat table's pair `pair` out at `pos` of table:
// the pair, the left subtree right behind it, the right one after that,
// links as distances from their entries.  Returns the next free position.
// Recursion is bounded by the depth of a byte tree (below 256).
size_t copy_decode_table(uint16_t* table, size_t pos, const uint16_t* flat, uint32_t pair) {
  size_t next = pos + 2;
  for (uint32_t side = 0; side < 2; side++) {
    uint16_t entry = flat[pair + side];
    if (entry & ISAM_PACK_LEAF) {
      table[pos + side] = entry;
    } else {
      table[pos + side] = static_cast<uint16_t>(next - (pos + side));
      next = copy_decode_table(table, next, flat, pair + side + entry);
    }
  }
  return next;
}

// Places the children of the flat table's pair `pair`, reached by the code
// prefix `prefix` with `bits` of the q quick-table bits still to place.
// Recursion is bounded by q.
void make_quick_table(uint16_t* table, const uint16_t* flat, uint32_t pair, size_t* next,
                      uint32_t prefix, uint32_t bits, uint32_t q) {
  bits--;
  for (uint32_t side = 0; side < 2; side++) {
    uint32_t code = prefix | side << bits;
    uint16_t entry = flat[pair + side];
    if (entry & ISAM_PACK_LEAF) {
      fill_quick_table(table + code, bits, q, entry);
    } else if (bits == 0) {
      table[code] = static_cast<uint16_t>(*next);
      *next = copy_decode_table(table, *next, flat, pair + side + entry);
    } else {
      make_quick_table(table, flat, pair + side + entry, next, code, bits, q);
    }
  }
}

// Reads one tree into the next free places of the area.  0 or 127.
int read_huff_table(unpack_bit_buffer* bits, decode_tree* tree, tree_area* area,
                    packed_tree_info* info) {
  if (int error =
          isam_pack_tree_head_decode(bits, area->elements_left, area->value_bytes_left, info))
    return error;
  const uint32_t entries = 2 * info->elements - 2;
  // Room: a value tree's entries; a byte tree's quick table and copies of
  // at most all its entries.  The header's totals bound both.
  size_t need = info->value_tree ? entries : (size_t{1} << area->budget) + entries;
  if (area->table_room - area->table_used < need) return ISAM_E_DATA_CRASHED;
  uint16_t* at = area->tables + area->table_used;
  *tree = decode_tree{};
  tree->table_start = static_cast<uint32_t>(area->table_used);
  tree->elements = info->elements;
  if (info->value_tree) {
    tree->values = area->values + area->value_used;
    tree->value_bytes = info->value_bytes;
    if (int error = isam_pack_tree_body_decode(bits, *info, at, tree->values)) return error;
    area->table_used += entries;
    area->value_used += info->value_bytes;
    area->value_bytes_left -= info->value_bytes;
  } else {
    uint16_t flat[ISAM_PACK_TREE_SCRATCH];
    if (int error = isam_pack_tree_body_decode(bits, *info, flat, nullptr)) return error;
    uint32_t q = std::min(find_longest_bitstream(flat, entries), area->budget);
    size_t next = size_t{1} << q;
    make_quick_table(at, flat, 0, &next, 0, q, q);
    tree->quick_table_bits = q;
    area->table_used += next;
  }
  area->elements_left -= info->elements;
  return 0;
}

// Gives the keys the compressed file's data-pointer width.  0 or 127 (a key
// that would no longer fit its buffers).
int fix_key_lengths(isam_share* share, uint32_t pointer_bytes) {
  const int32_t grow = static_cast<int32_t>(pointer_bytes) -
                       static_cast<int32_t>(share->base.data_pointer_bytes);
  for (uint32_t k = 0; k < share->base.keys; k++) {
    isam_keydef key = share->keydefs[k];
    for (uint16_t* length : {&key.key_length, &key.min_length, &key.max_length}) {
      int32_t fixed = *length + grow;
      if (fixed < 0 || fixed > 0xFFFF) return ISAM_E_DATA_CRASHED;
      *length = static_cast<uint16_t>(fixed);
    }
    key.seg[key.segment_count].length = static_cast<uint16_t>(pointer_bytes);
    if (!isam_key_fits(key, share->base)) return ISAM_E_DATA_CRASHED;
  }
  for (uint32_t k = 0; k < share->base.keys; k++) {
    isam_keydef* key = &share->keydefs[k];
    key->key_length = static_cast<uint16_t>(key->key_length + grow);
    key->min_length = static_cast<uint16_t>(key->min_length + grow);
    key->max_length = static_cast<uint16_t>(key->max_length + grow);
    key->seg[key->segment_count].length = static_cast<uint16_t>(pointer_bytes);
  }
  share->active_pointer_bytes = pointer_bytes;
  return 0;
}

// The allocations of one read, freed unless handed to the share.
struct pack_work {
  decode_tree* trees = nullptr;
  uint16_t* tables = nullptr;
  uchar* stream = nullptr;
  ~pack_work() {
    wz_no_flags_free(trees);
    wz_no_flags_free(tables);
    wz_no_flags_free(stream);
  }
};

// Decodes the field descriptions and trees of the stream.  0 or 127.
int read_trees(isam_share* share, const packed_file_header& header, pack_work* work,
               tree_area* area, unpack_bit_buffer* bits) {
  // Field descriptions, checked against their trees once those are read.
  const uint32_t tree_bits = isam_pack_tree_number_bits(header.trees);
  for (uint32_t f = 0; f < share->base.fields; f++) {
    packed_field_info info;
    isam_pack_field_decode(bits, tree_bits, &info);
    if (info.tree >= header.trees) return ISAM_E_DATA_CRASHED;
    isam_recinfo* field = &share->fields[f];
    field->base_type = info.base_type;
    field->pack_type = info.pack_flags;
    field->space_length_bits = info.space_length_bits;
    field->huff_tree = &work->trees[info.tree];
  }
  align_bit_buffer(bits);

  for (uint32_t t = 0; t < header.trees; t++) {
    packed_tree_info info;
    if (int error = read_huff_table(bits, &work->trees[t], area, &info)) return error;
  }
  if (int error = isam_pack_stream_end_check(bits)) return error;

  for (uint32_t f = 0; f < share->base.fields; f++) {
    isam_recinfo* field = &share->fields[f];
    const decode_tree& tree = *field->huff_tree;
    packed_tree_info kind{};
    kind.value_tree = tree.quick_table_bits == 0;
    kind.elements = tree.elements;
    kind.value_bytes = tree.value_bytes;
    packed_field_info info{field->base_type, field->pack_type, field->space_length_bits, 0};
    if (int error = isam_pack_field_check(info, isam_field_span(*field), kind)) return error;
    field->unpack = get_unpack_function(field);
  }
  return 0;
}

void clear_fields(isam_share* share) {
  for (uint32_t f = 0; f < share->base.fields; f++) {
    isam_recinfo* field = &share->fields[f];
    field->unpack = nullptr;
    field->base_type = field->space_length_bits = field->pack_type = 0;
    field->huff_tree = nullptr;
  }
}

}  // namespace

int _nisam_read_pack_info(isam_info* info, bool fix_keys) {
  isam_share* share = info->share;
  nisam_quick_table_bits =
      std::clamp(nisam_quick_table_bits, ISAM_MIN_QUICK_TABLE_BITS, ISAM_MAX_QUICK_TABLE_BITS);
  const uint32_t budget = nisam_quick_table_bits;

  uchar head[ISAM_PACK_HEADER_LENGTH];
  wz_errno = 0;
  if (wz_pread(info->data_fd, head, sizeof head, 0, WZ_ALL_OR_ERROR) == WZ_IO_ERROR) {
    if (!wz_errno) wz_errno = ISAM_E_END_OF_FILE;
    return 1;
  }
  struct stat file;
  if (wz_fstat(info->data_fd, &file, 0)) return 1;
  packed_file_header header;
  if (isam_pack_header_decode(head, static_cast<uint64_t>(file.st_size), &header)) {
    wz_errno = ISAM_E_DATA_CRASHED;
    return 1;
  }

  // Sizes in 64 bits; the header decoder bounded the counts by its length.
  pack_work work;
  const size_t table_room =
      2 * size_t{header.elements} + (size_t{1} << budget) * header.trees;
  const size_t stream_length = header.header_length - ISAM_PACK_HEADER_LENGTH;
  work.trees = static_cast<decode_tree*>(wz_malloc(
      header.trees * sizeof(decode_tree) + header.value_bytes, WZ_ZERO_FILL));
  if (!work.trees) return 1;
  work.tables = static_cast<uint16_t*>(
      wz_malloc(std::max<size_t>(table_room, 1) * sizeof(uint16_t), WZ_ZERO_FILL));
  if (!work.tables) return 1;
  work.stream = static_cast<uchar*>(wz_malloc(std::max<size_t>(stream_length, 1), 0));
  if (!work.stream) return 1;
  if (stream_length && wz_pread(info->data_fd, work.stream, stream_length, ISAM_PACK_HEADER_LENGTH,
                                WZ_ALL_OR_ERROR) == WZ_IO_ERROR) {
    if (!wz_errno) wz_errno = ISAM_E_END_OF_FILE;
    return 1;
  }

  unpack_bit_buffer bits;
  init_bit_buffer(&bits, work.stream, stream_length);
  tree_area area{work.tables,
                 table_room,
                 0,
                 reinterpret_cast<uchar*>(work.trees + header.trees),
                 0,
                 header.elements,
                 header.value_bytes,
                 budget};
  int error = read_trees(share, header, &work, &area, &bits);
  if (!error && fix_keys) error = fix_key_lengths(share, header.pointer_bytes);
  if (error) {
    clear_fields(share);
    wz_errno = error;
    return 1;
  }

  // Shrink the tables to what they use; the trees find theirs by offset.
  work.tables = static_cast<uint16_t*>(wz_realloc(
      work.tables, std::max<size_t>(area.table_used, 1) * sizeof(uint16_t), WZ_KEEP_ON_ERROR));
  for (uint32_t t = 0; t < header.trees; t++)
    work.trees[t].table = work.tables + work.trees[t].table_start;

  share->data_start = header.header_length;
  share->pack_prefix_bytes = header.prefix_bytes;
  share->min_pack_row = header.min_row;
  share->max_pack_row = header.max_row;
  share->base.packed_record_length = std::max(share->base.packed_record_length, header.max_row);
  share->base.min_block_length = header.prefix_bytes + header.min_row;
  share->decode_trees = work.trees;
  share->decode_tables = work.tables;
  work.trees = nullptr;
  work.tables = nullptr;
  return 0;
}

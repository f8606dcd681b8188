// Key pages for tests, written and read from the byte layout alone (no
// engine code): a builder of whole B-trees from sorted keys, a walker that
// reads a whole tree back with its checks, a builder of keys from rows and
// an independent model of the order of keys.
//
// Layout used (see engine/keypage_format.h and engine/key_format.h):
//   page: u16 used length (bit 15: node page), then on a node page child 0
//   and for each key its stored form, data pointer and the child after it;
//   on a leaf the keys with their data pointers.  Child pointers hold the
//   page position / 512, data pointers the row number (fixed rows) or
//   position, both little-endian in their widths.
//   stored key, per segment: plain (length bytes); space-packed (count,
//   bytes); prefix-packed first segment (b < 0x80: whole, b bytes; 0x80:
//   as the previous key's; 0x80 + m: m bytes of the previous key's, then a
//   count and the bytes when space-packed, else length - m bytes).
//   expanded segments (what the builder takes and the walker gives): per
//   segment its bytes, a space-packed one as a count byte and its bytes.
//
// Built by: tests/support/key_tree.cc.  Used by: tests/engine/search_test.cc,
// tests/engine/read_key_test.cc, tests/engine/key_format_test.cc,
// tests/engine/key_compare_test.cc, tests/engine/key_insert_test.cc,
// tests/engine/key_insert_model_test.cc, tests/engine/pack_keys_test.cc,
// tests/engine/row_undo_test.cc, tests/engine/engine_model_pack_test.cc.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/nisam_records.h"

namespace wz_test {

struct KeySegmentLayout {
  uint8_t type = 0;
  uint16_t start = 0;  // in the record
  uint16_t length = 0;
  bool space_packed = false;
  bool prefix_packed = false;
  bool descending = false;
};

struct KeyLayout {
  std::vector<KeySegmentLayout> segments;
  bool variable = false;    // stored segment by segment (key flags 2 or 4)
  uint32_t key_length = 0;  // fixed keys: bytes of a key with its data pointer
  uint32_t data_pointer_bytes = 0;
  uint32_t child_pointer_bytes = 0;
  uint32_t block_length = 0;
  uint32_t key_start = 0;  // pages lie on the 1024-byte grid from here
};

// The layout of index k of an open table.
KeyLayout key_layout(const isam_share* share, uint32_t k);

// A key in index order: its expanded segments (no data pointer) and its
// data pointer's value.
struct TreeKey {
  std::string segments;
  uint32_t data_pointer = 0;
  bool operator==(const TreeKey&) const = default;
};

// The expanded segments of a row's key.  Text (type 1) is mapped with the
// default collation's strnxfrm (the collation's own definition of order).
std::string key_from_record(const KeyLayout& layout, const uchar* record);

// The search value nisam_rkey takes for a row: the bytes of its first
// `segments` key segments back to back, as the row holds them.
std::string search_value(const KeyLayout& layout, const std::string& record,
                         size_t segments = SIZE_MAX);

// The model's order of two expanded keys' segments: negative, 0 or
// positive.  Text and binary compare as unsigned bytes, a space-packed one
// shorter first; numbers by value (no NaN); numeric text holds whole
// numbers ("-12", " 7") compared by value; descending segments the other
// way round, except that a descending numeric text segment without space
// packing puts two negative numbers the shorter text first and then in
// ascending order, as the stored order of such indexes has it.  Only for
// collations that store sort-key images.
int model_key_order(const KeyLayout& layout, const std::string& a, const std::string& b);
// Index order: the model's order, then the data pointers.
bool model_key_less(const KeyLayout& layout, const TreeKey& a, const TreeKey& b);

// The stored form of a key that follows `previous` on a page (null: the
// page's first key), without its data pointer.
std::string store_key(const KeyLayout& layout, const TreeKey& key, const TreeKey* previous);

struct TreePage {
  uint64_t pos = 0;
  std::string bytes;  // block_length bytes
};

struct BuiltTree {
  uint32_t root = ISAM_NO_LINK;
  uint64_t end = 0;  // after the last page
  int height = 0;
  std::vector<TreePage> pages;
};

// A B-tree of the sorted keys, built bottom-up: pages of at most
// keys_per_page keys (fewer when their bytes do not fit), the key after a
// full page going up, pages from first_pos on.  keys_per_page at least 2.
BuiltTree build_tree(const KeyLayout& layout, const std::vector<TreeKey>& sorted,
                     uint32_t keys_per_page, uint64_t first_pos);

// Writes a tree's pages into the index file and makes it index k: its root
// and the file's key length in the state.
void install_tree(const std::string& index_file, uint32_t k, const BuiltTree& tree);
// Patches the state of an index file: root of index k / key_file_length.
void set_key_root(const std::string& index_file, uint32_t k, uint32_t root);
void set_key_file_length(const std::string& index_file, uint32_t length);

struct TreeWalk {
  std::vector<TreeKey> keys;    // in tree order
  std::vector<uint64_t> pages;  // in the order reached
  int height = 0;
  std::string error;  // empty when the tree is sound
};

// Reads the tree of `root` from an index file image: every page on the
// grid within key_file_length, reached once, its used length within the
// block and covered exactly by its entries, every key decodable, all
// leaves at one depth.
TreeWalk walk_tree(const KeyLayout& layout, const std::string& index_image, uint32_t root,
                   uint64_t key_file_length);

// The whole key area of an index file image: every index's tree
// (walk_tree, and its keys in the model's order of segments) and its free
// chain (links of 4 bytes at a free page's start, all ones ending it).  No
// page lies in two trees, twice in a chain, or in a tree and a chain, and
// the pages reached and the free ones cover key_start .. key_file_length
// exactly.
struct IndexFileCheck {
  std::vector<TreeWalk> trees;                    // by index
  std::vector<std::vector<uint64_t>> free_pages;  // by index, in chain order
  std::string error;                              // empty when the file is sound
};
IndexFileCheck check_index_file(const std::vector<KeyLayout>& layouts,
                                const std::string& index_image,
                                const std::vector<uint32_t>& roots,
                                const std::vector<uint32_t>& free_heads,
                                uint64_t key_file_length);

}  // namespace wz_test

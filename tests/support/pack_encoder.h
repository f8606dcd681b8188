// An independent writer of compressed data files, for tests: Huffman codes
// from counts, an MSB-first bit writer and the file layout, written from the
// layout alone (no engine code), so that the engine's reader is checked
// against something it does not share.
//
// The file: a 32-byte header (magic FE FE 06 01, header length, shortest
// and longest row, tree elements, value bytes, u16 trees, u8 prefix width,
// u8 pointer width, 4 zero bytes; little-endian); from offset 32 a bit
// stream of field descriptions (4 bits type, 4 bits flags, 4 bits count
// width or zero count, max_bit(trees - 1) bits tree number), aligned, then
// the trees (1 bit kind; byte tree: 8 bits smallest byte, 9 bits elements;
// value tree: 15 bits elements, 16 bits value bytes; 5 bits leaf width,
// 5 bits offset width; 2n - 2 entries, a link as 1 + offset, a leaf as 0 +
// value; aligned; a value tree's value bytes); then the rows, each a
// little-endian length prefix and its bit string; then 7 zero bytes.
//
// Built by: tests/support/CMakeLists.txt (wzpackencoder).  Used by:
// tests/engine/pack_info_test.cc, tests/engine/pack_rows_test.cc,
// tests/engine/pack_keys_test.cc, tests/engine/engine_model_pack_test.cc,
// bench/pack_decode_bench.cc.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace wz_test {

// Bits appended most significant first.
class BitWriter {
 public:
  // The low `count` (0..32) bits of value.
  void put(uint64_t value, unsigned count);
  // Pads the last byte with zero bits.
  void align() { bits_ = (bits_ + 7) / 8 * 8; }
  void put_bytes(const std::string& bytes);
  size_t bit_count() const { return bits_; }
  // The bytes written, the last one padded.
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
  size_t bits_ = 0;
};

// Number of significant bits of v, at least 1.
unsigned significant_bits(uint64_t v);

// How one field is packed.  Types and flags as the file stores them: 0
// normal, 1 end space, 2 pre space, 3 skip zero, 5 constant, 6 distinct
// values, 7 zero; flags 1 (a space count only after a 1 bit, for runs
// longer than `threshold`), 2 (a leading 1 bit for an all-space field), 4
// (the last `count_bits` bytes are zeros and are not coded).
struct PackedField {
  uint32_t length = 0;      // bytes in the record
  uint32_t type = 0;
  uint32_t flags = 0;
  uint32_t count_bits = 0;  // width of a space count, or the zero count with flag 4
  uint32_t threshold = 0;   // flag 1
  uint32_t tree = 0;        // number of the field's tree
};

struct PackedTable {
  std::vector<PackedField> fields;
  // 0: the narrowest prefix that holds the longest row; the pointer width
  // that addresses the data length.
  uint32_t prefix_bytes = 0;
  uint32_t pointer_bytes = 0;
};

// One Huffman tree as written.
struct PackedTree {
  bool value_tree = false;
  uint32_t min_symbol = 0;
  uint32_t leaf_bits = 0;
  uint32_t offset_bits = 0;
  // Entries in file order: a link is {true, offset}, a leaf {false, symbol}.
  std::vector<std::pair<bool, uint32_t>> entries;
  std::string values;  // value trees: the distinct values back to back
  uint32_t elements = 0;
  // code and its length per symbol (byte, or value number)
  std::map<uint32_t, std::pair<uint32_t, unsigned>> codes;
  unsigned longest_code = 0;
};

// A whole file, in pieces a test may change before joining them.
struct PackedImage {
  uint32_t header_length = 0;
  uint32_t min_row = 0;
  uint32_t max_row = 0;
  uint32_t elements = 0;
  uint32_t value_bytes = 0;
  uint32_t trees = 0;
  uint32_t prefix_bytes = 0;
  uint32_t pointer_bytes = 0;
  std::string stream;               // bytes 32 .. header_length
  std::vector<std::string> rows;    // each row's bit string
  std::vector<PackedTree> tree_list;

  // The 32-byte header from the fields above.
  std::string header() const;
  // Header, stream, rows with their prefixes, 7 zero bytes.
  std::string file() const;
  // Position of row i in file() and the end of the last row (the data
  // length the index's state must hold).
  uint64_t row_position(size_t i) const;
  uint64_t data_length() const;
};

// The bytes from offset 32 to the header length: the fields' descriptions
// and the trees, as given (a test may change a tree before writing it).
std::string packed_stream(const PackedTable& table, const std::vector<PackedTree>& trees);

// Encodes the records (each as long as the fields together).  Throws
// std::invalid_argument when a record cannot be written as the fields say
// (a count wider than its bits, a cut byte that is not zero, a constant
// field that changes, a zero field that is not zero).
PackedImage encode_packed(const PackedTable& table, const std::vector<std::string>& records);

}  // namespace wz_test

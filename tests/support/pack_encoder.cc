/*
 * Encodes fixed-length records into an in-memory image of a Huffman-packed table. encode_packed
 * checks the field list, then runs encode_field over the records twice: first through a CountSink
 * that gathers symbol counts in TreeCounts, then, once build_tree has turned the counts into
 * codes, through a WriteSink that fills one BitWriter per row. Between the passes packed_stream
 * writes the field descriptions and the trees as a bit stream. PackedImage joins the header, that
 * stream and the length-prefixed rows. Input that fails a check throws std::invalid_argument.
 */
#include "tests/support/pack_encoder.h"

#include <algorithm>
#include <memory>
#include <queue>

namespace wz_test {

namespace {

// The sum of what PackedImage::header writes: 4 leading bytes, five 4-byte numbers, 2 + 1 + 1
// bytes and 4 zero bytes. row_position and header_length rely on it, so a change to the header
// must change it too.
constexpr unsigned kHeaderLength = 32;
// Zero bytes that file() adds after the last row; data_length() does not count them.
constexpr unsigned kTail = 7;

void store_le(std::string* to, uint64_t value, unsigned width) {
  for (unsigned i = 0; i < width; i++, value >>= 8) to->push_back(static_cast<char>(value & 0xFF));
}

[[noreturn]] void refuse(const std::string& why) {
  throw std::invalid_argument("packed encoder: " + why);
}

// What a field's encoding produces: flag and count bits, byte codes of its
// tree, value codes of its tree.  The first pass counts, the second writes.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void bits(uint32_t value, unsigned count) = 0;
  virtual void byte(uint32_t tree, unsigned char b) = 0;
  virtual void value(uint32_t tree, const std::string& v) = 0;
};

// True for an empty range, so a field of length 0 counts both as all spaces and as all zeros.
bool all_of(const std::string& s, size_t from, size_t to, char c) {
  for (size_t i = from; i < to; i++)
    if (s[i] != c) return false;
  return true;
}

void put_count(Sink* sink, const PackedField& f, size_t n) {
  // With 3 count bits the largest count is 7: 8 >> 3 is 1 and is refused.
  if (f.count_bits < 32 && n >> f.count_bits) refuse("a count wider than its bits");
  sink->bits(static_cast<uint32_t>(n), f.count_bits);
}

void put_bytes(Sink* sink, const PackedField& f, const std::string& v, size_t from, size_t to) {
  for (size_t i = from; i < to; i++) sink->byte(f.tree, static_cast<unsigned char>(v[i]));
}

// The bits of one field's value, as its type and flags say.
void encode_field(const PackedField& f, const std::string& v, Sink* sink) {
  // Both passes run this same code, so a symbol written in the second was counted in the first and
  // has a code.
  const size_t len = v.size();
  // For type 0 the space flag is tested first, so flag 4 has no effect beside it.
  const bool space_flag = f.flags & 2, selected = f.flags & 1, zero_fill = f.flags & 4;
  switch (f.type) {
    case 0:
      if (space_flag) {
        bool spaces = all_of(v, 0, len, ' ');
        sink->bits(spaces, 1);
        if (!spaces) put_bytes(sink, f, v, 0, len);
      } else if (zero_fill) {
        // Here count_bits is a number of bytes: that many zeros are cut from the end of the value
        // with no mark in the row, so anything else there would be lost. The length is tested
        // first because len - count_bits would wrap below zero.
        if (f.count_bits > len || !all_of(v, len - f.count_bits, len, '\0'))
          refuse("cut bytes that are not zeros");
        put_bytes(sink, f, v, 0, len - f.count_bits);
      } else {
        put_bytes(sink, f, v, 0, len);
      }
      return;
    case 1:
    case 2: {
      if (space_flag) {
        bool spaces = all_of(v, 0, len, ' ');
        sink->bits(spaces, 1);
        if (spaces) return;
      }
      size_t n = 0;
      if (f.type == 1)
        while (n < len && v[len - 1 - n] == ' ') n++;
      else
        while (n < len && v[n] == ' ') n++;
      if (selected) {
        // Example: "abc" in a type 1 field of 10 bytes has n = 7. Threshold 4 gives a 1 bit, the
        // count 7 and three byte codes; threshold 7 gives a 0 bit and all ten bytes, since n goes
        // back to 0.
        bool counted = n > f.threshold;
        sink->bits(counted, 1);
        if (!counted) n = 0;
        if (counted) put_count(sink, f, n);
      } else {
        put_count(sink, f, n);
      }
      if (f.type == 1)
        put_bytes(sink, f, v, 0, len - n);
      else
        put_bytes(sink, f, v, n, len);
      return;
    }
    case 3: {
      bool zeros = all_of(v, 0, len, '\0');
      sink->bits(zeros, 1);
      if (zeros) return;
      // The same fixed cut as in type 0, but values of all zeros have already left with their
      // single bit.
      size_t cut = zero_fill ? f.count_bits : 0;
      if (cut > len || !all_of(v, len - cut, len, '\0')) refuse("cut bytes that are not zeros");
      put_bytes(sink, f, v, 0, len - cut);
      return;
    }
    case 5:
    case 6:
      // The whole field is one symbol. In a tree with a single value its code is 0 bits long, so
      // the field takes no room in the row.
      sink->value(f.tree, v);
      return;
    case 7:
      // Nothing is written for this type, so any other value would be lost.
      if (!all_of(v, 0, len, '\0')) refuse("a zero field that is not zero");
      return;
    default:
      refuse("a field type without a code");
  }
}

// The symbols of every tree, counted.
struct TreeCounts {
  bool value_tree = false;
  std::map<uint32_t, uint64_t> bytes;       // byte -> count
  std::vector<std::string> values;          // in order of first appearance
  std::vector<uint64_t> value_counts;
  // The position of a value in `values`, which is also its symbol number in the tree.
  std::map<std::string, uint32_t> value_index;
};

class CountSink : public Sink {
 public:
  explicit CountSink(std::vector<TreeCounts>* trees) : trees_(trees) {}
  // Flags and counts go out as plain bits, so they belong to no tree.
  void bits(uint32_t, unsigned) override {}
  void byte(uint32_t tree, unsigned char b) override { (*trees_)[tree].bytes[b]++; }
  void value(uint32_t tree, const std::string& v) override {
    TreeCounts& t = (*trees_)[tree];
    // emplace leaves a known value alone and returns its entry, so a repeat only raises the count.
    auto [it, fresh] = t.value_index.emplace(v, static_cast<uint32_t>(t.values.size()));
    if (fresh) {
      // The stream holds the values back to back without their lengths, so they must all have the
      // same one.
      if (!t.values.empty() && t.values[0].size() != v.size())
        refuse("one value tree for fields of different lengths");
      t.values.push_back(v);
      t.value_counts.push_back(0);
    }
    t.value_counts[it->second]++;
  }

 private:
  std::vector<TreeCounts>* trees_;
};

// Keeps references and a pointer only, so the counts, the trees and the writer must outlive it.
class WriteSink : public Sink {
 public:
  WriteSink(const std::vector<TreeCounts>& counts, const std::vector<PackedTree>& trees,
            BitWriter* out)
      : counts_(counts), trees_(trees), out_(out) {}
  void bits(uint32_t value, unsigned count) override { out_->put(value, count); }
  void byte(uint32_t tree, unsigned char b) override {
    const auto& [code, length] = trees_[tree].codes.at(b);
    out_->put(code, length);
  }
  void value(uint32_t tree, const std::string& v) override {
    const auto& [code, length] = trees_[tree].codes.at(counts_[tree].value_index.at(v));
    out_->put(code, length);
  }

 private:
  const std::vector<TreeCounts>& counts_;
  const std::vector<PackedTree>& trees_;
  BitWriter* out_;
};

// A node without a left child is a leaf; an inner node has both children and its symbol is not
// used. The pointers do not own: the vector in build_tree does.
struct Node {
  uint64_t count;
  uint32_t order;  // ties: the earlier node first
  uint32_t symbol;
  Node* left = nullptr;
  Node* right = nullptr;
};

// Lays out the pair of `node` at entry p; returns the next free entry.
size_t lay_out(const Node* node, size_t p, PackedTree* tree, uint32_t* max_offset) {
  size_t next = p + 2;
  const Node* children[2] = {node->left, node->right};
  for (size_t side = 0; side < 2; side++) {
    const Node* child = children[side];
    if (!child->left) {
      tree->entries[p + side] = {false, child->symbol};
    } else {
      // Counted from the entry itself, not from its pair: for a child pair at 2, the left entry at
      // 0 holds 2, the right entry at 1 would hold 1.
      uint32_t offset = static_cast<uint32_t>(next - (p + side));
      *max_offset = std::max(*max_offset, offset);
      tree->entries[p + side] = {true, offset};
      // The left subtree is laid out whole before the right child gets its pair, so `next` must
      // come back from the call.
      next = lay_out(child, next, tree, max_offset);
    }
  }
  return next;
}

// Left adds a 0 bit and right a 1 bit. The first step ends up as the highest bit, which
// BitWriter::put writes first.
void assign_codes(const Node* node, uint32_t code, unsigned length, PackedTree* tree) {
  if (!node->left) {
    // On a longer path the first steps have been shifted out of the 32-bit code.
    if (length > 32) refuse("a code longer than 32 bits");
    tree->codes[node->symbol] = {code, length};
    tree->longest_code = std::max(tree->longest_code, length);
    return;
  }
  assign_codes(node->left, code << 1, length + 1, tree);
  assign_codes(node->right, code << 1 | 1, length + 1, tree);
}

// A Huffman tree over (symbol, count) pairs in symbol order.
PackedTree build_tree(const std::vector<std::pair<uint32_t, uint64_t>>& symbols, bool value_tree) {
  PackedTree tree;
  tree.value_tree = value_tree;
  tree.elements = static_cast<uint32_t>(symbols.size());
  // Owns the nodes. Their addresses stay fixed while the vector grows, which the queue and the
  // child pointers need.
  std::vector<std::unique_ptr<Node>> nodes;
  // priority_queue keeps the largest on top, so the comparison is turned round to get the smallest
  // count. The tie rule makes the tree depend on the input alone.
  auto later = [](const Node* a, const Node* b) {
    return a->count != b->count ? a->count > b->count : a->order > b->order;
  };
  std::priority_queue<Node*, std::vector<Node*>, decltype(later)> queue(later);
  for (const auto& [symbol, count] : symbols) {
    nodes.push_back(std::make_unique<Node>(Node{count, static_cast<uint32_t>(nodes.size()), symbol}));
    queue.push(nodes.back().get());
  }
  // Counts 5, 1, 1 for symbols 0, 1, 2: symbols 1 and 2 join with count 2, then that node goes
  // left of symbol 0. The codes are 1, 00 and 01.
  while (queue.size() > 1) {
    Node* a = queue.top();
    queue.pop();
    Node* b = queue.top();
    queue.pop();
    nodes.push_back(std::make_unique<Node>(
        Node{a->count + b->count, static_cast<uint32_t>(nodes.size()), 0, a, b}));
    queue.push(nodes.back().get());
  }
  // `symbols` must not be empty, or there is no top to read.
  const Node* root = queue.top();
  // Starting at 2 keeps offset_bits at 2 or more, even in a tree without links.
  uint32_t max_offset = 2;
  if (root->left) {
    // n leaves make n - 1 inner nodes with two entries each.
    tree.entries.resize(2 * symbols.size() - 2);
    lay_out(root, 0, &tree, &max_offset);
    assign_codes(root, 0, 0, &tree);
  } else {
    tree.codes[root->symbol] = {0, 0};
  }
  tree.offset_bits = significant_bits(max_offset);
  tree.min_symbol = value_tree ? 0 : symbols.front().first;
  // Leaves are stored as distances from min_symbol: bytes 65 to 72 need significant_bits(7) = 3
  // bits. front() and back() are the lowest and highest only because the symbols come in ascending
  // order.
  tree.leaf_bits = significant_bits(symbols.back().first - tree.min_symbol);
  return tree;
}

}  // namespace

// Writes the low `count` bits, highest first, filling each byte from its top bit: put(5, 4) into
// an empty writer gives 0x50. A count of 0 writes nothing, as the empty code of a one-symbol tree
// needs.
void BitWriter::put(uint64_t value, unsigned count) {
  for (unsigned i = count; i-- > 0; bits_++) {
    if (bits_ / 8 >= bytes_.size()) bytes_.push_back('\0');
    if (value >> i & 1) bytes_[bits_ / 8] = static_cast<char>(bytes_[bits_ / 8] | 0x80 >> bits_ % 8);
  }
}

void BitWriter::put_bytes(const std::string& bytes) {
  for (unsigned char b : bytes) put(b, 8);
}

// Zero takes 1 bit too; 7 gives 3 and 8 gives 4.
unsigned significant_bits(uint64_t v) {
  unsigned bits = 1;
  while (v >>= 1) bits++;
  return bits;
}

std::string PackedImage::header() const {
  std::string h = "\xFE\xFE\x06\x01";
  store_le(&h, header_length, 4);
  store_le(&h, min_row, 4);
  store_le(&h, max_row, 4);
  store_le(&h, elements, 4);
  store_le(&h, value_bytes, 4);
  store_le(&h, trees, 2);
  store_le(&h, prefix_bytes, 1);
  store_le(&h, pointer_bytes, 1);
  store_le(&h, 0, 4);
  return h;
}

std::string PackedImage::file() const {
  std::string f = header() + stream;
  for (const std::string& row : rows) {
    // The prefix holds the length of the row alone, without its own bytes.
    store_le(&f, row.size(), prefix_bytes);
    f += row;
  }
  return f + std::string(kTail, '\0');
}

// The position of the row's length prefix, not of its codes. With i equal to rows.size() it is the
// end of the last row. prefix_bytes must be set first.
uint64_t PackedImage::row_position(size_t i) const {
  uint64_t pos = kHeaderLength + stream.size();
  for (size_t j = 0; j < i; j++) pos += prefix_bytes + rows[j].size();
  return pos;
}

uint64_t PackedImage::data_length() const { return row_position(rows.size()); }

std::string packed_stream(const PackedTable& table, const std::vector<PackedTree>& trees) {
  BitWriter stream;
  const size_t tree_count = trees.size();
  // Wide enough for the highest tree number: 3 trees give significant_bits(2) = 2. The test keeps
  // 0 - 1 from wrapping when there are no trees.
  unsigned tree_bits = significant_bits(tree_count ? tree_count - 1 : 0);
  for (const PackedField& f : table.fields) {
    stream.put(f.type, 4);
    stream.put(f.flags, 4);
    stream.put(f.count_bits, 4);
    stream.put(f.tree, tree_bits);
  }
  stream.align();
  for (const PackedTree& tree : trees) {
    stream.put(tree.value_tree, 1);
    if (tree.value_tree) {
      stream.put(tree.elements, 15);
      stream.put(tree.values.size(), 16);
    } else {
      stream.put(tree.min_symbol, 8);
      stream.put(tree.elements, 9);
    }
    stream.put(tree.leaf_bits, 5);
    stream.put(tree.offset_bits, 5);
    for (const auto& [link, v] : tree.entries) {
      stream.put(link, 1);
      if (link)
        stream.put(v, tree.offset_bits);
      else
        stream.put(v - tree.min_symbol, tree.leaf_bits);
    }
    stream.align();
    // Empty for a byte tree, so this adds nothing there.
    stream.put_bytes(tree.values);
  }
  return stream.bytes();
}

PackedImage encode_packed(const PackedTable& table, const std::vector<std::string>& records) {
  uint32_t tree_count = 0;
  size_t record_length = 0;
  for (const PackedField& f : table.fields) {
    // Tree numbers serve as indexes, so a number that no field uses still gets a tree if a higher
    // one is used.
    tree_count = std::max(tree_count, f.tree + 1);
    record_length += f.length;
  }
  std::vector<TreeCounts> counts(tree_count);
  for (const PackedField& f : table.fields)
    if (f.type == 5 || f.type == 6) counts[f.tree].value_tree = true;
  // Type 7 may name a value tree, since it sends no symbols.
  for (const PackedField& f : table.fields)
    if (counts[f.tree].value_tree && f.type != 5 && f.type != 6 && f.type != 7)
      refuse("a byte field on a value tree");

  // Pass 1: count the symbols of every tree.
  auto each_field = [&](const std::string& record, Sink* sink) {
    // substr would return a short field at the end of a short record without an error.
    if (record.size() != record_length) refuse("a record of the wrong length");
    size_t offset = 0;
    for (const PackedField& f : table.fields) {
      encode_field(f, record.substr(offset, f.length), sink);
      offset += f.length;
    }
  };
  CountSink counter(&counts);
  for (const std::string& record : records) each_field(record, &counter);

  PackedImage image;
  for (uint32_t t = 0; t < tree_count; t++) {
    TreeCounts& c = counts[t];
    std::vector<std::pair<uint32_t, uint64_t>> symbols;
    if (c.value_tree) {
      // Tested over the whole tree, so values from a type 6 field that shares it count as well.
      for (const PackedField& f : table.fields)
        if (f.tree == t && f.type == 5 && c.values.size() > 1) refuse("a constant that changes");
      if (c.values.empty()) refuse("a value tree without values");
      bool distinct = false;
      for (const PackedField& f : table.fields) distinct |= f.tree == t && f.type == 6;
      // The partner must differ from the lone value: zeros, or bytes of 1 if the value is itself
      // zeros. The value then has a 1-bit code instead of an empty one.
      if (distinct && c.values.size() == 1) {  // a second value, never used
        c.values.push_back(std::string(c.values[0].size(), '\0') == c.values[0]
                               ? std::string(c.values[0].size(), '\x01')
                               : std::string(c.values[0].size(), '\0'));
        c.value_counts.push_back(0);
      }
      for (uint32_t i = 0; i < c.values.size(); i++) symbols.push_back({i, c.value_counts[i]});
    } else {
      for (const auto& [b, n] : c.bytes) symbols.push_back({b, n});
      if (symbols.empty()) symbols = {{0, 0}, {1, 0}};
      // A byte tree gets two symbols at least. A lone 65 is joined by 64 in front, a lone 0 by 1
      // behind, which keeps the ascending order build_tree needs.
      if (symbols.size() == 1) {
        uint32_t b = symbols[0].first;
        if (b == 0)
          symbols.push_back({1, 0});
        else
          symbols.insert(symbols.begin(), {b - 1, 0});
      }
    }
    PackedTree tree = build_tree(symbols, c.value_tree);
    // Joined in symbol order, so value i starts at i times the common length.
    for (const std::string& v : c.values) tree.values += v;
    image.elements += tree.elements;
    image.value_bytes += static_cast<uint32_t>(tree.values.size());
    image.tree_list.push_back(std::move(tree));
  }

  image.stream = packed_stream(table, image.tree_list);
  image.header_length = static_cast<uint32_t>(kHeaderLength + image.stream.size());
  image.trees = tree_count;

  // Pass 2: the rows.
  for (const std::string& record : records) {
    BitWriter row;
    WriteSink writer(counts, image.tree_list, &row);
    each_field(record, &writer);
    row.align();
    image.rows.push_back(row.bytes());
  }
  // Starts at the top so that the first row lowers it; without records it stays 0.
  image.min_row = records.empty() ? 0 : UINT32_MAX;
  for (const std::string& row : image.rows) {
    image.min_row = std::min<uint32_t>(image.min_row, static_cast<uint32_t>(row.size()));
    image.max_row = std::max<uint32_t>(image.max_row, static_cast<uint32_t>(row.size()));
  }
  // Unless the table sets it, the longest row decides: 255 bytes fit a 1-byte prefix, 256 need 2
  // and 65536 need 3. This must come before data_length(), which counts the prefixes.
  image.prefix_bytes = table.prefix_bytes ? table.prefix_bytes
                       : image.max_row < 256  ? 1
                       : image.max_row < 65536 ? 2
                                               : 3;
  uint64_t data_length = image.data_length();
  // A data length of 65535 still gives 2 bytes, 65536 gives 3.
  image.pointer_bytes = table.pointer_bytes        ? table.pointer_bytes
                        : data_length < (1u << 16) ? 2
                        : data_length < (1u << 24) ? 3
                                                   : 4;
  return image;
}

}  // namespace wz_test

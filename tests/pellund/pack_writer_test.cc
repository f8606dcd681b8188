// pellund's bit writer against a Python bit packer, and the bytes of field
// descriptions, trees and headers worked out by hand (bit strings packed
// with Python), with the writers' refusals.
#include "programs/pellund/pack_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/pack_header_format.h"
#include "programs/pellund/huff_codes.h"
#include "runtime/wz_file.h"
#include "tests/pellund/pellund_fixture.h"

namespace {

using pellund_test::PellundTest;

class PackWriterTest : public PellundTest {
 protected:
  void SetUp() override {
    make_queue();
    fd_ = wz_create(dir_.file("out").c_str(), 0, O_RDWR | O_TRUNC, WZ_REPORT);
    ASSERT_GE(fd_, 0);
    ASSERT_EQ(init_file_buffer(&buffer_, fd_), 0);
  }
  void TearDown() override {
    end_file_buffer(&buffer_);
    wz_close(fd_, 0);
    PellundTest::TearDown();
  }
  // Everything written so far, as hex.
  std::string written() {
    flush_bits(&buffer_);
    EXPECT_EQ(flush_buffer(&buffer_, UINT64_MAX), 0);
    return wz_test::hex(wz_test::read_file(dir_.file("out")));
  }
  int fd_ = -1;
  bit_buffer buffer_{};
};

// Random values of 1 to 64 bits, byte alignments, buffer writes at random
// points (rows reserving room near the buffer's end) and a buffer that
// grows now and then, against the
// same sequence packed by Python; the file does not depend on when the
// buffer was written.
TEST_F(PackWriterTest, BitsAgainstPython) {
  std::mt19937_64 gen(3939);
  std::string ops;
  uint64_t bits = 0;
  while (bits < 8 * 4 * FILE_BUFFER_LENGTH) {
    switch (gen() % 40) {
      case 0:
        flush_bits(&buffer_);
        bits = (bits + 7) / 8 * 8;
        ops += "a\n";
        break;
      case 1:
        flush_buffer(&buffer_, gen() % 2 ? gen() % 300 : 65000 + gen() % 1000);
        break;
      case 2:  // now and then the buffer grows, bits waiting or not
        if (gen() % 300 == 0) {
          ASSERT_EQ(file_buffer_room(&buffer_, buffer_.length + gen() % 64), 0);
        }
        break;
      default: {
        const uint32_t width = 1 + static_cast<uint32_t>(gen() % (gen() % 4 ? 12 : 64));
        const uint64_t value = width == 64 ? gen() : gen() & ((uint64_t{1} << width) - 1);
        write_bits(&buffer_, value, width);
        bits += width;
        ops += "b " + std::to_string(value) + " " + std::to_string(width) + "\n";
      }
    }
  }
  EXPECT_EQ(buffer_.error_on_write, 0);
  const std::string got = written();
  EXPECT_EQ(file_buffer_position(&buffer_), (bits + 7) / 8);
  wz_test::write_file(dir_.file("ops"), ops);
  int status = -1;
  const std::string want = wz_test::run_command(
      "python3 -c \"import sys\nbits=[]\nfor line in open(sys.argv[1]):\n"
      "  w=line.split()\n"
      "  if w[0]=='a': bits.extend('0'*(-len(bits)%8))\n"
      "  else: bits.extend(format(int(w[1]),'0%sb'%w[2]))\n"
      "bits.extend('0'*(-len(bits)%8))\ns=''.join(bits)\n"
      "sys.stdout.write(bytes(int(s[i:i+8],2) for i in range(0,len(s),8)).hex())\" '" +
          dir_.file("ops") + "'",
      &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the written bytes differ from Python's";
}

TEST_F(PackWriterTest, ValueWiderThanItsBitsFails) {
  write_bits(&buffer_, 5, 3);
  EXPECT_EQ(buffer_.error_on_write, 0);
  write_bits(&buffer_, 4, 2);
  EXPECT_EQ(buffer_.error_on_write, 1);
  EXPECT_EQ(flush_buffer(&buffer_, UINT64_MAX), 1);
  EXPECT_EQ(file_buffer_position(&buffer_), 1u);
}

TEST_F(PackWriterTest, TestModeWritesNothing) {
  buffer_.test_only = true;
  for (int i = 0; i < 100000; i++) write_bits(&buffer_, 0xABC, 12);
  flush_bits(&buffer_);
  EXPECT_EQ(flush_buffer(&buffer_, UINT64_MAX), 0);
  EXPECT_EQ(file_buffer_position(&buffer_), 150000u);
  EXPECT_EQ(wz_test::read_file(dir_.file("out")), "");
}

// Two columns: end space above a threshold of 3-bit counts, and zero fill
// of 2 bytes: 4 + 4 + 4 bits and the tree number each; with one tree the
// number takes 1 bit, with three 2 bits.
TEST_F(PackWriterTest, FieldDescriptions) {
  huffman_tree trees[3] = {};
  trees[0].tree_number = 1;
  trees[2].tree_number = 3;
  column_stats columns[2] = {};
  columns[0].field_type = FT_END_SPACE;
  columns[0].pack_flags = ISAM_PACK_FLAG_SELECTED;
  columns[0].count_bits = 3;
  columns[0].zero_fill = 5;  // not written without the flag
  columns[0].tree = &trees[0];
  columns[1].field_type = FT_NORMAL;
  columns[1].pack_flags = ISAM_PACK_FLAG_ZERO_FILL;
  columns[1].zero_fill = 2;
  columns[1].count_bits = 9;  // not written with it
  columns[1].tree = &trees[0];
  ASSERT_EQ(write_field_info(&buffer_, columns, 2, 1), 0);
  EXPECT_EQ(written(), "11302100");
  columns[1].tree = &trees[2];
  ASSERT_EQ(write_field_info(&buffer_, columns, 2, 3), 0);
  EXPECT_EQ(written(), "11302100113010a0");
}

// A byte tree of 'a' and 'c' (leaf bits max_bit(2) = 2): kind 0, smallest
// 'a', 2 elements, widths 2 and 2, leaves 0 and 2.  A byte tree of a, b,
// c, d once each, ((b c) (a d)): links 2 and 3 (offset bits 2), then the
// leaves.  A constant value tree: kind 1, 1 element, 3 value bytes, widths
// 1 and 2, no entry, then the value.
TEST_F(PackWriterTest, TreesWorkedOutByHand) {
  column_stats two{}, four{}, constant{};
  two.byte_counts['a'] = 1;
  two.byte_counts['c'] = 2;
  for (int b : {'a', 'b', 'c', 'd'}) four.byte_counts[b] = 1;
  init_tree(&constant.values, 0, 0, -1, compare_tree, false, nullptr, nullptr);
  constant.length = 3;
  constant.value_buffer = static_cast<uchar*>(wz_malloc(3, WZ_REPORT));
  memcpy(constant.value_buffer, "K9!", 3);
  constant.value_end = constant.value_buffer + 3;
  *element_key_pointer(tree_insert(&constant.values, constant.value_buffer, 0, &constant)) =
      constant.value_buffer;

  huffman_tree trees[3] = {};
  ASSERT_EQ(make_huff_tree(&trees[0], &two, &queue_), 0);
  ASSERT_EQ(make_huff_tree(&trees[1], &four, &queue_), 0);
  ASSERT_EQ(make_huff_tree(&trees[2], &constant, &queue_), 0);
  for (uint32_t i = 0; i < 3; i++) trees[i].tree_number = i + 1;
  ASSERT_EQ(make_huff_decode_table(trees, 3), 0);
  uint32_t value_bytes = 0;
  EXPECT_EQ(write_huff_tree(&buffer_, trees, 3, &value_bytes, stdout, stderr), 2u + 4u + 1u);
  EXPECT_EQ(written(),
            "3080842080"
            "3081042dca0c"
            "8001000308804b3921");
  EXPECT_EQ(value_bytes, 3u);
  EXPECT_EQ(trees[1].offset_bits, 2u);
  EXPECT_EQ(trees[1].max_offset, 3u);
  for (huffman_tree& tree : trees) {
    wz_no_flags_free(tree.nodes);
    wz_no_flags_free(tree.codes);
  }
  drop_values(&constant);
}

// A balanced subtree of `leaves` leaves from nodes[*next] on.
huffman_element* balanced(std::vector<huffman_element>* nodes, size_t* next, uint32_t first,
                          uint32_t leaves) {
  huffman_element* e = &(*nodes)[(*next)++];
  e->count = leaves;
  if (leaves == 1) {
    e->left = nullptr;
    e->symbol = first;
    return e;
  }
  e->left = balanced(nodes, next, first, leaves / 2);
  e->right = balanced(nodes, next, first + leaves / 2, leaves - leaves / 2);
  return e;
}

// Trees that no column could give, for the writer's refusals: one whose
// shape holds fewer leaves than it claims, and one whose right link passes
// 32767 entries.
TEST_F(PackWriterTest, RefusedTrees) {
  column_stats column{};
  std::vector<huffman_element> nodes(2 * 20000);
  size_t next = 0;
  huffman_tree tree{};
  tree.column = &column;
  tree.tree_number = 1;
  tree.root = balanced(&nodes, &next, 0, 3);
  tree.symbol_count = 4;
  uint32_t value_bytes = 0;
  {
    wz_test::CaptureFd out(1);
    EXPECT_EQ(write_huff_tree(&buffer_, &tree, 1, &value_bytes, stdout, stderr), 0u);
    EXPECT_EQ(out.finish(), "error: Huff-tree-length: 4 != calc_length: 6\n");
  }
  // Left of the root 16385 leaves (16384 pairs, 32768 entries), right a
  // pair: the root's right link spans 32769 entries.
  huffman_element* root = &nodes[next++];
  root->left = balanced(&nodes, &next, 0, 16385);
  root->right = balanced(&nodes, &next, 16385, 2);
  tree.root = root;
  tree.symbol_count = 16387;
  {
    wz_test::CaptureFd err(2);
    EXPECT_EQ(write_huff_tree(&buffer_, &tree, 1, &value_bytes, stdout, stderr), 0u);
    EXPECT_EQ(err.finish(), "Tree offset got too big: 32769, aborted\n");
  }
}

// The header's data-pointer width follows the data length.
TEST_F(PackWriterTest, HeaderPointerWidths) {
  table_group g{};
  g.min_packed_length = 3;
  g.max_packed_length = 300;
  g.prefix_bytes = 2;
  for (auto [length, width] : std::vector<std::pair<uint64_t, int>>{
           {65535, 2}, {65536, 3}, {(1u << 24) - 1, 3}, {1u << 24, 4}}) {
    SCOPED_TRACE(length);
    ASSERT_EQ(write_header(&buffer_, &g, 77, 5, 600, 9, length), 0);
    const std::string file = wz_test::read_file(dir_.file("out"));
    ASSERT_GE(file.size(), ISAM_PACK_HEADER_LENGTH);
    EXPECT_EQ(wz_test::hex(file.substr(0, 32)),
              "fefe0601"
              "4d000000"
              "03000000"
              "2c010000"
              "58020000"
              "09000000"
              "0500"
              "02" +
                  wz_test::hex(std::string(1, static_cast<char>(width))) + "00000000");
  }
}

}  // namespace

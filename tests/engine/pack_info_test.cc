// Reading a compressed file's header and trees when the table is opened:
// a worked example byte for byte, the engine's encoders against the
// independent one, the quick-table budget, the key-length fix, and every
// kind of damaged header refused with 127 (137 for a file shorter than the
// 32-byte header) and nothing left allocated.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/nisam.h"
#include "engine/nisam_pack.h"
#include "engine/nisam_records.h"
#include "engine/pack_header_format.h"
#include "runtime/wz_file.h"
#include "runtime/wz_sys.h"
#include "tests/engine/pack_fixture.h"
#include "tests/support/pack_encoder.h"
#include "tests/support/test_support.h"

namespace {

namespace isam_layout = wz_test::isam_layout;

using engine_test::PackTest;
using engine_test::record_of;
using wz_test::PackedField;
using wz_test::PackedImage;
using wz_test::PackedTable;
using wz_test::PackedTree;
using wz_test::hex;

// Records of a byte field whose byte i appears fib(i) times: a Huffman tree
// of `symbols` leaves that is symbols - 1 deep.
std::vector<std::string> fibonacci_records(unsigned symbols) {
  // The counts start at 1, 1, 2, 3, 5. In a Huffman merge, the sum of the symbols taken so far
  // stays below the count after next, so each step joins the next symbol to the one growing
  // subtree and the tree becomes a chain. For 16 symbols, the two rarest bytes get codes of 15
  // bits and the commonest gets 1 bit.
  std::vector<std::string> records;
  uint64_t a = 1, b = 1;
  for (unsigned s = 0; s < symbols; s++) {
    // Symbol s is the byte 'A' + s, so for 16 symbols the commonest is 'P' with 987 records, out
    // of 2583 in all. QuickTablesTakeTheClampedBudget relies on the last symbol being the
    // commonest.
    for (uint64_t i = 0; i < a; i++) records.push_back(std::string(1, static_cast<char>('A' + s)));
    uint64_t next = a + b;
    a = b;
    b = next;
  }
  return records;
}

class PackInfo : public PackTest {
 protected:
  // The budget is a global that a test sets and that open overwrites with its clamped value.
  // Restoring it here works even when an ASSERT has left the test early, so the next test starts
  // from the full budget.
  void TearDown() override { nisam_quick_table_bits = ISAM_MAX_QUICK_TABLE_BITS; }
};

// One 2-byte normal field and a byte tree of "a" and "b".
TEST_F(PackInfo, WorkedExampleByteForByte) {
  const PackedTable table{{PackedField{2, 0, 0, 0, 0, 0}}};
  PackedImage image = wz_test::encode_packed(table, {"ab", "ba"});
  // In order: the magic, the header length 0x26 = 38 (32 fixed bytes and 6 of stream), the
  // shortest and longest row of 1 byte each, 2 tree elements, no value bytes, 1 tree, a 1-byte
  // length prefix, a 2-byte data pointer and 4 zero bytes. Numbers are stored low byte first.
  EXPECT_EQ(hex(image.header()),
            "fefe0601" "26000000" "01000000" "01000000" "02000000" "00000000" "0100" "01" "02"
            "00000000");
  EXPECT_EQ(hex(image.stream), "000030808221");
  ASSERT_EQ(image.rows.size(), 2u);
  // "a" has the code 0 and "b" the code 1, written from the high bit down and padded with zeros:
  // "ab" is 01 and six zeros, 0x40, and "ba" is 10 and six zeros, 0x80.
  EXPECT_EQ(hex(image.rows[0]), "40");
  EXPECT_EQ(hex(image.rows[1]), "80");
  // Each row is preceded by its length in one byte, so the rows start at 38 and 40, the positions
  // read below. Seven zero bytes close the file after the last row.
  EXPECT_EQ(hex(image.file()), hex(image.header() + image.stream) + "0140" "0180" "00000000000000");

  write_table(table, image);
  isam_info* info = open_table();
  ASSERT_NE(info, nullptr) << wz_errno;
  const isam_share* share = info->share;
  EXPECT_EQ(share->data_start, 38u);
  EXPECT_EQ(share->pack_prefix_bytes, 1u);
  EXPECT_EQ(share->min_pack_row, 1u);
  EXPECT_EQ(share->max_pack_row, 1u);
  // The shortest whole block is the 1-byte prefix and the 1-byte row.
  EXPECT_EQ(share->base.min_block_length, 2u);
  EXPECT_EQ(share->active_pointer_bytes, 2u);
  const decode_tree& tree = share->decode_trees[0];
  EXPECT_EQ(share->fields[0].huff_tree, &tree);
  EXPECT_EQ(tree.quick_table_bits, 1u);
  // A leaf entry is 0x8000, the code's length shifted left by 8, and the byte: 0x8000 + 0x0100 +
  // 0x61 for "a". One index bit is enough here because both codes are 1 bit long.
  EXPECT_EQ(tree.table[0], 0x8161);
  EXPECT_EQ(tree.table[1], 0x8162);
  uchar record[2];
  ASSERT_EQ(share->read_record(info, 38, record), 0);
  EXPECT_EQ(record_of(info, record), "ab");
  ASSERT_EQ(share->read_record(info, 40, record), 0);
  EXPECT_EQ(record_of(info, record), "ba");
  EXPECT_EQ(nisam_close(info), 0);
}

// A table with every kind of tree: two byte trees (one shared by two
// fields), a value tree of distinct values and a constant's.
PackedTable mixed_table() {
  // The first number of a field is its length, the second its type and the last its tree. The
  // lengths 6, 4, 3, 5, 2 and 2 add up to the 22 bytes that mixed_records builds. Tree 0 serves
  // fields 0 and 3, and tree 1 is named by fields 1 and 5. Field 4 is a constant (type 5) and
  // field 5 is all zeros (type 7), so changing their data in mixed_records would contradict the
  // description.
  return PackedTable{{PackedField{6, 1, 0, 3, 0, 0}, PackedField{4, 0, 0, 0, 0, 1},
                      PackedField{3, 6, 0, 0, 0, 2}, PackedField{5, 0, 0, 0, 0, 0},
                      PackedField{2, 5, 0, 0, 0, 3}, PackedField{2, 7, 0, 0, 0, 1}}};
}

std::vector<std::string> mixed_records() {
  // The values repeat with periods of 4, 10 and 3, so 40 rows show every name, digit and code. The
  // first three rows bring the codes in the order red, tan, sky, the order in which the values of
  // tree 2 are expected later.
  std::vector<std::string> records;
  const char* names[] = {"ab    ", "abc   ", "x     ", "      "};
  const char* codes[] = {"red", "tan", "sky"};
  for (int i = 0; i < 40; i++) {
    std::string r = names[i % 4];
    r += std::string(1, static_cast<char>('0' + i % 10)) + "xyz";
    r += codes[i % 3];
    // The zero bytes have to come from the counted constructor, because a literal would end at its
    // first zero and leave the record short.
    r += "hello" + std::string("ok") + std::string(2, '\0');
    records.push_back(r);
  }
  return records;
}

TEST_F(PackInfo, EngineEncodersWriteWhatTheIndependentEncoderWrites) {
  const PackedTable table = mixed_table();
  const PackedImage image = wz_test::encode_packed(table, mixed_records());

  // The header is filled from the image's own numbers, so this compares only how the two encoders
  // lay out the same values, not how they work them out.
  packed_file_header header{image.header_length, image.min_row, image.max_row,
                            image.elements,      image.value_bytes,
                            static_cast<uint16_t>(image.trees),
                            static_cast<uint8_t>(image.prefix_bytes),
                            static_cast<uint8_t>(image.pointer_bytes)};
  uchar head[ISAM_PACK_HEADER_LENGTH];
  isam_pack_header_encode(header, head);
  EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(head), sizeof head)), hex(image.header()));

  // The buffer is 8 bytes longer than the expected stream, so the length is checked through what
  // the last align returns and not through out.size().
  std::vector<uchar> out(image.stream.size() + 8);
  isam_pack_bit_writer writer;
  isam_pack_bits_init(&writer, out.data(), out.size());
  // The stream holds the field descriptions first, then padding to a byte, then the trees in the
  // order of their numbers. The width of a field's tree number depends on how many trees there
  // are, so it is worked out from the image's count.
  for (const PackedField& f : table.fields)
    isam_pack_field_encode(&writer, {f.type, f.flags, f.count_bits, f.tree},
                           isam_pack_tree_number_bits(image.trees));
  isam_pack_bits_align(&writer);
  for (const PackedTree& tree : image.tree_list) {
    // The image keeps an entry as a pair of a link flag and a number, while the engine's encoder
    // takes 16 bits: a link is its bare offset, and a leaf is its byte or value number with
    // ISAM_PACK_LEAF set.
    std::vector<uint16_t> entries;
    for (const auto& [link, v] : tree.entries)
      entries.push_back(static_cast<uint16_t>(link ? v : ISAM_PACK_LEAF | v));
    isam_pack_tree_encode(&writer,
                          {tree.value_tree, tree.min_symbol, tree.elements,
                             static_cast<uint32_t>(tree.values.size()), tree.leaf_bits,
                             tree.offset_bits},
                            entries.data(), reinterpret_cast<const uchar*>(tree.values.data()));
  }
  EXPECT_FALSE(writer.overflow);
  // Align returns the number of bytes written so far, so this compares the whole stream's length.
  // It is an ASSERT because the next line takes that many bytes from out.
  ASSERT_EQ(isam_pack_bits_align(&writer), image.stream.size());
  EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(out.data()), image.stream.size())),
            hex(image.stream));

  // And the reader builds what the trees say.
  write_table(table, image);
  isam_info* info = open_table();
  ASSERT_NE(info, nullptr) << wz_errno;
  const isam_share* share = info->share;
  const decode_tree* trees = share->decode_trees;
  EXPECT_EQ(share->fields[0].huff_tree, &trees[0]);
  EXPECT_EQ(share->fields[1].huff_tree, &trees[1]);
  EXPECT_EQ(share->fields[5].huff_tree, &trees[1]);
  // A value tree gets no quick table. Its leaves number the values, which lie one after another in
  // values: 3 elements of 3 bytes make the 9 bytes "redtansky".
  EXPECT_EQ(trees[2].quick_table_bits, 0u);
  EXPECT_EQ(trees[2].elements, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(trees[2].values), trees[2].value_bytes),
            "redtansky");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(trees[3].values), trees[3].value_bytes), "ok");
  EXPECT_GT(trees[0].quick_table_bits, 0u);
  EXPECT_EQ(share->fields[0].base_type, 1u);
  EXPECT_EQ(share->fields[0].space_length_bits, 3u);
  EXPECT_EQ(nisam_close(info), 0);
}

// Codes up to 15 bits long against quick tables of the clamped budget.
TEST_F(PackInfo, QuickTablesTakeTheClampedBudget) {
  const PackedTable table{{PackedField{1, 0, 0, 0, 0, 0}}};
  const std::vector<std::string> records = fibonacci_records(16);
  const PackedImage image = wz_test::encode_packed(table, records);
  // Without codes longer than the largest quick table of 9 bits, the reads below would never have
  // to go on past the table into the rest of the tree.
  ASSERT_EQ(image.tree_list[0].longest_code, 15u);
  write_table(table, image);

  struct Case {
    uint32_t budget, clamped;
  };
  // The budget is held between 4 and 9 bits: 17 comes down to 9, 0 and 2 go up to 4, and 6 and 9
  // stay as they are.
  for (const Case c : {Case{17, 9}, Case{9, 9}, Case{2, 4}, Case{0, 4}, Case{6, 6}}) {
    SCOPED_TRACE(c.budget);
    nisam_quick_table_bits = c.budget;
    isam_info* info = open_table();
    ASSERT_NE(info, nullptr) << wz_errno;
    // Open writes the clamped value back to the global, so each round has to set its own budget
    // again before opening.
    EXPECT_EQ(nisam_quick_table_bits, c.clamped);
    const decode_tree& tree = info->share->decode_trees[0];
    EXPECT_EQ(tree.quick_table_bits, c.clamped);
    // A leaf of a code within the quick table fills every entry its code
    // begins: the shortest code ("0", the most frequent byte) fills half.
    const uint16_t shortest = static_cast<uint16_t>(0x8000 | 1 << 8 | ('A' + 15));
    // With a table of 9 bits, the code 0 begins the indexes 0 to 255, and each of them must hold
    // 0x8150: the leaf flag, length 1 and the byte 'P'. With 4 bits it is the indexes 0 to 7.
    for (uint32_t i = 0; i < (1u << tree.quick_table_bits) / 2; i++)
      ASSERT_EQ(tree.table[i], shortest) << i;
    uchar record[1];
    // Every record is read back, so codes of 1 to 15 bits are decoded under each budget, both
    // those that end in the quick table and those that go beyond it.
    for (size_t r = 0; r < records.size(); r++) {
      ASSERT_EQ(info->share->read_record(info, static_cast<wz_off_t>(image.row_position(r)), record),
                0);
      ASSERT_EQ(record_of(info, record), records[r]) << r;
    }
    EXPECT_EQ(nisam_close(info), 0);
  }
}

// The keys take the compressed file's data-pointer width, unless the
// table has dynamic rows or was re-created for unpacking.
TEST_F(PackInfo, KeyLengthFix) {
  struct Case {
    const char* name;
    uint64_t index_data_length;  // chooses the index's pointer width
    uint32_t file_pointer;
    uint32_t options;
    uint32_t active;
    int grow;
  };
  // The index gets a 2-byte pointer for a data length of 100, 3 bytes for 1 << 16 and 4 for 1 <<
  // 24. In the first three cases the active width is the file's and grow is the active width less
  // the stored one. In the last two the file's 2 bytes are ignored and the stored 4 stay active.
  const Case cases[] = {
      {"4 to 2 shortens keys by 2", 1u << 24, 2, ISAM_OPT_COMPRESSED, 2, -2},
      {"2 to 4 lengthens them by 2", 100, 4, ISAM_OPT_COMPRESSED, 4, 2},
      {"3 to 3 keeps them", 1u << 16, 3, ISAM_OPT_COMPRESSED, 3, 0},
      {"dynamic rows: no fix", 1u << 24, 2, ISAM_OPT_COMPRESSED | ISAM_OPT_DYNAMIC_ROWS, 4, 0},
      {"unpacking: no fix", 1u << 24, 2, ISAM_OPT_UNPACKING | ISAM_OPT_COMPRESSED, 4, 0},
  };
  PackedTable table{{PackedField{4, 0, 0, 0, 0, 0}, PackedField{6, 0, 0, 0, 0, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove_table();
    table.pointer_bytes = c.file_pointer;
    PackedImage image = wz_test::encode_packed(table, {"abcdefghij", "0123456789"});
    // The index is created directly and not by write_table, which would pass the image's own data
    // length to the description and so choose the same small pointer width in every case.
    ASSERT_EQ(wz_test::create_table(
                  this->table(), "fields n4 n6; key unique 1@f0; key 1@f1s; index-only; options " +
                                     std::to_string(c.options) + "; data-length " +
                                     std::to_string(c.index_data_length)),
              0);
    // Only the state's data length is changed to match the real file. The pointer width was fixed
    // when the index was created and is not touched by this.
    std::string index = wz_test::read_file(index_file());
    engine_test::put_le(&index, isam_layout::kStateDataFileLength, 4, image.data_length());
    wz_test::write_file(index_file(), index);
    wz_test::write_file(data_file(), image.file());

    // The keys as stored, through a table opened without reading the data
    // file's header (a plain fixed-row header of the same definitions).
    isam_info* info = open_table();
    ASSERT_NE(info, nullptr) << wz_errno;
    const isam_share* share = info->share;
    EXPECT_EQ(share->active_pointer_bytes, c.active);
    // The base keeps the width the index was created with, and the fix changes only the keys and
    // the active width. That is why the expected key lengths can be worked out from it after open.
    const uint32_t stored = share->base.data_pointer_bytes;
    // A negative grow is converted to unsigned and the sum wraps back to the right value: 4 with
    // -2 gives 2.
    const uint32_t width = stored + c.grow;
    // key 0: 4 bytes + pointer; key 1: 6 space-packed bytes + length byte + pointer.
    EXPECT_EQ(share->keydefs[0].key_length, 4 + width);
    EXPECT_EQ(share->keydefs[0].max_length, 4 + width);
    // Segment 1 is the data pointer, which follows the key's single field segment. Its length has
    // to move together with the key's.
    EXPECT_EQ(share->keydefs[0].seg[1].length, width);
    EXPECT_EQ(share->keydefs[1].max_length, 7 + width);
    // The shortest key 1 is a value of spaces only: all 6 bytes are packed away, leaving the
    // length byte and the pointer. With a 2-byte pointer, the key runs from 3 to 9 bytes.
    EXPECT_EQ(share->keydefs[1].min_length, 1 + width);
    EXPECT_EQ(share->keydefs[1].seg[1].length, width);
    EXPECT_EQ(nisam_close(info), 0);
  }
}

// A key that fits its buffers with the stored pointer width but not with
// 2 bytes more.
TEST_F(PackInfo, KeyFixThatWouldOverflowTheKeyBuffer) {
  PackedTable table{{PackedField{4, 0, 0, 0, 0, 0}}};
  table.pointer_bytes = 4;
  const PackedImage image = wz_test::encode_packed(table, {"abcd"});
  write_table(table, image, "key unique 1@f0");
  const std::string good = wz_test::read_file(index_file());
  // key_length 4 + 2, child pointers of 3 bytes: 9 bytes fit a buffer of
  // 9 + 2; 11 more do not.
  for (uint32_t stored : {uint32_t{9}, uint32_t{7}}) {
    std::string index = good;
    engine_test::put_le(&index, 512 + 64, 4, stored);
    engine_test::put_le(&index, 512 + 48, 4, 3);
    wz_test::write_file(index_file(), index);
    isam_info* info = open_table();
    // The fix lengthens the key from 6 to 8 bytes, which with the 3-byte child pointer makes 11.
    // That just fits 9 + 2, but not 7 + 2, although the key before the fix took 9 bytes and would
    // have fitted there too. So the check has to be made with the lengthened key.
    if (stored == 9) {
      ASSERT_NE(info, nullptr) << wz_errno;
      EXPECT_EQ(info->share->keydefs[0].key_length, 8);
      EXPECT_EQ(nisam_close(info), 0);
    } else {
      EXPECT_EQ(info, nullptr);
      EXPECT_EQ(wz_errno, ISAM_E_DATA_CRASHED);
    }
  }
}

// The row buffer holds the longest row: the index's packed_record_length
// is raised to it when smaller, and may not pass the record and its flag
// bytes (an index of 10 + 0 bytes here).
TEST_F(PackInfo, RowBufferHoldsTheLongestRow) {
  const PackedTable table{{PackedField{10, 0, 0, 0, 0, 0}}};
  // One frequent byte and 255 rare ones: the rare ones' codes are 9 bits.
  std::vector<std::string> records(1000, std::string(10, 'a'));
  // The 260 bytes run through all values from 0 to 255 and then repeat 0 to 3, so every byte value
  // has a code. A row of ten 9-bit codes takes 90 bits, or 12 bytes, which is more than the
  // 10-byte record it stands for.
  for (int k = 0; k < 26; k++) {
    std::string r;
    for (int j = 0; j < 10; j++) r += static_cast<char>((k * 10 + j) % 256);
    records.push_back(r);
  }
  const size_t last = records.size() - 1;
  const PackedImage image = wz_test::encode_packed(table, records);
  ASSERT_GT(image.max_row, 10u);
  write_table(table, image);
  const std::string good = wz_test::read_file(index_file());
  struct Case {
    uint32_t stored;
    int error;
    uint32_t in_memory;
  };
  // The limit here is the 10-byte record with no flag bytes, so 0 and 10 are accepted and raised
  // to the longest row, and 11 is the first value refused. 0xFFFFFFF0 lies just below the 32-bit
  // limit: a check that added 16 to it would wrap to 0 and let it pass.
  for (const Case c : {Case{10, 0, image.max_row}, Case{0, 0, image.max_row},
                       Case{11, 126, 0}, Case{0xFFFFFFF0, 126, 0}}) {
    SCOPED_TRACE(c.stored);
    // Each case starts from the unchanged index, so only this one stored length differs between
    // them.
    std::string index = good;
    engine_test::put_le(&index, 512 + 32, 4, c.stored);
    wz_test::write_file(index_file(), index);
    isam_info* info = open_table();
    if (c.error) {
      EXPECT_EQ(info, nullptr);
      EXPECT_EQ(wz_errno, c.error);
      continue;
    }
    ASSERT_NE(info, nullptr) << wz_errno;
    EXPECT_EQ(info->share->base.packed_record_length, c.in_memory);
    EXPECT_GE(info->row_buffer_length, image.max_row);
    uchar record[10];
    ASSERT_EQ(
        info->share->read_record(info, static_cast<wz_off_t>(image.row_position(last)), record), 0);
    EXPECT_EQ(record_of(info, record), records[last]);
    EXPECT_EQ(nisam_close(info), 0);
  }
}

// An open that fails after the header and trees were read (here the row
// buffer for a longest row of 2 MiB, under an allocation limit of 1 MiB)
// frees the trees too.  Run in a child process with the limit, whose leak
// check fails it otherwise.
TEST_F(PackInfo, OpenFailingAfterTheTreesFreesThem) {
  if (!wz_test::kAddressSanitizer) GTEST_SKIP() << "needs the address sanitizer's allocation limit";
  // The variable tells the two runs apart. Without it the test starts its own program again with
  // the variable set, and that child skips this block and does the real work. Without such a mark
  // each child would start another.
  if (!getenv("WZ_PACK_ROW_BUFFER_LIMIT")) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    int status = -1;
    // The sanitizer refuses any single allocation above 1 MiB and returns null for it instead of
    // stopping the process, so open sees an ordinary failure. A leak found at exit gives the child
    // a non-zero status.
    const std::string out = wz_test::run_command(
        "ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=1:detect_leaks=1 "
        "WZ_PACK_ROW_BUFFER_LIMIT=1 '" + self +
            "' --gtest_filter=PackInfo.OpenFailingAfterTheTreesFreesThem 2>&1",
        &status);
    EXPECT_EQ(status, 0) << out;
    // Status 0 alone is not enough, since a child whose filter matches nothing, or whose test is
    // skipped, also exits with 0. The filter spells out this test's name, so the two have to be
    // renamed together.
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    return;
  }
  PackedTable table{{PackedField{4, 0, 0, 0, 0, 0}}};
  // A longest row of 2 MiB needs a 3-byte prefix, because 2 bytes can state only 65535. With a
  // narrower one, open would refuse the header before it came to the row buffer.
  table.prefix_bytes = 3;
  PackedImage image = wz_test::encode_packed(table, {"abcd", "dcba"});
  // Only the header's claim is raised, after encoding. The two real rows stay short, and the trees
  // are small enough to be allocated under the limit.
  image.max_row = 2 << 20;
  write_table(table, image);
  // Zeros behind the rows that such a row could take (no buffer of that
  // size in this process).
  std::filesystem::resize_file(data_file(), image.file().size() + image.max_row);
  EXPECT_EQ(open_table(), nullptr);
  // This error, and not the one for a damaged file, shows that the header and trees were accepted
  // and that the row buffer was what failed.
  EXPECT_EQ(wz_errno, ISAM_E_OUT_OF_MEMORY);
}

// The stream must end exactly at the header length: a header one byte
// shorter would have its last tree read from zeros past it.
TEST_F(PackInfo, StreamEndsExactlyAtTheHeaderLength) {
  const PackedTable table{{PackedField{2, 0, 0, 0, 0, 0}}};
  for (int change : {-1, 1, 0}) {
    SCOPED_TRACE(testing::Message() << "length change " << change);
    remove_table();
    PackedImage image = wz_test::encode_packed(table, {"ab", "ba"});
    // The header length and the stream are changed together, so the rows still begin just where
    // the header says. Only the end of the last tree then disagrees: the header is 37, 39 or 38
    // bytes for the changes -1, 1 and 0.
    image.header_length += change;
    if (change > 0) image.stream += std::string(change, '\0');
    // The negative change is converted to size_t and the sum wraps to one less: 6 bytes become 5.
    if (change < 0) image.stream.resize(image.stream.size() + change);
    write_table(table, image);
    isam_info* info = open_table();
    if (change == 0) {
      ASSERT_NE(info, nullptr) << wz_errno;
      EXPECT_EQ(nisam_close(info), 0);
    } else {
      EXPECT_EQ(info, nullptr);
      EXPECT_EQ(wz_errno, ISAM_E_DATA_CRASHED);
    }
  }
}

// Damaged files, each refused by open with its number, nothing left open
// or allocated (the leak checker sees the rest).
struct Damage {
  const char* name;
  // Edits the image before both files are written, so the index's state follows the damaged
  // image's data length. An empty function is skipped.
  std::function<void(PackedImage*)> change;
  // Edits the bytes of the finished data file. The index keeps the data length of the image as it
  // was before this edit.
  std::function<void(std::string*)> file_change;
  // The expected wz_errno, or 0 when the table must still open. The cases with 0 mark how far a
  // check may go.
  int error;
};

class PackDamage : public PackInfo {
 protected:
  void expect_refusals(const PackedTable& table, const PackedImage& good,
                       const std::vector<Damage>& cases) {
    for (const Damage& c : cases) {
      SCOPED_TRACE(c.name);
      // Each case damages its own copy, so the damages do not add up from one case to the next.
      PackedImage image = good;
      if (c.change) c.change(&image);
      remove_table();
      write_table(table, image);
      if (c.file_change) {
        std::string file = image.file();
        c.file_change(&file);
        wz_test::write_file(data_file(), file);
      }
      // The count is taken before open and compared after it, so a refused open that kept either
      // file open shows up in the case that caused it.
      int32_t files = wz_file_opened;
      isam_info* info = open_table();
      if (c.error == 0) {
        // A failed ASSERT returns from this helper, so the cases after it are not run.
        ASSERT_NE(info, nullptr) << wz_errno;
        EXPECT_EQ(nisam_close(info), 0);
      } else {
        EXPECT_EQ(info, nullptr);
        EXPECT_EQ(wz_errno, c.error);
        if (info) nisam_close(info);
      }
      EXPECT_EQ(wz_file_opened, files);
      // The list must be empty after refused and closed tables alike, so a test using this helper
      // must not hold another table open.
      EXPECT_EQ(nisam_open_list, nullptr);
    }
  }

  // Rewrites the stream from the image's (changed) trees.
  static void restream(const PackedTable& table, PackedImage* image) {
    // The header length is set again from the new stream, otherwise a change of size would be
    // refused for its length and not for the damage meant. The header's counts of elements, value
    // bytes and trees stay as they were, and a case that needs them changed does so itself.
    image->stream = wz_test::packed_stream(table, image->tree_list);
    image->header_length = static_cast<uint32_t>(32 + image->stream.size());
  }
};

TEST_F(PackDamage, HeaderFields) {
  const PackedTable table = mixed_table();
  const PackedImage good = wz_test::encode_packed(table, mixed_records());
  // The cases come in pairs around a limit. A 1-byte prefix can state rows up to 255, so 256 is
  // refused; a 3-byte prefix goes to 16777215, which is accepted, and 1 << 24 is refused. The
  // header's element count may be one more than the trees use but not one less. A file shorter
  // than 32 bytes gives 137, because there is no full header to judge.
  const std::vector<Damage> cases = {
      {"as written", nullptr, nullptr, 0},
      {"magic", nullptr, [](std::string* f) { (*f)[2] = 0x05; }, 127},
      {"header length 31", [](PackedImage* i) { i->header_length = 31; }, nullptr, 127},
      {"header length past the file", nullptr,
       [](std::string* f) { engine_test::put_le(f, 4, 4, f->size() + 1); }, 127},
      {"header 8 bytes longer than its stream",
       [](PackedImage* i) { i->stream += std::string(8, '\0'), i->header_length += 8; }, nullptr,
       127},
      {"header 1 byte shorter than its stream",
       [](PackedImage* i) { i->header_length -= 1; }, nullptr, 127},
      {"prefix width 0", [](PackedImage* i) { i->prefix_bytes = 0; }, nullptr, 127},
      {"prefix width 4", [](PackedImage* i) { i->prefix_bytes = 4; }, nullptr, 127},
      {"pointer width 1", [](PackedImage* i) { i->pointer_bytes = 1; }, nullptr, 127},
      {"pointer width 5", [](PackedImage* i) { i->pointer_bytes = 5; }, nullptr, 127},
      {"longest row the prefix cannot state", [](PackedImage* i) { i->max_row = 256; }, nullptr,
       127},
      {"longest row the 3-byte prefix cannot state",
       [](PackedImage* i) { i->prefix_bytes = 3, i->max_row = 1 << 24; }, nullptr, 127},
      // A repair copies the header as it is and keeps only the rows that
      // decode: the longest row may be longer than the rows left, or than
      // the closing zeros alone.
      {"longest row longer than the rows left",
       [](PackedImage* i) { i->prefix_bytes = 3, i->max_row = (1 << 24) - 1; }, nullptr, 0},
      {"no rows left, only the closing zeros", nullptr,
       [](std::string* f) {
         // Bytes 4 to 7 hold the header length, which is also where the first row starts. Cutting
         // there drops the rows together with the old closing zeros, so seven new ones are added.
         const auto rows = static_cast<size_t>(wz_test::get_le(*f, 4, 4));
         *f = f->substr(0, rows) + std::string(7, '\0');
       },
       0},
      {"shortest row above the longest",
       [](PackedImage* i) { i->min_row = i->max_row + 1; }, nullptr, 127},
      {"one element short", [](PackedImage* i) { i->elements -= 1; }, nullptr, 127},
      {"one value byte short", [](PackedImage* i) { i->value_bytes -= 1; }, nullptr, 127},
      {"one element more", [](PackedImage* i) { i->elements += 1; }, nullptr, 0},
      {"elements the stream cannot carry", [](PackedImage* i) { i->elements = 0x7FFFFFFF; },
       nullptr, 127},
      {"value bytes the stream cannot carry",
       [](PackedImage* i) { i->value_bytes = 0xFFFFFFF0; }, nullptr, 127},
      {"trees the stream cannot carry", [](PackedImage* i) { i->trees = 60000; }, nullptr, 127},
      {"no trees", [](PackedImage* i) { i->trees = 0; }, nullptr, 127},
      {"a data file of 31 bytes", nullptr, [](std::string* f) { f->resize(31); }, 137},
      {"an empty data file", nullptr, [](std::string* f) { f->clear(); }, 137},
  };
  expect_refusals(table, good, cases);
}

TEST_F(PackDamage, TreesAndFields) {
  const PackedTable table = mixed_table();
  const PackedImage good = wz_test::encode_packed(table, mixed_records());
  // In the byte tree: a link and the entry it leads to, a leaf before that
  // entry, and any leaf; in the value tree, a leaf.
  const PackedTree& byte_tree = good.tree_list[0];
  size_t link = 0, early_leaf = 0, leaf = 0, value_leaf = 0;
  bool found = false;
  for (size_t p = 0; p < byte_tree.entries.size() && !found; p++) {
    if (!byte_tree.entries[p].first) continue;
    // A link's number is counted from the link's own entry: a link at 3 with the number 5 leads to
    // the pair at 8 and 9.
    size_t target = p + byte_tree.entries[p].second;
    // The leaf has to lie before the target because offsets lead forward only. A later case turns
    // this leaf into a link to the same pair, which needs a positive offset.
    for (size_t q = 0; q < target && !found; q++)
      if (!byte_tree.entries[q].first) link = p, early_leaf = q, found = true;
  }
  ASSERT_TRUE(found);
  while (byte_tree.entries[leaf].first) leaf++;
  while (good.tree_list[2].entries[value_leaf].first) value_leaf++;
  // The returned function is kept in the case list and runs after this call has ended, so it holds
  // the table, the tree number and the change by value.
  auto tree_change = [table](size_t tree, std::function<void(PackedTree*)> change) {
    return [table, tree, change](PackedImage* image) {
      change(&image->tree_list[tree]);
      restream(table, image);
    };
  };
  // The image has no field descriptions of its own, as they exist only in its stream. A fresh
  // table is therefore changed and the stream written from it, while the index is still created
  // from the unchanged table.
  auto field_change = [](size_t field, std::function<void(PackedField*)> change) {
    return [field, change](PackedImage* image) {
      PackedTable t = mixed_table();
      change(&t.fields[field]);
      restream(t, image);
    };
  };
  // Flags are added bits: 6 is the zero count flag 4 with the all-space flag 2, and 10 is flag 8
  // with flag 2. On the 4-byte field 1, a zero count of 4 is accepted and 5 is refused, but beside
  // the all-space flag 5 is accepted as well. A value number of 3 is refused because the three
  // values are numbered 0 to 2.
  const std::vector<Damage> cases = {
      {"trees as written", tree_change(0, [](PackedTree*) {}), nullptr, 0},
      {"a link of 0", tree_change(0, [link](PackedTree* t) { t->entries[link].second = 0; }),
       nullptr, 127},
      {"a link to an odd entry",
       tree_change(0, [link](PackedTree* t) { t->entries[link].second += 1; }), nullptr, 127},
      {"a link past the tree",
       tree_change(0, [](PackedTree* t) { t->entries[1] = {true, 99}, t->offset_bits = 7; }),
       nullptr, 127},
      {"a pair reached twice (a leaf turned link)",
       tree_change(0,
                   [link, early_leaf](PackedTree* t) {
                     // The new offset is the link's target less the leaf's own position, so both
                     // entries now lead to one pair.
                     t->entries[early_leaf] = {
                         true, static_cast<uint32_t>(link + t->entries[link].second - early_leaf)};
                   }),
       nullptr, 127},
      {"two links to one pair, another pair unreached",
       tree_change(0,
                   [](PackedTree* t) {
                     size_t first = 0, second;
                     while (!t->entries[first].first) first++;
                     for (second = first + 1; !t->entries[second].first;) second++;
                     // The first link is pointed at the second link's pair, counted from the first
                     // link's entry. The pair it led to before is then reached by nothing.
                     uint32_t offset =
                         static_cast<uint32_t>(second + t->entries[second].second - first);
                     t->entries[first].second = offset;
                     // The new offset may need more bits than the tree's offsets had. Without the
                     // wider field it would be cut short when written, and another link would be
                     // tested.
                     t->offset_bits = std::max(t->offset_bits, wz_test::significant_bits(offset));
                   }),
       nullptr, 127},
      {"a link turned leaf leaves a pair unreached",
       tree_change(0, [link](PackedTree* t) { t->entries[link] = {false, t->min_symbol}; }),
       nullptr, 127},
      {"a byte past 255",
       tree_change(0,
                   [leaf](PackedTree* t) {
                     // A leaf 256 above the smallest symbol needs 9 bits, as 8 can state only 255.
                     t->leaf_bits = 9;
                     t->entries[leaf].second = t->min_symbol + 256;
                   }),
       nullptr, 127},
      {"a value number past the values",
       tree_change(2, [value_leaf](PackedTree* t) { t->entries[value_leaf] = {false, 3}; }),
       nullptr, 127},
      {"a byte tree of one element",
       tree_change(0, [](PackedTree* t) { t->elements = 1, t->entries.clear(); }), nullptr, 127},
      {"a value tree of no element",
       tree_change(3, [](PackedTree* t) { t->elements = 0, t->values.clear(); }), nullptr, 127},
      {"value bytes past the stream",
       [table](PackedImage* i) {
         // The last tree claims 10 value bytes instead of 2, and the header's total is raised by
         // the same 8 so that the two agree. Cutting 8 bytes from both the stream and the header
         // length then leaves the end of the values outside the stream.
         i->tree_list[3].values = "okokokokok";
         i->value_bytes += 8;
         restream(table, i);
         i->stream.resize(i->stream.size() - 8);
         i->header_length -= 8;
       },
       nullptr, 127},
      {"field type 4", field_change(1, [](PackedField* f) { f->type = 4; }), nullptr, 127},
      {"field type 8", field_change(1, [](PackedField* f) { f->type = 8; }), nullptr, 127},
      {"a byte field on a value tree", field_change(1, [](PackedField* f) { f->tree = 2; }),
       nullptr, 127},
      {"a constant on a byte tree", field_change(4, [](PackedField* f) { f->tree = 0; }), nullptr,
       127},
      {"distinct values from a one-value tree",
       field_change(4, [](PackedField* f) { f->type = 6; }), nullptr, 127},
      {"distinct values the value bytes cannot hold",
       tree_change(2, [](PackedTree* t) { t->values = "redtans"; }), nullptr, 127},
      {"a zero field on any tree", field_change(5, [](PackedField* f) { f->tree = 2; }), nullptr,
       0},
      // Pack flag 8 is never written: a description that has it is damaged.
      {"pack flag 8 on a normal field", field_change(1, [](PackedField* f) { f->flags = 8; }),
       nullptr, 127},
      {"pack flag 8 beside the all-space flag",
       field_change(1, [](PackedField* f) { f->flags = 10; }), nullptr, 127},
      {"pack flag 8 on a constant", field_change(4, [](PackedField* f) { f->flags = 8; }),
       nullptr, 127},
      {"a zero count longer than the field",
       field_change(1, [](PackedField* f) { f->flags = 4, f->count_bits = 5; }), nullptr, 127},
      {"a zero count as long as the field",
       field_change(1, [](PackedField* f) { f->flags = 4, f->count_bits = 4; }), nullptr, 0},
      {"a zero count beside the all-space flag",
       field_change(1, [](PackedField* f) { f->flags = 6, f->count_bits = 5; }), nullptr, 0},
      {"a skip-zero count longer than the field",
       field_change(1, [](PackedField* f) { f->type = 3, f->flags = 4, f->count_bits = 5; }),
       nullptr, 127},
      {"a tree number past the trees",
       [table](PackedImage* i) {
         // Field 4 still names tree 3, while the remaining trees are numbered 0 to 2.
         i->tree_list.pop_back();
         i->trees = 3;
         restream(table, i);
       },
       nullptr, 127},
  };
  expect_refusals(table, good, cases);
}

// The seeds of the header fuzzer (fuzz/pack_info_fuzz.cc, whose index has
// fields of 4, 10, 6, 4 and 3 bytes) open and read back; they are written
// to the folder WZ_PACK_FUZZ_SEEDS names, when it is set.
TEST_F(PackInfo, FuzzSeedsOpenAndReadBack) {
  const char* dir = getenv("WZ_PACK_FUZZ_SEEDS");
  // The fixed seed makes every run build the same rows, and so write the same seed files.
  std::mt19937 gen(11);
  auto text = [&gen](size_t n, size_t spaces, bool leading) {
    std::string s;
    // The condition adds spaces to i rather than subtracting it from n, so it holds for a value
    // made of spaces only: with n and spaces both 10, no letter is written.
    for (size_t i = 0; i + spaces < n; i++) s += static_cast<char>('a' + gen() % 20);
    return leading ? std::string(spaces, ' ') + s : s + std::string(spaces, ' ');
  };
  auto records = [&](size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; i++) {
      // A record is 27 bytes: three letters and a zero, 10 bytes with 0 to 10 spaces at the end, 6
      // bytes with 0 to 6 spaces in front, 4 bytes that are all zero in two rows of three, and one
      // of two fixed 3-byte values. These suit the different field types in the seeds' tables.
      std::string r = text(3, 0, false) + std::string(1, '\0');
      r += text(10, gen() % 11, false);
      r += text(6, gen() % 7, true);
      r += i % 3 ? std::string(4, '\0') : "zz" + std::string(2, '\0');
      r += std::string(i % 2 ? "abc" : "xyz");
      out.push_back(r);
    }
    return out;
  };
  struct Seed {
    const char* name;
    PackedTable table;
    size_t rows;
  };
  const std::vector<Seed> seeds = {
      {"plain", PackedTable{{{4, 0, 0, 0, 0, 0}, {10, 0, 0, 0, 0, 1}, {6, 0, 0, 0, 0, 2},
                             {4, 0, 0, 0, 0, 3}, {3, 0, 0, 0, 0, 4}}},
       20},
      {"every_kind", PackedTable{{{4, 0, 4, 1, 0, 0}, {10, 1, 1, 4, 2, 0}, {6, 2, 3, 3, 1, 1},
                                  {4, 3, 4, 2, 0, 1}, {3, 6, 0, 0, 0, 2}}},
       30},
      {"spaces_and_zeros", PackedTable{{{4, 0, 2, 0, 0, 0}, {10, 1, 2, 4, 0, 0},
                                        {6, 2, 0, 3, 0, 0}, {4, 3, 0, 0, 0, 0}, {3, 6, 0, 0, 0, 1}}},
       25},
      {"no_rows", PackedTable{{{4, 0, 0, 0, 0, 0}, {10, 1, 0, 4, 0, 0}, {6, 2, 0, 3, 0, 0},
                               {4, 7, 0, 0, 0, 0}, {3, 7, 0, 0, 0, 0}}},
       0},
      {"wide_pointers", PackedTable{{{4, 0, 0, 0, 0, 0}, {10, 1, 0, 4, 0, 0}, {6, 2, 0, 3, 0, 0},
                                     {4, 3, 0, 0, 0, 1}, {3, 6, 0, 0, 0, 2}},
                                    2, 4},
       10},
  };
  for (const Seed& s : seeds) {
    std::vector<std::string> rows = records(s.rows);
    if (std::string(s.name) == "no_rows") rows.clear();
    // Byte 13 is the last of the 10-byte field and bytes 14 to 16 are the first of the 6-byte one.
    // The first field therefore ends in at least one space and the second begins with exactly one,
    // and the record keeps its 27 bytes.
    if (std::string(s.name) == "spaces_and_zeros")
      for (std::string& r : rows) r.replace(13, 4, "  ab");
    SCOPED_TRACE(s.name);
    const PackedImage image = wz_test::encode_packed(s.table, rows);
    if (dir) wz_test::write_file(std::string(dir) + "/" + s.name + ".isd", image.file());
    remove_table();
    write_table(s.table, image, "key unique 2@f0");
    isam_info* info = open_table();
    ASSERT_NE(info, nullptr) << wz_errno;
    std::vector<uchar> record(info->share->base.record_length);
    // The rows are read in file order: each read leaves the position of the following row in
    // next_pos, which is passed to the next call.
    wz_off_t pos = info->share->data_start;
    for (const std::string& row : rows) {
      ASSERT_EQ(info->share->read_rnd(info, record.data(), pos, true), 0) << wz_errno;
      EXPECT_EQ(record_of(info, record.data()), row);
      pos = info->next_pos;
    }
    // After the last row the scan must report the end and not take the closing zeros for another
    // row. For the seed without rows this is the first read.
    EXPECT_EQ(info->share->read_rnd(info, record.data(), pos, true), -1);
    EXPECT_EQ(wz_errno, ISAM_E_END_OF_FILE);
    EXPECT_EQ(nisam_close(info), 0);
  }
}

}  // namespace

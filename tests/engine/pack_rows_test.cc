// Compressed rows: files written by the independent encoder
// (tests/support/pack_encoder.h) for every field type and flag, read back
// by position, in sequence (from the file and through the record read
// cache) and through a mapping of the file, each row against the encoder's
// input; then the rows the readers refuse.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/nisam.h"
#include "engine/nisam_pack.h"
#include "engine/nisam_records.h"
#include "runtime/wz_iocache.h"
#include "runtime/wz_sys.h"
#include "tests/engine/pack_fixture.h"
#include "tests/support/pack_encoder.h"

namespace {

namespace isam_layout = wz_test::isam_layout;

using engine_test::PackTest;
using engine_test::record_of;
using wz_test::PackedField;
using wz_test::PackedImage;
using wz_test::PackedTable;

// One field for every decoder: {length, type, flags, count bits or zero
// count, threshold, tree}.
const PackedTable kEveryDecoder{{
    {8, 0, 0, 0, 0, 0},   // bytes
    {6, 0, 2, 0, 0, 0},   // all-space bit, else bytes
    {5, 0, 4, 2, 0, 1},   // bytes, then 2 zeros
    {4, 0, 6, 1, 0, 1},   // the all-space bit wins over the zero fill
    {10, 1, 0, 4, 0, 0},  // end-space count
    {10, 1, 1, 4, 2, 2},  // end-space count above 2 spaces only
    {7, 1, 2, 3, 0, 2},   // all-space bit, end-space count
    {9, 1, 3, 4, 1, 0},   // both
    {10, 2, 0, 4, 0, 0},  // the same for leading spaces
    {10, 2, 1, 4, 3, 2},
    {7, 2, 2, 3, 0, 2},
    {9, 2, 3, 4, 1, 0},
    {4, 3, 0, 0, 0, 1},   // all-zero bit, else bytes
    {4, 3, 4, 1, 0, 1},   // all-zero bit, else bytes and one zero
    {3, 5, 0, 0, 0, 3},   // a constant
    {4, 6, 0, 0, 0, 4},   // one of a few values
    {3, 7, 0, 0, 0, 1},   // zeros
}};

// Values that take every branch of the field's decoder.
std::string value_for(const PackedField& f, std::mt19937* gen) {
  auto pick = [gen](uint32_t n) { return static_cast<uint32_t>((*gen)() % n); };
  auto letters = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++) s += static_cast<char>(pick(3) ? 'a' + pick(6) : pick(256));
    return s;
  };
  const size_t len = f.length;
  switch (f.type) {
    case 0: {
      if (f.flags & 2 && pick(3) == 0) return std::string(len, ' ');
      std::string v = letters(len);
      if (f.flags == 4) v.replace(len - f.count_bits, f.count_bits, f.count_bits, '\0');
      return v;
    }
    case 1:
    case 2: {
      size_t spaces = pick(4) == 0 ? len : pick(static_cast<uint32_t>(len));
      std::string v = letters(len - spaces);
      for (char& c : v)
        if (c == ' ') c = 'x';
      return f.type == 1 ? v + std::string(spaces, ' ') : std::string(spaces, ' ') + v;
    }
    case 3: {
      if (pick(3) == 0) return std::string(len, '\0');
      std::string v = letters(len);
      v[0] = 'q';
      if (f.flags & 4) v.replace(len - f.count_bits, f.count_bits, f.count_bits, '\0');
      return v;
    }
    case 5:
      return std::string("K9!").substr(0, len);
    case 6: {
      static const char* kValues[] = {"alfa", "brav", "char", "delt", "echo"};
      return std::string(kValues[pick(5)]).substr(0, len);
    }
    default:
      return std::string(len, '\0');
  }
}

std::vector<std::string> random_records(const PackedTable& table, size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<std::string> records;
  for (size_t i = 0; i < n; i++) {
    std::string r;
    for (const PackedField& f : table.fields) r += value_for(f, &gen);
    records.push_back(r);
  }
  return records;
}

class PackRows : public PackTest {
 protected:
  // Every row read by position and then in sequence, each against the
  // records; the sequence ends at the data length with 137.
  void expect_rows(isam_info* info, const std::vector<std::string>& records) {
    isam_share* share = info->share;
    std::vector<uchar> record(share->base.record_length + 1);
    for (size_t i = 0; i < records.size(); i++) {
      wz_off_t pos = static_cast<wz_off_t>(image_.row_position(i));
      ASSERT_EQ(share->read_record(info, pos, record.data()), 0) << i << " " << wz_errno;
      ASSERT_EQ(record_of(info, record.data()), records[i]) << i;
    }
    wz_off_t pos = share->data_start;
    for (size_t i = 0; i < records.size(); i++) {
      ASSERT_EQ(share->read_rnd(info, record.data(), pos, i > 0), 0) << i << " " << wz_errno;
      ASSERT_EQ(record_of(info, record.data()), records[i]) << i;
      EXPECT_EQ(info->last_pos, pos);
      EXPECT_EQ(info->packed_length, image_.rows[i].size());
      EXPECT_EQ(info->update & (ISAM_UPD_ROW_ACTIVE | ISAM_UPD_READ_BY_POS),
                ISAM_UPD_ROW_ACTIVE | ISAM_UPD_READ_BY_POS);
      pos = info->next_pos;
      EXPECT_EQ(static_cast<uint64_t>(pos), image_.row_position(i + 1));
    }
    EXPECT_EQ(static_cast<uint64_t>(pos), image_.data_length());
    // The 7 closing bytes are never read as a row.
    for (wz_off_t end : {pos, pos + 1, pos + 7}) {
      SCOPED_TRACE(testing::Message() << "position " << end);
      EXPECT_EQ(share->read_rnd(info, record.data(), end, true), -1);
      EXPECT_EQ(wz_errno, ISAM_E_END_OF_FILE);
    }
  }

  // The rows through the file, then through a mapping of it.
  void expect_rows_both_ways(const std::vector<std::string>& records) {
    isam_info* info = open_table();
    ASSERT_NE(info, nullptr) << wz_errno;
    {
      SCOPED_TRACE("file");
      expect_rows(info, records);
    }
    ASSERT_EQ(_nisam_memmap_file(info), 1) << wz_errno;
    EXPECT_TRUE(info->opt_flag & ISAM_HANDLE_MAPPED);
    EXPECT_EQ(info->share->read_record, &_nisam_read_mempack_record);
    EXPECT_EQ(info->read_record, &_nisam_read_mempack_record);
    {
      SCOPED_TRACE("mapped");
      expect_rows(info, records);
    }
    EXPECT_EQ(nisam_close(info), 0);
  }
};

TEST_F(PackRows, EveryDecoderReadsBackTheEncodersInput) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    remove_table();
    const std::vector<std::string> records = random_records(kEveryDecoder, 400, seed);
    write_table(kEveryDecoder, records);
    expect_rows_both_ways(records);
  }
}

// Codes up to 15 bits against quick tables of 9 and of 4 bits: the walks
// below the quick table, byte trees of 256 values, wide prefixes.
TEST_F(PackRows, LongCodesAndWidePrefixes) {
  struct Case {
    const char* name;
    uint32_t budget;
    size_t field_length;
    uint32_t prefix_bytes;
  };
  for (const Case& c : {Case{"budget 9", 9, 3, 0}, Case{"budget 4", 4, 3, 0},
                        Case{"rows of 2-byte prefixes", 9, 600, 0},
                        Case{"3-byte prefixes", 9, 3, 3}}) {
    SCOPED_TRACE(c.name);
    remove_table();
    nisam_quick_table_bits = c.budget;
    PackedTable table{{PackedField{static_cast<uint32_t>(c.field_length), 0, 0, 0, 0, 0}}};
    table.prefix_bytes = c.prefix_bytes;
    // Byte b appears about 2^(b / 16) times: lengths from 1 to over 12 bits.
    std::mt19937 gen(7);
    std::vector<std::string> records;
    for (int r = 0; r < 300; r++) {
      std::string v;
      while (v.size() < c.field_length) {
        uint32_t b = gen() % 256;
        if (gen() % (1u << (15 - b / 16)) == 0 || b == 255) v += static_cast<char>(b);
      }
      records.push_back(v);
    }
    write_table(table, records);
    EXPECT_GT(image_.tree_list[0].longest_code, 9u);
    expect_rows_both_ways(records);
  }
  nisam_quick_table_bits = ISAM_MAX_QUICK_TABLE_BITS;
}

// Sequential reads through the record read cache: rows that straddle the
// cache's 8192-byte buffer, and jumps back without the continue flag.
TEST_F(PackRows, SequentialReadsThroughTheReadCache) {
  const std::vector<std::string> records = random_records(kEveryDecoder, 600, 4);
  write_table(kEveryDecoder, records);
  ASSERT_GT(image_.data_length(), 3 * 8192u);
  const uint32_t default_size = wz_default_record_cache_size;
  for (uint32_t size : {8192u, default_size}) {
    SCOPED_TRACE(testing::Message() << "size " << size);
    wz_default_record_cache_size = size;
    isam_info* info = open_table();
    ASSERT_NE(info, nullptr) << wz_errno;
    ASSERT_EQ(nisam_extra(info, ISAM_EXTRA_READ_CACHE), 0);
    ASSERT_TRUE(info->opt_flag & ISAM_HANDLE_READ_CACHE);
    // The public sequential read, from the first row to the end.
    std::vector<uchar> record(info->share->base.record_length);
    for (size_t i = 0; i < records.size(); i++) {
      ASSERT_EQ(nisam_rrnd(info, record.data(), ISAM_NO_POS), 0) << i << " " << wz_errno;
      ASSERT_EQ(record_of(info, record.data()), records[i]) << i;
    }
    EXPECT_EQ(nisam_rrnd(info, record.data(), ISAM_NO_POS), -1);
    EXPECT_EQ(wz_errno, ISAM_E_END_OF_FILE);
    expect_rows(info, records);
    EXPECT_GT(info->record_cache.file_pos, 0u);
    // Backwards, each row on its own.
    for (size_t i = records.size(); i-- > 0;) {
      const wz_off_t pos = static_cast<wz_off_t>(image_.row_position(i));
      ASSERT_EQ(info->share->read_rnd(info, record.data(), pos, false), 0) << i << " " << wz_errno;
      ASSERT_EQ(record_of(info, record.data()), records[i]) << i;
    }
    EXPECT_EQ(nisam_close(info), 0);
  }
  wz_default_record_cache_size = default_size;
}

TEST_F(PackRows, AllConstantRowsOfLengthZero) {
  const PackedTable table{{PackedField{3, 5, 0, 0, 0, 0}, PackedField{2, 7, 0, 0, 0, 1}}};
  const std::vector<std::string> records(5, std::string("abc\0\0", 5));
  write_table(table, records);
  for (const std::string& row : image_.rows) EXPECT_EQ(row, "");
  expect_rows_both_ways(records);
}

TEST_F(PackRows, ReadsOfPositionsWithoutARow) {
  write_table(kEveryDecoder, random_records(kEveryDecoder, 3, 9));
  isam_info* info = open_table();
  ASSERT_NE(info, nullptr) << wz_errno;
  for (bool mapped : {false, true}) {
    SCOPED_TRACE(testing::Message() << "mapped " << mapped);
    if (mapped) {
      ASSERT_EQ(_nisam_memmap_file(info), 1);
    }
    isam_share* share = info->share;
    uchar record[200];
    wz_errno = 4242;
    EXPECT_EQ(share->read_record(info, ISAM_NO_POS, record), -1);
    EXPECT_EQ(wz_errno, 4242);
    // At the data length: a prefix of 0 in the closing bytes, past the data.
    EXPECT_EQ(share->read_record(info, static_cast<wz_off_t>(image_.data_length()), record), -1);
    EXPECT_EQ(wz_errno, ISAM_E_DATA_CRASHED);
    EXPECT_EQ(share->read_record(info, 1 << 20, record), -1);
    EXPECT_EQ(wz_errno, ISAM_E_DATA_CRASHED);
  }
  EXPECT_EQ(nisam_close(info), 0);
}

// Single rows the readers refuse, each read by position and in sequence,
// from the file and from the mapping.
TEST_F(PackRows, RowsThatDoNotFitTheirCodes) {
  const PackedTable end_space{{PackedField{10, 1, 0, 4, 0, 0}}};
  const PackedTable nine_bits{{PackedField{9, 0, 0, 0, 0, 0}}};
  struct Case {
    const char* name;
    PackedTable table;
    std::string record;
    std::function<void(PackedImage*)> change;
    int error;
    std::string expected;  // the record read when there is no error
  };
  const std::string ten_spaces(10, ' ');
  const std::vector<Case> cases = {
      {"an end-space count of 10 in a 10-byte field", end_space, ten_spaces,
       [](PackedImage* i) { ASSERT_EQ(i->rows[0], "\xA0"); }, 0, ten_spaces},
      {"an end-space count of 11", end_space, ten_spaces,
       [](PackedImage* i) { i->rows[0] = "\xB0"; }, 127, ""},
      {"a row one byte longer than its codes", end_space, "abc       ",
       [](PackedImage* i) { i->rows[0] += '\0'; }, 127, ""},
      {"codes one bit longer than the row", nine_bits, "abababbba",
       [](PackedImage* i) {
         ASSERT_EQ(i->rows[0].size(), 2u);
         i->rows[0].resize(1);
       },
       127, ""},
      {"no bits for fields that need them", nine_bits, "abababbba",
       [](PackedImage* i) { i->rows[0].clear(); }, 127, ""},
      {"a row longer than the longest row", end_space, "abc       ",
       [](PackedImage* i) { i->max_row = i->min_row = 0; }, 127, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove_table();
    PackedImage image = wz_test::encode_packed(c.table, {c.record});
    c.change(&image);
    write_table(c.table, image);
    isam_info* info = open_table();
    ASSERT_NE(info, nullptr) << wz_errno;
    for (bool mapped : {false, true}) {
      if (mapped) {
        ASSERT_EQ(_nisam_memmap_file(info), 1);
      }
      uchar record[16];
      const wz_off_t pos = info->share->data_start;
      const int expected = c.error ? -1 : 0;
      EXPECT_EQ(info->share->read_record(info, pos, record), expected) << mapped;
      if (c.error) {
        EXPECT_EQ(wz_errno, c.error);
      } else {
        EXPECT_EQ(record_of(info, record), c.expected);
      }
      EXPECT_EQ(info->share->read_rnd(info, record, pos, false), expected) << mapped;
      if (c.error) {
        EXPECT_EQ(wz_errno, c.error);
        EXPECT_FALSE(info->update & ISAM_UPD_ROW_ACTIVE);
      }
    }
    EXPECT_EQ(nisam_close(info), 0);
  }
}

// The state's data length ends the rows: a row that runs past it is
// damage, whatever the file holds behind it.
TEST_F(PackRows, RowsEndWithinTheDataLength) {
  const std::vector<std::string> records = random_records(kEveryDecoder, 4, 5);
  write_table(kEveryDecoder, records);
  std::string index = wz_test::read_file(index_file());
  engine_test::put_le(&index, isam_layout::kStateDataFileLength, 4, image_.data_length() - 1);
  wz_test::write_file(index_file(), index);
  isam_info* info = open_table();
  ASSERT_NE(info, nullptr) << wz_errno;
  std::vector<uchar> record(info->share->base.record_length);
  const wz_off_t last = static_cast<wz_off_t>(image_.row_position(3));
  for (bool mapped : {false, true}) {
    SCOPED_TRACE(mapped ? "mapped" : "read");
    if (mapped) {
      ASSERT_EQ(_nisam_memmap_file(info), 1);
    }
    EXPECT_EQ(info->share->read_record(info, image_.row_position(2), record.data()), 0);
    EXPECT_EQ(info->share->read_record(info, last, record.data()), -1);
    EXPECT_EQ(wz_errno, ISAM_E_DATA_CRASHED);
    EXPECT_EQ(info->share->read_rnd(info, record.data(), last, true), -1);
    EXPECT_EQ(wz_errno, ISAM_E_DATA_CRASHED);
  }
  EXPECT_EQ(nisam_close(info), 0);
}

// The mapped readers stop at the rows that were mapped, even when the
// state's data length grows afterwards (a state read again from a changed
// index): the closing bytes and what lies past the mapping are refused,
// never read.
TEST_F(PackRows, MappedReadsStayInsideTheMapping) {
  const std::vector<std::string> records = random_records(kEveryDecoder, 4, 12);
  write_table(kEveryDecoder, records);
  // Bytes behind the closing ones that look like a row of 2 bytes.
  wz_test::write_file(data_file(), image_.file() + std::string("\x02\x40\x80", 3) +
                                       std::string(64, '\0'));
  isam_info* info = open_table();
  ASSERT_NE(info, nullptr) << wz_errno;
  ASSERT_EQ(_nisam_memmap_file(info), 1) << wz_errno;
  isam_share* share = info->share;
  ASSERT_EQ(share->mapped_length, image_.data_length() + 7);
  share->state.data_file_length += 1 << 16;
  std::vector<uchar> record(share->base.record_length);
  const wz_off_t end = static_cast<wz_off_t>(image_.data_length());
  for (wz_off_t pos : {end, end + 5, end + 7, end + 8, end + 4096}) {
    SCOPED_TRACE(testing::Message() << "position " << pos);
    EXPECT_EQ(share->read_record(info, pos, record.data()), -1);
    EXPECT_EQ(wz_errno, ISAM_E_DATA_CRASHED);
    EXPECT_EQ(share->read_rnd(info, record.data(), pos, true), -1);
    EXPECT_EQ(wz_errno, ISAM_E_DATA_CRASHED);
  }
  // The mapped rows still read.
  EXPECT_EQ(share->read_rnd(info, record.data(), share->data_start, false), 0);
  EXPECT_EQ(record_of(info, record.data()), records[0]);
  EXPECT_EQ(nisam_close(info), 0);
}

// A data file shorter than its rows claim: the file readers refuse the
// row, and the mapping (which needs the 7 closing bytes) is not made.
TEST_F(PackRows, ShortDataFiles) {
  const std::vector<std::string> records = random_records(kEveryDecoder, 4, 6);
  write_table(kEveryDecoder, records);
  std::string file = image_.file();
  for (size_t cut : {size_t{7}, size_t{8}}) {
    SCOPED_TRACE(testing::Message() << "cut at " << cut);
    wz_test::write_file(data_file(), file.substr(0, file.size() - cut));
    isam_info* info = open_table();
    ASSERT_NE(info, nullptr) << wz_errno;
    EXPECT_EQ(_nisam_memmap_file(info), 0);
    EXPECT_FALSE(info->opt_flag & ISAM_HANDLE_MAPPED);
    EXPECT_EQ(info->share->read_record, &_nisam_read_pack_record);
    EXPECT_EQ(info->share->mapped_data, nullptr);
    std::vector<uchar> record(info->share->base.record_length);
    const wz_off_t last = static_cast<wz_off_t>(image_.row_position(3));
    EXPECT_EQ(info->share->read_record(info, last, record.data()), cut == 7 ? 0 : -1);
    EXPECT_EQ(info->share->read_rnd(info, record.data(), last, false), cut == 7 ? 0 : -1);
    if (cut == 8) {
      EXPECT_EQ(wz_errno, ISAM_E_DATA_CRASHED);
    }
    EXPECT_EQ(nisam_close(info), 0);
  }
}

// Two handles of one table share the mapping; the last close unmaps it.
TEST_F(PackRows, MappingIsSharedByTheHandles) {
  const std::vector<std::string> records = random_records(kEveryDecoder, 10, 8);
  write_table(kEveryDecoder, records);
  isam_info* first = open_table();
  isam_info* second = open_table();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(first->share, second->share);
  ASSERT_EQ(_nisam_memmap_file(first), 1);
  uchar* mapping = first->share->mapped_data;
  ASSERT_EQ(_nisam_memmap_file(second), 1);
  EXPECT_EQ(second->share->mapped_data, mapping);
  EXPECT_EQ(second->share->mapped_length, image_.data_length() + 7);
  std::vector<uchar> record(first->share->base.record_length);
  EXPECT_EQ(second->share->read_rnd(second, record.data(), first->share->data_start, false), 0);
  EXPECT_EQ(record_of(second, record.data()), records[0]);
  EXPECT_EQ(nisam_close(first), 0);
  EXPECT_EQ(second->share->mapped_data, mapping);
  EXPECT_EQ(nisam_close(second), 0);
}

}  // namespace

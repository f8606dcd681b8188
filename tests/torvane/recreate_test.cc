// Re-creating the index file before a repair, run as the built program on
// real tables: an old version byte, a table without keys in use, a nearly
// full compressed table, a blob field's length, and unpacking compressed
// tables made by the test support's own encoder.  Rows are read back by the
// Python reader and through the engine, indexes by the tree walker.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/nisam.h"
#include "tests/support/isam_layout.h"
#include "tests/support/pack_encoder.h"
#include "tests/support/table_builder.h"
#include "tests/support/test_support.h"
#include "tests/torvane/sort_index_fixture.h"

namespace {

using torvane_test::SortTest;
namespace layout = wz_test::isam_layout;

class RecreateTest : public SortTest {
 protected:
  // What a fresh open of the table sees.
  struct Seen {
    uint32_t keys_in_use = 0, max_records = 0, data_pointer_bytes = 0, data_type = 0,
             data_start = 0;
  };
  Seen open_table() const {
    Seen seen;
    isam_info* info = nisam_open(table().c_str(), ISAM_MODE_READ_ONLY, 0);
    EXPECT_NE(info, nullptr) << wz_errno;
    if (!info) return seen;
    const isam_share* share = info->share;
    seen = {share->state.keys_in_use, share->base.max_records, share->base.data_pointer_bytes,
            share->data_type, share->data_start};
    nisam_close(info);
    return seen;
  }
  static uint64_t le_value(const std::string& bytes, size_t at, size_t width) {
    uint64_t value = 0;
    for (size_t i = width; i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
  }
  // Every row as the engine reads it, in file order.
  std::vector<std::string> records() const {
    std::vector<std::string> found;
    isam_info* info = nisam_open(table().c_str(), ISAM_MODE_READ_ONLY, 0);
    EXPECT_NE(info, nullptr) << wz_errno;
    if (!info) return found;
    std::string record(info->share->base.record_length, '\0');
    for (int got;
         (got = nisam_rrnd(info, reinterpret_cast<uchar*>(record.data()), ISAM_NO_POS)) >= 0;)
      if (got == 0) found.push_back(record);
    EXPECT_EQ(wz_errno, ISAM_E_END_OF_FILE);
    nisam_close(info);
    return found;
  }
  void patch(size_t at, uint64_t value, size_t width) {
    std::string bytes = wz_test::read_file(index_file());
    bytes.replace(at, width, wz_test::le_bytes(value, width));
    wz_test::write_file(index_file(), bytes);
  }
  // A compressed table of `records` (normal fields of 8 and 12 bytes, one
  // byte tree) made by the test support's encoder, with data pointers of
  // `pointer_bytes` and the definitions given.
  void make_compressed(const std::vector<std::string>& records, const std::string& definitions,
                       uint32_t pointer_bytes = 0) {
    wz_test::PackedTable packing{{{8, 0, 0, 0, 0, 0}, {12, 0, 0, 0, 0, 0}}};
    packing.pointer_bytes = pointer_bytes;
    const wz_test::PackedImage image = wz_test::encode_packed(packing, records);
    ASSERT_EQ(wz_test::create_table(table(), definitions + "; index-only; data-length " +
                                                 std::to_string(image.data_length())),
              0);
    patch(layout::kStateRecords, records.size(), 4);
    patch(layout::kStateDataFileLength, image.data_length(), 4);
    if (pointer_bytes) patch(layout::kBasePos + layout::kBaseDataPointerBytes, pointer_bytes, 4);
    wz_test::write_file(data_file(), image.file());
  }
  // Random rows whose first byte is not 0 (a fixed row starting with 0 is
  // a deleted one).
  static std::vector<std::string> random_records(uint32_t count) {
    std::vector<std::string> records;
    for (uint32_t i = 0; i < count; i++) {
      records.push_back(wz_test::random_bytes(20, 300 + i));
      records.back()[0] |= 1;
    }
    return records;
  }
};

// Both repairs re-create the index first: by re-inserting keys (-o) and
// by sorting them (-r).
const char* const kRepairs[] = {"-o", "-r"};

TEST_F(RecreateTest, AnOldVersionByteIsRewrittenAndABlobKeepsItsLength) {
  for (const char* repair : kRepairs) {
    SCOPED_TRACE(repair);
    make_table("fields n8 e20 b3; key unique 2@0:8; key 1@f1s", 200, 4, 30, 40);
    const std::vector<std::string> before = sorted(rows());
    patch(layout::kVersion, 1, 1);
    wz_test::ProgramResult r = torvane({repair});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(wz_test::read_file(index_file())[layout::kVersion], '\x02');
    isam_info* info = nisam_open(table().c_str(), ISAM_MODE_READ_ONLY, 0);
    ASSERT_NE(info, nullptr);
    // A blob of 3 length bytes went to the creation as 7 and came back as 3.
    EXPECT_EQ(info->share->fields[2].type, FT_BLOB);
    EXPECT_EQ(info->share->fields[2].length, 3);
    nisam_close(info);
    EXPECT_EQ(sorted(rows()), before);
    EXPECT_EQ(index_check(), "");
    EXPECT_EQ(torvane({"-e", "-s"}).status, 0);
    EXPECT_FALSE(temporary_files_left());
    std::remove(index_file().c_str());
    std::remove(data_file().c_str());
  }
}

TEST_F(RecreateTest, KeysDroppedByKeysUsedComeBackWithTheNextRepair) {
  for (const char* repair : kRepairs) {
    SCOPED_TRACE(repair);
    make_table("fields n8 n12; key unique 2@0:8; key 2@8:4", 150, 5, 20, 30);
    const std::vector<std::string> before = sorted(rows());
    ASSERT_EQ(torvane({"-k", "0", repair}).status, 0);
    EXPECT_EQ(open_table().keys_in_use, 0u);
    wz_test::ProgramResult r = torvane({repair});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(open_table().keys_in_use, 2u);
    EXPECT_EQ(sorted(rows()), before);
    EXPECT_EQ(index_check(), "");
    EXPECT_EQ(torvane({"-e", "-s"}).status, 0);
    std::remove(index_file().c_str());
    std::remove(data_file().c_str());
  }
}

TEST_F(RecreateTest, ACompressedTableIsAlmostFullOnlyPastWhatItsPointersAddress) {
  // About 105 KB of rows.
  const std::vector<std::string> originals = random_records(5000);
  struct Case {
    uint32_t pointer_bytes;
    bool recreated;
  } cases[] = {{3, false}, {2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pointer_bytes);
    make_compressed(originals, "fields n8 n12; options 4", c.pointer_bytes);
    const std::string data = wz_test::read_file(data_file());
    ASSERT_GT(data.size(), 100000u);
    wz_test::ProgramResult r = torvane({"-o"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The re-creation takes the row count as the row estimate, and the
    // pointer width from the data length.
    const Seen share = open_table();
    EXPECT_EQ(share.max_records, c.recreated ? originals.size() : 0u);
    EXPECT_EQ(share.data_pointer_bytes, 3u);
    EXPECT_EQ(wz_test::read_file(data_file()), data);
    EXPECT_EQ(records(), originals);
    std::remove(index_file().c_str());
    std::remove(data_file().c_str());
  }
}

TEST_F(RecreateTest, UnpackingGivesTheRowsInTheirOwnFormat) {
  const std::vector<std::string> originals = random_records(300);
  struct Case {
    const char* definitions;
    uint32_t data_type;
  } cases[] = {
      {"fields n8 n12; key unique 2@0:8; options 4", ISAM_DATA_FIXED},
      {"fields n8 e12; key unique 2@0:8; options 5", ISAM_DATA_DYNAMIC},
  };
  for (const Case& c : cases)
    for (const char* repair : kRepairs) {
      SCOPED_TRACE(std::string(c.definitions) + " " + repair);
      make_compressed(originals, c.definitions);
      wz_test::ProgramResult r = torvane({"-u", repair});
      EXPECT_EQ(r.status, 0) << r.err;
      const std::string index = wz_test::read_file(index_file());
      EXPECT_EQ(le_value(index, layout::kOptions, 2) & ISAM_OPT_COMPRESSED, 0u);
      EXPECT_EQ(le_value(index, layout::kBasePos + layout::kBaseOptions, 4) &
                    (ISAM_OPT_COMPRESSED | ISAM_OPT_UNPACKING),
                0u);
      const Seen share = open_table();
      EXPECT_EQ(share.data_type, c.data_type);
      EXPECT_EQ(share.data_start, 0u);
      EXPECT_EQ(records(), originals);
      EXPECT_EQ(index_check(), "");
      EXPECT_EQ(torvane({"-e", "-s"}).status, 0);
      EXPECT_FALSE(temporary_files_left());
      std::remove(index_file().c_str());
      std::remove(data_file().c_str());
    }
}

TEST_F(RecreateTest, AFailedReCreationLeavesTheTableAsItWas) {
  make_table("fields n8 n12; key unique 2@0:8", 40, 2, 0, 5);
  patch(layout::kVersion, 1, 1);
  // The new index file's name is taken, and --force is not given.
  wz_test::write_file(table() + ".TMM", "stray");
  const std::string before = both_files();
  wz_test::ProgramResult r = torvane({"-o"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err,
            "torvane: error: Can't create new tempfile: '" + table() + ".TMM'\n" + not_fixed());
  EXPECT_EQ(both_files(), before);
  EXPECT_EQ(wz_test::read_file(table() + ".TMM"), "stray");
}

TEST_F(RecreateTest, EndedAnywhereItLeavesATableTheRepairMendsWithEveryRow) {
  make_table("fields n8 e30 n1; key unique 2@0:8; key 2@38:1", 300, 6, 40, 60);
  patch(layout::kVersion, 1, 1);
  end_everywhere({"-o"}, 20, false);
}

}  // namespace

// Sorting the rows by a key (-R), run as the built program on real tables:
// the rows read back by the Python reader of the data file, the key trees
// by the test support's walker, the table checked by torvane itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/nisam.h"
#include "tests/support/table_builder.h"
#include "tests/support/test_support.h"
#include "tests/torvane/sort_index_fixture.h"

namespace {

using torvane_test::SortTest;

class SortRecordsTest : public SortTest {
 protected:
  // The data pointers of index k in tree order.
  static std::vector<uint32_t> pointers(const Index& index, uint32_t k) {
    std::vector<uint32_t> found;
    for (const wz_test::TreeKey& key : index.check.trees[k].keys) found.push_back(key.data_pointer);
    return found;
  }
  // After a sort by index k: the rows lie in that index's order, every
  // index finds every row, equal values of an index lie in the order of
  // their rows, no row is deleted, and the check passes.
  void expect_sorted_by(uint32_t k, const std::vector<std::string>& rows_before) {
    EXPECT_EQ(sorted(rows()), rows_before);
    EXPECT_EQ(index_check(), "");
    const Index index = read_index();
    ASSERT_EQ(index.check.error, "");
    const std::vector<uint32_t> order = pointers(index, k);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()) &&
                std::adjacent_find(order.begin(), order.end()) == order.end())
        << "the rows are not in the order of index " << k + 1;
    for (uint32_t i = 0; i < index.layouts.size(); i++) {
      const std::vector<wz_test::TreeKey>& keys = index.check.trees[i].keys;
      for (size_t j = 1; j < keys.size(); j++)
        if (keys[j].segments == keys[j - 1].segments) {
          EXPECT_LT(keys[j - 1].data_pointer, keys[j].data_pointer)
              << "equal values of index " << i + 1 << " out of their rows' order";
        }
    }
    EXPECT_EQ(index.deleted, 0u);
    EXPECT_EQ(index.sort_key, k);
    EXPECT_EQ(index.data_file_length, wz_test::read_file(data_file()).size());
    EXPECT_EQ(torvane({"-e", "-s"}).status, 0);
    EXPECT_FALSE(temporary_files_left());
  }
};

TEST_F(SortRecordsTest, RowsLieInTheKeysOrderAndEveryKeyStillFindsEveryRow) {
  struct Case {
    const char* description;
    uint32_t key;  // 1-based, as -R takes it
  } cases[] = {
      // Fixed rows; a unique key, and a 1-byte key with many equal values.
      {"fields n8 n12 n1; key unique 2@0:8; key 2@20:1", 1},
      {"fields n8 n12 n1; key unique 2@0:8; key 2@20:1", 2},
      // Dynamic rows, the unique key second.
      {"fields n8 e30 n1; key 2@38:1; key unique 2@0:8", 1},
      // Dynamic rows with blobs, by a space-packed text key.
      {"fields n8 e30 b2; key unique 2@0:8; key 1@f1s", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.description) + " -R " + std::to_string(c.key));
    make_table(c.description, 400, 5, 60, 80);
    const std::vector<std::string> before = sorted(rows());
    ASSERT_GT(read_index().deleted, 0u);
    wz_test::ProgramResult r = torvane({"-R", std::to_string(c.key)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("- Sorting records in ISAM-table '" + index_file() + "'\nData records: ",
                          0),
              0u)
        << r.out;
    expect_sorted_by(c.key - 1, before);
    std::remove(index_file().c_str());
    std::remove(data_file().c_str());
  }
}

TEST_F(SortRecordsTest, WithARepairOrAnIndexSortInOneRun) {
  struct Case {
    std::vector<std::string> args;
    uint32_t key;  // 0-based
  } cases[] = {
      {{"-o", "-R", "1"}, 0},
      {{"-R", "2", "-S"}, 1},
      {{"-o", "-R", "2", "-S"}, 1},
      {{"-r", "-R", "1"}, 0},
      {{"-r", "-R", "2", "-S"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    make_table("fields n8 e30 n1; key unique 2@0:8; key 2@38:1", 300, 8, 50, 90);
    const std::vector<std::string> before = sorted(rows());
    wz_test::ProgramResult r = torvane(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    expect_sorted_by(c.key, before);
    std::remove(index_file().c_str());
    std::remove(data_file().c_str());
  }
}

TEST_F(SortRecordsTest, EqualValuesFollowTheirRowsWhenARowKeepsItsPlace) {
  // Rows in the first key's reverse order: sorting moves "A" from the last
  // slot to the first and "C" the other way, while "B" keeps the middle
  // slot.  "A" and "B" share their value in the second key, so their
  // entries there must end up in the order of their new slots, "A" first,
  // although only "A" moved.
  ASSERT_EQ(wz_test::create_table(table(), "fields n8 n1; key unique 2@0:8; key 2@8:1"), 0);
  isam_info* info = nisam_open(table().c_str(), ISAM_MODE_READ_WRITE, 0);
  ASSERT_NE(info, nullptr);
  for (const char* row : {"CCCCCCCC\x02", "BBBBBBBB\x01", "AAAAAAAA\x01"})
    EXPECT_EQ(nisam_write(info, reinterpret_cast<const uchar*>(row)), 0);
  ASSERT_EQ(nisam_close(info), 0);
  const std::vector<std::string> before = sorted(rows());
  wz_test::ProgramResult r = torvane({"-R", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  expect_sorted_by(0, before);
}

TEST_F(SortRecordsTest, AKeyNotInUseIsRefusedWithoutAVerdict) {
  make_table("fields n8 n12; key unique 2@0:8; key 2@8:4", 50, 3, 0, 10);
  const std::string before = both_files();
  wz_test::ProgramResult r = torvane({"-R", "3"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "torvane: error: Can't sort table '" + index_file() +
                       "' on key 3. It has only 2 keys\n");
  EXPECT_EQ(both_files(), before);
  EXPECT_FALSE(temporary_files_left());
}

TEST_F(SortRecordsTest, AnEmptyTreeChangesNothing) {
  make_table("fields n8 n12; key unique 2@0:8; key 2@8:4", 0);
  const std::string before = both_files();
  wz_test::ProgramResult r = torvane({"-R", "2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(both_files(), before);
  EXPECT_FALSE(temporary_files_left());
}

TEST_F(SortRecordsTest, AWriteErrorLeavesTheTableByteForByte) {
  // Rows of 208 bytes: the index copy stays below the limit, the new data
  // file does not.
  make_table("fields n8 n200; key unique 2@0:8", 1000, 4, 0, 100);
  const std::string before = both_files();
  wz_test::write_file(dir_.file("limit.py"),
                      "import os, resource, signal, sys\n"
                      "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
                      "resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))\n"
                      "os.execv(sys.argv[1], sys.argv[1:])\n");
  wz_test::ProgramRun run;
  run.program = "python3";
  run.args = {dir_.file("limit.py"), wz_test::built_program("programs/torvane/torvane"), "-R",
              "1", table()};
  run.env = {"HOME=" + dir_.path()};
  wz_test::ProgramResult r = wz_test::run_program(run);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("torvane: error: 27 when writing to datafile"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - not_fixed().size()), not_fixed());
  EXPECT_EQ(both_files(), before);
  EXPECT_FALSE(temporary_files_left());
}

TEST_F(SortRecordsTest, EndedAnywhereItLeavesATableTheRepairMendsWithEveryRow) {
  make_table("fields n8 e30 n1; key unique 2@0:8; key 2@38:1", 400, 6, 60, 100);
  end_everywhere({"-R", "2"}, 25);
}

}  // namespace

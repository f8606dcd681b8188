// Sorting the index pages (-S), run as the built program on real tables:
// the index file read back by the test support's tree walker.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/torvane/sort_index_fixture.h"

namespace {

using torvane_test::SortTest;

// Runs the built program with -S on freshly made tables and judges it by the files it leaves. One
// test compares the trees and page positions before and after, one damages a child pointer and
// expects both files untouched, and one kills the run at its syncs, renames and a sample of its
// writes.
class SortIndexTest : public SortTest {};

TEST_F(SortIndexTest, PagesLieInPreOrderTreeAfterTreeWithoutFreePages) {
  const char* descriptions[] = {
      "fields n8 n12 n1; key unique 2@0:8; key 2@20:1",
      "fields n8 e30 b2; key unique 2@0:8; key 1@f1s; key packed 1@f1s",
  };
  for (const char* description : descriptions) {
    SCOPED_TRACE(description);
    // Many deletions leave free pages.
    make_table(description, 1500, 9, 100, 900);
    const Index before = read_index();
    ASSERT_EQ(before.check.error, "");
    // Without a free page to drop, the strict length comparison below could not hold.
    ASSERT_TRUE(std::any_of(before.frees.begin(), before.frees.end(),
                            [](uint32_t f) { return f != ISAM_NO_LINK; }));
    const std::string data = wz_test::read_file(data_file());
    wz_test::ProgramResult r = torvane({"-S"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "- Sorting index for ISAM-table '" + index_file() + "'\n");

    const Index after = read_index();
    ASSERT_EQ(after.check.error, "");
    EXPECT_LT(after.key_file_length, before.key_file_length);
    EXPECT_EQ(wz_test::read_file(index_file()).size(), after.key_file_length);
    // The offset where the next page must start: it runs on across the trees, so a gap or a page
    // out of order fails at once.
    uint64_t next = after.key_start;
    for (uint32_t k = 0; k < after.layouts.size(); k++) {
      EXPECT_EQ(after.frees[k], ISAM_NO_LINK);
      EXPECT_EQ(after.check.trees[k].keys, before.check.trees[k].keys) << "index " << k + 1;
      for (uint64_t page : after.check.trees[k].pages) {
        EXPECT_EQ(page, next) << "index " << k + 1 << " not in pre-order after the one before";
        next = page + after.layouts[k].block_length;
      }
    }
    EXPECT_EQ(next, after.key_file_length);
    EXPECT_EQ(wz_test::read_file(data_file()), data);
    EXPECT_EQ(torvane({"-e", "-s"}).status, 0);
    EXPECT_FALSE(temporary_files_left());
    // The next description builds its table under the same name.
    std::remove(index_file().c_str());
    std::remove(data_file().c_str());
  }
}

TEST_F(SortIndexTest, ACycleOfPagesIsAnErrorAndTheTableStaysAsItWas) {
  make_table("fields n8 n12; key unique 2@0:8", 600, 2);
  Index index = read_index();
  ASSERT_EQ(index.check.error, "");
  // More than two pages mean that the root has children, so a child pointer is there to overwrite.
  ASSERT_GT(index.check.trees[0].pages.size(), 2u);
  // The root's first child pointer made to lead back to the root.
  std::string bytes = wz_test::read_file(index_file());
  const uint32_t root = index.roots[0];
  const uint32_t width = index.layouts[0].child_pointer_bytes;
  // The pointer follows two leading bytes and counts in units of 512: a root at 2048 is stored as
  // 4.
  bytes.replace(root + 2, width, wz_test::le_bytes(root / 512, width));
  wz_test::write_file(index_file(), bytes);
  const std::string before = both_files();
  wz_test::ProgramResult r = torvane({"-S"});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("Can't read keys from filepos: " + std::to_string(root)), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - not_fixed().size()), not_fixed());
  EXPECT_EQ(both_files(), before);
  EXPECT_FALSE(temporary_files_left());
}

TEST_F(SortIndexTest, EndedAnywhereItLeavesATableTheRepairMendsWithEveryRow) {
  make_table("fields n8 e30 n1; key unique 2@0:8; key 2@38:1", 800, 6, 60, 500);
  // -S keeps the data file as it is, so old and new data are equal and the helper's
  // index_after_data comparison does not apply. With 100 writes, every fourth is tried.
  end_everywhere({"-S"}, 25);
}

}  // namespace

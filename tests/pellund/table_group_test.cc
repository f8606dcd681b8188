// Tables read as one group: in the order of their handles, deleted rows
// handed back to skip, an empty table passed over, each table's read cache
// ended before the next one's starts, and a reset starting over at the
// first row of the first table.
#include "programs/pellund/table_group.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/pellund/pellund_fixture.h"

namespace {

using pellund_test::PellundTest;

class TableGroupTest : public PellundTest {
 protected:
  // One pass: the live rows read, the count of rows to skip (each with
  // wz_errno 134), and whether any other table's read cache was on while a
  // row was read.
  struct Pass {
    std::vector<std::string> rows;
    int skipped = 0;
    bool other_cache_on = false;
  };
  Pass read_pass(table_group* g) {
    Pass pass;
    mrg_reset(g);
    std::string record(handles_[0]->share->base.record_length, '\0');
    int result;
    while ((result = mrg_rrnd(g, reinterpret_cast<uchar*>(record.data()))) >= 0) {
      for (isam_info* info : handles_)
        if (info != *g->current && (info->opt_flag & ISAM_HANDLE_READ_CACHE))
          pass.other_cache_on = true;
      if (result > 0) {
        EXPECT_EQ(wz_errno, ISAM_E_ROW_DELETED);
        pass.skipped++;
      } else {
        pass.rows.push_back(record);
      }
    }
    EXPECT_EQ(wz_errno, ISAM_E_END_OF_FILE);
    for (isam_info* info : handles_) EXPECT_FALSE(info->opt_flag & ISAM_HANDLE_READ_CACHE);
    return pass;
  }
};

TEST_F(TableGroupTest, TablesReadInOrderTwice) {
  // Fixed-length rows and dynamic rows; each with two and three tables, one
  // of them empty.
  for (const char* layout : {"fields n3 n2", "fields e3 p2"}) {
    for (size_t tables : {2, 3}) {
      SCOPED_TRACE(testing::Message() << layout << ", " << tables << " tables");
      const std::vector<std::vector<std::string>> rows = {
          {"a01x1", "a02x2", "a03x3", "a04x4"}, {"b01y1", "b02y2", "b03y3"}, {}};
      const std::vector<std::set<size_t>> deleted = {{1}, {0, 2}, {}};
      std::vector<std::string> expected;
      const std::string prefix = std::string(layout).substr(7, 1) + std::to_string(tables);
      for (size_t t = 0; t < tables; t++) {
        // The empty table in the middle of three.
        const size_t source = tables == 3 ? (t == 1 ? 2 : t == 2 ? 1 : 0) : t;
        make_table(prefix + std::to_string(t), layout, rows[source], deleted[source]);
        open_locked(prefix + std::to_string(t));
        for (size_t i = 0; i < rows[source].size(); i++)
          if (!deleted[source].count(i)) expected.push_back(rows[source][i]);
      }
      table_group g = group();
      for (int pass = 0; pass < 2; pass++) {
        Pass p = read_pass(&g);
        EXPECT_EQ(p.rows, expected) << "pass " << pass;
        // A dynamic-row table's sequential read passes over deleted blocks
        // itself.
        EXPECT_EQ(p.skipped, layout[7] == 'n' ? 3 : 0);
        EXPECT_FALSE(p.other_cache_on);
      }
      mrg_reset(&g);
      EXPECT_EQ(mrg_close(&g), 0);
      handles_.clear();
    }
  }
}

// A reset in the middle of a pass starts over at the first row.
TEST_F(TableGroupTest, ResetMidPass) {
  make_table("a", "fields n5", {"a0001", "a0002"});
  make_table("b", "fields n5", {"b0001"});
  open_locked("a");
  open_locked("b");
  table_group g = group();
  std::string record(5, '\0');
  auto* buffer = reinterpret_cast<uchar*>(record.data());
  for (const char* want : {"a0001", "a0002", "b0001"}) {
    ASSERT_EQ(mrg_rrnd(&g, buffer), 0);
    EXPECT_EQ(record, want);
  }
  mrg_reset(&g);
  EXPECT_EQ(g.current, nullptr);
  ASSERT_EQ(mrg_rrnd(&g, buffer), 0);
  EXPECT_EQ(record, "a0001");
  EXPECT_EQ(g.current, g.tables);
}

}  // namespace

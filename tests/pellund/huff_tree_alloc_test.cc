// A value tree that needs a larger queue when the queue cannot grow: the
// column gives up its value table, and the program's queue stays usable
// for the columns after it.  Heap requests of one size can be made to fail
// (the test is linked with --wrap=malloc and --wrap=realloc).
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "programs/pellund/huff_tree.h"
#include "programs/pellund/pack_choice.h"
#include "tests/pellund/pellund_fixture.h"

namespace {

using pellund_test::kHead;
using pellund_test::PellundTest;

// The size of the next request to refuse, 0 for none.
size_t refused_size = 0;

bool refuse(size_t size) {
  if (size != refused_size) return false;
  refused_size = 0;
  errno = ENOMEM;
  return true;
}

}  // namespace

extern "C" void* __real_malloc(size_t size);
extern "C" void* __wrap_malloc(size_t size) {
  return refuse(size) ? nullptr : __real_malloc(size);
}
extern "C" void* __real_realloc(void* ptr, size_t size);
extern "C" void* __wrap_realloc(void* ptr, size_t size) {
  return refuse(size) ? nullptr : __real_realloc(ptr, size);
}

namespace {

TEST_F(PellundTest, QueueThatCannotGrowStaysUsable) {
  // Column 1: 300 values, each 4 times (a value table pays); column 2: few
  // letters, priced after column 1's tree was tried.
  std::vector<std::string> rows;
  for (int i = 0; i < 1200; i++) {
    const int v = i % 300;
    rows.push_back(kHead + static_cast<char>('a' + v % 26) + static_cast<char>('a' + v / 26) +
                   "v" + static_cast<char>('a' + i % 3));
  }
  make_table("t", "fields n5 n3 n1", rows);
  isam_info* info = open_locked("t");
  table_group g = group();
  uint32_t records = 0;
  ASSERT_EQ(group_records(&g, &records), 0);
  column_stats* columns = init_huff_count(info, records);
  ASSERT_NE(columns, nullptr);
  ASSERT_EQ(get_statistic(&g, columns, report(), &checksum_), 0);
  make_queue();
  ASSERT_NE(columns[1].value_buffer, nullptr);

  refused_size = (300 + 1) * sizeof(uchar*);  // the queue for 300 leaves
  testing::internal::CaptureStderr();
  check_counts(columns, 3, g.records, &queue_, report());
  testing::internal::GetCapturedStderr();  // the runtime's out-of-memory message
  EXPECT_EQ(refused_size, 0u);
  EXPECT_EQ(columns[1].value_buffer, nullptr);
  EXPECT_NE(columns[1].field_type, FT_VALUE_LIST);
  EXPECT_GE(queue_.capacity, 256u);
  // The last column was chosen on the queue as it was: three letters.
  EXPECT_EQ(columns[2].packed_estimate, calc_packed_length(&columns[2], false, &queue_));
  free_counts_and_tree_and_queue(nullptr, 0, columns, 3, &queue_);
}

}  // namespace

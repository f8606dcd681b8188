// The compressed state written into a new index file, read back by the
// independent header reader (tests/engine/header_oracle.py): for one table
// (its header copied, the live index left as it was) and for a join.
#include "programs/pellund/pack_state.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "runtime/wz_file.h"
#include "runtime/wz_filename.h"
#include "tests/pellund/pellund_fixture.h"

namespace {

using pellund_test::PellundTest;

// The tests build small real tables, open them under lock, and have the state writers fill a
// freshly created index file through its descriptor. The descriptor is closed before the header
// oracle reads the file by name. The row count, data length and stamp are supplied by hand, so no
// data is compressed here.
class PackStateTest : public PellundTest {
 protected:
  std::vector<std::string> rows(int n) {
    std::vector<std::string> out;
    // Each row is 15 bytes to fit "n5 n10": for i = 3, "K1003" and then the ten bytes "some text
    // ". The number keeps four digits, and so the width, up to i = 8999.
    for (int i = 0; i < n; i++) out.push_back("K" + std::to_string(1000 + i) + "some text ");
    return out;
  }
  int create_new(const std::string& name) {
    int fd = wz_create(dir_.file(name).c_str(), 0, O_RDWR | O_TRUNC | O_EXCL, WZ_REPORT);
    // EXPECT rather than ASSERT, because gtest's fatal assertions cannot be used in a function
    // that returns a value.
    EXPECT_GE(fd, 0);
    return fd;
  }
};

TEST_F(PackStateTest, SingleTableInANewIndexFile) {
  make_table("t", "fields n5 n10; key unique 1@f0", rows(10), {3, 7});
  isam_info* info = open_locked("t");
  ASSERT_NE(info, nullptr);
  const std::string live = wz_test::read_file(dir_.file("t.ISM"));
  const engine_test::HeaderFields before = engine_test::read_header_oracle(dir_.file("t.ISM"));
  // Without deleted rows in the live table, the later check for a zero count would prove nothing.
  ASSERT_EQ(before.at("state.deleted"), 2);

  table_group g = group();
  // Ten rows less the two deleted; no rows are read here to count them.
  g.records = 8;
  const int fd = create_new("t.TMM");
  const auto start = static_cast<int64_t>(time(nullptr));
  ASSERT_EQ(save_state(info, &g, 54321, 0xDEADBEEF, fd), 0);
  const auto end = static_cast<int64_t>(time(nullptr));
  ASSERT_EQ(wz_close(fd, WZ_REPORT), 0);
  EXPECT_EQ(wz_test::read_file(dir_.file("t.ISM")), live);

  const std::string copy = wz_test::read_file(dir_.file("t.TMM"));
  const int64_t key_start = before.at("base.key_start");
  ASSERT_EQ(static_cast<int64_t>(copy.size()), key_start);
  const size_t state_length = static_cast<size_t>(before.at("header.state_length"));
  // Only the first state_length bytes may differ from the live header; the rest, up to key_start,
  // is copied unchanged.
  EXPECT_EQ(copy.substr(state_length), live.substr(state_length, key_start - state_length));

  engine_test::HeaderFields after = engine_test::read_header_oracle(dir_.file("t.TMM"));
  EXPECT_EQ(after.at("header.options"), before.at("header.options") | 0x8004);
  EXPECT_EQ(after.at("state.records"), before.at("state.records"));
  EXPECT_EQ(after.at("state.deleted"), 0);
  EXPECT_EQ(after.at("state.delete_link"), 0xFFFFFFFF);
  EXPECT_EQ(after.at("state.empty_bytes"), 0);
  EXPECT_EQ(after.at("state.key_file_length"), key_start);
  EXPECT_EQ(after.at("state.data_file_length"), 54321);
  EXPECT_EQ(after.at("state.split"), 8);
  EXPECT_EQ(after.at("state.writer_stamp"), 0xDEADBEEF);
  EXPECT_EQ(after.at("state.writer_pid"), before.at("state.writer_pid"));
  EXPECT_EQ(after.at("state.writer_count"), before.at("state.writer_count"));
  EXPECT_EQ(after.at("state.keys_in_use"), 0);
  // The stamp is in whole seconds, so it is bracketed by the clock read before and after the save.
  EXPECT_GE(after.at("state.create_version"), start);
  EXPECT_LE(after.at("state.create_version"), end);
}

TEST_F(PackStateTest, JoinedTables) {
  make_table("a", "fields n5 n10", rows(4));
  make_table("b", "fields n5 n10", rows(6), {0});
  open_locked("a");
  open_locked("b");
  table_group g = group();
  // Four rows of "a" and five live ones of "b", whose row 0 is deleted.
  g.records = 9;
  const int fd = create_new("j.ISM");
  // The header is copied first because save_state_mrg gets only the descriptor, with no table to
  // take the other fields from.
  ASSERT_EQ(copy_index_header(handles_[0], fd), 0);
  ASSERT_EQ(save_state_mrg(fd, &g, 777, 42), 0);
  ASSERT_EQ(wz_close(fd, WZ_REPORT), 0);

  engine_test::HeaderFields after = engine_test::read_header_oracle(dir_.file("j.ISM"));
  EXPECT_EQ(after.at("state.records"), 9);
  EXPECT_EQ(after.at("state.split"), 9);
  EXPECT_EQ(after.at("state.data_file_length"), 777);
  EXPECT_EQ(after.at("state.writer_stamp"), 42);
  EXPECT_EQ(after.at("header.options") & 0x8004, 0x8004);
}

}  // namespace

// Fixed-length rows: slots and the delete chain against a model of the
// data file, the full file, deleted rows on reading, damaged chain links,
// failures that must leave the chain whole, and the record caches.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/index_file.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "engine/table_lock.h"
#include "runtime/wz_iocache.h"
#include "runtime/wz_sys.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/test_support.h"

namespace {

using engine_test::EngineTest;
using engine_test::get_le;

constexpr uint32_t kNone = 0xFFFFFFFFu;

const uchar* u(const std::string& s) { return reinterpret_cast<const uchar*>(s.data()); }

class StaticRows : public EngineTest {
 protected:
  void TearDown() override {
    if (info_) {
      EXPECT_EQ(nisam_close(info_), 0);
    }
  }
  void open_table(const std::string& description, int mode = ISAM_MODE_READ_WRITE) {
    create(description);
    reopen(mode);
  }
  void reopen(int mode) {
    if (info_) {
      ASSERT_EQ(nisam_close(info_), 0);
    }
    info_ = nisam_open(table().c_str(), mode, 0);
    ASSERT_NE(info_, nullptr) << wz_errno;
    share_ = info_->share;
    length_ = share_->base.record_length;
  }
  // Row i: its number in letters, never starting with 0.
  std::string row(int i) {
    std::string r(length_, static_cast<char>('a' + i % 26));
    r[0] = static_cast<char>('A' + i % 26);
    r[1] = static_cast<char>('0' + i / 26 % 10);
    return r;
  }
  int write(const std::string& record) { return share_->write_record(info_, u(record)); }
  int remove(uint32_t slot) {
    info_->last_pos = static_cast<wz_off_t>(slot) * length_;
    return share_->delete_record(info_);
  }
  std::string data() { return wz_test::read_file(data_file()); }
  std::string slot(uint32_t i) { return data().substr(static_cast<size_t>(i) * length_, length_); }
  // The head of a deleted slot as the layout has it.
  std::string deleted_head(uint32_t next) {
    std::string head(5, '\0');
    engine_test::put_le(&head, 1, 4, next);
    return head;
  }

  isam_info* info_ = nullptr;
  isam_share* share_ = nullptr;
  uint32_t length_ = 0;
};

TEST_F(StaticRows, DeletedSlotsAreReusedNewestFirst) {
  open_table("fields n8 n4");
  std::vector<std::string> model;
  for (int i = 0; i < 10; i++) {
    ASSERT_EQ(write(row(i)), 0);
    model.push_back(row(i));
  }
  auto& state = share_->state;
  EXPECT_EQ(state.data_file_length, 10 * length_);
  EXPECT_EQ(state.split, 10u);
  EXPECT_EQ(state.delete_link, kNone);

  ASSERT_EQ(remove(3), 0);
  ASSERT_EQ(remove(7), 0);
  EXPECT_EQ(state.delete_link, 7 * length_);
  EXPECT_EQ(state.deleted, 2u);
  EXPECT_EQ(state.empty_bytes, 2 * length_);
  // Each deleted slot: a 0, the next link, the old row's other bytes.
  EXPECT_EQ(slot(3), deleted_head(kNone) + model[3].substr(5));
  EXPECT_EQ(slot(7), deleted_head(3 * length_) + model[7].substr(5));

  ASSERT_EQ(write(row(20)), 0);
  EXPECT_EQ(slot(7), row(20));
  EXPECT_EQ(state.delete_link, 3 * length_);
  ASSERT_EQ(write(row(21)), 0);
  EXPECT_EQ(slot(3), row(21));
  EXPECT_EQ(state.delete_link, kNone);
  EXPECT_EQ(state.deleted, 0u);
  EXPECT_EQ(state.empty_bytes, 0u);
  EXPECT_EQ(state.split, 10u);
  // The chain is empty again: the next row is appended.
  ASSERT_EQ(write(row(22)), 0);
  model[7] = row(20), model[3] = row(21), model.push_back(row(22));
  std::string expected;
  for (const std::string& r : model) expected += r;
  EXPECT_EQ(data(), expected);
  EXPECT_EQ(state.data_file_length, 11 * length_);
  EXPECT_EQ(state.split, 11u);
}

// Two-byte data pointers address 65536 slots: exactly that many rows fit.
TEST_F(StaticRows, TheFileIsFullWhenNoSlotNumberIsLeft) {
  open_table("fields n5; rows 1000");
  ASSERT_EQ(share_->base.data_pointer_bytes, 2u);
  ASSERT_EQ(share_->base.max_data_file_length, 65536u * length_);
  std::string record = row(1);
  for (uint32_t i = 0; i < 65536; i++) ASSERT_EQ(write(record), 0) << i;
  wz_errno = 0;
  EXPECT_EQ(write(record), 2);
  EXPECT_EQ(wz_errno, ISAM_E_DATA_FULL);
  EXPECT_EQ(share_->state.data_file_length, 65536u * length_);
  EXPECT_EQ(data().size(), 65536u * length_);

  // Near 4 GiB the test is made in 64 bits: no row may end past the limit.
  share_->base.max_data_file_length = 0xFFFFFFFFu;
  share_->state.data_file_length = 0xFFFFFFFFu - length_ + 1;
  wz_errno = 0;
  EXPECT_EQ(write(record), 2);
  EXPECT_EQ(wz_errno, ISAM_E_DATA_FULL);
  EXPECT_EQ(data().size(), 65536u * length_);
  share_->state.data_file_length = 65536u * length_;
}

TEST_F(StaticRows, ReadingLiveDeletedAndMissingRows) {
  open_table("fields n8 n4");
  std::string zero_first = row(5);
  zero_first[0] = '\0';
  ASSERT_EQ(write(row(0)), 0);
  ASSERT_EQ(write(zero_first), 0);  // written as given
  EXPECT_EQ(slot(1), zero_first);
  std::string buffer(length_, '?');
  uchar* into = reinterpret_cast<uchar*>(buffer.data());

  info_->update = 0;
  wz_errno = 55;
  EXPECT_EQ(share_->read_record(info_, 0, into), 0);
  EXPECT_EQ(buffer, row(0));
  EXPECT_EQ(info_->update, ISAM_UPD_ROW_ACTIVE);
  EXPECT_EQ(wz_errno, 55);  // a successful read leaves it
  info_->update = 0;
  EXPECT_EQ(share_->read_record(info_, length_, into), 1);
  EXPECT_EQ(wz_errno, ISAM_E_ROW_DELETED);
  EXPECT_EQ(info_->update, 0u);
  // No position keeps the caller's error.
  wz_errno = ISAM_E_KEY_NOT_FOUND;
  EXPECT_EQ(share_->read_record(info_, ISAM_NO_POS, into), -1);
  EXPECT_EQ(wz_errno, ISAM_E_KEY_NOT_FOUND);
  // A slot the file does not hold (a key pointing past the data).
  EXPECT_EQ(share_->read_record(info_, 5 * length_, into), -1);
  EXPECT_EQ(wz_errno, ISAM_E_DATA_CRASHED);
  // Every read leaves the index file unlocked.
  EXPECT_EQ(share_->file_lock, isam_file_lock::kUnlocked);
}

// A link is followed only to a deleted slot of the file; anything else is
// 127 and nothing is written or changed.
TEST_F(StaticRows, DamagedDeleteLinksAreNotFollowed) {
  open_table("fields n8 n4");
  for (int i = 0; i < 6; i++) ASSERT_EQ(write(row(i)), 0);
  ASSERT_EQ(remove(2), 0);
  const std::string good_data = data();
  const isam_state good_state = share_->state;
  struct {
    const char* what;
    uint32_t head;  // state.delete_link
    int slot;       // slot whose head is replaced (-1: none)
    std::string new_head;
  } cases[] = {
      {"a head off the slot grid", 2 * length_ + 1, -1, ""},
      {"a head past the data", 6 * length_, -1, ""},
      {"a head at a live row", 4 * length_, -1, ""},
      {"a next link off the grid", 2 * length_, 2, deleted_head(length_ + 3)},
      {"a next link past the data", 2 * length_, 2, deleted_head(100 * length_)},
      {"a next link at a live row", 2 * length_, 2, deleted_head(5 * length_)},
      {"a next link to the head's own slot", 2 * length_, 2, deleted_head(2 * length_)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    wz_test::write_file(data_file(), good_data);
    if (c.slot >= 0) {
      std::string damaged = good_data;
      damaged.replace(static_cast<size_t>(c.slot) * length_, 5, c.new_head);
      wz_test::write_file(data_file(), damaged);
    }
    std::string before = data();
    share_->state = good_state;
    share_->state.delete_link = c.head;
    wz_errno = 0;
    EXPECT_EQ(write(row(9)), 1);
    EXPECT_EQ(wz_errno, ISAM_E_DATA_CRASHED);
    EXPECT_EQ(data(), before);
    EXPECT_EQ(share_->state.delete_link, c.head);
    EXPECT_EQ(share_->state.deleted, good_state.deleted);
  }
  // A sound chain whose next link is another deleted slot.
  wz_test::write_file(data_file(), good_data);
  share_->state = good_state;
  ASSERT_EQ(remove(4), 0);
  ASSERT_EQ(write(row(10)), 0);
  EXPECT_EQ(share_->state.delete_link, 2 * length_);
}

// A handle whose data file is read-only cannot write: each failure leaves
// the chain and the counters as they were.
TEST_F(StaticRows, FailedWritesLoseNothing) {
  open_table("fields n8 n4");
  for (int i = 0; i < 4; i++) ASSERT_EQ(write(row(i)), 0);
  ASSERT_EQ(remove(1), 0);
  const isam_state before = share_->state;
  // The same share, its data file open read-only.
  int fd = info_->data_fd;
  int read_only = ::open(data_file().c_str(), O_RDONLY);
  ASSERT_GE(read_only, 0);
  info_->data_fd = read_only;
  EXPECT_EQ(write(row(8)), 1);  // into the deleted slot
  EXPECT_EQ(remove(2), 1);
  share_->state.delete_link = kNone;
  EXPECT_EQ(write(row(9)), 1);  // appended
  share_->state.delete_link = before.delete_link;
  EXPECT_EQ(share_->update_record(info_, 0, u(row(7))), 1);
  info_->data_fd = fd;
  ::close(read_only);
  const isam_state& after = share_->state;
  EXPECT_EQ(after.delete_link, before.delete_link);
  EXPECT_EQ(after.deleted, before.deleted);
  EXPECT_EQ(after.empty_bytes, before.empty_bytes);
  EXPECT_EQ(after.data_file_length, before.data_file_length);
  EXPECT_EQ(after.split, before.split);
  // The chain still works.
  ASSERT_EQ(write(row(8)), 0);
  EXPECT_EQ(slot(1), row(8));
}

TEST_F(StaticRows, UpdateAndCompare) {
  open_table("fields n8 n4");
  ASSERT_EQ(write(row(0)), 0);
  ASSERT_EQ(write(row(1)), 0);
  ASSERT_EQ(share_->update_record(info_, length_, u(row(5))), 0);
  EXPECT_EQ(slot(1), row(5));
  info_->last_pos = length_;
  EXPECT_EQ(share_->compare_record(info_, u(row(5))), 0);
  wz_errno = 0;
  EXPECT_EQ(share_->compare_record(info_, u(row(6))), 1);
  EXPECT_EQ(wz_errno, ISAM_E_ROW_CHANGED);
  // Without read check nothing is read: even a row past the data passes.
  info_->last_pos = 10 * length_;
  EXPECT_EQ(share_->compare_record(info_, u(row(6))), -1);
  info_->opt_flag &= ~ISAM_HANDLE_READ_CHECK;
  EXPECT_EQ(share_->compare_record(info_, u(row(6))), 0);
}

// Reading on at the end refreshes the state first: rows that another
// process appended since are read.
TEST_F(StaticRows, ReadingOnPastTheEnd) {
  open_table("fields n8 n4");
  for (int i = 0; i < 3; i++) ASSERT_EQ(write(row(i)), 0);
  ASSERT_EQ(_nisam_writeinfo(info_, ISAM_WRITEINFO_WRITE), 0);
  std::string buffer(length_, '?');
  uchar* into = reinterpret_cast<uchar*>(buffer.data());
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(nisam_rrnd(info_, into, ISAM_NO_POS), 0);
    EXPECT_EQ(buffer, row(i));
  }
  wz_errno = 0;
  EXPECT_EQ(nisam_rrnd(info_, into, ISAM_NO_POS), -1);
  EXPECT_EQ(wz_errno, ISAM_E_END_OF_FILE);
  EXPECT_EQ(share_->file_lock, isam_file_lock::kUnlocked);

  // Another process appends a row under its write lock.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool ok = nisam_lock_database(info_, ISAM_LOCK_WRITE) == 0 && write(row(3)) == 0 &&
              _nisam_writeinfo(info_, ISAM_WRITEINFO_WRITE) == 0 &&
              nisam_lock_database(info_, ISAM_LOCK_NONE) == 0;
    _exit(ok ? 0 : 1);
  }
  int status = -1;
  waitpid(child, &status, 0);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(share_->state.data_file_length, 3 * length_);

  info_->update = 0;
  ASSERT_EQ(nisam_rrnd(info_, into, ISAM_NO_POS), 0);
  EXPECT_EQ(buffer, row(3));
  EXPECT_EQ(info_->last_pos, 3 * length_);
  EXPECT_EQ(info_->next_pos, 4 * length_);
  EXPECT_EQ(info_->update, ISAM_UPD_ROW_ACTIVE);
  EXPECT_EQ(share_->state.data_file_length, 4 * length_);
  EXPECT_EQ(share_->file_lock, isam_file_lock::kUnlocked);
  // A deleted row read in sequence.
  ASSERT_EQ(remove(1), 0);
  EXPECT_EQ(nisam_rrnd(info_, into, length_), 1);
  EXPECT_EQ(wz_errno, ISAM_E_ROW_DELETED);
}

// With a record read cache, a sequential scan from the start is served
// from the cache's buffer; a read elsewhere is not, and tells the cache to
// seek.
TEST_F(StaticRows, ScansThroughTheReadCache) {
  open_table("fields n8 n4");
  const int rows = 2000;  // three buffers of 8192 bytes
  std::string expected;
  for (int i = 0; i < rows; i++) {
    ASSERT_EQ(write(row(i)), 0);
    expected += row(i);
  }
  ASSERT_EQ(init_io_cache(&info_->record_cache, info_->data_fd, 8192, IO_READ, 0, false, 0), 0);
  info_->opt_flag |= ISAM_HANDLE_READ_CACHE;
  std::string buffer(length_, '?');
  uchar* into = reinterpret_cast<uchar*>(buffer.data());
  for (int i = 0; i < rows; i++) {
    info_->update = 0;
    ASSERT_EQ(share_->read_rnd(info_, into, static_cast<wz_off_t>(i) * length_, i > 0), 0) << i;
    ASSERT_EQ(buffer, row(i)) << i;
    ASSERT_EQ(info_->update, ISAM_UPD_ROW_ACTIVE | ISAM_UPD_READ_BY_POS) << i;
    ASSERT_EQ(share_->file_lock, isam_file_lock::kUnlocked) << i;
  }
  info_->update = 0;
  info_->record_cache.seek_pending = 0;
  ASSERT_EQ(share_->read_rnd(info_, into, 5 * length_, false), 0);
  EXPECT_EQ(buffer, row(5));
  EXPECT_EQ(info_->update, ISAM_UPD_ROW_ACTIVE);
  EXPECT_EQ(info_->record_cache.seek_pending, 1);
}

// With a record write cache, appended rows wait in the cache until a read
// or a comparison needs them.
TEST_F(StaticRows, TheWriteCacheIsFlushedBeforeReads) {
  open_table("fields n8 n4");
  ASSERT_EQ(write(row(0)), 0);
  ASSERT_EQ(init_io_cache(&info_->record_cache, info_->data_fd, 0, IO_WRITE,
                          share_->state.data_file_length, false, 0),
            0);
  info_->opt_flag |= ISAM_HANDLE_WRITE_CACHE;
  ASSERT_EQ(write(row(1)), 0);
  ASSERT_EQ(write(row(2)), 0);
  EXPECT_EQ(data(), row(0));
  EXPECT_EQ(share_->state.data_file_length, 3 * length_);
  std::string buffer(length_, '?');
  ASSERT_EQ(share_->read_record(info_, 2 * length_, reinterpret_cast<uchar*>(buffer.data())), 0);
  EXPECT_EQ(buffer, row(2));
  EXPECT_EQ(data(), row(0) + row(1) + row(2));
  ASSERT_EQ(write(row(3)), 0);
  info_->last_pos = 3 * length_;
  EXPECT_EQ(share_->compare_record(info_, u(row(3))), 0);
  EXPECT_EQ(data().size(), 4 * length_);
}

}  // namespace

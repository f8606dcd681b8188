// Table locks across handles and processes, and the state's re-read and
// stamped write-back.  Other processes are the oracles: /proc/locks says
// which lock this process holds, python3's fcntl.lockf whether another
// process can lock, and forked children write the table or hold its lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/index_file.h"
#include "engine/keypage.h"
#include "engine/keypage_format.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "engine/table_lock.h"
#include "runtime/wz_file.h"
#include "runtime/wz_keycache.h"
#include "runtime/wz_sys.h"
#include "runtime/wz_thr_lock.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/lock_oracle.h"
#include "tests/support/key_tree.h"
#include "tests/support/test_support.h"

namespace {

using engine_test::EngineTest;
using engine_test::held_lock;
using engine_test::LockChild;
using engine_test::other_may_take;
using engine_test::read_header_oracle;

// Writes a page of the first index, filled with `fill`, at pos.
bool write_page(isam_info* info, wz_off_t pos, uchar fill) {
  isam_keydef* key = &info->share->keydefs[0];
  std::vector<uchar> page(key->block_length, fill);
  isam_page_set_header(page.data(), 10, false);
  return _nisam_write_keypage(info, key, pos, page.data()) == 0;
}

class TableLock : public EngineTest {
 protected:
  void TearDown() override {
    EXPECT_EQ(nisam_open_list, nullptr) << "a test left a handle open";
    end_key_cache(dflt_key_cache, true);
  }
  isam_info* open(const std::string& name = "", int flags = 0) {
    isam_info* info =
        nisam_open((name.empty() ? table() : name).c_str(), ISAM_MODE_READ_WRITE, flags);
    EXPECT_NE(info, nullptr) << wz_errno;
    return info;
  }
  // Creates the table and opens two handles on it (one share); both null
  // when either open failed.
  std::pair<isam_info*, isam_info*> open_two() {
    create("fields n10; key unique 1@f0");
    isam_info* a = open();
    isam_info* b = open();
    if (a && b) return {a, b};
    if (a) nisam_close(a);
    if (b) nisam_close(b);
    return {nullptr, nullptr};
  }
  // Writes a first key page (pattern `fill`) and records the table's state
  // through a handle of its own; returns the page's position.
  wz_off_t make_page(uchar fill) {
    isam_info* info = open();
    if (!info) return -1;
    EXPECT_EQ(_nisam_readinfo(info, ISAM_LOCK_WRITE, 1), 0);
    wz_off_t pos = _nisam_new(info, &info->share->keydefs[0]);
    EXPECT_TRUE(write_page(info, pos, fill));
    EXPECT_EQ(_nisam_writeinfo(info, ISAM_WRITEINFO_WRITE), 0);
    EXPECT_EQ(nisam_close(info), 0);
    return pos;
  }
  // The fill byte of the page at pos as the handle fetches it.
  int fetched_fill(isam_info* info, wz_off_t pos) {
    uchar* page = _nisam_fetch_keypage(info, &info->share->keydefs[0], pos, info->page_buffer, 0);
    return page ? page[5] : -1;
  }
  void set_up_cache() { ASSERT_GT(init_key_cache(dflt_key_cache, 1024, 64 * 1024, 0, 0), 0); }
};

TEST_F(TableLock, HandlesCountTheirLocksInTheShare) {
  auto [a, b] = open_two();
  ASSERT_NE(a, nullptr);
  isam_share* share = a->share;
  ASSERT_EQ(b->share, share);
  EXPECT_EQ(held_lock(index_file()), "");

  ASSERT_EQ(nisam_lock_database(a, ISAM_LOCK_READ), 0);
  EXPECT_EQ(held_lock(index_file()), "READ");
  EXPECT_EQ(other_may_take(index_file()), "read");
  ASSERT_EQ(nisam_lock_database(b, ISAM_LOCK_READ), 0);
  EXPECT_EQ(share->read_locks, 2u);
  EXPECT_EQ(nisam_lock_database(b, ISAM_LOCK_READ), 0);  // held already: nothing
  EXPECT_EQ(share->read_locks, 2u);

  // One of two readers asks to write: the file lock becomes a write lock.
  ASSERT_EQ(nisam_lock_database(b, ISAM_LOCK_WRITE), 0);
  EXPECT_EQ(share->read_locks, 1u);
  EXPECT_EQ(share->write_locks, 1u);
  EXPECT_EQ(held_lock(index_file()), "WRITE");
  EXPECT_EQ(other_may_take(index_file()), "none");

  // The writer goes: back to a read lock for the remaining reader.
  ASSERT_EQ(nisam_lock_database(b, ISAM_LOCK_NONE), 0);
  EXPECT_EQ(b->lock_type, ISAM_LOCK_NONE);
  EXPECT_EQ(held_lock(index_file()), "READ");
  ASSERT_EQ(nisam_lock_database(a, ISAM_LOCK_NONE), 0);
  EXPECT_EQ(held_lock(index_file()), "");
  EXPECT_EQ(other_may_take(index_file()), "write");

  // Two readers: the file is unlocked at the second unlock only.
  ASSERT_EQ(nisam_lock_database(a, ISAM_LOCK_READ), 0);
  ASSERT_EQ(nisam_lock_database(b, ISAM_LOCK_READ), 0);
  ASSERT_EQ(nisam_lock_database(a, ISAM_LOCK_NONE), 0);
  EXPECT_EQ(held_lock(index_file()), "READ");
  ASSERT_EQ(nisam_lock_database(b, ISAM_LOCK_NONE), 0);
  EXPECT_EQ(held_lock(index_file()), "");

  // Lock types that mean nothing change nothing; a handle locked from
  // outside holds no count, and unlocking it only marks it unlocked.
  EXPECT_EQ(nisam_lock_database(a, 7), 0);
  EXPECT_EQ(a->lock_type, ISAM_LOCK_NONE);
  ASSERT_EQ(nisam_lock_database(b, ISAM_LOCK_WRITE), 0);
  a->lock_type = ISAM_LOCK_EXTERNAL;
  EXPECT_EQ(nisam_lock_database(a, ISAM_LOCK_NONE), 0);
  EXPECT_EQ(a->lock_type, ISAM_LOCK_NONE);
  EXPECT_EQ(share->write_locks, 1u);
  EXPECT_EQ(held_lock(index_file()), "WRITE");

  // Closing a locked handle unlocks it.
  EXPECT_EQ(nisam_close(b), 0);
  EXPECT_EQ(held_lock(index_file()), "");
  EXPECT_EQ(nisam_close(a), 0);
}

// The state reaches the file, stamped, only when it changed and the last
// write lock goes.
TEST_F(TableLock, StateWrittenAtTheLastWriteUnlock) {
  auto [a, b] = open_two();
  ASSERT_NE(a, nullptr);
  isam_share* share = a->share;
  std::string before = wz_test::read_file(index_file());

  // Unchanged: nothing written.
  ASSERT_EQ(nisam_lock_database(a, ISAM_LOCK_WRITE), 0);
  ASSERT_EQ(nisam_lock_database(a, ISAM_LOCK_NONE), 0);
  EXPECT_EQ(wz_test::read_file(index_file()), before);

  // Changed under a's lock through b (no lock of its own): marked only.
  ASSERT_EQ(nisam_lock_database(a, ISAM_LOCK_WRITE), 0);
  ASSERT_EQ(_nisam_readinfo(b, ISAM_LOCK_WRITE, 1), 0);
  share->state.records = 5;
  ASSERT_EQ(_nisam_writeinfo(b, ISAM_WRITEINFO_WRITE), 0);
  EXPECT_EQ(share->changed, 1);
  EXPECT_EQ(wz_test::read_file(index_file()), before);
  ASSERT_EQ(nisam_lock_database(a, ISAM_LOCK_NONE), 0);
  EXPECT_EQ(share->changed, 0);
  auto disk = read_header_oracle(index_file());
  EXPECT_EQ(disk["state.records"], 5);
  EXPECT_EQ(disk["state.writer_pid"], getpid());
  EXPECT_EQ(disk["state.writer_count"], 1);
  EXPECT_EQ(disk["state.writer_stamp"], a->data_fd);
  EXPECT_EQ(a->own_count, 1u);
  EXPECT_EQ(held_lock(index_file()), "");

  // Without any lock: written and unlocked at once; the caller's error
  // number survives.
  ASSERT_EQ(_nisam_readinfo(b, ISAM_LOCK_WRITE, 1), 0);
  EXPECT_EQ(held_lock(index_file()), "WRITE");
  share->state.records = 6;
  wz_errno = ISAM_E_DUPLICATE_KEY;
  ASSERT_EQ(_nisam_writeinfo(b, ISAM_WRITEINFO_WRITE), 0);
  EXPECT_EQ(wz_errno, ISAM_E_DUPLICATE_KEY);
  EXPECT_EQ(held_lock(index_file()), "");
  disk = read_header_oracle(index_file());
  EXPECT_EQ(disk["state.records"], 6);
  EXPECT_EQ(disk["state.writer_count"], 1);  // b's first state write
  EXPECT_EQ(disk["state.writer_stamp"], b->data_fd);

  // Operation 2 writes and keeps the file lock; operation 0 only unlocks.
  ASSERT_EQ(_nisam_readinfo(b, ISAM_LOCK_WRITE, 1), 0);
  ASSERT_EQ(_nisam_writeinfo(b, ISAM_WRITEINFO_KEEP_LOCK), 0);
  EXPECT_EQ(held_lock(index_file()), "WRITE");
  EXPECT_EQ(read_header_oracle(index_file())["state.writer_count"], 2);
  ASSERT_EQ(_nisam_writeinfo(b, ISAM_WRITEINFO_UNLOCK), 0);
  EXPECT_EQ(held_lock(index_file()), "");

  EXPECT_EQ(nisam_close(a), 0);
  EXPECT_EQ(nisam_close(b), 0);
}

// Nothing is written while the process holds only a read lock.
TEST_F(TableLock, WritesUnderAReadLockAreRefused) {
  auto [a, b] = open_two();
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(nisam_lock_database(a, ISAM_LOCK_READ), 0);
  struct {
    isam_info* info;
    int lock_type;
    int result;
  } cases[] = {
      {a, ISAM_LOCK_WRITE, -1},  // its own read lock
      {b, ISAM_LOCK_WRITE, -1},  // only a sibling's read lock
      {a, ISAM_LOCK_READ, 0},
      {b, ISAM_LOCK_READ, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.info == a ? "the read-locked handle" : "its sibling") +
                 (c.lock_type == ISAM_LOCK_WRITE ? " asks to write" : " asks to read"));
    wz_errno = 0;
    EXPECT_EQ(_nisam_readinfo(c.info, c.lock_type, 1), c.result);
    EXPECT_EQ(wz_errno, c.result ? ISAM_E_NOT_ALLOWED : 0);
  }
  EXPECT_EQ(held_lock(index_file()), "READ");
  // Under a sibling's write lock the change may go on.
  ASSERT_EQ(nisam_lock_database(a, ISAM_LOCK_WRITE), 0);
  EXPECT_EQ(_nisam_readinfo(b, ISAM_LOCK_WRITE, 1), 0);
  // Locked from outside: the caller looks after the file itself.
  b->lock_type = ISAM_LOCK_EXTERNAL;
  EXPECT_EQ(_nisam_readinfo(b, ISAM_LOCK_WRITE, 1), 0);
  b->lock_type = ISAM_LOCK_NONE;
  EXPECT_EQ(nisam_close(a), 0);
  EXPECT_EQ(nisam_close(b), 0);
}

// A read at or past the end of the data through a handle without a lock
// of its own, while a sibling holds the write lock, takes the state in
// memory as current: the sibling's changes not yet written to the file
// stay, whatever the row format.
TEST_F(TableLock, ReadPastTheEndKeepsASiblingsUnwrittenState) {
  const std::pair<const char*, const char*> tables[] = {
      {"fixed", "fields n10 n4; key unique 9@f1"},
      {"dynamic", "fields e10 n4; key unique 9@f1"},
  };
  for (const auto& [name, description] : tables) {
    SCOPED_TRACE(name);
    ASSERT_EQ(wz_test::create_table(dir_.file(name), description), 0) << wz_errno;
    isam_info* a = open(dir_.file(name));
    isam_info* b = open(dir_.file(name));
    ASSERT_TRUE(a && b);
    ASSERT_EQ(nisam_lock_database(a, ISAM_LOCK_WRITE), 0);
    std::string record = "abcdefghij";
    record.append("\x07\0\0\0", 4);
    ASSERT_EQ(nisam_write(a, reinterpret_cast<const uchar*>(record.data())), 0) << wz_errno;
    const uint32_t length = a->share->state.data_file_length;
    ASSERT_GT(length, 0u);

    std::string row(record.size(), '\0');
    wz_errno = 0;
    EXPECT_EQ(nisam_rrnd(b, reinterpret_cast<uchar*>(row.data()), length), -1);
    EXPECT_EQ(wz_errno, ISAM_E_END_OF_FILE);
    EXPECT_EQ(a->share->state.records, 1u);
    EXPECT_EQ(a->share->state.data_file_length, length);
    EXPECT_EQ(nisam_rrnd(b, reinterpret_cast<uchar*>(row.data()), 0), 0) << wz_errno;
    EXPECT_EQ(row, record);

    EXPECT_EQ(nisam_lock_database(a, ISAM_LOCK_NONE), 0);
    EXPECT_EQ(read_header_oracle(dir_.file(name) + ".ISM")["state.records"], 1);
    EXPECT_EQ(nisam_close(a), 0);
    EXPECT_EQ(nisam_close(b), 0);
  }
}

TEST_F(TableLock, HeldElsewhereWithoutWaitingGives11) {
  create("fields n10; key unique 1@f0");
  std::string name = index_file();
  LockChild holder([&] {
    int fd = ::open(name.c_str(), O_RDWR);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0;
  });
  isam_info* info = open();
  ASSERT_NE(info, nullptr);
  ASSERT_TRUE(holder.run());
  uint32_t saved_wait = wz_time_to_wait_for_lock;
  wz_time_to_wait_for_lock = 1;
  info->lock_wait = WZ_NO_WAIT;
  for (int type : {ISAM_LOCK_READ, ISAM_LOCK_WRITE}) {
    SCOPED_TRACE(testing::Message() << "lock type " << type);
    wz_errno = 0;
    EXPECT_EQ(nisam_lock_database(info, type), EAGAIN);
    EXPECT_EQ(wz_errno, EAGAIN);
    EXPECT_EQ(info->lock_type, ISAM_LOCK_NONE);
    EXPECT_EQ(info->share->read_locks + info->share->write_locks, 0u);
    EXPECT_EQ(info->share->file_lock, isam_file_lock::kUnlocked);
    EXPECT_EQ(_nisam_readinfo(info, type, 1), 1);
    EXPECT_EQ(wz_errno, EAGAIN);
  }
  wz_time_to_wait_for_lock = saved_wait;
  EXPECT_EQ(nisam_close(info), 0);
}

// Another process's write makes the next lock re-read the state and drop
// this process's cached pages of the file.
TEST_F(TableLock, AnotherProcessWriteIsNoticed) {
  create("fields n10; key unique 1@f0");
  wz_off_t pos = make_page(0xA1);
  set_up_cache();
  std::string name = table();
  LockChild writer([&] {
    isam_info* info = nisam_open(name.c_str(), ISAM_MODE_READ_WRITE, 0);
    if (!info || nisam_lock_database(info, ISAM_LOCK_WRITE)) return false;
    bool ok = write_page(info, pos, 0xB2);
    info->share->state.records = 77;
    ok = ok && _nisam_writeinfo(info, ISAM_WRITEINFO_WRITE) == 0;
    ok = ok && nisam_lock_database(info, ISAM_LOCK_NONE) == 0;
    return nisam_close(info) == 0 && ok;
  });

  isam_info* info = open();
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(nisam_lock_database(info, ISAM_LOCK_READ), 0);
  EXPECT_EQ(fetched_fill(info, pos), 0xA1);  // now in the cache
  info->update = ISAM_UPD_ROW_ACTIVE;
  EXPECT_EQ(_nisam_test_if_changed(info), 0);
  ASSERT_EQ(nisam_lock_database(info, ISAM_LOCK_NONE), 0);

  ASSERT_TRUE(writer.run());
  EXPECT_EQ(info->share->state.records, 0u);
  ASSERT_EQ(nisam_lock_database(info, ISAM_LOCK_READ), 0);
  EXPECT_EQ(info->share->state.records, 77u);
  EXPECT_EQ(info->share->state.writer_pid, static_cast<uint32_t>(writer.pid()));
  EXPECT_EQ(info->share->seen_pid, static_cast<uint32_t>(writer.pid()));
  EXPECT_EQ(info->update & ISAM_UPD_TABLE_CHANGED, ISAM_UPD_TABLE_CHANGED);
  EXPECT_EQ(info->data_changed, 1u);
  EXPECT_EQ(fetched_fill(info, pos), 0xB2);
  ASSERT_EQ(nisam_lock_database(info, ISAM_LOCK_NONE), 0);
  EXPECT_EQ(nisam_close(info), 0);
}

// A sibling handle's write is noticed through the stamp, but the cached
// pages are this process's own and stay.
TEST_F(TableLock, SiblingWriteKeepsTheCache) {
  create("fields n10; key unique 1@f0");
  wz_off_t pos = make_page(0xA1);
  set_up_cache();
  isam_info* reader = open();
  isam_info* writer = open();
  ASSERT_NE(reader, nullptr);
  ASSERT_NE(writer, nullptr);
  ASSERT_EQ(nisam_lock_database(reader, ISAM_LOCK_READ), 0);
  EXPECT_EQ(fetched_fill(reader, pos), 0xA1);
  ASSERT_EQ(nisam_lock_database(reader, ISAM_LOCK_NONE), 0);

  ASSERT_EQ(nisam_lock_database(writer, ISAM_LOCK_WRITE), 0);
  ASSERT_TRUE(write_page(writer, pos, 0xC3));
  ASSERT_EQ(_nisam_writeinfo(writer, ISAM_WRITEINFO_WRITE), 0);
  ASSERT_EQ(nisam_lock_database(writer, ISAM_LOCK_NONE), 0);
  // Behind the cache's back: a reader that dropped its pages would see it.
  std::string file = wz_test::read_file(index_file());
  file[pos + 5] = static_cast<char>(0xD4);
  wz_test::write_file(index_file(), file);

  reader->update = ISAM_UPD_ROW_ACTIVE;
  ASSERT_EQ(nisam_lock_database(reader, ISAM_LOCK_READ), 0);
  EXPECT_EQ(reader->update & ISAM_UPD_TABLE_CHANGED, ISAM_UPD_TABLE_CHANGED);
  EXPECT_EQ(reader->data_changed, 1u);
  EXPECT_EQ(reader->seen_stamp, writer->own_stamp);
  EXPECT_EQ(fetched_fill(reader, pos), 0xC3);
  ASSERT_EQ(nisam_lock_database(reader, ISAM_LOCK_NONE), 0);
  EXPECT_EQ(nisam_close(reader), 0);
  EXPECT_EQ(nisam_close(writer), 0);
}

// The last writer going down to a read lock first puts its pages and its
// state on disk, where another process may now read them.
TEST_F(TableLock, DowngradeWritesBeforeOthersRead) {
  create("fields n10; key unique 1@f0");
  wz_off_t pos = make_page(0xA1);
  set_up_cache();
  isam_info* info = open();
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(nisam_lock_database(info, ISAM_LOCK_WRITE), 0);
  ASSERT_TRUE(write_page(info, pos, 0xE5));
  info->share->state.records = 9;
  ASSERT_EQ(_nisam_writeinfo(info, ISAM_WRITEINFO_WRITE), 0);
  EXPECT_EQ(static_cast<uchar>(wz_test::read_file(index_file())[pos + 5]), 0xA1);  // cached

  ASSERT_EQ(nisam_lock_database(info, ISAM_LOCK_READ), 0);
  EXPECT_EQ(info->lock_type, ISAM_LOCK_READ);
  EXPECT_EQ(info->share->read_locks, 1u);
  EXPECT_EQ(info->share->write_locks, 0u);
  EXPECT_EQ(held_lock(index_file()), "READ");
  EXPECT_EQ(other_may_take(index_file()), "read");
  EXPECT_EQ(read_header_oracle(index_file())["state.records"], 9);
  EXPECT_EQ(static_cast<uchar>(wz_test::read_file(index_file())[pos + 5]), 0xE5);
  EXPECT_EQ(info->share->changed, 0);
  ASSERT_EQ(nisam_lock_database(info, ISAM_LOCK_NONE), 0);
  EXPECT_EQ(nisam_close(info), 0);
}

TEST_F(TableLock, StateThatCannotBeReadReleasesTheLock) {
  create("fields n10; key unique 1@f0");
  isam_info* info = open();
  ASSERT_NE(info, nullptr);
  std::string good = wz_test::read_file(index_file());
  struct {
    const char* what;
    std::string image;
    int error;
  } cases[] = {
      {"short file", good.substr(0, 100), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    wz_test::write_file(index_file(), c.image);
    for (int type : {ISAM_LOCK_READ, ISAM_LOCK_WRITE}) {
      SCOPED_TRACE(testing::Message() << "lock type " << type);
      EXPECT_EQ(nisam_lock_database(info, type), c.error);
      EXPECT_EQ(wz_errno, c.error);
      EXPECT_EQ(info->lock_type, ISAM_LOCK_NONE);
      EXPECT_EQ(held_lock(index_file()), "");
      EXPECT_EQ(_nisam_readinfo(info, type, 1), 1);
      EXPECT_EQ(wz_errno, c.error);
      EXPECT_EQ(held_lock(index_file()), "");
    }
  }
  wz_test::write_file(index_file(), good);
  EXPECT_EQ(nisam_close(info), 0);
}

// The state read again at a lock takes a damaged keys_in_use as every key,
// as open does.
TEST_F(TableLock, KeysInUseAboveTheKeysIsTakenAsEveryKey) {
  create("fields n10; key unique 1@f0");
  isam_info* info = open();
  ASSERT_NE(info, nullptr);
  std::string image = wz_test::read_file(index_file());
  engine_test::put_le(&image, 196, 4, 0x00010001);
  wz_test::write_file(index_file(), image);
  for (int type : {ISAM_LOCK_READ, ISAM_LOCK_WRITE}) {
    SCOPED_TRACE(testing::Message() << "lock type " << type);
    ASSERT_EQ(nisam_lock_database(info, type), 0);
    EXPECT_EQ(info->share->state.keys_in_use, 1u);
    ASSERT_EQ(nisam_lock_database(info, ISAM_LOCK_NONE), 0);
  }
  EXPECT_EQ(nisam_close(info), 0);
}

// Tables with read-only data (every compressed table) are never
// file-locked.
TEST_F(TableLock, ReadOnlyDataIsNeverLocked) {
  create("fields n10; key unique 1@f0");
  isam_info* info = open();
  ASSERT_NE(info, nullptr);
  {
    // As open makes such a table: read-only data, a read lock counted.
    wz_mutex_guard guard(&info->share->mutex);
    info->share->base.options |= ISAM_OPT_READ_ONLY_DATA;
    info->share->read_locks++;
    info->lock_type = ISAM_LOCK_READ;
  }
  for (int type : {ISAM_LOCK_WRITE, ISAM_LOCK_NONE, ISAM_LOCK_READ}) {
    SCOPED_TRACE(testing::Message() << "lock type " << type);
    EXPECT_EQ(nisam_lock_database(info, type), 0);
    EXPECT_EQ(info->lock_type, ISAM_LOCK_READ);
    EXPECT_EQ(info->share->read_locks, 1u);
    EXPECT_EQ(info->share->write_locks, 0u);
    EXPECT_EQ(held_lock(index_file()), "");
  }
  EXPECT_EQ(nisam_close(info), 0);
}

// Threads.  The file lock belongs to the process, and the handles of one
// share count their locks in it: a thread whose handle asks for a write
// lock while another thread's handle holds one gets it too, at once.
TEST_F(TableLock, TheFileLockDoesNotKeepThreadsApart) {
  auto [a, b] = open_two();
  ASSERT_NE(a, nullptr);
  std::promise<void> held, done;
  std::thread other([&, a = a] {
    wz_thread_init();
    EXPECT_EQ(nisam_lock_database(a, ISAM_LOCK_WRITE), 0);
    held.set_value();
    done.get_future().wait();
    EXPECT_EQ(nisam_lock_database(a, ISAM_LOCK_NONE), 0);
    wz_thread_end();
  });
  held.get_future().wait();
  EXPECT_EQ(nisam_lock_database(b, ISAM_LOCK_WRITE), 0);
  EXPECT_EQ(a->share->write_locks, 2u);
  EXPECT_EQ(nisam_lock_database(b, ISAM_LOCK_NONE), 0);
  done.set_value();
  other.join();
  EXPECT_EQ(nisam_close(a), 0);
  EXPECT_EQ(nisam_close(b), 0);
}

// Threads that take the table-lock manager's lock on their handle's
// lock_data around nisam_lock_database keep each other out, and the table
// they write at the same time stays whole: every index read back from the
// file's bytes holds the key of every row, and every row reads back by
// each key.
TEST_F(TableLock, ThreadsThatAlsoTakeTheTableLockManagersLockKeepTheTableWhole) {
  create("fields n4 n20; key unique 4@f0; key 2@f1");
  set_up_cache();
  constexpr int kThreads = 4, kBatches = 25, kBatch = 4;
  auto row = [](int t, int i) {
    const uint32_t id = static_cast<uint32_t>(t * 10000 + i + 1);
    return wz_test::le_bytes(id, 4) + "r" + wz_test::le_bytes(id * 2654435761u, 4) +
           std::string(15, 'r');
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      wz_thread_init();
      isam_info* info = nisam_open(table().c_str(), ISAM_MODE_READ_WRITE, 0);
      EXPECT_NE(info, nullptr) << wz_errno;
      for (int b = 0; info && b < kBatches; b++) {
        ASSERT_EQ(thr_lock(&info->lock_data, TL_WRITE), 0);
        EXPECT_EQ(nisam_lock_database(info, ISAM_LOCK_WRITE), 0);
        for (int i = b * kBatch; i < (b + 1) * kBatch; i++) {
          std::string r = row(t, i);
          EXPECT_EQ(nisam_write(info, reinterpret_cast<uchar*>(r.data())), 0) << wz_errno;
        }
        EXPECT_EQ(nisam_lock_database(info, ISAM_LOCK_NONE), 0);
        thr_unlock(&info->lock_data);
      }
      if (info) {
        EXPECT_EQ(nisam_close(info), 0);
      }
      wz_thread_end();
    });
  }
  for (std::thread& thread : threads) thread.join();

  isam_info* info = open();
  ASSERT_NE(info, nullptr);
  isam_share* share = info->share;
  EXPECT_EQ(share->state.records, uint32_t{kThreads * kBatches * kBatch});
  std::vector<wz_test::KeyLayout> layouts;
  std::vector<uint32_t> roots, frees;
  for (uint32_t k = 0; k < share->base.keys; k++) {
    layouts.push_back(wz_test::key_layout(share, k));
    roots.push_back(share->state.key_root[k]);
    frees.push_back(share->state.key_free[k]);
  }
  wz_test::IndexFileCheck check = wz_test::check_index_file(
      layouts, wz_test::read_file(index_file()), roots, frees, share->state.key_file_length);
  EXPECT_EQ(check.error, "");
  for (uint32_t k = 0; k < share->base.keys; k++) {
    EXPECT_EQ(check.trees[k].keys.size(), share->state.records) << "index " << k;
  }
  for (int t = 0; t < kThreads; t++) {
    for (int i = 0; i < kBatches * kBatch; i++) {
      const std::string r = row(t, i);
      for (uint32_t k = 0; k < share->base.keys; k++) {
        std::string key = wz_test::search_value(layouts[k], r);
        std::string got(r.size(), '\0');
        ASSERT_EQ(nisam_rkey(info, reinterpret_cast<uchar*>(got.data()), static_cast<int>(k),
                             reinterpret_cast<uchar*>(key.data()), 0, ISAM_RKEY_EQUAL),
                  0)
            << "thread " << t << ", row " << i << ", index " << k << ": " << wz_errno;
        EXPECT_EQ(got, r);
      }
    }
  }
  EXPECT_EQ(nisam_close(info), 0);
}

}  // namespace

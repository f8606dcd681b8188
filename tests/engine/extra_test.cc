// Extra operations (each code's effect on the handle and its log entry),
// share reuse, sync, and nisam_panic in its three modes.  The log is read
// back byte by byte from its layout; locks are seen through /proc/locks and
// the state on disk through the independent header reader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "engine/read_key.h"
#include "runtime/wz_iocache.h"
#include "runtime/wz_keycache.h"
#include "runtime/wz_sys.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/lock_oracle.h"
#include "tests/support/test_support.h"

namespace {

using engine_test::get_le;
using engine_test::held_lock;
using engine_test::read_header_oracle;

// The two tables differ only in the second field, n6 against e6. The cases below treat the first
// as a fixed table and the second as a dynamic one, which matters for code 3 without a lock and
// for code 30.
constexpr const char* kFixed = "fields n10 n6; key 1@f0";
constexpr const char* kDynamic = "fields n10 e6; key 1@f0";

// The entries of a log file, read from the entry layout: a 9-byte head
// (u8 command, u16 file id, u32 process, u16 result), then by command a u16
// name length and the name (open), a u32 code (extra), nothing (close).
struct LogEntry {
  int command;
  // In close entries this is the handle's data descriptor, which PanicClosesEverything uses to
  // tell the handles apart.
  uint32_t file;
  // An extra entry holds the call's return value, 0 or 1 for the codes in the table; a failed
  // close holds its error number.
  uint32_t result;
  uint32_t code;  // extra entries
};

// Walks the log with one offset: each round reads a head, steps over it and then over the body
// that its command calls for. Entries carry no length of their own, so one misread body would put
// all the later ones out of place.
std::vector<LogEntry> log_entries(const std::string& log) {
  std::vector<LogEntry> out;
  size_t at = 0;
  // A tail shorter than a head ends the loop and is left for the check on the offset after it.
  while (at + 9 <= log.size()) {
    // Byte 0 is the command, bytes 1-2 the file id and bytes 7-8 the result; the process at 3-6 is
    // skipped. The cast to unsigned char keeps a command byte of 0x80 or more from turning
    // negative.
    LogEntry entry{static_cast<unsigned char>(log[at]), static_cast<uint32_t>(get_le(log, at + 1, 2)),
                   static_cast<uint32_t>(get_le(log, at + 7, 2)), 0};
    at += 9;
    if (entry.command == 0) {
      // Steps over the length field and the name: a name of 5 bytes moves the offset by 7.
      at += 2 + get_le(log, at, 2);
    } else if (entry.command == 5) {
      entry.code = static_cast<uint32_t>(get_le(log, at, 4));
      at += 4;
    } else if (entry.command != 4) {
      // The body length of an unknown command is not known, so the next head cannot be found and
      // reading stops here.
      ADD_FAILURE() << "unexpected command " << entry.command;
      break;
    }
    out.push_back(entry);
  }
  // The offset falls short of the end after a partial head and passes it when the last name is cut
  // off, so either kind of damage fails here.
  EXPECT_EQ(at, log.size());
  return out;
}

// The code and result of each extra entry.
using ExtraEntry = std::pair<uint32_t, uint32_t>;

// Keeps the order of the log, so callers can compare whole sequences and not just counts.
std::vector<ExtraEntry> extra_entries(const std::string& log) {
  std::vector<ExtraEntry> out;
  for (const LogEntry& entry : log_entries(log))
    if (entry.command == 5) out.emplace_back(entry.code, entry.result);
  return out;
}

class Extra : public engine_test::LoggingEngineTest {
 protected:
  void TearDown() override {
    // The base's tear-down goes first, so the key cache is ended only after it has run.
    LoggingEngineTest::TearDown();
    end_key_cache(dflt_key_cache, true);
  }

  // An empty name stands for the fixture's own table. A failed open is reported here without
  // ending the test, so callers still have to check for null before they use the handle.
  isam_info* open(const std::string& name = "") {
    isam_info* info =
        nisam_open((name.empty() ? table() : name).c_str(), ISAM_MODE_READ_WRITE, 0);
    EXPECT_NE(info, nullptr) << wz_errno;
    return info;
  }
};

// A recognisable current position: key, row, index and update bits.
void set_position(isam_info* info, char key_fill, wz_off_t pos, int32_t index, uint32_t update) {
  // Fills the whole max_key_length, the same span current_key reads back, so a key restored only
  // in part shows as a mixture of two letters.
  memset(info->last_key, key_fill, info->share->base.max_key_length);
  info->last_pos = pos;
  info->last_index = index;
  info->update = update;
  // Starts from 0 so that a code which marks the cursor stale (8 and 24) can be seen to do so.
  info->cursor_stale = 0;
}

// The length is given explicitly: key bytes are binary, and a zero among them must not end the
// string.
std::string current_key(const isam_info* info) {
  return std::string(reinterpret_cast<const char*>(info->last_key),
                     info->share->base.max_key_length);
}

// Each code on a handle prepared for it: the result, wz_errno after a
// refusal, what it leaves in the handle, and (checked for all at the end)
// its log entry.
TEST_F(Extra, EachCodeAsATable) {
  using Step = std::function<void(isam_info*)>;
  const Step nothing = [](isam_info*) {};
  // An ASSERT inside a step returns from the lambda only. The failure is recorded, but the loop
  // goes on with the case.
  const Step read_lock = [](isam_info* i) { ASSERT_EQ(nisam_lock_database(i, ISAM_LOCK_READ), 0); };
  const Step write_lock = [](isam_info* i) {
    ASSERT_EQ(nisam_lock_database(i, ISAM_LOCK_WRITE), 0);
  };
  const Step with_read_cache = [](isam_info* i) {
    ASSERT_EQ(nisam_extra(i, ISAM_EXTRA_READ_CACHE), 0);
    ASSERT_TRUE(i->opt_flag & ISAM_HANDLE_READ_CACHE);
  };
  // Saves row 40 with key 's' and update 0x82, then moves to row 80 with key 'n' and update 0x12.
  // Every value but the index differs, so a restore can be told from a handle that was left alone.
  const Step saved = [](isam_info* i) {
    set_position(i, 's', 40, 0, 0x82);
    ASSERT_EQ(nisam_extra(i, ISAM_EXTRA_SAVE_KEY_ONLY), 0);
    set_position(i, 'n', 80, 0, 0x12);
  };
  struct Case {
    const char* what;
    const char* table;
    // May make extra calls of its own. The loop picks their entries up from the log, so a case
    // need not list them.
    Step before;
    int code;
    int result;
    int error;  // wz_errno after a refusal
    // Runs while the handle is still open. Made-up state that should not be there at the close has
    // to be put back here.
    Step after;
  } cases[] = {
      {"0 does nothing", kFixed, nothing, 0, 0, 0,
       [](isam_info* i) {
         // A new handle has only the read check on and 0x30 in its update bits, the same values a
         // reset by code 2 comes back to.
         EXPECT_EQ(i->opt_flag, ISAM_HANDLE_READ_CHECK);
         EXPECT_EQ(i->update, 0x30u);
       }},
      {"31 does nothing", kFixed, nothing, 31, 0, 0,
       [](isam_info* i) { EXPECT_EQ(i->opt_flag, ISAM_HANDLE_READ_CHECK); }},
      {"3 on an unlocked dynamic table is refused", kDynamic, nothing, 3, 1,
       ISAM_E_NOT_ALLOWED,
       [](isam_info* i) { EXPECT_FALSE(i->opt_flag & ISAM_HANDLE_READ_CACHE); }},
      {"3 on a read-locked dynamic table", kDynamic,
       [&](isam_info* i) {
         read_lock(i);
         // Set beforehand so that the check below sees code 3 clear it; the cases for 14 and 20 do
         // the same.
         i->update |= ISAM_UPD_WRITTEN;
       },
       3, 0, 0,
       [](isam_info* i) {
         EXPECT_TRUE(i->opt_flag & ISAM_HANDLE_READ_CACHE);
         EXPECT_FALSE(i->update & ISAM_UPD_WRITTEN);
         EXPECT_EQ(i->record_cache.kind, IO_READ);
         EXPECT_EQ(i->record_cache.buffer_size, IO_MIN_ASYNC_CACHE) << "a locked handle's size";
       }},
      {"3 on an unlocked fixed table: a 1-byte request for an empty file", kFixed, nothing, 3, 0,
       0,
       [](isam_info* i) {
         EXPECT_TRUE(i->opt_flag & ISAM_HANDLE_READ_CACHE);
         // The state's length is 0, so the request is 0 + 1 = 1 byte, which the cache raises to
         // its smallest size.
         EXPECT_EQ(i->record_cache.buffer_size, IO_MIN_CACHE);
         EXPECT_EQ(i->record_cache.file_pos, 0u);
       }},
      {"3 ends a write cache first", kFixed,
       [&](isam_info* i) {
         // The lock has to come first, since 14 is refused on an unlocked handle.
         write_lock(i);
         ASSERT_EQ(nisam_extra(i, ISAM_EXTRA_WRITE_CACHE), 0);
       },
       3, 0, 0,
       [](isam_info* i) {
         // Masking with both bits checks in one comparison that the read cache is on and the write
         // cache is off.
         EXPECT_EQ(i->opt_flag & (ISAM_HANDLE_READ_CACHE | ISAM_HANDLE_WRITE_CACHE),
                   ISAM_HANDLE_READ_CACHE);
         EXPECT_EQ(i->record_cache.kind, IO_READ);
       }},
      {"4 ends the read cache", kFixed, with_read_cache, 4, 0, 0,
       [](isam_info* i) {
         EXPECT_FALSE(i->opt_flag & ISAM_HANDLE_READ_CACHE);
         EXPECT_EQ(i->record_cache.buffer, nullptr);
       }},
      {"5 read check off", kFixed, nothing, 5, 0, 0,
       [](isam_info* i) { EXPECT_FALSE(i->opt_flag & ISAM_HANDLE_READ_CHECK); }},
      {"6 read check on", kFixed, [](isam_info* i) { i->opt_flag = 0; }, 6, 0, 0,
       [](isam_info* i) { EXPECT_TRUE(i->opt_flag & ISAM_HANDLE_READ_CHECK); }},
      {"7 saves the position and reads keys only", kFixed,
       [](isam_info* i) { set_position(i, 'k', 20, 0, 0x92); }, 7, 0, 0,
       [](isam_info* i) {
         // 0x48 is the key-only bit and the saved-position bit together. Code 17 sets just the
         // first and code 18 just the second.
         EXPECT_EQ(i->opt_flag & 0x48u, 0x48u);
         EXPECT_EQ(i->read_record, &_nisam_read_key_record);
         size_t length = i->share->base.max_key_length;
         // last_key has room for several keys, and the saved one is in the third slot. With a
         // max_key_length of 10 it would take bytes 20 to 29.
         EXPECT_EQ(std::string(reinterpret_cast<char*>(i->last_key) + 2 * length, length),
                   std::string(length, 'k'));
         EXPECT_EQ(i->saved_pos, 20);
         EXPECT_EQ(i->saved_update, 0x92u);
         EXPECT_EQ(i->saved_index, 0);
       }},
      {"8 returns to the saved row and key", kFixed, saved, 8, 0, 0,
       [](isam_info* i) {
         EXPECT_EQ(current_key(i), std::string(i->share->base.max_key_length, 's'));
         EXPECT_EQ(i->last_pos, 40);
         EXPECT_EQ(i->update, 0x82u | ISAM_UPD_TABLE_CHANGED);
         EXPECT_EQ(i->cursor_stale, 1) << "the page cursor is not the saved key's";
         EXPECT_EQ(i->read_record, i->share->read_record);
         EXPECT_EQ(i->opt_flag & 0x48u, 0u);
       }},
      {"8 with nothing saved gives the row reader back", kFixed,
       [](isam_info* i) {
         ASSERT_EQ(nisam_extra(i, ISAM_EXTRA_KEY_ONLY), 0);
         set_position(i, 'n', 80, 0, 0x12);
       },
       8, 0, 0,
       [](isam_info* i) {
         EXPECT_EQ(i->read_record, i->share->read_record);
         // Key-only mode was entered without saving, so 8 has no position to return to: row 80 and
         // update 0x12 stay, with no table-changed bit added.
         EXPECT_EQ(i->last_pos, 80);
         EXPECT_EQ(i->update, 0x12u);
         EXPECT_EQ(i->opt_flag & 0x48u, 0u);
       }},
      {"9 locked from outside", kFixed, nothing, 9, 0, 0,
       [](isam_info* i) { EXPECT_EQ(i->lock_type, ISAM_LOCK_EXTERNAL); }},
      {"12 waits for locks", kFixed, [](isam_info* i) { i->lock_wait = WZ_NO_WAIT; }, 12, 0, 0,
       [](isam_info* i) { EXPECT_EQ(i->lock_wait, 0u); }},
      {"13 does not wait", kFixed, nothing, 13, 0, 0,
       [](isam_info* i) { EXPECT_EQ(i->lock_wait, WZ_NO_WAIT); }},
      {"14 on an unlocked handle is refused", kFixed, nothing, 14, 1, ISAM_E_NOT_ALLOWED,
       [](isam_info* i) { EXPECT_FALSE(i->opt_flag & ISAM_HANDLE_WRITE_CACHE); }},
      {"14 starts at the data file's end", kDynamic,
       [&](isam_info* i) {
         write_lock(i);
         // A made-up length: nothing has been written, so a cache that starts at 5000 must have
         // taken its position from the state and not from the file.
         i->share->state.data_file_length = 5000;
         i->update |= ISAM_UPD_WRITTEN;
       },
       14, 0, 0,
       [](isam_info* i) {
         EXPECT_TRUE(i->opt_flag & ISAM_HANDLE_WRITE_CACHE);
         EXPECT_FALSE(i->update & ISAM_UPD_WRITTEN);
         EXPECT_EQ(i->record_cache.kind, IO_WRITE);
         EXPECT_EQ(wz_b_tell(&i->record_cache), 5000);
         // Puts back the length of an empty table before the handle is closed.
         i->share->state.data_file_length = 0;
       }},
      {"14 with a read cache on does nothing", kFixed,
       [&](isam_info* i) {
         with_read_cache(i);
         // With the write lock held, a missing lock cannot be what keeps the write cache from
         // starting; only the read cache can.
         write_lock(i);
       },
       14, 0, 0,
       [](isam_info* i) {
         EXPECT_EQ(i->opt_flag & (ISAM_HANDLE_READ_CACHE | ISAM_HANDLE_WRITE_CACHE),
                   ISAM_HANDLE_READ_CACHE);
       }},
      {"16 unlocked is refused", kFixed, nothing, 16, 1, ISAM_E_NOT_ALLOWED,
       [](isam_info* i) {
         // A refusal must leave the share as it was, with its one key in use and nothing marked as
         // changed.
         EXPECT_EQ(i->share->state.keys_in_use, 1u);
         EXPECT_EQ(i->share->changed, 0);
       }},
      {"16 under a read lock drops the keys", kFixed, read_lock, 16, 0, 0,
       [](isam_info* i) {
         EXPECT_EQ(i->share->state.keys_in_use, 0u);
         EXPECT_EQ(i->share->changed, 1);
       }},
      {"16 locked from outside drops the keys", kFixed,
       [](isam_info* i) { i->lock_type = ISAM_LOCK_EXTERNAL; }, 16, 0, 0,
       [](isam_info* i) {
         EXPECT_EQ(i->share->state.keys_in_use, 0u);
         EXPECT_EQ(i->share->changed, 1);
       }},
      {"16 under a write lock drops the keys", kFixed,
       [&](isam_info* i) {
         write_lock(i);
         // Longer than a table without keys needs, so the drop back to base.key_start can be seen.
         i->share->state.key_file_length = 9 * 1024;
       },
       16, 0, 0,
       [](isam_info* i) {
         EXPECT_EQ(i->share->state.keys_in_use, 0u);
         EXPECT_EQ(i->share->state.key_file_length, i->share->base.key_start);
         EXPECT_EQ(i->share->changed, 1);
       }},
      {"17 key-only reads", kFixed, nothing, 17, 0, 0,
       [](isam_info* i) {
         EXPECT_EQ(i->read_record, &_nisam_read_key_record);
         EXPECT_EQ(i->opt_flag & 0x48u, ISAM_HANDLE_KEY_ONLY);
       }},
      {"18 saves without key-only reads", kFixed,
       [](isam_info* i) { set_position(i, 'q', 60, 0, 0x2); }, 18, 0, 0,
       [](isam_info* i) {
         EXPECT_EQ(i->opt_flag & 0x48u, ISAM_HANDLE_SAVED_POS);
         EXPECT_EQ(i->read_record, i->share->read_record);
         EXPECT_EQ(i->saved_pos, 60);
       }},
      {"19 restores", kFixed, saved, 19, 0, 0,
       [](isam_info* i) {
         EXPECT_EQ(i->last_pos, 40);
         // The saved 0x82 with bit 0x4 added: 0x82 | 0x4 = 0x86.
         EXPECT_EQ(i->update, 0x86u);
         EXPECT_EQ(i->read_record, i->share->read_record);
       }},
      {"20 re-points the read cache at next_pos", kFixed,
       [&](isam_info* i) {
         with_read_cache(i);
         i->next_pos = 4321;
         i->update |= ISAM_UPD_WRITTEN;
       },
       20, 0, 0,
       [](isam_info* i) {
         EXPECT_EQ(wz_b_tell(&i->record_cache), 4321);
         EXPECT_FALSE(i->update & ISAM_UPD_WRITTEN);
       }},
      {"24 resets the position", kFixed,
       [&](isam_info* i) {
         with_read_cache(i);
         i->next_pos = 999;
         // Moves the cache to 999 first; otherwise the position 0 expected after the reset would
         // prove nothing.
         ASSERT_EQ(nisam_extra(i, ISAM_EXTRA_REPOINT_CACHE), 0);
         set_position(i, 'r', 70, 0, 0x483 | ISAM_UPD_WRITTEN);
         i->last_page = 2048;
         // set_position left 0 here, which is also what the reset gives, so another value is
         // needed to see the change.
         i->last_index = -1;
       },
       24, 0, 0,
       [](isam_info* i) {
         EXPECT_EQ(i->last_index, 0);
         EXPECT_EQ(i->cursor_stale, 1);
         EXPECT_EQ(i->last_pos, ISAM_NO_POS);
         EXPECT_EQ(i->last_page, ISAM_NO_POS);
         // Of the bits in 0x483 only 0x1 stays; 0x2, 0x80 and 0x400 go, and 0x30 is set: 0x1 |
         // 0x30 = 0x31.
         EXPECT_EQ(i->update, 0x31u) << "bit 0x400 goes too";
         EXPECT_EQ(wz_b_tell(&i->record_cache), 0);
       }},
      {"2 ends caches, key-only reads and the saved position, and resets", kFixed,
       [&](isam_info* i) {
         with_read_cache(i);
         // Leaves a read cache, key-only reads and a saved position all in force at once, so that
         // one call has to end all three.
         saved(i);
       },
       2, 0, 0,
       [](isam_info* i) {
         EXPECT_EQ(i->opt_flag, ISAM_HANDLE_READ_CHECK);
         EXPECT_EQ(i->read_record, i->share->read_record) << "no key-only reads after the reset";
         EXPECT_EQ(i->last_pos, ISAM_NO_POS);
         EXPECT_EQ(i->update, 0x30u);
         EXPECT_EQ(i->last_key[0], 'n') << "the saved key stays forgotten";
       }},
      {"30 on a dynamic table ends the cache", kDynamic,
       [&](isam_info* i) {
         // Without the lock, code 3 would be refused on a dynamic table and there would be no
         // cache to end.
         read_lock(i);
         with_read_cache(i);
       },
       30, 0, 0, [](isam_info* i) { EXPECT_FALSE(i->opt_flag & ISAM_HANDLE_READ_CACHE); }},
      {"30 on a fixed table does nothing", kFixed, with_read_cache, 30, 0, 0,
       [](isam_info* i) { EXPECT_TRUE(i->opt_flag & ISAM_HANDLE_READ_CACHE); }},
  };

  ASSERT_EQ(nisam_log(1), 0);
  std::vector<ExtraEntry> expected;
  int table_number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A table for each case, because several of them change the share's state, such as dropping
    // the keys, and that must not reach the next case.
    std::string name = dir_.file("t" + std::to_string(table_number++));
    ASSERT_EQ(wz_test::create_table(name, c.table), 0) << wz_errno;
    isam_info* info = open(name);
    ASSERT_NE(info, nullptr);
    // Counting before the preparing step lets the entries it adds be cut out below and put in the
    // expected list ahead of the tested call's own.
    size_t before = extra_entries(wz_test::read_file(log_file())).size();
    c.before(info);
    std::vector<ExtraEntry> made = extra_entries(wz_test::read_file(log_file()));
    expected.insert(expected.end(), made.begin() + static_cast<long>(before), made.end());

    // Cleared so that an error left by an earlier call cannot pass for this one's.
    wz_errno = 0;
    EXPECT_EQ(nisam_extra(info, c.code), c.result);
    if (c.result == 1) {
      EXPECT_EQ(wz_errno, c.error);
    }
    expected.emplace_back(static_cast<uint32_t>(c.code), static_cast<uint32_t>(c.result));
    c.after(info);
    // This lock type was only set on the handle, so it is taken off again before the close.
    if (info->lock_type == ISAM_LOCK_EXTERNAL) info->lock_type = ISAM_LOCK_NONE;
    EXPECT_EQ(nisam_close(info), 0);
  }
  // Comparing the complete lists also catches a call that logs twice or not at all, and extra
  // entries logged by an open or a close.
  EXPECT_EQ(extra_entries(wz_test::read_file(log_file())), expected);
}

// The no-keys state is written when the handle's lock goes.
TEST_F(Extra, NoKeysReachesTheFileAtTheUnlock) {
  for (int lock : {ISAM_LOCK_WRITE, ISAM_LOCK_READ}) {
    SCOPED_TRACE(testing::Message() << "lock " << lock);
    std::string name = dir_.file("t" + std::to_string(lock));
    ASSERT_EQ(wz_test::create_table(name, kFixed), 0) << wz_errno;
    isam_info* info = open(name);
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(nisam_lock_database(info, lock), 0);
    ASSERT_EQ(nisam_extra(info, ISAM_EXTRA_NO_KEYS), 0);
    // The share already has no keys, but the file still shows the one it was created with.
    EXPECT_EQ(read_header_oracle(name + ".ISM")["state.keys_in_use"], 1);
    ASSERT_EQ(nisam_lock_database(info, ISAM_LOCK_NONE), 0);
    EXPECT_EQ(read_header_oracle(name + ".ISM")["state.keys_in_use"], 0);
    EXPECT_EQ(nisam_close(info), 0);
  }
}

// The read cache asks for min(default, data_file_length + 1) bytes; the
// cache rounds the request up to whole units and never past what the file
// holds, so the file is made longer than the state says.
TEST_F(Extra, ReadCacheSizeFollowsTheDataFileLength) {
  create(kFixed);
  // Longer than the largest buffer expected below, so the file's real size does not limit any of
  // the cases.
  wz_test::write_file(data_file(), std::string(200000, 'd'));
  isam_info* info = open();
  ASSERT_NE(info, nullptr);
  struct Case {
    // Sizes go in steps of 8192. 8191 + 1 fits one unit exactly, 8192 + 1 needs two, and 20001
    // needs three, 24576. From 65528 on the answer is 65536. The last length plus one would be 0
    // in 32 bits, and a wrapped request would show up as a small buffer.
    uint32_t data_file_length;
    uint32_t buffer_size;
  } cases[] = {
      {0, 8192},         {8191, 8192},     {8192, 16384},
      {20000, 24576},    {65527, 65536},   {0xFFFFFFFFu, 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data_file_length);
    // Set in the share alone: the file keeps its 200000 bytes, so a change in buffer size can come
    // only from this value.
    info->share->state.data_file_length = c.data_file_length;
    ASSERT_EQ(nisam_extra(info, ISAM_EXTRA_READ_CACHE), 0);
    EXPECT_EQ(info->record_cache.buffer_size, c.buffer_size);
    // Ends the cache so that the next round sizes a new one.
    ASSERT_EQ(nisam_extra(info, ISAM_EXTRA_NO_CACHE), 0);
  }
  info->share->state.data_file_length = 0;
  EXPECT_EQ(nisam_close(info), 0);
}

// Flushing the write cache puts its bytes in the file; ending it too.
TEST_F(Extra, WriteCacheFlushes) {
  create(kFixed);
  isam_info* info = open();
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(nisam_lock_database(info, ISAM_LOCK_WRITE), 0);
  ASSERT_EQ(nisam_extra(info, ISAM_EXTRA_WRITE_CACHE), 0);
  const std::string rows = "row one and row two";
  ASSERT_EQ(wz_b_write(&info->record_cache, reinterpret_cast<const uchar*>(rows.data()),
                       rows.size()),
            0);
  // The bytes are still in the cache only.
  EXPECT_EQ(wz_test::read_file(data_file()), "");
  EXPECT_EQ(nisam_extra(info, ISAM_EXTRA_FLUSH_CACHE), 0);
  EXPECT_EQ(wz_test::read_file(data_file()), rows);
  // The cache goes on after a flush: this byte must land behind the 19 already written, not over
  // them.
  ASSERT_EQ(wz_b_write(&info->record_cache, reinterpret_cast<const uchar*>("!"), 1), 0);
  EXPECT_EQ(nisam_extra(info, ISAM_EXTRA_NO_CACHE), 0);
  EXPECT_EQ(wz_test::read_file(data_file()), rows + "!");
  EXPECT_EQ(nisam_extra(info, ISAM_EXTRA_FLUSH_CACHE), 0) << "no cache: nothing to flush";
  EXPECT_EQ(nisam_close(info), 0);
}

// After 21 (and 29) a new open builds a share of its own; the old handles
// go on with theirs.
TEST_F(Extra, NoReuseMakesTheNextOpenBuildAShare) {
  create(kFixed);
  for (int code : {ISAM_EXTRA_NO_REUSE, ISAM_EXTRA_NO_REUSE_TOO}) {
    SCOPED_TRACE(testing::Message() << "extra code " << code);
    isam_info* first = open();
    isam_info* sibling = open();
    ASSERT_TRUE(first && sibling);
    EXPECT_EQ(first->share, sibling->share);
    EXPECT_EQ(nisam_extra(first, code), 0);
    // A version of 0 marks a share that new opens pass over; the share built by the next open has
    // a nonzero one.
    EXPECT_EQ(first->share->reuse_version, 0u);
    isam_info* later = open();
    ASSERT_NE(later, nullptr);
    EXPECT_NE(later->share, first->share);
    EXPECT_NE(later->share->reuse_version, 0u);
    // POSIX record locks belong to the process, and closing any descriptor of a file drops all the
    // locks the process has on it. Two shares with descriptors of their own could lose each
    // other's locks that way.
    EXPECT_EQ(later->share->index_fd, first->share->index_fd) << "one descriptor per file";
    isam_info* latest = open();
    ASSERT_NE(latest, nullptr);
    EXPECT_EQ(latest->share, later->share);

    // The old share still works: a write lock, a change and the unlock
    // write its state, which the new share reads at its next lock.
    ASSERT_EQ(nisam_lock_database(sibling, ISAM_LOCK_WRITE), 0);
    sibling->share->state.records = 42;
    // Marks the state as needing to be written; changing the field alone does not tell the unlock
    // about it.
    sibling->share->changed = 1;
    ASSERT_EQ(nisam_lock_database(sibling, ISAM_LOCK_NONE), 0);
    EXPECT_EQ(read_header_oracle(index_file())["state.records"], 42);
    ASSERT_EQ(nisam_lock_database(later, ISAM_LOCK_READ), 0);
    EXPECT_EQ(later->share->state.records, 42u);
    ASSERT_EQ(nisam_lock_database(later, ISAM_LOCK_NONE), 0);
    // Closes the handles of both shares, so the second code starts with no share of this table
    // left open.
    for (isam_info* info : {first, sibling, later, latest}) EXPECT_EQ(nisam_close(info), 0);
  }
}

// 22 syncs both files only when data was written since the last sync; a
// failed sync gives its error number.
TEST_F(Extra, SyncWhenNotFlushed) {
  create(kFixed);
  isam_info* info = open();
  ASSERT_NE(info, nullptr);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  int data_fd = info->data_fd;
  // Syncing a pipe fails with EINVAL, so the return value tells whether a sync was tried at all.
  info->data_fd = pipe_fds[0];  // a pipe cannot be synced
  EXPECT_EQ(nisam_extra(info, ISAM_EXTRA_SYNC), 0) << "nothing written: nothing synced";
  info->share->not_flushed = 1;
  // The error number itself is returned, unlike the refused codes, which return 1 and leave the
  // error in wz_errno.
  EXPECT_EQ(nisam_extra(info, ISAM_EXTRA_SYNC), EINVAL);
  // The flag is cleared even though the sync failed, so another 22 would not try again until it is
  // set once more, as is done below.
  EXPECT_EQ(info->share->not_flushed, 0);
  // The handle needs its own descriptor back before the close, which would otherwise close the
  // pipe's and leak the data file's.
  info->data_fd = data_fd;
  info->share->not_flushed = 1;
  EXPECT_EQ(nisam_extra(info, ISAM_EXTRA_SYNC), 0);
  EXPECT_EQ(info->share->not_flushed, 0);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  EXPECT_EQ(nisam_close(info), 0);
}

// Panic 0 closes every handle, even when closes fail, and stops the log.
TEST_F(Extra, PanicClosesEverything) {
  create(kFixed);
  std::string other = dir_.file("u");
  ASSERT_EQ(wz_test::create_table(other, kDynamic), 0);
  // Taken before the log and the handles are opened, so the count after the panic must have come
  // all the way back down.
  int32_t files = wz_file_opened;
  ASSERT_EQ(nisam_log(1), 0);
  std::vector<isam_info*> handles = {open(), open(), open(other), open()};
  for (isam_info* info : handles) ASSERT_NE(info, nullptr);
  ASSERT_EQ(nisam_lock_database(handles[0], ISAM_LOCK_WRITE), 0);
  ASSERT_EQ(nisam_lock_database(handles[2], ISAM_LOCK_READ), 0);
  // Two closes fail: their data descriptors are gone behind their back.
  close(handles[1]->data_fd);
  // Each handle has a data descriptor of its own, so the other two handles of this table still
  // close without error.
  close(handles[3]->data_fd);
  std::vector<int> data_fds;
  // Copied now because the handles are gone after the panic, while the log knows them only by
  // these numbers.
  for (isam_info* info : handles) data_fds.push_back(info->data_fd);

  wz_errno = 0;
  EXPECT_EQ(nisam_panic(ISAM_PANIC_CLOSE), -1);
  EXPECT_EQ(wz_errno, EBADF);
  EXPECT_EQ(nisam_open_list, nullptr);
  EXPECT_EQ(nisam_log_file, -1);
  EXPECT_EQ(wz_file_opened, files);
  // The write lock of handles[0] was still held when the panic began; closing has to give it up.
  EXPECT_EQ(held_lock(index_file()), "");
  // Every handle was closed once: four close entries, the failed ones with
  // their error.
  std::vector<std::pair<int, int>> closes;  // file id, result
  for (const LogEntry& entry : log_entries(wz_test::read_file(log_file())))
    if (entry.command == 4)
      closes.emplace_back(static_cast<int>(entry.file), static_cast<int>(entry.result));
  ASSERT_EQ(closes.size(), 4u);
  // Both lists are sorted, so the order in which the panic closes the handles is not part of the
  // check.
  std::sort(closes.begin(), closes.end());
  std::vector<std::pair<int, int>> expected = {
      {data_fds[0], 0}, {data_fds[1], EBADF}, {data_fds[2], 0}, {data_fds[3], EBADF}};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(closes, expected);

  EXPECT_EQ(nisam_panic(ISAM_PANIC_CLOSE), 0) << "nothing open: nothing fails";
}

// Panic 1 writes everything out and takes the locks again: with two
// write-locked handles of one share, the state reaches the file too.  A
// handle locked from outside is left alone; 2 afterwards has nothing to do.
TEST_F(Extra, PanicFlushesAndRelocks) {
  create(kFixed);
  isam_info* a = open();
  isam_info* b = open();
  isam_info* outside = open();
  isam_info* cached = open();
  ASSERT_TRUE(a && b && outside && cached);
  ASSERT_EQ(nisam_lock_database(a, ISAM_LOCK_WRITE), 0);
  ASSERT_EQ(nisam_lock_database(b, ISAM_LOCK_WRITE), 0);
  ASSERT_EQ(nisam_extra(outside, ISAM_EXTRA_LOCKED_OUTSIDE), 0);
  ASSERT_EQ(nisam_extra(cached, ISAM_EXTRA_READ_CACHE), 0);
  // Moves the read cache away from the start, so the return to 0 after the flush can be seen.
  cached->next_pos = 100;
  ASSERT_EQ(nisam_extra(cached, ISAM_EXTRA_REPOINT_CACHE), 0);
  a->share->state.records = 7;
  a->share->changed = 1;

  EXPECT_EQ(nisam_panic(ISAM_PANIC_FLUSH), 0);
  EXPECT_EQ(read_header_oracle(index_file())["state.records"], 7);
  EXPECT_EQ(a->lock_type, ISAM_LOCK_WRITE);
  EXPECT_EQ(b->lock_type, ISAM_LOCK_WRITE);
  // Both handles have their locks back and the count is 2 again: none was lost, and none was
  // counted twice.
  EXPECT_EQ(a->share->write_locks, 2u);
  EXPECT_EQ(held_lock(index_file()), "WRITE");
  EXPECT_EQ(outside->lock_type, ISAM_LOCK_EXTERNAL);
  // 0 means no lock is waiting to be taken again, which is why mode 2 below changes nothing.
  for (isam_info* info : {a, b, outside, cached}) EXPECT_EQ(info->panic_lock_type, 0);
  EXPECT_EQ(wz_b_tell(&cached->record_cache), 0) << "the read cache is back at the start";

  EXPECT_EQ(nisam_panic(ISAM_PANIC_RELOCK), 0);
  EXPECT_EQ(a->share->write_locks, 2u);
  EXPECT_EQ(a->share->read_locks, 0u);

  // A lock that mode 1 gave back and could not take again is taken by 2.
  ASSERT_EQ(nisam_lock_database(a, ISAM_LOCK_NONE), 0);
  ASSERT_EQ(nisam_lock_database(b, ISAM_LOCK_NONE), 0);
  EXPECT_EQ(held_lock(index_file()), "");
  // Set by hand to stand for a relock that failed in mode 1: the handle has no lock but remembers
  // the one it is owed.
  a->panic_lock_type = ISAM_LOCK_READ;
  EXPECT_EQ(nisam_panic(ISAM_PANIC_RELOCK), 0);
  EXPECT_EQ(a->lock_type, ISAM_LOCK_READ);
  EXPECT_EQ(a->panic_lock_type, 0);
  EXPECT_EQ(held_lock(index_file()), "READ");
  EXPECT_EQ(nisam_panic(7), 0) << "other modes do nothing";

  // The mark from code 9 is taken off before the close, as in the table of codes. Handle a is
  // closed with its read lock still held.
  outside->lock_type = ISAM_LOCK_NONE;
  for (isam_info* info : {a, b, outside, cached}) EXPECT_EQ(nisam_close(info), 0);
}

}  // namespace

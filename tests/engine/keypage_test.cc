// Key pages: the pointer codecs against the format's worked numbers, page
// reads and writes with their position and length checks, the free-page
// chains and the index file's growth to its limit, through the key cache
// both unset (direct I/O) and set up (delayed writes under a lock), the
// checker's reads that leave the used length to it; the
// page cursor over trees written by the test-side page writer, and over
// pages it must refuse.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/key_format.h"
#include "engine/keypage.h"
#include "engine/keypage_format.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "engine/table_lock.h"
#include "runtime/wz_file.h"
#include "runtime/wz_keycache.h"
#include "runtime/wz_sys.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/tree_fixture.h"
#include "tests/support/key_tree.h"
#include "tests/support/test_support.h"

namespace {

using engine_test::OpenTableTest;
using engine_test::get_le;

class KeyPage : public OpenTableTest {
 protected:
  void TearDown() override {
    OpenTableTest::TearDown();
    end_key_cache(dflt_key_cache, true);
  }
  // The first index's definition.
  isam_keydef* key() { return &share_->keydefs[0]; }
  uint32_t block() { return key()->block_length; }
  // A page of the index's length: used length, node bit, filled bytes.
  std::vector<uchar> page(uint32_t used, bool node, uchar fill) {
    std::vector<uchar> p(block(), fill);
    isam_page_set_header(p.data(), used, node);
    return p;
  }
  std::string index_bytes() { return wz_test::read_file(index_file()); }
};

TEST(KeyPointers, ChildPointersCountHalfKilobytes) {
  const uchar stored[] = {0x02, 0x01, 0x00};
  EXPECT_EQ(_nisam_kpos(3, stored + 3), 0x20400);
  EXPECT_EQ(_nisam_kpos(2, stored + 2), 0x20400);
  EXPECT_EQ(_nisam_kpos(1, stored + 1), 0x400);
  // A leaf has no child: width 0, and widths that no header holds.
  EXPECT_EQ(_nisam_kpos(0, stored), -1);
  EXPECT_EQ(_nisam_kpos(4, stored + 3), -1);
}

TEST_F(KeyPage, ChildPointerStoredInTheTablesWidth) {
  open_table("fields n20; key unique 1@f0");
  struct {
    uint32_t width;
    wz_off_t pos;
    std::vector<uchar> bytes;
  } cases[] = {
      {3, 0x20400, {0x02, 0x01, 0x00}},
      {2, 0x20400, {0x02, 0x01}},
      {1, 0x1FC00, {0xFE}},
      {3, 0xFFFFFC00, {0xFE, 0xFF, 0x7F}},
  };
  for (const auto& c : cases) {
    share_->base.child_pointer_bytes = c.width;
    uchar to[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    _nisam_kpointer(info_, to, c.pos);
    EXPECT_EQ(std::vector<uchar>(to, to + c.width), c.bytes) << c.width;
    EXPECT_EQ(to[c.width], 0xAA) << "wrote past the pointer";
    EXPECT_EQ(_nisam_kpos(c.width, to + c.width), c.pos);
  }
}

// Fixed rows are addressed by row number, the other formats by position.
TEST_F(KeyPage, DataPointersByRowFormat) {
  struct {
    const char* description;
    uint32_t extra_options;
    wz_off_t pos;
    uint32_t stored;
  } cases[] = {
      {"fields n20; key unique 1@f0", 0, 400, 20},
      {"fields n20; key unique 1@f0", 0, 20 * 0xFFFFFFLL, 0xFFFFFF},
      {"fields e20 b2; key 1@f0s", 0, 400, 400},
      {"fields n20; key unique 1@f0", ISAM_OPT_COMPRESSED, 400, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    wz_test::TempDir dir;
    ASSERT_EQ(wz_test::create_table(dir.file("t"), c.description), 0);
    isam_info* info = nisam_open(dir.file("t").c_str(), ISAM_MODE_READ_WRITE, 0);
    ASSERT_NE(info, nullptr);
    info->share->base.options |= c.extra_options;
    for (uint32_t width : {2u, 3u, 4u}) {
      info->share->active_pointer_bytes = width;
      uint32_t kept = width == 4 ? c.stored : c.stored & ((1u << (8 * width)) - 1);
      // The pointer is followed by a child pointer of 2 bytes on a node.
      uchar entry[8] = {};
      _nisam_dpointer(info, entry, c.pos);
      EXPECT_EQ(get_le(std::string(entry, entry + 8), 0, width), kept) << width;
      if (kept == c.stored) {
        EXPECT_EQ(_nisam_dpos(info, 0, entry + width), c.pos);
        EXPECT_EQ(_nisam_dpos(info, 2, entry + width + 2), c.pos);
      }
    }
    // A width no header holds: nothing stored, position 0.
    info->share->active_pointer_bytes = 5;
    uchar entry[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    _nisam_dpointer(info, entry, c.pos);
    EXPECT_EQ(entry[0], 9);
    EXPECT_EQ(_nisam_dpos(info, 0, entry + 5), 0);
    info->share->active_pointer_bytes = info->share->base.data_pointer_bytes;
    EXPECT_EQ(nisam_close(info), 0);
  }
}

TEST_F(KeyPage, WritesStayOnTheGridInsideTheFile) {
  open_table("fields n20; key unique 1@f0");
  wz_off_t start = share_->base.key_start;
  ASSERT_EQ(start % 1024, 0);
  ASSERT_EQ(_nisam_new(info_, key()), start);
  ASSERT_EQ(_nisam_new(info_, key()), start + 1024);
  std::vector<uchar> good = page(40, false, 0x5A);
  ASSERT_EQ(_nisam_write_keypage(info_, key(), start + 1024, good.data()), 0);
  std::string before = index_bytes();
  ASSERT_EQ(before.size(), static_cast<size_t>(start + 2048));
  EXPECT_EQ(before.substr(start + 1024), std::string(good.begin(), good.end()));

  wz_off_t end = share_->state.key_file_length;
  for (wz_off_t pos : {start - 1024, end, start + 512, start + 1, end - 512, wz_off_t{-1024}}) {
    wz_errno = 0;
    EXPECT_EQ(_nisam_write_keypage(info_, key(), pos, good.data()), -1) << pos;
    EXPECT_EQ(wz_errno, ISAM_E_BAD_ARGUMENT) << pos;
    EXPECT_EQ(_nisam_dispose(info_, key(), pos), -1) << pos;
    EXPECT_EQ(wz_errno, ISAM_E_BAD_ARGUMENT) << pos;
  }
  EXPECT_EQ(index_bytes(), before);
  EXPECT_EQ(share_->state.key_free[0], ISAM_NO_LINK);
}

// A page longer than 8192 bytes is written whole even when it is not the
// file's last page, so the file can never end inside a page.
TEST_F(KeyPage, LongPagesAreWrittenWhole) {
  open_table("fields n20; key unique 1@f0");
  key()->block_length = 16384;
  wz_off_t first = _nisam_new(info_, key());
  ASSERT_EQ(_nisam_new(info_, key()), first + 16384);
  std::vector<uchar> p = page(100, false, 0x33);
  ASSERT_EQ(_nisam_write_keypage(info_, key(), first, p.data()), 0);
  std::string file = index_bytes();
  ASSERT_EQ(file.size(), static_cast<size_t>(first + 16384));
  EXPECT_EQ(file.substr(first), std::string(p.begin(), p.end()));
  std::vector<uchar> back(16384);
  EXPECT_EQ(_nisam_fetch_keypage(info_, key(), first, back.data(), 0), back.data());
  key()->block_length = 1024;
}

TEST_F(KeyPage, FetchChecksPositionAndUsedLength) {
  open_table("fields n20; key unique 1@f0");
  wz_off_t pos = _nisam_new(info_, key());
  ASSERT_EQ(_nisam_new(info_, key()), pos + 1024);
  ASSERT_EQ(_nisam_write_keypage(info_, key(), pos + 1024, page(3, false, 1).data()), 0);

  struct {
    uint32_t used;
    bool node;
    bool sound;
  } lengths[] = {{0, false, false},    {1, false, false},    {2, false, false},
                 {2, true, false},     {3, false, true},     {1024, true, true},
                 {1025, false, false}, {0x7FFF, true, false}};
  for (const auto& l : lengths) {
    SCOPED_TRACE(l.used);
    ASSERT_EQ(_nisam_write_keypage(info_, key(), pos, page(l.used, l.node, 7).data()), 0);
    info_->update = 0;
    info_->page_not_buffered = 0;
    info_->last_page = 12345;
    wz_errno = 0;
    uchar* got = _nisam_fetch_keypage(info_, key(), pos, info_->page_buffer, 1);
    EXPECT_EQ(info_->page_not_buffered, 1);  // the buffer was overwritten either way
    if (l.sound) {
      EXPECT_EQ(got, info_->page_buffer);
      EXPECT_EQ(info_->last_page, pos);
      EXPECT_EQ(info_->update, ISAM_UPD_PAGE_FETCHED);
      EXPECT_EQ(isam_page_used(got), l.used);
      EXPECT_EQ(isam_page_is_node(got), l.node);
      EXPECT_EQ(isam_page_child_width(share_, got), l.node ? share_->base.child_pointer_bytes : 0);
    } else {
      EXPECT_EQ(got, nullptr);
      EXPECT_EQ(wz_errno, ISAM_E_INDEX_CRASHED);
      EXPECT_EQ(info_->last_page, ISAM_NO_POS);
      EXPECT_EQ(info_->update, 0u);
    }
    // A checker's read takes the page whatever its used length says.
    std::vector<uchar> raw(block(), 0xEE);
    EXPECT_EQ(_nisam_read_keypage(info_, key(), pos, raw.data()), raw.data());
    EXPECT_EQ(raw, page(l.used, l.node, 7));
    EXPECT_EQ(info_->last_page, pos);
  }

  // Positions off the grid, before the keys or past the used file: no read.
  wz_off_t end = share_->state.key_file_length;
  for (wz_off_t bad : {pos - 1024, pos + 100, end, end - 512, wz_off_t{0}, wz_off_t{-1}}) {
    std::vector<uchar> buffer(1024, 0xEE);
    wz_errno = 0;
    EXPECT_EQ(_nisam_fetch_keypage(info_, key(), bad, buffer.data(), 0), nullptr) << bad;
    EXPECT_EQ(wz_errno, ISAM_E_INDEX_CRASHED) << bad;
    wz_errno = 0;
    EXPECT_EQ(_nisam_read_keypage(info_, key(), bad, buffer.data()), nullptr) << bad;
    EXPECT_EQ(wz_errno, ISAM_E_INDEX_CRASHED) << bad;
    EXPECT_EQ(buffer, std::vector<uchar>(1024, 0xEE)) << bad;
  }
  // A page the state counts but the file does not hold.
  share_->state.key_file_length += 1024;
  EXPECT_EQ(_nisam_fetch_keypage(info_, key(), end, info_->page_buffer, 0), nullptr);
  EXPECT_EQ(wz_errno, ISAM_E_INDEX_CRASHED);

  // Another buffer than the handle's own: the fetched-page bit goes.
  info_->update = ISAM_UPD_PAGE_FETCHED;
  info_->page_not_buffered = 0;
  std::vector<uchar> other(1024);
  EXPECT_EQ(_nisam_fetch_keypage(info_, key(), pos + 1024, other.data(), 0), other.data());
  EXPECT_EQ(info_->update, 0u);
  EXPECT_EQ(info_->page_not_buffered, 0);
  EXPECT_EQ(info_->last_page, pos + 1024);
}

// Growth at the end stops where the file's limit would be passed, summed
// without wrapping at 4 GiB.
TEST_F(KeyPage, NewPagesUpToTheLimit) {
  open_table("fields n20; key unique 1@f0");
  struct {
    uint32_t length;
    uint32_t max;
    bool room;
  } cases[] = {
      {0x20000, 0x20000, false},        {0x20000 - 1024, 0x20000, true},
      {0x20000 - 512, 0x20000, false},  {0xFFFFFC00u, 0xFFFFFFFFu, false},
      {0xFFFFF800u, 0xFFFFFFFFu, true}, {0xFFFFFFFFu, 0xFFFFFFFFu, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    share_->state.key_file_length = c.length;
    share_->base.max_key_file_length = c.max;
    wz_errno = 0;
    wz_off_t got = _nisam_new(info_, key());
    if (c.room) {
      EXPECT_EQ(got, c.length);
      EXPECT_EQ(share_->state.key_file_length, uint64_t{c.length} + 1024);
    } else {
      EXPECT_EQ(got, ISAM_NO_POS);
      EXPECT_EQ(wz_errno, ISAM_E_INDEX_FULL);
      EXPECT_EQ(share_->state.key_file_length, c.length);
    }
  }
}

// A damaged key_file_length that is off the page grid or before the first
// key page names no place for a new page: taking it would hand out a page
// that no write accepts, and grow the recorded file further each time.
TEST_F(KeyPage, NewPageAtADamagedEndIsRefused) {
  open_table("fields n20; key unique 1@f0");
  uint32_t start = share_->base.key_start;
  for (uint32_t length : {start + 100, start + 512, start - 1024, 0u}) {
    SCOPED_TRACE(testing::Message() << "length " << length);
    share_->state.key_file_length = length;
    wz_errno = 0;
    EXPECT_EQ(_nisam_new(info_, key()), ISAM_NO_POS);
    EXPECT_EQ(wz_errno, ISAM_E_INDEX_CRASHED);
    EXPECT_EQ(share_->state.key_file_length, length);
  }
  share_->state.key_file_length = start;
  EXPECT_EQ(_nisam_new(info_, key()), start);
}

// A damaged key_start below the end of the header must not make the header
// a key page: it is never read as one, written, freed or taken.
TEST_F(KeyPage, PagesNeverOverlapTheHeader) {
  open_table("fields n20; key unique 1@f0");
  uint32_t start = share_->base.key_start;
  ASSERT_GT(share_->state.header.header_length, 512u);
  ASSERT_EQ(_nisam_new(info_, key()), start);
  ASSERT_EQ(_nisam_write_keypage(info_, key(), start, page(10, false, 0x55).data()), 0);
  std::string before = index_bytes();
  struct {
    uint32_t key_start;
    wz_off_t pos;
    bool sound;
  } cases[] = {
      {0, 0, false},
      {512, 512, false},
      {0, 1024, true},  // past the header: a page, whatever key_start says
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pos);
    share_->base.key_start = c.key_start;
    std::vector<uchar> buffer(1024);
    wz_errno = 0;
    EXPECT_EQ(_nisam_fetch_keypage(info_, key(), c.pos, buffer.data(), 0) != nullptr, c.sound);
    if (!c.sound) {
      EXPECT_EQ(wz_errno, ISAM_E_INDEX_CRASHED);
      EXPECT_EQ(_nisam_write_keypage(info_, key(), c.pos, page(10, false, 0x66).data()), -1);
      EXPECT_EQ(wz_errno, ISAM_E_BAD_ARGUMENT);
      EXPECT_EQ(_nisam_dispose(info_, key(), c.pos), -1);
      EXPECT_EQ(wz_errno, ISAM_E_BAD_ARGUMENT);
      share_->state.key_free[0] = static_cast<uint32_t>(c.pos);
      EXPECT_EQ(_nisam_new(info_, key()), ISAM_NO_POS);
      EXPECT_EQ(wz_errno, ISAM_E_INDEX_CRASHED);
      share_->state.key_free[0] = ISAM_NO_LINK;
    }
  }
  share_->base.key_start = start;
  EXPECT_EQ(index_bytes(), before);
}

TEST_F(KeyPage, FreedPagesAreTakenFirst) {
  open_table("fields n20; key unique 1@f0; key 1@f0");
  wz_off_t a = _nisam_new(info_, key());
  wz_off_t b = _nisam_new(info_, key());
  for (wz_off_t pos : {a, b})
    ASSERT_EQ(_nisam_write_keypage(info_, key(), pos, page(10, false, 0x44).data()), 0);
  uint32_t end = share_->state.key_file_length;
  share_->base.max_key_file_length = end;  // no room left at the end

  ASSERT_EQ(_nisam_dispose(info_, key(), a), 0);
  ASSERT_EQ(_nisam_dispose(info_, key(), b), 0);
  EXPECT_EQ(share_->state.key_free[0], static_cast<uint32_t>(b));
  EXPECT_EQ(share_->state.key_free[1], ISAM_NO_LINK);  // the other index's chain
  std::string file = index_bytes();
  EXPECT_EQ(get_le(file, a, 4), ISAM_NO_LINK);
  EXPECT_EQ(get_le(file, b, 4), static_cast<uint64_t>(a));
  EXPECT_EQ(get_le(file, a + 4, 2), 0x4444u);  // the rest of a free page stays

  EXPECT_EQ(_nisam_new(info_, key()), b);
  EXPECT_EQ(share_->state.key_free[0], static_cast<uint32_t>(a));
  EXPECT_EQ(_nisam_new(info_, key()), a);
  EXPECT_EQ(share_->state.key_free[0], ISAM_NO_LINK);
  EXPECT_EQ(_nisam_new(info_, key()), ISAM_NO_POS);
  EXPECT_EQ(wz_errno, ISAM_E_INDEX_FULL);
  EXPECT_EQ(share_->state.key_file_length, end);
}

// A chain head the state or a free page names off the grid or past the
// used file is damage; a link that cannot be read is the read's failure.
TEST_F(KeyPage, DamagedFreeChains) {
  open_table("fields n20; key unique 1@f0");
  wz_off_t a = _nisam_new(info_, key());
  std::vector<uchar> p = page(10, false, 0);
  ASSERT_EQ(_nisam_write_keypage(info_, key(), a, p.data()), 0);
  uint32_t end = share_->state.key_file_length;
  for (uint32_t head : {uint32_t(a + 100), end, uint32_t(a - 1024), uint32_t(0)}) {
    share_->state.key_free[0] = head;
    wz_errno = 0;
    EXPECT_EQ(_nisam_new(info_, key()), ISAM_NO_POS) << head;
    EXPECT_EQ(wz_errno, ISAM_E_INDEX_CRASHED) << head;
    EXPECT_EQ(share_->state.key_free[0], head);
  }
  // A damaged link inside a free page is caught when it comes up.
  share_->state.key_free[0] = ISAM_NO_LINK;
  ASSERT_EQ(_nisam_dispose(info_, key(), a), 0);
  isam_free_link_encode(p.data(), 0x123);
  ASSERT_EQ(_nisam_write_keypage(info_, key(), a, p.data()), 0);
  EXPECT_EQ(_nisam_new(info_, key()), a);
  EXPECT_EQ(share_->state.key_free[0], 0x123u);
  EXPECT_EQ(_nisam_new(info_, key()), ISAM_NO_POS);
  EXPECT_EQ(wz_errno, ISAM_E_INDEX_CRASHED);

  // The state counts a page the file does not hold: its link cannot be read.
  share_->state.key_file_length = end + 1024;
  share_->state.key_free[0] = end;
  wz_errno = 0;
  EXPECT_EQ(_nisam_new(info_, key()), ISAM_NO_POS);
  EXPECT_NE(wz_errno, 0);
  EXPECT_EQ(share_->state.key_free[0], end);
  share_->state.key_file_length = end;
}

// Through a set-up key cache: page writes under a table lock stay in the
// cache until the lock goes; without a lock they reach the file at once.
TEST_F(KeyPage, WritesWaitInTheCacheWhileLocked) {
  ASSERT_GT(init_key_cache(dflt_key_cache, 1024, 64 * 1024, 0, 0), 0);
  open_table("fields n20; key unique 1@f0");
  // A change without a lock of the handle's own: the pages and the state
  // reach the file before the call's file lock goes.
  ASSERT_EQ(_nisam_readinfo(info_, ISAM_LOCK_WRITE, 1), 0);
  wz_off_t a = _nisam_new(info_, key());
  wz_off_t b = _nisam_new(info_, key());
  ASSERT_EQ(_nisam_write_keypage(info_, key(), a, page(10, false, 1).data()), 0);
  ASSERT_EQ(_nisam_write_keypage(info_, key(), b, page(10, false, 1).data()), 0);
  ASSERT_EQ(_nisam_writeinfo(info_, ISAM_WRITEINFO_WRITE), 0);
  std::string before = index_bytes();
  EXPECT_EQ(engine_test::read_header_oracle(index_file())["state.key_file_length"], b + 1024);
  ASSERT_EQ(before.size(), static_cast<size_t>(b + 1024));

  ASSERT_EQ(nisam_lock_database(info_, ISAM_LOCK_WRITE), 0);
  std::vector<uchar> changed = page(20, true, 2);
  ASSERT_EQ(_nisam_write_keypage(info_, key(), a, changed.data()), 0);
  ASSERT_EQ(_nisam_dispose(info_, key(), b), 0);
  EXPECT_EQ(index_bytes(), before);
  std::vector<uchar> back(1024);
  ASSERT_NE(_nisam_fetch_keypage(info_, key(), a, back.data(), 0), nullptr);
  EXPECT_EQ(back, changed);
  ASSERT_EQ(nisam_lock_database(info_, ISAM_LOCK_NONE), 0);
  std::string after = index_bytes();
  EXPECT_EQ(after.substr(a, 1024), std::string(changed.begin(), changed.end()));
  EXPECT_EQ(get_le(after, b, 4), ISAM_NO_LINK);

  ASSERT_EQ(_nisam_write_keypage(info_, key(), a, page(30, false, 3).data()), 0);
  EXPECT_EQ(get_le(index_bytes(), a, 2), 30u);
}

// ---------------------------------------------------------------------------
// The page cursor.

class PageCursor : public engine_test::TreeTable {
 protected:
  // The page at pos of the tree of index k, as the page writer wrote it.
  std::string& tree_page(uint32_t k, uint64_t pos) {
    for (wz_test::TreePage& p : trees_[k].pages)
      if (p.pos == pos) return p.bytes;
    ADD_FAILURE() << "no page at " << pos;
    static std::string none;
    return none;
  }

  // Walks the tree below pos in key order with the cursor: each key's
  // expanded segments (without the data pointer) and its data position, and
  // every page reached.
  void walk(uint32_t k, uint64_t pos, std::vector<std::pair<std::string, wz_off_t>>* keys,
            std::vector<uint64_t>* pages) {
    pages->push_back(pos);
    std::string& page = tree_page(k, pos);
    ASSERT_EQ(page.size(), keydef(k)->block_length);
    uchar key[ISAM_MAX_KEY_BUFFER];
    isam_page_cursor cursor;
    ASSERT_TRUE(isam_page_cursor_start(&cursor, info_, keydef(k),
                                       reinterpret_cast<uchar*>(page.data()), key));
    const bool node = isam_page_is_node(cursor.page);
    EXPECT_EQ(cursor.child_at != nullptr, node);
    if (node) walk(k, static_cast<uint64_t>(cursor.child), keys, pages);
    const uint32_t pointer = share_->active_pointer_bytes;
    while (isam_page_cursor_next(&cursor)) {
      keys->emplace_back(std::string(reinterpret_cast<char*>(key), cursor.key_length - pointer),
                         cursor.data_pos);
      // The data pointer lies where the cursor says, and codes its row.
      EXPECT_EQ(_nisam_dpos(info_, 0, cursor.data_at + pointer), cursor.data_pos);
      if (node) {
        EXPECT_EQ(_nisam_kpos(cursor.child_width, cursor.child_at + cursor.child_width),
                  cursor.child);
        walk(k, static_cast<uint64_t>(cursor.child), keys, pages);
      }
    }
    EXPECT_EQ(cursor.fault, key_page_fault::kNone);
    EXPECT_EQ(cursor.at, cursor.end);
  }
};

TEST_F(PageCursor, WalksEveryKeyOfATreeInOrder) {
  for (uint32_t per_page : {3u, 1000u}) {
    SCOPED_TRACE(testing::Message() << "keys per page " << per_page);
    build(engine_test::kTreeTable, engine_test::random_records(100, per_page), per_page);
    for (uint32_t k = 0; k < share_->base.keys; k++) {
      SCOPED_TRACE(testing::Message() << "index " << k);
      std::vector<std::pair<std::string, wz_off_t>> keys, expected;
      for (const Entry& e : sorted_[k]) expected.emplace_back(e.key.segments, position(e.row));
      std::vector<uint64_t> pages;
      walk(k, static_cast<uint64_t>(root(k)), &keys, &pages);
      EXPECT_EQ(keys, expected);
      EXPECT_EQ(pages.size(), trees_[k].pages.size());
      if (per_page == 3) {
        EXPECT_GT(trees_[k].height, 1);
      }
    }
    close();
  }
}

TEST_F(PageCursor, RefusesWhatDoesNotDecode) {
  build(engine_test::kTreeTable, engine_test::random_records(40, 9), 4);
  // A node page of each index, with the keys it holds.
  struct Case {
    const char* what;
    uint32_t k;
    std::function<void(std::string*)> damage;
    key_page_fault fault;
    uint32_t keys_read;  // before the fault
    uint32_t offset;     // of the fault; 0: the offset of the next key
  };
  const uint32_t child = share_->base.child_pointer_bytes;
  auto set_used = [](std::string* page, uint32_t used, bool node) {
    isam_page_set_header(reinterpret_cast<uchar*>(page->data()), used, node);
  };
  const uint32_t block = keydef(0)->block_length;
  // Index 0 holds fixed keys (an i32 and the data pointer), so a node
  // page's entries lie 2 + child + i x (key length + child).
  const uint32_t entry = keydef(0)->key_length + child;
  const Case cases[] = {
      {"used length above the page", 0, [&](std::string* p) { set_used(p, block + 1, true); },
       key_page_fault::kUsedPastBlock, 0, block + 1},
      {"used length before child 0", 0, [&](std::string* p) { set_used(p, 1 + child, true); },
       key_page_fault::kUsedTooShort, 0, 1 + child},
      {"used length inside the second key", 0,
       [&](std::string* p) { set_used(p, 2 + child + entry + 3, true); }, key_page_fault::kBadKey,
       1, 2 + child + entry},
      {"a prefix longer than its segment", 1,
       [&](std::string* p) { (*p)[2 + child] = static_cast<char>(0x80 + 12); },
       key_page_fault::kBadKey, 0, 2 + child},
      {"a whole segment of another length", 1,
       [&](std::string* p) { (*p)[2 + child] = static_cast<char>(11); },
       key_page_fault::kBadKey, 0, 2 + child},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_GT(trees_[c.k].height, 1);
    std::string page = tree_page(c.k, static_cast<uint64_t>(root(c.k)));
    ASSERT_TRUE(isam_page_is_node(reinterpret_cast<const uchar*>(page.data())));
    c.damage(&page);
    uchar key[ISAM_MAX_KEY_BUFFER];
    isam_page_cursor cursor;
    wz_errno = 0;
    uint32_t read = 0;
    if (isam_page_cursor_start(&cursor, info_, keydef(c.k), reinterpret_cast<uchar*>(page.data()),
                               key))
      while (isam_page_cursor_next(&cursor)) read++;
    EXPECT_EQ(cursor.fault, c.fault);
    EXPECT_EQ(cursor.fault_offset, c.offset);
    EXPECT_EQ(read, c.keys_read);
    EXPECT_EQ(wz_errno, ISAM_E_INDEX_CRASHED);
  }
}

}  // namespace

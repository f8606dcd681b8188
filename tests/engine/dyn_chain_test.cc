// The chain reader and the block scanner of dynamic-row data files: rows
// read back as the independent block walker reassembles them (files made
// by the engine's placement, with chains through reused holes), damaged
// chains refused with the fault and the block it lies in, and scans of
// whole files, directly and through a program's read cache, resynchronising
// after damage.  Rows are raw byte strings: the chain does not look inside
// a packed row.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "engine/dyn_block_format.h"
#include "engine/dyn_chain.h"
#include "engine/dyn_block.h"
#include "engine/dynamic_row.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "runtime/wz_file.h"
#include "runtime/wz_iocache.h"
#include "runtime/wz_sys.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/dyn_walker.h"
#include "tests/support/test_support.h"

namespace {

using engine_test::EngineTest;
using wz_test::le_bytes;
using wz_test::unhex;

const uchar* bytes(const std::string& s) { return reinterpret_cast<const uchar*>(s.data()); }

// Row bytes that are never a block type (lowercase letters), so that a
// scan resynchronising inside a row's data does not take it for a header.
std::string letters(size_t n, unsigned seed) {
  std::string s(n, 'a');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (seed + 7 * i) % 26);
  return s;
}

class DynChain : public EngineTest {
 protected:
  void SetUp() override {
    create("fields z2 n300");
    info_ = nisam_open(table().c_str(), ISAM_MODE_READ_WRITE, 0);
    ASSERT_NE(info_, nullptr) << wz_errno;
    ASSERT_EQ(info_->share->data_type, ISAM_DATA_DYNAMIC);
    ASSERT_EQ(nisam_lock_database(info_, ISAM_LOCK_WRITE), 0);
  }
  void TearDown() override {
    EXPECT_EQ(nisam_lock_database(info_, ISAM_LOCK_NONE), 0);
    EXPECT_EQ(nisam_close(info_), 0);
  }

  isam_state& state() { return info_->share->state; }

  // Places a raw row through the engine's writer; returns where it went.
  uint64_t write(const std::string& row) {
    std::string buffer = std::string(ISAM_BLOCK_ROOM_BEFORE, '\0') + row +
                         std::string(ISAM_BLOCK_ROOM_AFTER, '\0');
    wz_off_t pos = state().delete_link != ISAM_NO_LINK ? state().delete_link
                                                        : state().data_file_length;
    EXPECT_EQ(write_dynamic_record(
                  info_, reinterpret_cast<uchar*>(buffer.data()) + ISAM_BLOCK_ROOM_BEFORE,
                  row.size()),
              0);
    return static_cast<uint64_t>(pos);
  }

  // A hand-built data file; the state says it is `length` bytes long
  // (default: as long as it is).
  void put(const std::string& image, int64_t length = -1) {
    wz_test::write_file(data_file(), image);
    state().data_file_length = static_cast<uint32_t>(length < 0 ? image.size() : length);
    state().delete_link = ISAM_NO_LINK;
    state().deleted = state().empty_bytes = 0;
  }

  wz_test::DynWalk walk() {
    const isam_state& s = state();
    wz_test::DynCounters c{s.data_file_length, s.delete_link, s.deleted, s.empty_bytes};
    return wz_test::walk_dynamic_file(wz_test::read_file(data_file()), c);
  }

  // Reads the row whose chain starts at pos; its bytes, or the chain's
  // state after the refusal.
  bool read_row(wz_off_t pos, std::string* row, isam_dyn_chain* chain, io_cache* cache = nullptr) {
    isam_dyn_chain_start(chain, info_, pos, dyn_chain_mode::kRead);
    chain->cache = cache;
    wz_errno = 0;
    if (!isam_dyn_chain_next(chain)) return false;
    row->assign(chain->row_length, '\0');
    return isam_dyn_chain_read_row(chain, reinterpret_cast<uchar*>(row->data()));
  }

  // A file with multi-block chains: rows placed, some freed, longer ones
  // placed through the holes.  The rows by their first block.
  std::map<uint64_t, std::string> fill() {
    std::map<uint64_t, std::string> rows;
    std::vector<uint64_t> placed;
    for (unsigned i = 0; i < 24; i++) {
      std::string row = letters(20 + 13 * (i % 7), i);
      uint64_t pos = write(row);
      rows[pos] = row;
      placed.push_back(pos);
    }
    for (size_t i = 1; i < placed.size(); i += 3) {
      EXPECT_EQ(delete_dynamic_record(info_, static_cast<wz_off_t>(placed[i]), false), 0);
      rows.erase(placed[i]);
    }
    for (unsigned i = 0; i < 5; i++) {
      std::string row = letters(150 + 40 * i, 100 + i);
      rows[write(row)] = row;
    }
    return rows;
  }

  isam_info* info_ = nullptr;
};

TEST_F(DynChain, ReadsAndComparesEveryRowTheWalkerFinds) {
  const std::map<uint64_t, std::string> rows = fill();
  wz_test::DynWalk w = walk();
  ASSERT_TRUE(w.problems.empty()) << w.problems[0];
  ASSERT_EQ(w.rows.size(), rows.size());
  size_t linked = 0;
  for (const auto& [pos, expected] : w.rows) {
    SCOPED_TRACE(testing::Message() << "row at " << pos);
    EXPECT_EQ(rows.at(pos), expected);
    std::string row;
    isam_dyn_chain chain;
    ASSERT_TRUE(read_row(static_cast<wz_off_t>(pos), &row, &chain)) << wz_errno;
    EXPECT_EQ(row, expected);
    EXPECT_EQ(chain.fault, dyn_block_fault::kNone);
    if (chain.block_pos != static_cast<wz_off_t>(pos)) linked++;

    // The same chain compared with the row, and with the row changed in
    // its last byte.
    std::string changed = expected;
    changed.back() ^= 1;
    for (const std::string* with : {&expected, static_cast<const std::string*>(&changed)}) {
      isam_dyn_chain_start(&chain, info_, static_cast<wz_off_t>(pos), dyn_chain_mode::kCompare);
      bool same = isam_dyn_chain_next(&chain);
      while (same && (same = isam_dyn_chain_compare(&chain, bytes(*with))) &&
             chain.pos != ISAM_NO_POS)
        same = isam_dyn_chain_next(&chain);
      EXPECT_EQ(same, with == &expected);
      if (!same) {
        EXPECT_EQ(wz_errno, ISAM_E_ROW_CHANGED);
      }
    }
  }
  EXPECT_GT(linked, 0u) << "no row ran through more than one block";
}

struct DamageCase {
  const char* what;
  std::string image;
  int64_t length;  // the state's data length, -1: the file's
  dyn_block_fault fault;
  wz_off_t fault_pos;
  int error;
};

TEST_F(DynChain, RefusesDamagedChainsSayingWhyAndWhere) {
  // A first block of a 6-byte row linking to 11 with 2 bytes ("ab"), as a
  // start the cases build on.
  const std::string first = unhex("04 0600 0200 0b000000") + "ab";  // 11 bytes of header + data
  const std::string first_at_13 = unhex("04 0600 0200 0d000000") + "ab";
  const DamageCase cases[] = {
      {"a type above 16", unhex("2a 0300") + "abc", -1, dyn_block_fault::kBadType, 0,
       ISAM_E_DATA_CRASHED},
      {"more data than its block", unhex("03 0400 0300") + "abcd", -1,
       dyn_block_fault::kDataPastBlock, 0, ISAM_E_DATA_CRASHED},
      {"a deleted block under 8 bytes", unhex("00 050000 ffffffff"), -1,
       dyn_block_fault::kShortDeleted, 0, ISAM_E_DATA_CRASHED},
      {"a deleted block", unhex("00 080000 ffffffff"), -1, dyn_block_fault::kDeleted, 0,
       ISAM_E_DATA_CRASHED},
      {"a continuation where a row starts", unhex("09 0300") + "abc", -1,
       dyn_block_fault::kOutOfSequence, 0, ISAM_E_DATA_CRASHED},
      {"a link to a row's first block", first + unhex("01 0400") + "cdef", -1,
       dyn_block_fault::kOutOfSequence, 11, ISAM_E_DATA_CRASHED},
      {"a link to a deleted block", first + unhex("00 080000 ffffffff"), -1,
       dyn_block_fault::kDeleted, 11, ISAM_E_DATA_CRASHED},
      {"a continuation without data", first + unhex("0c 0000 0b000000"), -1,
       dyn_block_fault::kNoData, 11, ISAM_E_DATA_CRASHED},
      {"more data than the row misses", first + unhex("09 0500") + "cdefg", -1,
       dyn_block_fault::kDataTooLong, 11, ISAM_E_DATA_CRASHED},
      {"a first block holding more than its row", unhex("04 0100 0200 ffffffff") + "ab", -1,
       dyn_block_fault::kDataTooLong, 0, ISAM_E_DATA_CRASHED},
      {"data past the data's end", unhex("01 0800") + "abcdefgh", 9, dyn_block_fault::kPastEnd,
       0, ISAM_E_DATA_CRASHED},
      {"a linked block linking nowhere", unhex("04 0600 0200 ffffffff") + "ab", -1,
       dyn_block_fault::kChainCut, 0, ISAM_E_DATA_CRASHED},
      {"a row cut after its last block", first + unhex("09 0200") + "cd", -1,
       dyn_block_fault::kChainCut, 11, ISAM_E_DATA_CRASHED},
      {"a link into the file's last 2 bytes", first + "xy", 13, dyn_block_fault::kShortHeader,
       11, ISAM_E_DATA_CRASHED},
      {"data the file does not hold", unhex("01 0800") + "abc", 11, dyn_block_fault::kDataUnread,
       0, ISAM_E_DATA_CRASHED},
      // The state may say the file is longer than it is.
      {"a link past the file", first_at_13, 100, dyn_block_fault::kShortHeader, 13,
       ISAM_E_DATA_CRASHED},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.what);
    put(c.image, c.length);
    std::string row;
    isam_dyn_chain chain;
    EXPECT_FALSE(read_row(0, &row, &chain));
    EXPECT_EQ(chain.fault, c.fault);
    EXPECT_EQ(chain.fault_pos, c.fault_pos);
    EXPECT_EQ(wz_errno, c.error);
  }
}

TEST_F(DynChain, AChainLinkedToItselfEndsWithItsRow) {
  // A 6-byte row: 2 bytes in its first block, then a continuation at 11
  // that links to itself: each pass takes 2 bytes, so the row is whole
  // after two passes through it.
  put(unhex("04 0600 0200 0b000000") + "ab" + unhex("0c 0200 0b000000") + "cd");
  std::string row;
  isam_dyn_chain chain;
  ASSERT_TRUE(read_row(0, &row, &chain));
  EXPECT_EQ(row, "abcdcd");
}

TEST_F(DynChain, RowRoomHoldsOnlyRowsTheTableCanHold) {
  // This table has no blobs: its longest row is its longest packed row,
  // which its row buffer holds.
  const isam_base& base = info_->share->base;
  ASSERT_EQ(base.blobs, 0u);
  const uint32_t longest = std::min(base.packed_record_length, base.max_packed_length);
  for (uint32_t length : {1u, longest, longest + 1}) {
    SCOPED_TRACE(length);
    const std::string block = le_bytes(1, 1) + le_bytes(length, 2) + std::string(length, 'a');
    put(block);
    isam_dyn_chain chain;
    isam_dyn_chain_start(&chain, info_, 0, dyn_chain_mode::kRead);
    ASSERT_TRUE(isam_dyn_chain_next(&chain));
    wz_errno = 0;
    uchar* row = isam_dyn_row_room(&chain);
    if (length <= longest) {
      EXPECT_EQ(row, info_->row_buffer);
      EXPECT_EQ(chain.fault, dyn_block_fault::kNone);
    } else {
      EXPECT_EQ(row, nullptr);
      EXPECT_EQ(chain.fault, dyn_block_fault::kRowTooLong);
      EXPECT_EQ(chain.fault_pos, 0);
      EXPECT_EQ(wz_errno, ISAM_E_DATA_CRASHED);
    }
  }
}

TEST_F(DynChain, BlocksAreFollowedAlongEveryLinkInsideTheData) {
  // A row of three blocks: 0 -> 11 -> 20.
  const std::string image = unhex("04 0700 0200 0b000000") + "ab" +
                            unhex("0c 0200 14000000") + "cd" + unhex("0b 0300 0500") + "efg" +
                            std::string(2, '\0');
  put(image);
  isam_dyn_chain chain;
  isam_dyn_chain_start(&chain, info_, 0, dyn_chain_mode::kBlocks);
  std::vector<wz_off_t> visited;
  std::vector<uint64_t> wholes;
  while (chain.pos != ISAM_NO_POS) {
    ASSERT_TRUE(isam_dyn_chain_next(&chain)) << static_cast<int>(chain.fault);
    visited.push_back(chain.block_pos);
    wholes.push_back(isam_dyn_chain_whole(&chain));
  }
  EXPECT_EQ(visited, (std::vector<wz_off_t>{0, 11, 20}));
  EXPECT_EQ(wholes, (std::vector<uint64_t>{11, 9, 10}));
  EXPECT_TRUE(chain.bits & ISAM_BLOCK_LAST);

  // The last block reaching one byte past the data's end.
  put(image, static_cast<int64_t>(image.size()) - 1);
  isam_dyn_chain_start(&chain, info_, 0, dyn_chain_mode::kBlocks);
  while (isam_dyn_chain_next(&chain) && chain.pos != ISAM_NO_POS) {
  }
  EXPECT_EQ(chain.fault, dyn_block_fault::kPastEnd);
  EXPECT_EQ(chain.fault_pos, 20);
  EXPECT_EQ(wz_errno, ISAM_E_DATA_CRASHED);
}

// What a scan finds, in file order: the block's position, its kind, and
// for a row its bytes.
struct Found {
  uint64_t pos;
  dyn_scan_found kind;
  std::string row;
  bool operator==(const Found&) const = default;
};
void PrintTo(const Found& f, std::ostream* os) {
  *os << "{" << f.pos << ", kind " << static_cast<int>(f.kind) << ", " << f.row.size() << " bytes}";
}

// Scans the whole data file the way the repair's row scanner does: a row
// that cannot be read is abandoned one byte after its start, a damaged
// header is passed over to the next plausible block start, other blocks
// are stepped over, unless they are longer than any block of the table
// (then they are taken for damage and passed byte by byte).
std::vector<Found> scan_file(isam_info* info, io_cache* cache) {
  std::vector<Found> found;
  isam_dyn_scan scan;
  isam_dyn_scan_start(&scan, info, 0, cache);
  const wz_off_t end = info->share->state.data_file_length;
  const wz_off_t longest = info->share->base.max_packed_length + ISAM_BLOCK_HEADER_LENGTH;
  while (scan.pos < end) {
    dyn_scan_found kind = isam_dyn_scan_block(&scan);
    Found f{static_cast<uint64_t>(scan.pos), kind, ""};
    if (kind == dyn_scan_found::kRow) {
      std::string row(scan.chain.row_length, '\0');
      if (isam_dyn_chain_read_row(&scan.chain, reinterpret_cast<uchar*>(row.data()))) {
        f.row = row;
        found.push_back(f);
        scan.pos = scan.after;
      } else {
        scan.pos++;
      }
      continue;
    }
    found.push_back(f);
    if (kind == dyn_scan_found::kDamaged)
      scan.pos = scan.resync;
    else
      scan.pos = scan.after - scan.pos > longest ? scan.pos + 1 : scan.after;
  }
  return found;
}

TEST_F(DynChain, ScansFindEveryBlockInFileOrder) {
  fill();
  wz_test::DynWalk w = walk();
  ASSERT_TRUE(w.problems.empty()) << w.problems[0];
  std::vector<Found> expected;
  for (const wz_test::DynBlock& b : w.blocks) {
    if (b.type == 0)
      expected.push_back({b.pos, dyn_scan_found::kDeleted, ""});
    else if (b.type <= 8)
      expected.push_back({b.pos, dyn_scan_found::kRow, w.rows.at(b.pos)});
    else
      expected.push_back({b.pos, dyn_scan_found::kContinuation, ""});
  }
  EXPECT_EQ(scan_file(info_, nullptr), expected) << "directly";

  // Through a program's read cache over the data file, with a buffer much
  // shorter than the file.
  io_cache cache;
  ASSERT_EQ(init_io_cache(&cache, info_->data_fd, 512, IO_READ, 0, false, 0), 0);
  EXPECT_EQ(scan_file(info_, &cache), expected) << "through a cache";
  end_io_cache(&cache);
}

TEST_F(DynChain, ScansResynchroniseAfterADamagedHeader) {
  const std::map<uint64_t, std::string> rows = fill();
  // The type byte of a row's first block from the middle of the file
  // overwritten: that row is lost, every other row is still found.
  auto victim = rows.begin();
  std::advance(victim, rows.size() / 2);
  const uchar bad = 0xEE;
  ASSERT_EQ(wz_pwrite(info_->data_fd, &bad, 1, static_cast<wz_off_t>(victim->first),
                      WZ_ALL_OR_ERROR),
            0u);
  std::map<uint64_t, std::string> found;
  bool damage_seen = false;
  for (const Found& f : scan_file(info_, nullptr)) {
    if (f.kind == dyn_scan_found::kRow) found[f.pos] = f.row;
    if (f.pos == victim->first) {
      EXPECT_EQ(f.kind, dyn_scan_found::kDamaged);
      damage_seen = true;
    }
  }
  EXPECT_TRUE(damage_seen);
  std::map<uint64_t, std::string> expected = rows;
  expected.erase(victim->first);
  EXPECT_EQ(found, expected);
}

TEST_F(DynChain, ResyncLooksForARowTypeInTheDamagedHeader) {
  // A bad type whose header holds a 5 three bytes in: the scan looks there
  // next, where a 5-byte row begins.
  put(unhex("ee 2a 00") + unhex("01 0500") + "abcde");
  isam_dyn_scan scan;
  isam_dyn_scan_start(&scan, info_, 0, nullptr);
  ASSERT_EQ(isam_dyn_scan_block(&scan), dyn_scan_found::kDamaged);
  EXPECT_EQ(scan.chain.fault, dyn_block_fault::kBadType);
  EXPECT_EQ(scan.resync, 3);
  scan.pos = scan.resync;
  ASSERT_EQ(isam_dyn_scan_block(&scan), dyn_scan_found::kRow);
  EXPECT_EQ(scan.chain.row_length, 5u);
  EXPECT_EQ(scan.after, 11);
}

}  // namespace

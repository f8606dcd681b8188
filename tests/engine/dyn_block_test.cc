// Block headers of dynamic-row data files and the placement of rows in
// blocks: every header type encoded and decoded, damaged headers refused,
// and rows placed byte for byte as the layout's worked cases say (appends,
// the 3-byte forms, holes cut or taken whole, the delete chain's order).
// Rows here are raw byte strings handed to the chain writers: placement
// does not look inside a packed row.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/dyn_block.h"
#include "engine/dyn_block_format.h"
#include "engine/dyn_chain.h"
#include "engine/dynamic_row.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "runtime/wz_file.h"
#include "runtime/wz_sys.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/dyn_walker.h"
#include "tests/support/test_support.h"

namespace {

using engine_test::EngineTest;
using wz_test::hex;
using wz_test::le_bytes;
using wz_test::unhex;

const uchar* bytes(const std::string& s) { return reinterpret_cast<const uchar*>(s.data()); }

std::string header_of(const std::string& hex_digits) {
  std::string h = unhex(hex_digits);
  h.resize(ISAM_BLOCK_HEADER_LENGTH, '\0');
  return h;
}

// Decodes the header given in hex (zeros up to its 11 bytes) as the block
// at pos, a continuation expected or not.
uint32_t decode(const char* hex_digits, bool continuation, dyn_block_info* block,
                wz_off_t pos = 0) {
  *block = dyn_block_info{};
  std::string h = header_of(hex_digits);
  memcpy(block->header, h.data(), h.size());
  block->expect_continuation = continuation;
  return _nisam_get_block_info(block, -1, pos);
}

// ---------------------------------------------------------------------------
// The header format alone.

struct DecodeCase {
  const char* header;  // hex
  bool continuation;   // a continuation expected
  uint32_t bits;
  uint32_t row_length, data_length, block_length;
  int64_t data_offset;  // data_pos - pos
  int64_t next;         // -1: none
};

TEST(DynBlockFormat, DecodesEveryType) {
  const DecodeCase cases[] = {
      {"00 40 00 00 ffffffff", false, ISAM_BLOCK_DELETED, 0, 0, 64, 0, -1},
      {"00 08 00 00 10000000", false, ISAM_BLOCK_DELETED, 0, 0, 8, 0, 16},
      {"00 08 00 00 10000000", true, ISAM_BLOCK_DELETED | ISAM_BLOCK_SYNC_ERROR, 0, 0, 8, 0, 16},
      {"01 6400", false, 3, 100, 100, 100, 3, -1},
      {"02 6400", false, 3, 100, 100, 101, 3, -1},
      {"03 0a00 1c00", false, 3, 10, 10, 28, 5, -1},
      {"04 3412 2000 00010000", false, 1, 0x1234, 0x20, 0x20, 9, 256},
      {"05 fdff00", false, 3, 65533, 65533, 65533, 4, -1},
      {"06 fdff00", false, 3, 65533, 65533, 65534, 4, -1},
      {"07 0a0000 200000", false, 3, 10, 10, 32, 7, -1},
      {"08 fcff00 f4ff00 ffff0000", false, 1, 65532, 65524, 65524, 11, 65535},
      {"09 0800", true, 2, 0, 8, 8, 3, -1},
      {"0a 0800", true, 2, 0, 8, 9, 3, -1},
      {"0b 0800 0f00", true, 2, 0, 8, 15, 5, -1},
      {"0c 1000 20000000", true, 0, 0, 16, 16, 7, 32},
      {"0d 080000", true, 2, 0, 8, 8, 4, -1},
      {"0e 080000", true, 2, 0, 8, 9, 4, -1},
      {"0f 080000 0f0000", true, 2, 0, 8, 15, 7, -1},
      {"10 100000 20000000", true, 0, 0, 16, 16, 8, 32},
      // Out of sequence both ways.
      {"09 0800", false, 2 | ISAM_BLOCK_SYNC_ERROR, 0, 8, 8, 3, -1},
      {"01 6400", true, 3 | ISAM_BLOCK_SYNC_ERROR, 100, 100, 100, 3, -1},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.header);
    dyn_block_info block;
    const wz_off_t pos = 1000;
    EXPECT_EQ(decode(c.header, c.continuation, &block, pos), c.bits);
    if (!(c.bits & ISAM_BLOCK_DELETED)) {
      EXPECT_EQ(block.data_length, c.data_length);
      if (c.bits & ISAM_BLOCK_FIRST) {
        EXPECT_EQ(block.row_length, c.row_length);
      }
    }
    EXPECT_EQ(block.block_length, c.block_length);
    EXPECT_EQ(block.data_pos - pos, c.data_offset);
    EXPECT_EQ(block.next_pos, c.next < 0 ? ISAM_NO_POS : c.next);
    // Linked blocks ask for a continuation next.
    bool linked = !(c.bits & (ISAM_BLOCK_LAST | ISAM_BLOCK_DELETED));
    if (linked) {
      EXPECT_EQ(block.expect_continuation, 1);
    }
  }
}

TEST(DynBlockFormat, RefusesBadTypesAndShortDeletedBlocks) {
  struct {
    const char* header;
    uint32_t bits;
  } cases[] = {
      // Past 8, so also out of sequence where a row should begin.
      {"11", ISAM_BLOCK_ERROR | ISAM_BLOCK_SYNC_ERROR},
      {"ff 0000", ISAM_BLOCK_ERROR | ISAM_BLOCK_SYNC_ERROR},
      {"00 07 00 00 ffffffff", ISAM_BLOCK_FATAL_ERROR},
      {"00 00 00 00 ffffffff", ISAM_BLOCK_FATAL_ERROR},
      // More data than the block holds.
      {"03 0a00 0900", ISAM_BLOCK_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    dyn_block_info block;
    wz_errno = 0;
    EXPECT_EQ(decode(c.header, false, &block), c.bits);
    EXPECT_EQ(wz_errno, ISAM_E_DATA_CRASHED);
  }
}

// The fault each refusal of the decoder names, and where a scan looks for
// a block start after a header that starts no row.
TEST(DynBlockFormat, FaultsAndResyncOffsets) {
  struct {
    const char* header;
    bool continuation;
    dyn_block_fault fault;
    uint32_t resync;
  } cases[] = {
      {"01 6400", false, dyn_block_fault::kNone, 11},
      {"2a 0300 616263", false, dyn_block_fault::kBadType, 1},
      {"03 0a00 0900", false, dyn_block_fault::kDataPastBlock, 1},
      {"00 05 00 00 ffffffff", false, dyn_block_fault::kShortDeleted, 1},
      {"00 40 00 00 ffffffff", false, dyn_block_fault::kDeleted, 11},
      {"00 40 00 00 ffffffff", true, dyn_block_fault::kDeleted, 11},
      {"09 1100", false, dyn_block_fault::kOutOfSequence, 11},
      {"01 6400", true, dyn_block_fault::kOutOfSequence, 11},
      // 16 is the last type of a row block, 17 is none.
      {"ee 11 10", false, dyn_block_fault::kBadType, 2},
      {"ee 11 ff ff ff ff ff ff ff ff 0a", false, dyn_block_fault::kBadType, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    dyn_block_info block;
    uint32_t bits = decode(c.header, c.continuation, &block);
    EXPECT_EQ(isam_dyn_block_fault(bits, block.header), c.fault);
    EXPECT_EQ(isam_dyn_resync_offset(block.header), c.resync);
  }
}

// Every plan encodes to a header that decodes back to the same block.
TEST(DynBlockFormat, PlansEncodeAndDecodeBack) {
  const uint64_t lengths[] = {1, 2, 7, 8, 9, 10, 13, 20, 46, 47, 100, 65531, 65532,
                              65533, 65534, 65535, 65536, 70000, 0xFFFFF0};
  for (uint64_t rest : lengths) {
    for (uint64_t extra : {0, 1, 2, 3, 4, 5, 6, 7, 30, 46, 47, 48, 200}) {
      for (uint64_t block : {rest + extra, rest > 40 ? rest - 40 : rest, uint64_t{10},
                             uint64_t{20}}) {
        for (bool continuation : {false, true}) {
          dyn_block_plan plan;
          if (!isam_dyn_block_plan(block, rest, continuation, &plan)) {
            // Refused only when the block cannot hold a header and a byte,
            // or could not be freed again.
            EXPECT_TRUE(block <= 11 || block >= ISAM_MAX_DYN_BLOCK) << rest << " " << block;
            continue;
          }
          SCOPED_TRACE(testing::Message() << rest << " in " << block << " cont " << continuation);
          EXPECT_GE(plan.data_length, 1u);
          EXPECT_LE(plan.data_length, rest);
          EXPECT_EQ(plan.block_length + plan.cut_length, block);
          if (plan.cut_length) {
            EXPECT_GE(plan.cut_length, 24u);
          }
          EXPECT_EQ(plan.linked, plan.data_length < rest);
          dyn_block_info info{};
          isam_dyn_block_encode(info.header, plan, 4242);
          info.expect_continuation = continuation;
          uint32_t bits = _nisam_get_block_info(&info, -1, 0);
          EXPECT_EQ(bits & ISAM_BLOCK_BAD, 0u);
          EXPECT_EQ(static_cast<uint64_t>(info.data_pos), plan.header_length);
          EXPECT_EQ(info.data_length, plan.data_length);
          EXPECT_EQ(info.data_pos + info.block_length, plan.block_length);
          if (!continuation) {
            EXPECT_EQ(info.row_length, rest);
          }
          EXPECT_EQ(info.next_pos, plan.linked ? 4242 : ISAM_NO_POS);
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Placement on a table.

class DynPlacement : public EngineTest {
 protected:
  void SetUp() override { open_table("fields z2 n300"); }
  void TearDown() override {
    if (info_) {
      EXPECT_EQ(nisam_lock_database(info_, ISAM_LOCK_NONE), 0);
      EXPECT_EQ(nisam_close(info_), 0);
    }
  }

  void open_table(const std::string& description) {
    if (info_) {
      ASSERT_EQ(nisam_lock_database(info_, ISAM_LOCK_NONE), 0);
      ASSERT_EQ(nisam_close(info_), 0);
      remove(index_file().c_str());
      remove(data_file().c_str());
    }
    create(description);
    info_ = nisam_open(table().c_str(), ISAM_MODE_READ_WRITE, 0);
    ASSERT_NE(info_, nullptr) << wz_errno;
    ASSERT_EQ(info_->share->data_type, ISAM_DATA_DYNAMIC);
    ASSERT_EQ(nisam_lock_database(info_, ISAM_LOCK_WRITE), 0);
  }

  isam_state& state() { return info_->share->state; }

  // A packed row of n bytes with the room the writers need around it.
  struct Row {
    std::string buffer;
    uchar* data() { return reinterpret_cast<uchar*>(buffer.data()) + ISAM_BLOCK_ROOM_BEFORE; }
    std::string bytes(size_t n) const { return buffer.substr(ISAM_BLOCK_ROOM_BEFORE, n); }
  };
  static Row row(size_t n, unsigned seed = 1) {
    Row r;
    r.buffer = std::string(ISAM_BLOCK_ROOM_BEFORE, '\x77') + wz_test::byte_pattern(n, seed) +
               std::string(ISAM_BLOCK_ROOM_AFTER, '\x66');
    return r;
  }
  int write(size_t n, unsigned seed = 1) {
    Row r = row(n, seed);
    std::string before = r.buffer;
    int result = write_dynamic_record(info_, r.data(), n);
    EXPECT_EQ(r.buffer, before) << "the row buffer was not put back";
    return result;
  }

  std::string file() { return wz_test::read_file(data_file()); }

  // Deleted blocks of the given lengths appended to the file and chained
  // in this order from the head.
  void make_holes(const std::vector<uint32_t>& lengths) {
    std::vector<uint64_t> positions;
    for (uint32_t length : lengths) {
      positions.push_back(state().data_file_length);
      state().data_file_length += length;
    }
    for (size_t i = lengths.size(); i-- > 0;) {
      std::string block(lengths[i], '\x55');
      uint32_t next = i + 1 < lengths.size() ? static_cast<uint32_t>(positions[i + 1])
                                             : state().delete_link;
      std::string head = unhex("00") + le_bytes(lengths[i], 3) + le_bytes(next, 4);
      block.replace(0, head.size(), head);
      ASSERT_EQ(wz_pwrite(info_->data_fd, bytes(block), block.size(), positions[i],
                          WZ_ALL_OR_ERROR),
                0u);
      state().deleted++;
      state().empty_bytes += lengths[i];
    }
    state().delete_link = static_cast<uint32_t>(positions[0]);
  }

  wz_test::DynWalk walk() {
    wz_test::DynCounters c;
    c.data_file_length = state().data_file_length;
    c.delete_link = state().delete_link;
    c.deleted = state().deleted;
    c.empty_bytes = state().empty_bytes;
    return wz_test::walk_dynamic_file(file(), c);
  }

  isam_info* info_ = nullptr;
};

TEST_F(DynPlacement, AppendsOneBlockOfTheRowPlusItsHeader) {
  ASSERT_EQ(write(100), 0);
  EXPECT_EQ(hex(file()), "016400" + hex(row(100).bytes(100)));
  EXPECT_EQ(state().data_file_length, 103u);
  EXPECT_EQ(state().split, 1u);
  EXPECT_TRUE(info_->update & ISAM_UPD_APPENDED);
}

TEST_F(DynPlacement, LongRowsTakeTheThreeByteForms) {
  ASSERT_EQ(write(65533), 0);
  std::string f = file();
  ASSERT_EQ(f.size(), 65537u);
  EXPECT_EQ(hex(f.substr(0, 4)), "05fdff00");
  EXPECT_EQ(f.substr(4), row(65533).bytes(65533));
}

TEST_F(DynPlacement, ARowOf65532BytesNeedsASecondBlock) {
  ASSERT_EQ(write(65532), 0);
  std::string f = file();
  std::string data = row(65532).bytes(65532);
  // A 65535-byte block takes the 3-byte linked form: 11 header bytes and
  // 65524 of the row; the last 8 go into an appended block of the table's
  // least length (20): type 11, 8 bytes and 7 zeros.
  ASSERT_EQ(f.size(), 65535u + 20u);
  EXPECT_EQ(hex(f.substr(0, 11)), "08fcff00f4ff00ffff0000");
  EXPECT_EQ(f.substr(11, 65524), data.substr(0, 65524));
  EXPECT_EQ(hex(f.substr(65535)), "0b08000f00" + hex(data.substr(65524)) + "00000000000000");
  EXPECT_EQ(state().split, 2u);
  auto w = walk();
  EXPECT_TRUE(w.problems.empty()) << w.problems[0];
  EXPECT_EQ(w.rows[0], data);
}

TEST_F(DynPlacement, HolesAreCutOrTakenWhole) {
  struct {
    uint32_t hole;
    const char* header;    // hex of the new block's header
    uint32_t zeros;        // behind the row
    uint32_t cut;          // deleted block behind it
  } cases[] = {
      {100, "030a001c00", 18, 67},  // more than 46 too long: cut to 33 bytes
      {56, "030a003300", 41, 0},    // 46 too long: taken whole
      {14, "020a00", 0, 0},         // one spare byte
      {13, "010a00", 0, 0},         // exact
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hole);
    open_table("fields z2 n300");
    make_holes({c.hole});
    ASSERT_EQ(write(10), 0);
    std::string expect = c.header + hex(row(10).bytes(10)) + std::string(2 * c.zeros, '0');
    if (c.cut) expect += "00" + hex(le_bytes(c.cut, 3)) + "ffffffff";
    std::string f = file();
    EXPECT_EQ(hex(f.substr(0, expect.size() / 2)), expect);
    EXPECT_EQ(state().delete_link, c.cut ? c.hole - c.cut : ISAM_NO_LINK);
    EXPECT_EQ(state().deleted, c.cut ? 1u : 0u);
    EXPECT_EQ(state().empty_bytes, c.cut);
    EXPECT_EQ(state().data_file_length, c.hole);
    auto w = walk();
    EXPECT_TRUE(w.problems.empty()) << w.problems[0];
  }
}

TEST_F(DynPlacement, ARowRunsThroughHolesThenAppendsAndIsFreedLastBlockFirst) {
  make_holes({30, 30});
  ASSERT_EQ(write(60), 0);
  // 21 bytes in the first hole (9-byte linked header), 23 in the second
  // (7-byte header), 16 appended in a 20-byte block with a spare byte.
  std::string f = file();
  EXPECT_EQ(hex(f.substr(0, 9)), "043c001500" + hex(le_bytes(30, 4)));
  EXPECT_EQ(hex(f.substr(30, 7)), "0c1700" + hex(le_bytes(60, 4)));
  EXPECT_EQ(hex(f.substr(60, 3)), "0a1000");
  EXPECT_EQ(f.size(), 80u);
  auto w = walk();
  ASSERT_TRUE(w.problems.empty()) << w.problems[0];
  EXPECT_EQ(w.rows[0], row(60).bytes(60));

  state().delete_link = ISAM_NO_LINK;
  make_holes({40});  // an older deleted block, at 80
  ASSERT_EQ(delete_dynamic_record(info_, 0, false), 0);
  w = walk();
  ASSERT_TRUE(w.problems.empty()) << w.problems[0];
  EXPECT_EQ(w.delete_chain, (std::vector<uint64_t>{60, 30, 0, 80}));
  EXPECT_EQ(state().deleted, 4u);
  EXPECT_EQ(state().empty_bytes, 120u);
}

TEST_F(DynPlacement, FirstBlocksAreNeverUnderTenBytes) {
  // A table of short rows: its least block is 8 bytes.
  open_table("fields e6");
  ASSERT_LT(info_->share->base.min_block_length, ISAM_MIN_FIRST_BLOCK);
  ASSERT_EQ(write(3), 0);
  EXPECT_EQ(state().data_file_length, ISAM_MIN_FIRST_BLOCK);
  // A hole under 10 bytes that cannot hold the whole row is passed over
  // for a first block; one that can is taken.
  make_holes({8});
  const uint32_t hole = 10;
  ASSERT_EQ(write(7), 0);
  EXPECT_EQ(state().delete_link, hole);
  EXPECT_EQ(state().data_file_length, 28u);
  ASSERT_EQ(write(5), 0);
  EXPECT_EQ(state().delete_link, ISAM_NO_LINK);
  EXPECT_EQ(hex(file().substr(hole, 3)), "010500");
  auto w = walk();
  EXPECT_TRUE(w.problems.empty()) << w.problems[0];
}

TEST_F(DynPlacement, AShortLeastBlockWithBlobsPacksTheRowOutsideTheRowBuffer) {
  // Tables with blobs are made with a least block of 20 bytes; a damaged
  // header may say 8.  A new row's place is then found by packing it, and
  // its blob is longer than the handle's row buffer.
  open_table("fields e6 b2");
  info_->share->base.min_block_length = 8;
  make_holes({8});
  const std::string blob = wz_test::byte_pattern(3000, 5);
  uint32_t ref = 0;
  ASSERT_EQ(nisam_blob_register(info_, bytes(blob), static_cast<uint32_t>(blob.size()), &ref), 0);
  std::string record = "abc   " + le_bytes(blob.size(), 2) + le_bytes(ref, ISAM_BLOB_SLOT);
  ASSERT_EQ(record.size(), info_->share->base.record_length);
  ASSERT_GT(blob.size(), info_->row_buffer_length);
  ASSERT_EQ(nisam_write(info_, bytes(record)), 0) << wz_errno;
  // The 8-byte hole cannot hold the row: it is appended behind it.
  EXPECT_EQ(state().delete_link, 0u);
  EXPECT_EQ(info_->last_pos, 8);
  std::string back(record.size(), '\0');
  ASSERT_EQ(_nisam_read_dynamic_record(info_, 8, reinterpret_cast<uchar*>(back.data())), 0);
  EXPECT_EQ(back.substr(0, 8), record.substr(0, 8));
  const uint32_t read_ref = static_cast<uint32_t>(engine_test::get_le(back, 8, ISAM_BLOB_SLOT));
  const uchar* data = nisam_blob_data(info_, read_ref, static_cast<uint32_t>(blob.size()));
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), blob.size()), blob);
  auto w = walk();
  EXPECT_TRUE(w.problems.empty()) << w.problems[0];
}

TEST_F(DynPlacement, ABlockTooShortForItsHeaderIsRefused) {
  Row r = row(20);
  uchar* at = r.data();
  uint64_t rest = 20;
  uint32_t flag = 0;
  state().data_file_length = 9;
  wz_errno = 0;
  EXPECT_EQ(_nisam_write_part_record(info_, 0, 9, ISAM_NO_LINK, &at, &rest, &flag), 1);
  EXPECT_EQ(wz_errno, ISAM_E_DATA_CRASHED);
  EXPECT_EQ(file(), "");
  EXPECT_EQ(rest, 20u);
  EXPECT_EQ(flag, 0u);
}

TEST_F(DynPlacement, RowsTheFileCannotTakeAreRefusedBeforeAnyWrite) {
  ASSERT_EQ(write(10), 0);
  const std::string before = file();
  // Too long for any chain.
  {
    Row r;
    r.buffer.assign(ISAM_BLOCK_ROOM_BEFORE + ISAM_MAX_DYN_ROW_LENGTH + ISAM_BLOCK_ROOM_AFTER, 'x');
    wz_errno = 0;
    EXPECT_EQ(write_dynamic_record(info_, r.data(), ISAM_MAX_DYN_ROW_LENGTH), 1);
    EXPECT_EQ(wz_errno, ISAM_E_DATA_FULL);
  }
  // Carrying the file past 4 GiB - 1, even with a hole at the head of the
  // chain that takes only part of it.
  make_holes({30});
  const uint32_t near_end = 0xFFFFFFFFu - 90;
  const isam_state saved = state();
  state().data_file_length = near_end;
  wz_errno = 0;
  EXPECT_EQ(write(100), 1);
  EXPECT_EQ(wz_errno, ISAM_E_DATA_FULL);
  EXPECT_EQ(state().data_file_length, near_end);
  EXPECT_EQ(state().delete_link, saved.delete_link);
  state() = saved;
  EXPECT_EQ(file().substr(0, before.size()), before);
  EXPECT_EQ(file().size(), before.size() + 30);
}

TEST_F(DynPlacement, DamagedChainsAreRefused) {
  struct {
    const char* what;
    std::string head;  // bytes at the chain's head
  } cases[] = {
      {"a row block at the head", unhex("0105000000000000")},
      {"a deleted block under 8 bytes", unhex("00050000ffffffff")},
      {"a bad type", unhex("2a")},
      {"a block running past the file", unhex("00ff0000ffffffff")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    open_table("fields z2 n300");
    make_holes({20});
    ASSERT_EQ(wz_pwrite(info_->data_fd, bytes(c.head), c.head.size(), 0, WZ_ALL_OR_ERROR), 0u);
    const std::string before = file();
    wz_errno = 0;
    EXPECT_EQ(write(10), 1);
    EXPECT_EQ(wz_errno, ISAM_E_DATA_CRASHED);
    EXPECT_EQ(file(), before);
    EXPECT_EQ(state().delete_link, 0u);
  }
}

TEST_F(DynPlacement, ShortHeadersAtTheEndOfTheFile) {
  for (size_t length : {0, 1, 2, 3, 5, 10}) {
    SCOPED_TRACE(testing::Message() << "length " << length);
    std::string f = unhex("09 0400 41424344").substr(0, length);
    wz_test::write_file(data_file(), f);
    dyn_block_info block{};
    block.expect_continuation = 1;
    wz_errno = 0;
    uint32_t bits = _nisam_get_block_info(&block, info_->data_fd, 0);
    if (length < ISAM_MIN_HEADER_READ) {
      EXPECT_EQ(bits, ISAM_BLOCK_FATAL_ERROR);
      EXPECT_EQ(wz_errno, ISAM_E_DATA_CRASHED);
    } else {
      EXPECT_EQ(bits, ISAM_BLOCK_LAST);
      EXPECT_EQ(block.data_length, 4u);
      EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(block.header) + length,
                                ISAM_BLOCK_HEADER_LENGTH - length)),
                std::string(2 * (ISAM_BLOCK_HEADER_LENGTH - length), '0'));
    }
  }
}

}  // namespace

// The public row changes over both row formats: seeded runs of writes,
// growing and shrinking updates and deletes against a model (a map of row
// positions to row contents), checked by reading every row back and, for
// dynamic rows, by the independent block walker; the refusals and errors
// of the three operations; and the dynamic rows' reads (sequential reads
// skipping or not, damaged chains).
//
// Changes that delete keys (deletes, key-changing updates, the undo of a
// failed change) are tested on tables with indexes in use in
// row_undo_test.cc.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/blob.h"
#include "engine/dynamic_row_format.h"
#include "engine/index_file.h"
#include "engine/log_format.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "runtime/wz_file.h"
#include "runtime/wz_sys.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/dyn_walker.h"
#include "tests/support/row_maker.h"
#include "tests/support/test_support.h"

namespace {

using engine_test::LoggingEngineTest;
using wz_test::hex;
using wz_test::le_bytes;
using wz_test::unhex;

uchar* bytes(std::string& s) { return reinterpret_cast<uchar*>(s.data()); }
const uchar* bytes(const std::string& s) { return reinterpret_cast<const uchar*>(s.data()); }

class RowChanges : public LoggingEngineTest {
 protected:
  void TearDown() override {
    for (isam_info* i : open_) EXPECT_EQ(nisam_close(i), 0);
    LoggingEngineTest::TearDown();
  }

  isam_info* open_table(int mode = ISAM_MODE_READ_WRITE) {
    isam_info* info = nisam_open(table().c_str(), mode, 0);
    EXPECT_NE(info, nullptr) << wz_errno;
    if (info) open_.push_back(info);
    return info;
  }
  void close_table(isam_info* info) {
    open_.erase(std::find(open_.begin(), open_.end(), info));
    EXPECT_EQ(nisam_close(info), 0);
  }

  // A new table in place of the last one.
  void recreate(const char* description) {
    remove(index_file().c_str());
    remove(data_file().c_str());
    create(description);
  }

  std::string buffer(isam_info* info) {
    return std::string(info->share->base.record_length, '\0');
  }

  // Every row by a sequential read: position -> content.
  std::map<wz_off_t, std::string> scan(isam_info* info, wz_test::RowMaker& maker) {
    std::map<wz_off_t, std::string> rows;
    std::string rec = buffer(info);
    EXPECT_EQ(nisam_extra(info, ISAM_EXTRA_RESET_POSITION), 0);
    int result;
    size_t guard = 0;
    while ((result = nisam_rrnd(info, bytes(rec), ISAM_NO_POS)) >= 0) {
      if (result == 0) rows[info->last_pos] = maker.content(rec);
      if (++guard > 100000) break;
    }
    EXPECT_EQ(wz_errno, ISAM_E_END_OF_FILE);
    return rows;
  }

  wz_test::DynWalk walk(isam_info* info) {
    const isam_state& s = info->share->state;
    wz_test::DynCounters c{s.data_file_length, s.delete_link, s.deleted, s.empty_bytes};
    return wz_test::walk_dynamic_file(wz_test::read_file(data_file()), c);
  }

  std::vector<isam_info*> open_;
};

// ---------------------------------------------------------------------------
// Seeded runs against a model.

struct FormatCase {
  const char* name;
  const char* description;
  bool dynamic;
};

class RowModel : public RowChanges, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(RowModel, WritesUpdatesAndDeletesMatchTheModel) {
  const FormatCase& format = GetParam();
  create(format.description);
  isam_info* info = open_table();
  ASSERT_EQ(info->share->data_type == ISAM_DATA_DYNAMIC, format.dynamic);
  wz_test::RowMaker maker(info, 20261216);
  std::map<wz_off_t, std::string> model;
  std::string rec = buffer(info);

  auto pick = [&]() {
    auto it = model.begin();
    std::advance(it, maker.below(static_cast<uint32_t>(model.size())));
    return it->first;
  };
  for (int step = 0; step < 400; step++) {
    SCOPED_TRACE(testing::Message() << "step " << step);
    uint32_t roll = maker.below(10);
    if (model.empty() || roll < 4) {
      std::string row = maker.make();
      std::string content = maker.content(row);
      ASSERT_EQ(nisam_write(info, bytes(row)), 0) << wz_errno;
      EXPECT_EQ(info->update, 0x407u);
      ASSERT_EQ(model.count(info->last_pos), 0u) << "a live row was overwritten";
      model[info->last_pos] = content;
      continue;
    }
    wz_off_t pos = pick();
    ASSERT_EQ(nisam_rrnd(info, bytes(rec), pos), 0) << wz_errno;
    ASSERT_EQ(maker.content(rec), model[pos]);
    if (roll < 8) {
      std::string row = maker.make();
      std::string content = maker.content(row);
      ASSERT_EQ(nisam_update(info, bytes(rec), bytes(row)), 0) << wz_errno;
      EXPECT_EQ(info->update, 0x483u);
      model[pos] = content;
    } else {
      ASSERT_EQ(nisam_delete(info, bytes(rec)), 0) << wz_errno;
      EXPECT_EQ(info->update, 0x409u);
      model.erase(pos);
    }
  }
  EXPECT_EQ(info->share->state.records, model.size());
  EXPECT_EQ(scan(info, maker), model);

  // The same through the record read cache, under a read lock.
  ASSERT_EQ(nisam_lock_database(info, ISAM_LOCK_READ), 0);
  ASSERT_EQ(nisam_extra(info, ISAM_EXTRA_READ_CACHE), 0);
  EXPECT_EQ(scan(info, maker), model);
  ASSERT_EQ(nisam_extra(info, ISAM_EXTRA_NO_CACHE), 0);
  ASSERT_EQ(nisam_lock_database(info, ISAM_LOCK_NONE), 0);

  // What another open finds: the state as written back.
  close_table(info);
  info = open_table();
  wz_test::RowMaker reader(info, 1);
  EXPECT_EQ(info->share->state.records, model.size());
  EXPECT_EQ(scan(info, reader), model);
  if (!format.dynamic) return;

  // The independent walk: the blocks tile the file, the delete chain holds
  // exactly the deleted blocks, the counters match, and every row's chain
  // reassembles into the model's row.
  wz_test::DynWalk w = walk(info);
  ASSERT_TRUE(w.problems.empty()) << w.problems[0];
  ASSERT_EQ(w.rows.size(), model.size());
  for (auto& [pos, packed] : w.rows) {
    ASSERT_EQ(model.count(static_cast<wz_off_t>(pos)), 1u) << pos;
    ASSERT_NE(_nisam_rec_unpack(info, bytes(rec), bytes(packed),
                                static_cast<uint32_t>(packed.size())),
              ISAM_UNPACK_ERROR);
    EXPECT_EQ(reader.content(rec), model[static_cast<wz_off_t>(pos)]) << pos;
  }
}

INSTANTIATE_TEST_SUITE_P(
    BothFormats, RowModel,
    ::testing::Values(FormatCase{"fixed", "fields n4 n20 n8", false},
                      FormatCase{"dynamic", "fields n4 e20 p12 z8 b3 e300 02", true}),
    [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// Refusals and errors.

TEST_F(RowChanges, RefusalsLeaveTheTableAlone) {
  for (const char* description : {"fields n8", "fields e8"}) {
    SCOPED_TRACE(description);
    recreate(description);
    isam_info* info = open_table();
    std::string row = "abcdefgh", other = "zyxwvuts", rec = buffer(info);
    ASSERT_EQ(nisam_write(info, bytes(row)), 0);
    const wz_off_t pos = info->last_pos;

    // A read-only handle: 13 at once.
    isam_info* reader = open_table(ISAM_MODE_READ_ONLY);
    wz_errno = 0;
    EXPECT_EQ(nisam_write(reader, bytes(row)), -1);
    EXPECT_EQ(wz_errno, ISAM_E_NOT_ALLOWED);
    ASSERT_EQ(nisam_rrnd(reader, bytes(rec), pos), 0);
    EXPECT_EQ(nisam_update(reader, bytes(rec), bytes(other)), -1);
    EXPECT_EQ(wz_errno, ISAM_E_NOT_ALLOWED);
    EXPECT_EQ(nisam_delete(reader, bytes(rec)), -1);
    EXPECT_EQ(wz_errno, ISAM_E_NOT_ALLOWED);
    close_table(reader);

    // A row changed by another handle since it was read: 123.
    isam_info* second = open_table();
    ASSERT_EQ(nisam_rrnd(info, bytes(rec), pos), 0);
    std::string rec2 = buffer(second);
    ASSERT_EQ(nisam_rrnd(second, bytes(rec2), pos), 0);
    ASSERT_EQ(nisam_update(second, bytes(rec2), bytes(other)), 0);
    EXPECT_EQ(nisam_update(info, bytes(rec), bytes(row)), -1);
    EXPECT_EQ(wz_errno, ISAM_E_ROW_CHANGED);
    EXPECT_EQ(nisam_delete(info, bytes(rec)), -1);
    EXPECT_EQ(wz_errno, ISAM_E_ROW_CHANGED);
    // With read check off the update goes through.
    ASSERT_EQ(nisam_extra(info, ISAM_EXTRA_NO_READ_CHECK), 0);
    EXPECT_EQ(nisam_update(info, bytes(rec), bytes(row)), 0);
    ASSERT_EQ(nisam_extra(info, ISAM_EXTRA_READ_CHECK), 0);
    close_table(second);

    // No current row after a delete: 120.
    ASSERT_EQ(nisam_rrnd(info, bytes(rec), pos), 0);
    ASSERT_EQ(nisam_delete(info, bytes(rec)), 0);
    EXPECT_EQ(nisam_update(info, bytes(rec), bytes(row)), -1);
    EXPECT_EQ(wz_errno, ISAM_E_KEY_NOT_FOUND);
    EXPECT_EQ(nisam_delete(info, bytes(rec)), -1);
    EXPECT_EQ(wz_errno, ISAM_E_KEY_NOT_FOUND);
    EXPECT_EQ(info->share->state.records, 0u);
    close_table(info);
  }
}

TEST_F(RowChanges, AOneRowTableRefusesASecondRowAndLogsIt) {
  create("fields n8; rows 1; reserve 1");
  isam_info* info = open_table();
  ASSERT_EQ(nisam_log(1), 0);
  std::string row = "abcdefgh";
  ASSERT_EQ(nisam_write(info, bytes(row)), 0);
  wz_errno = 0;
  EXPECT_EQ(nisam_write(info, bytes(row)), -1);
  EXPECT_EQ(wz_errno, ISAM_E_DATA_FULL);
  EXPECT_EQ(info->share->state.records, 1u);
  ASSERT_EQ(nisam_log(0), 0);
  // Two write entries: results 0 and 135.
  std::string log = wz_test::read_file(log_file());
  const size_t entry = 9 + 8 + 8;
  ASSERT_EQ(log.size(), 2 * entry);
  EXPECT_EQ(log[0], 1);
  EXPECT_EQ(engine_test::get_le(log, 7, 2), 0u);
  EXPECT_EQ(log[entry], 1);
  EXPECT_EQ(engine_test::get_le(log, entry + 7, 2), uint64_t{ISAM_E_DATA_FULL});
}

TEST_F(RowChanges, DeletesAreLoggedWithTheRowsPositionAndTheirResult) {
  create("fields n8");
  isam_info* info = open_table();
  std::string rows[] = {"abcdefgh", "ijklmnop", "qrstuvwx"}, rec = buffer(info);
  for (std::string& row : rows) ASSERT_EQ(nisam_write(info, bytes(row)), 0);
  ASSERT_EQ(nisam_rrnd(info, bytes(rec), 8), 0);
  ASSERT_EQ(nisam_log(1), 0);
  std::string changed = "ijklmnoX";
  EXPECT_EQ(nisam_delete(info, bytes(changed)), -1);
  EXPECT_EQ(nisam_delete(info, bytes(rec)), 0);
  ASSERT_EQ(nisam_log(0), 0);
  // Two delete entries: the head, then the row's position.
  std::string log = wz_test::read_file(log_file());
  const size_t entry = 9 + 4;
  ASSERT_EQ(log.size(), 2 * entry);
  const uint64_t results[] = {ISAM_E_ROW_CHANGED, 0};
  for (size_t i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log[i * entry], ISAM_LOG_DELETE);
    EXPECT_EQ(engine_test::get_le(log, i * entry + 7, 2), results[i]);
    EXPECT_EQ(engine_test::get_le(log, i * entry + 9, 4), 8u);
  }
}

TEST_F(RowChanges, AFullIndexFileRefusesWrites) {
  create("fields n8; key unique 4@f0");
  isam_info* info = open_table();
  // Fewer than 16 pages per index in use left.
  info->share->base.max_key_file_length =
      info->share->state.key_file_length + 15 * info->share->block_size;
  std::string row = "abcdefgh";
  wz_errno = 0;
  EXPECT_EQ(nisam_write(info, bytes(row)), -1);
  EXPECT_EQ(wz_errno, ISAM_E_INDEX_FULL);
  // With no index in use, full only when the file has reached its maximum.
  ASSERT_EQ(nisam_lock_database(info, ISAM_LOCK_WRITE), 0);
  ASSERT_EQ(nisam_extra(info, ISAM_EXTRA_NO_KEYS), 0);
  info->share->base.max_key_file_length = info->share->state.key_file_length;
  EXPECT_EQ(nisam_write(info, bytes(row)), -1);
  EXPECT_EQ(wz_errno, ISAM_E_INDEX_FULL);
  info->share->base.max_key_file_length = info->share->state.key_file_length + 1;
  EXPECT_EQ(nisam_write(info, bytes(row)), 0) << wz_errno;
  ASSERT_EQ(nisam_lock_database(info, ISAM_LOCK_NONE), 0);
}

TEST_F(RowChanges, ChangesMarkTheShareForTheSync) {
  create("fields e8");
  isam_info* info = open_table();
  std::string row = "abc     ";
  EXPECT_EQ(info->share->not_flushed, 0);
  ASSERT_EQ(nisam_write(info, bytes(row)), 0);
  EXPECT_EQ(info->share->not_flushed, 1);
  EXPECT_EQ(nisam_extra(info, ISAM_EXTRA_SYNC), 0);
  EXPECT_EQ(info->share->not_flushed, 0);
}

// ---------------------------------------------------------------------------
// Dynamic rows read back.

TEST_F(RowChanges, AStrippedFieldGrowsInItsFirstBlock) {
  // Rows of this table are at most 8 bytes packed: its least block is 8.
  create("fields e6");
  isam_info* info = open_table();
  std::string small = "a     ", grown = "abcdef", rec = buffer(info);
  ASSERT_EQ(nisam_write(info, bytes(small)), 0);
  const wz_off_t pos = info->last_pos;
  ASSERT_EQ(nisam_rrnd(info, bytes(rec), pos), 0);
  ASSERT_EQ(nisam_update(info, bytes(rec), bytes(grown)), 0) << wz_errno;
  ASSERT_EQ(nisam_rrnd(info, bytes(rec), pos), 0) << wz_errno;
  EXPECT_EQ(rec, grown);
  wz_test::DynWalk w = walk(info);
  EXPECT_TRUE(w.problems.empty()) << w.problems[0];
}

TEST_F(RowChanges, SequentialReadsSkipDeletedAndContinuationBlocks) {
  create("fields e60");
  isam_info* info = open_table();
  std::string rec = buffer(info);
  std::string a(60, 'a'), b = std::string(5, 'b') + std::string(55, ' '), c(60, 'c');
  ASSERT_EQ(nisam_write(info, bytes(b)), 0);
  const wz_off_t hole = info->last_pos;
  ASSERT_EQ(nisam_rrnd(info, bytes(rec), hole), 0);
  ASSERT_EQ(nisam_delete(info, bytes(rec)), 0);
  // a: its first block is the hole (too short: linked), the rest appended.
  ASSERT_EQ(nisam_write(info, bytes(a)), 0);
  ASSERT_EQ(info->last_pos, hole);
  ASSERT_EQ(nisam_write(info, bytes(c)), 0);
  const wz_off_t c_pos = info->last_pos;
  ASSERT_EQ(nisam_write(info, bytes(b)), 0);
  const wz_off_t b_pos = info->last_pos;
  ASSERT_EQ(nisam_rrnd(info, bytes(rec), c_pos), 0);
  ASSERT_EQ(nisam_delete(info, bytes(rec)), 0);

  wz_test::DynWalk w = walk(info);
  ASSERT_TRUE(w.problems.empty()) << w.problems[0];
  ASSERT_EQ(w.blocks.size(), 4u);

  // Skipping: a, then b; the continuation and the deleted block are passed.
  std::vector<std::string> seen;
  wz_test::RowMaker maker(info, 1);
  for (auto& [pos, content] : scan(info, maker)) seen.push_back(content);
  EXPECT_EQ(seen, (std::vector<std::string>{a, b}));
  EXPECT_EQ(b_pos, static_cast<wz_off_t>(w.blocks[3].pos));

  // Not skipping: 134, and the next position behind the block.
  for (size_t i : {1, 2}) {
    SCOPED_TRACE(testing::Message() << "block " << i);
    const wz_test::DynBlock& block = w.blocks[i];
    wz_errno = 0;
    EXPECT_EQ(nisam_rrnd(info, bytes(rec), static_cast<wz_off_t>(block.pos)), 1);
    EXPECT_EQ(wz_errno, ISAM_E_ROW_DELETED);
    EXPECT_EQ(info->next_pos, static_cast<wz_off_t>(block.pos + block.length));
  }
}

TEST_F(RowChanges, DamagedChainsReadAsErrors) {
  struct {
    const char* what;
    const char* file;  // hex
    int error;         // of a read by position and, unless given, of a scan
    int scan_error = 0;
  } cases[] = {
      // A linked first block without data that links to itself.
      {"self-linked, no data", "04 0a00 0000 00000000 00", ISAM_E_DATA_CRASHED},
      // A linked first block whose next link is itself: out of sequence, a
      // damaged chain to a scan (which goes on behind the first block).
      {"self-linked", "04 0a00 0100 00000000 41", ISAM_E_ROW_DELETED, ISAM_E_DATA_CRASHED},
      // A row longer than the table's rows.
      {"too long", "01 ff00" , ISAM_E_DATA_CRASHED},
      // A block running past the end of the file.
      {"past the end", "01 0900 4141", ISAM_E_DATA_CRASHED},
      // A continuation where a row should begin.
      {"continuation", "09 0200 4141", ISAM_E_ROW_DELETED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    recreate("fields e8");
    const std::string image = unhex(c.file);
    wz_test::write_file(data_file(), image);
    isam_info* info = open_table();
    ASSERT_EQ(nisam_lock_database(info, ISAM_LOCK_WRITE), 0);
    info->share->state.data_file_length = static_cast<uint32_t>(image.size());
    std::string rec = buffer(info);
    wz_errno = 0;
    EXPECT_NE(info->share->read_record(info, 0, bytes(rec)), 0);
    EXPECT_EQ(wz_errno, c.error);
    wz_errno = 0;
    EXPECT_NE(nisam_rrnd(info, bytes(rec), 0), 0);
    EXPECT_EQ(wz_errno, c.scan_error ? c.scan_error : c.error);
    ASSERT_EQ(nisam_lock_database(info, ISAM_LOCK_NONE), 0);
    close_table(info);
  }
}

// Reading on at the end of the data re-reads the state when the handle
// holds no lock; an index file cut short inside its state fails that read,
// and the failure carries an error number in both formats.
TEST_F(RowChanges, AStateThatCannotBeReadAgainFailsWithAReason) {
  for (const char* description : {"fields n8", "fields e8"}) {
    SCOPED_TRACE(description);
    recreate(description);
    isam_info* info = open_table();
    std::string rec = "abcdefgh";
    ASSERT_EQ(nisam_write(info, bytes(rec)), 0);
    const wz_off_t end = info->share->state.data_file_length;
    ASSERT_EQ(truncate(index_file().c_str(), 20), 0);
    wz_errno = 0;
    EXPECT_EQ(nisam_rrnd(info, bytes(rec), end), -1);
    EXPECT_NE(wz_errno, 0);
    EXPECT_NE(wz_errno, ISAM_E_END_OF_FILE);
    EXPECT_EQ(info->share->file_lock, isam_file_lock::kUnlocked);
    close_table(info);
  }
}

TEST_F(RowChanges, AppendsGoThroughTheWriteCache) {
  create("fields e40 b2");
  isam_info* info = open_table();
  ASSERT_EQ(nisam_lock_database(info, ISAM_LOCK_WRITE), 0);
  ASSERT_EQ(nisam_extra(info, ISAM_EXTRA_WRITE_CACHE), 0);
  wz_test::RowMaker maker(info, 7, 3000);
  std::map<wz_off_t, std::string> model;
  for (int i = 0; i < 200; i++) {
    std::string row = maker.make();
    model[static_cast<wz_off_t>(info->share->state.data_file_length)] = maker.content(row);
    ASSERT_EQ(nisam_write(info, bytes(row)), 0) << wz_errno;
  }
  ASSERT_EQ(nisam_extra(info, ISAM_EXTRA_NO_CACHE), 0);
  ASSERT_EQ(nisam_lock_database(info, ISAM_LOCK_NONE), 0);
  EXPECT_EQ(scan(info, maker), model);
  wz_test::DynWalk w = walk(info);
  EXPECT_TRUE(w.problems.empty()) << w.problems[0];
}

TEST_F(RowChanges, TheSampleGeneratorMakesTheTableItReports) {
  // The generator is built beside the test programs.
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  std::string binary_dir(self);
  binary_dir.erase(binary_dir.rfind('/'));
  int status = -1;
  std::string out = wz_test::run_command(binary_dir + "/wz_make_table '" +
                                             table() + "' 'fields n4 e20 b2 z6' 60 9 25 15",
                                         &status);
  ASSERT_EQ(status, 0) << out;
  isam_info* info = open_table();
  EXPECT_EQ(out, table() + ": 45 rows, 25 updated, 15 deleted, data file " +
                     std::to_string(info->share->state.data_file_length) + " bytes\n");
  EXPECT_EQ(info->share->state.records, 45u);
  wz_test::RowMaker maker(info, 1);
  EXPECT_EQ(scan(info, maker).size(), 45u);
  wz_test::DynWalk w = walk(info);
  EXPECT_TRUE(w.problems.empty()) << w.problems[0];
  EXPECT_EQ(w.rows.size(), 45u);
  // Bad arguments: a usage line and status 1, no table.
  out = wz_test::run_command(binary_dir + "/wz_make_table '" + dir_.file("u") +
                                 "' 'fields n4' many 2>&1",
                             &status);
  EXPECT_NE(status, 0);
  EXPECT_EQ(out.rfind("usage: wz_make_table", 0), 0u) << out;
}

// ---------------------------------------------------------------------------
// Keys of new rows.

TEST_P(RowModel, KeysOfNewRowsPointAtTheirRows) {
  const FormatCase& format = GetParam();
  create(std::string(format.description) + "; key unique 4@f0");
  isam_info* info = open_table();
  ASSERT_EQ(nisam_log(1), 0);
  wz_test::RowMaker maker(info, 77);
  std::vector<std::string> contents;
  std::vector<wz_off_t> positions;
  for (uint32_t i = 0; i < 150; i++) {
    std::string row = maker.make();
    row.replace(0, 4, le_bytes(i + 1, 4));
    contents.push_back(maker.content(row));
    ASSERT_EQ(nisam_write(info, bytes(row)), 0) << i << ": " << wz_errno;
    positions.push_back(info->last_pos);
  }
  // A duplicate: 121 on index 0, the other row's position, nothing
  // written, the failure logged.
  const uint32_t length = info->share->state.data_file_length;
  std::string row = maker.make();
  row.replace(0, 4, le_bytes(17, 4));
  wz_errno = 0;
  EXPECT_EQ(nisam_write(info, bytes(row)), -1);
  EXPECT_EQ(wz_errno, ISAM_E_DUPLICATE_KEY);
  EXPECT_EQ(info->error_key, 0);
  EXPECT_EQ(info->duplicate_pos, positions[16]);
  EXPECT_EQ(info->update, 0x405u);
  EXPECT_EQ(info->share->state.data_file_length, length);
  EXPECT_EQ(info->share->state.records, 150u);
  ASSERT_EQ(nisam_log(0), 0);
  std::string log = wz_test::read_file(log_file());
  const size_t last = log.size() - (9 + 8 + info->share->base.record_length +
                                     (format.dynamic ? _calc_total_blob_length(info, bytes(row))
                                                     : 0));
  EXPECT_EQ(log[last], 1);
  EXPECT_EQ(engine_test::get_le(log, last + 7, 2), uint64_t{ISAM_E_DUPLICATE_KEY});

  // Every key reads its row back.
  std::string rec = buffer(info);
  for (uint32_t i = 0; i < 150; i++) {
    ASSERT_EQ(nisam_rkey(info, bytes(rec), 0, bytes(le_bytes(i + 1, 4)), 0, ISAM_RKEY_EQUAL), 0)
        << i;
    EXPECT_EQ(info->last_pos, positions[i]);
    EXPECT_EQ(maker.content(rec), contents[i]) << i;
  }
  // An update that leaves the key alone changes no index.
  ASSERT_EQ(nisam_rkey(info, bytes(rec), 0, bytes(le_bytes(40, 4)), 0, ISAM_RKEY_EQUAL), 0);
  const wz_off_t pos = info->last_pos;
  std::string changed = maker.make();
  changed.replace(0, 4, le_bytes(40, 4));
  std::string content = maker.content(changed);
  ASSERT_EQ(nisam_update(info, bytes(rec), bytes(changed)), 0) << wz_errno;
  ASSERT_EQ(nisam_rkey(info, bytes(rec), 0, bytes(le_bytes(40, 4)), 0, ISAM_RKEY_EQUAL), 0);
  EXPECT_EQ(maker.content(rec), content);
  EXPECT_EQ(info->last_pos, pos);
}

// A second key that is a duplicate: the error names index 1 and the row
// holding the key.
TEST_F(RowChanges, ADuplicateOnTheSecondKeyNamesIt) {
  create("fields n4 e10; key 4@f0; key unique 1@f1");
  isam_info* info = open_table();
  std::string first = le_bytes(1, 4) + "same      ", second = le_bytes(2, 4) + "same      ";
  ASSERT_EQ(nisam_write(info, bytes(first)), 0);
  const wz_off_t pos = info->last_pos;
  wz_errno = 0;
  EXPECT_EQ(nisam_write(info, bytes(second)), -1);
  EXPECT_EQ(wz_errno, ISAM_E_DUPLICATE_KEY);
  EXPECT_EQ(info->error_key, 1);
  EXPECT_EQ(info->duplicate_pos, pos);
  EXPECT_EQ(info->share->state.records, 1u);
}

// In a table of short rows a hole under 10 bytes takes only a row that
// fits it whole; the keys of a row that is appended instead point at the
// end of the file, where it goes.
TEST_F(RowChanges, KeysFollowARowPastAHoleTooShortForIt) {
  create("fields e6; key unique 1@f0");
  isam_info* info = open_table();
  ASSERT_EQ(nisam_lock_database(info, ISAM_LOCK_WRITE), 0);
  isam_state& state = info->share->state;
  // An 8-byte hole at the start of the file.
  std::string hole = unhex("00 080000 ffffffff");
  ASSERT_EQ(wz_pwrite(info->data_fd, bytes(hole), hole.size(), 0, WZ_ALL_OR_ERROR), 0u);
  state.data_file_length = 8, state.delete_link = 0, state.deleted = 1, state.empty_bytes = 8;
  std::string whole = "abcdef", shortened = "ab    ", rec = buffer(info);
  ASSERT_EQ(nisam_write(info, bytes(whole)), 0) << wz_errno;
  EXPECT_EQ(info->last_pos, 8);
  ASSERT_EQ(nisam_write(info, bytes(shortened)), 0) << wz_errno;
  EXPECT_EQ(info->last_pos, 0);
  for (const std::string& row : {whole, shortened}) {
    ASSERT_EQ(nisam_rkey(info, bytes(rec), 0, bytes(row), 0, ISAM_RKEY_EQUAL), 0) << row;
    EXPECT_EQ(rec, row);
  }
  ASSERT_EQ(nisam_lock_database(info, ISAM_LOCK_NONE), 0);
  wz_test::DynWalk w = walk(info);
  EXPECT_TRUE(w.problems.empty()) << w.problems[0];
}

}  // namespace

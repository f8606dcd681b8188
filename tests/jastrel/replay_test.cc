// Replay with the engine as the oracle: a harness logs its own seeded
// operations on tables of fixed and dynamic rows (blobs of 0, 1 and 70,000
// bytes) and keeps the tables before and after; jastrel -u of that log on
// the before-copies must leave the rows of the after-copies, sound indexes
// and tables that pass torvane's extended check.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "runtime/wz_sys.h"
#include "tests/jastrel/jastrel_fixture.h"
#include "tests/support/dyn_walker.h"
#include "tests/support/key_tree.h"
#include "tests/support/table_builder.h"
#include "tests/torvane/torvane_run.h"

namespace {

namespace fs = std::filesystem;
using jastrel_test::JastrelTest;

// Fixed rows: an i32 id (unique) and 8 bytes of text.
const char kFixed[] = "fields n4 n8; key unique 4@f0; key 1@f1";
// Dynamic rows: an id, end-space text and a blob of up to 16 MiB.
const char kDynamic[] = "fields n4 e20 b3; key unique 4@f0; key packed 1@f1s";

// One row of a table as the engine reads it, blobs resolved.
using Dump = std::map<wz_off_t, std::string>;

Dump dump_table(const std::string& table) {
  Dump rows;
  isam_info* info = nisam_open(table.c_str(), ISAM_MODE_READ_ONLY, 0);
  EXPECT_NE(info, nullptr) << table << " " << wz_errno;
  if (!info) return rows;
  std::vector<uchar> record(info->share->base.record_length);
  for (;;) {
    int r = nisam_rrnd(info, record.data(), ISAM_NO_POS);
    if (r == 1) continue;
    if (r) break;
    std::string row(reinterpret_cast<char*>(record.data()), record.size());
    for (uint32_t b = 0; b < info->share->base.blobs; b++) {
      const isam_blob& blob = info->blobs[b];
      uint32_t ref = 0;
      memcpy(&ref, record.data() + blob.offset + blob.pack_length, 4);
      const uchar* data = nisam_blob_data(info, ref, blob.length);
      EXPECT_NE(data, nullptr);
      row.replace(blob.offset + blob.pack_length, 4, "");
      if (data) row.append(reinterpret_cast<const char*>(data), blob.length);
    }
    rows[info->last_pos] = row;
  }
  EXPECT_EQ(wz_errno, ISAM_E_END_OF_FILE);
  nisam_close(info);
  return rows;
}

// Every index of the table sound and holding one key per row.
void check_indexes(const std::string& table, size_t rows) {
  isam_info* info = nisam_open(table.c_str(), ISAM_MODE_READ_ONLY, 0);
  ASSERT_NE(info, nullptr);
  std::vector<wz_test::KeyLayout> layouts;
  std::vector<uint32_t> roots, frees;
  const isam_share* share = info->share;
  for (uint32_t k = 0; k < share->base.keys; k++) {
    layouts.push_back(wz_test::key_layout(share, k));
    roots.push_back(share->state.key_root[k]);
    frees.push_back(share->state.key_free[k]);
  }
  const uint64_t length = share->state.key_file_length;
  nisam_close(info);
  wz_test::IndexFileCheck check =
      wz_test::check_index_file(layouts, wz_test::read_file(table + ".ISM"), roots, frees, length);
  EXPECT_EQ(check.error, "") << table;
  for (const wz_test::TreeWalk& tree : check.trees) EXPECT_EQ(tree.keys.size(), rows) << table;
}

class ReplayTest : public JastrelTest {
 protected:
  void SetUp() override {
    for (const char* sub : {"work", "before", "after"}) fs::create_directory(dir_.file(sub));
  }

  std::string work(const std::string& table) { return dir_.file("work/" + table); }

  // Copies a table's two files from one folder of the test to another.
  void copy_table(const std::string& table, const std::string& from, const std::string& to) {
    for (const char* ext : {".ISM", ".ISD"})
      fs::copy_file(dir_.file(from + "/" + table + ext), dir_.file(to + "/" + table + ext),
                    fs::copy_options::overwrite_existing);
  }

  // Copies the table in work to before and after; opens the after-copy
  // for the changes the log is to make.
  isam_info* open_after_copy(const std::string& table) {
    copy_table(table, "work", "before");
    copy_table(table, "work", "after");
    return nisam_open(dir_.file("after/" + table).c_str(), ISAM_MODE_READ_WRITE, 0);
  }

  // The runtime for the harness's own engine calls (a run in-process sets
  // it up and ends it by itself).
  struct Runtime {
    Runtime() { wz_init(); }
    ~Runtime() { wz_end(0); }
  };

  // Starts logging into the test's "isam.log".
  void start_log() {
    log_name_ = dir_.file("isam.log");
    nisam_log_filename = log_name_.c_str();
    ASSERT_EQ(nisam_log(1), 0);
  }
  void stop_log() {
    nisam_log(0);
    nisam_log_filename = "isam.log";
  }

  // Writes a row with id and text (and for tables with a blob, the blob's
  // bytes registered on the handle); the engine's result.
  int write_row(isam_info* info, int32_t id, const std::string& text, const std::string* blob,
                uchar* record) {
    build_row(info, id, text, blob, record);
    return nisam_write(info, record);
  }
  void build_row(isam_info* info, int32_t id, const std::string& text, const std::string* blob,
                 uchar* record) {
    const uint32_t length = info->share->base.record_length;
    memset(record, 0, length);
    memcpy(record, &id, 4);
    const size_t text_length = info->share->base.blobs ? 20 : 8;
    std::string padded = text.substr(0, text_length);
    padded.resize(text_length, ' ');
    memcpy(record + 4, padded.data(), text_length);
    if (blob) {
      const uint32_t size = static_cast<uint32_t>(blob->size());
      record[24] = static_cast<uchar>(size);
      record[25] = static_cast<uchar>(size >> 8);
      record[26] = static_cast<uchar>(size >> 16);
      uint32_t ref = 0;
      ASSERT_EQ(nisam_blob_register(info, reinterpret_cast<const uchar*>(blob->data()), size, &ref),
                0);
      memcpy(record + 27, &ref, 4);
    }
  }

  // The table's first rows, written before logging starts; then the
  // before-copy.
  void prefill(const std::string& table, uint32_t seed) {
    isam_info* info = nisam_open(work(table).c_str(), ISAM_MODE_READ_WRITE, 0);
    ASSERT_NE(info, nullptr);
    std::mt19937 random(seed);
    std::vector<uchar> record(info->share->base.record_length);
    const std::string blob = wz_test::byte_pattern(random() % 100, seed);
    for (int32_t id = 1; id <= 20; id++)
      ASSERT_EQ(write_row(info, id, std::string(random() % 21, 'p'),
                          info->share->base.blobs ? &blob : nullptr, record.data()),
                0);
    ASSERT_EQ(nisam_close(info), 0);
    copy_table(table, "work", "before");
  }

  // The seeded session, logged: writes (duplicates among them), updates,
  // deletes, extras and locked stretches; then the after-copy, and the
  // before-copy back in place.
  void logged_session(const std::string& table, uint32_t seed, int operations) {
    isam_info* info = nisam_open(work(table).c_str(), ISAM_MODE_READ_WRITE, 0);
    ASSERT_NE(info, nullptr);
    const bool blobs = info->share->base.blobs != 0;
    std::mt19937 random(seed);
    const std::string big = wz_test::byte_pattern(70000, seed);
    const std::string blob_choices[] = {"", "x", big, "some bytes"};
    std::vector<uchar> record(info->share->base.record_length), old(record.size());
    std::vector<wz_off_t> live;
    for (int r = nisam_rrnd(info, old.data(), ISAM_NO_POS); r != -1;
         r = nisam_rrnd(info, old.data(), ISAM_NO_POS))
      if (r == 0) live.push_back(info->last_pos);
    // Ids 1 to 59: a fixed row's first byte is never 0.
    auto next_id = [&] { return static_cast<int32_t>(1 + random() % 59); };
    auto text = [&] { return std::string(random() % 21, static_cast<char>('a' + random() % 26)); };
    bool locked = false;
    for (int i = 0; i < operations; i++) {
      const std::string& blob = blob_choices[random() % 4];
      switch (random() % 10) {
        case 0:
        case 1:
        case 2:
        case 3:  // some of them duplicates
          // A freed place may be written again.
          if (write_row(info, next_id(), text(), blobs ? &blob : nullptr,
                        record.data()) == 0 &&
              std::find(live.begin(), live.end(), info->last_pos) == live.end())
            live.push_back(info->last_pos);
          break;
        case 4:
        case 5:
        case 6: {
          if (live.empty()) break;
          wz_off_t pos = live[random() % live.size()];
          ASSERT_EQ(nisam_rrnd(info, old.data(), pos), 0);
          build_row(info, next_id(), text(), blobs ? &blob : nullptr,
                    record.data());
          nisam_update(info, old.data(), record.data());
          break;
        }
        case 7: {
          if (live.empty()) break;
          size_t at = random() % live.size();
          ASSERT_EQ(nisam_rrnd(info, old.data(), live[at]), 0);
          ASSERT_EQ(nisam_delete(info, old.data()), 0);
          live.erase(live.begin() + static_cast<long>(at));
          break;
        }
        case 8: {
          const int extras[] = {ISAM_EXTRA_RESET, ISAM_EXTRA_READ_CHECK, ISAM_EXTRA_NO_READ_CHECK,
                                ISAM_EXTRA_RESET_POSITION, 0};
          nisam_extra(info, extras[random() % 5]);
          break;
        }
        default:
          ASSERT_EQ(nisam_lock_database(info, locked ? ISAM_LOCK_NONE : ISAM_LOCK_WRITE), 0);
          locked = !locked;
          break;
      }
    }
    if (locked) nisam_lock_database(info, ISAM_LOCK_NONE);
    ASSERT_EQ(nisam_close(info), 0);
    copy_table(table, "work", "after");
    copy_table(table, "before", "work");
  }

  std::string log_name_;
};

TEST_F(ReplayTest, UpdateReproducesTheLoggedTables) {
  {
    Runtime runtime;
    ASSERT_EQ(wz_test::create_table(work("fixed"), kFixed), 0);
    ASSERT_EQ(wz_test::create_table(work("dynamic"), kDynamic), 0);
    ASSERT_NO_FATAL_FAILURE(prefill("fixed", 5));
    ASSERT_NO_FATAL_FAILURE(prefill("dynamic", 6));
    start_log();
    ASSERT_NO_FATAL_FAILURE(logged_session("fixed", 7, 300));
    ASSERT_NO_FATAL_FAILURE(logged_session("dynamic", 8, 300));
    stop_log();
  }
  // The engine logs absolute names: they are replayed in place from /.
  wz_test::ProgramResult r = run({"-u", dir_.file("isam.log")}, "/");
  EXPECT_EQ(r.err,
            "Notice: removing leading '/' from table names; to replay them where they were, "
            "run from /\n");
  EXPECT_EQ(r.out.substr(0, r.out.find("\n\nCommands")),
            "Trying to update ISAM files according to log '" + dir_.file("isam.log") +
                "'\nTables updated successfully");
  EXPECT_EQ(r.status, 0);

  Runtime runtime;
  for (const char* table : {"fixed", "dynamic"}) {
    SCOPED_TRACE(table);
    const Dump replayed = dump_table(work(table));
    const Dump after = dump_table(dir_.file(std::string("after/") + table));
    // (Rows of 70,000 bytes: compared, not printed.)
    EXPECT_TRUE(replayed == after) << replayed.size() << " rows, " << after.size() << " expected";
    EXPECT_FALSE(replayed == dump_table(dir_.file(std::string("before/") + table)));
    check_indexes(work(table), replayed.size());
    // torvane's extended check reads every row and looks each key up.
    wz_test::ProgramResult check = torvane_test::run_torvane({"-e", work(table)}, dir_.path());
    EXPECT_EQ(check.err, "");
    EXPECT_EQ(check.status, 0) << check.out;
  }
}

// A file-size limit (RLIMIT_FSIZE) met in the middle of a row that the
// replay rewrites in place, 100 bytes into it: the write fails with EFBIG
// rather than the process with SIGXFSZ, the engine puts the old row back
// and the replay stops with its report.  Every row is then the old or the
// logged one, read from the file's bytes (fixed rows) or by the
// independent walker (dynamic rows), and torvane's extended check passes.
TEST_F(ReplayTest, FileSizeLimitInTheMiddleOfARow) {
  struct Case {
    const char* table;
    const char* description;
  };
  const Case cases[] = {{"fixed", "fields n4 n200; key unique 4@f0"},
                        {"dynamic", "fields n4 e200; key unique 4@f0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    const std::string table = c.table;
    auto record = [](int32_t id, char text) {
      return wz_test::le_bytes(static_cast<uint32_t>(id), 4) + std::string(150, text) +
             std::string(50, ' ');
    };
    // 30 rows of ids 1 to 30, then the logged update of row 20 in the
    // after-copy, by the engine.
    wz_off_t pos = 0;
    uint64_t index_length = 0;
    {
      Runtime runtime;
      ASSERT_EQ(wz_test::create_table(work(table), c.description), 0);
      isam_info* info = nisam_open(work(table).c_str(), ISAM_MODE_READ_WRITE, 0);
      ASSERT_NE(info, nullptr);
      for (int32_t id = 1; id <= 30; id++) {
        std::string row = record(id, 'a');
        ASSERT_EQ(nisam_write(info, reinterpret_cast<const uchar*>(row.data())), 0);
        if (id == 20) pos = info->last_pos;
      }
      index_length = info->share->state.key_file_length;
      ASSERT_EQ(nisam_close(info), 0);
      info = open_after_copy(table);
      ASSERT_NE(info, nullptr);
      std::vector<uchar> old(info->share->base.record_length);
      ASSERT_EQ(nisam_rrnd(info, old.data(), pos), 0);
      const std::string row = record(20, 'z');
      ASSERT_EQ(nisam_update(info, old.data(), reinterpret_cast<const uchar*>(row.data())), 0);
      ASSERT_EQ(info->last_pos, pos) << "rewritten in place";
      ASSERT_EQ(nisam_close(info), 0);
    }
    const uint64_t limit = static_cast<uint64_t>(pos) + 100;
    // Nothing but the row lies at or past the limit.
    ASSERT_LT(index_length, limit);
    write_log("open file=1 name=work/" + table + ".ISM\nupdate file=1 pos=" +
              std::to_string(pos) + " row=" + wz_test::hex(record(20, 'z')) + "\nclose file=1\n");

    wz_test::ProgramResult r =
        run_built({"-u", "isam.log"}, {"prlimit", "--fsize=" + std::to_string(limit), "--"});
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    // (The put-back itself meets the limit, past the row's old bytes that
    // it restored: the engine reports 127.)
    EXPECT_EQ(r.err, "In table work/" + table +
                         ":\nGot error 127, expected 0 on command update at " +
                         std::to_string(11 + table.size() + 9) + "\n");

    const std::string data = wz_test::read_file(work(table) + ".ISD");
    const std::string before = wz_test::read_file(dir_.file("before/" + table + ".ISD"));
    const std::string after = wz_test::read_file(dir_.file("after/" + table + ".ISD"));
    ASSERT_EQ(data.size(), before.size());
    if (table == "fixed") {
      for (size_t at = 0; at < data.size(); at += 204) {
        const std::string row = data.substr(at, 204);
        EXPECT_TRUE(row == before.substr(at, 204) || row == after.substr(at, 204)) << at;
      }
    } else {
      wz_test::DynCounters counters;
      counters.data_file_length = data.size();
      const wz_test::DynWalk walk = wz_test::walk_dynamic_file(data, counters);
      const wz_test::DynWalk old_walk = wz_test::walk_dynamic_file(before, counters);
      const wz_test::DynWalk new_walk = wz_test::walk_dynamic_file(after, counters);
      EXPECT_EQ(walk.problems, std::vector<std::string>{});
      ASSERT_EQ(walk.rows.size(), 30u);
      for (const auto& [at, row] : walk.rows)
        EXPECT_TRUE(row == old_walk.rows.at(at) || row == new_walk.rows.at(at)) << at;
    }
    wz_test::ProgramResult check = torvane_test::run_torvane({"-e", work(table)}, dir_.path());
    EXPECT_EQ(check.err, "");
    EXPECT_EQ(check.status, 0) << check.out;
  }
}

// A file-size limit met in the middle of a row that a replayed write or
// update puts where the table had no row: a slot or block taken from the
// delete chain, the end of the file, the blocks that an update growing a
// dynamic row appends.  The replay stops with its report (EFBIG); the
// data file keeps its length and the table exactly its rows from before
// the entry (as the engine reads them, and for dynamic rows as the
// independent walker finds the blocks and the delete chain), and
// torvane's extended check passes.
TEST_F(ReplayTest, FileSizeLimitInARowTakingNewRoom) {
  const char kFixedRows[] = "fields n4 n200; key unique 4@f0";
  const char kDynamicRows[] = "fields n4 e200; key unique 4@f0";
  struct Case {
    const char* name;
    const char* description;
    bool reuse;   // row 50 deleted before the entry, which takes its room
    bool update;  // the entry updates row 10 to a longer text; else it writes id 70
  };
  const Case cases[] = {
      {"fixed, a deleted slot", kFixedRows, true, false},
      {"fixed, the end", kFixedRows, false, false},
      {"dynamic, a deleted block", kDynamicRows, true, false},
      {"dynamic, the end", kDynamicRows, false, false},
      {"dynamic, an update that grows", kDynamicRows, false, true},
  };
  for (size_t n = 0; n < std::size(cases); n++) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.name);
    const bool dynamic = c.description == kDynamicRows;
    const std::string table = "t" + std::to_string(n);
    auto record = [](int32_t id, char text, size_t length) {
      return wz_test::le_bytes(static_cast<uint32_t>(id), 4) + std::string(length, text) +
             std::string(200 - length, ' ');
    };
    // 60 rows, maybe one deleted; the after-copy gets the entry by the
    // engine.
    wz_off_t room = 0, row10 = 0;
    uint64_t index_length = 0, data_length = 0;
    std::string entry;
    {
      Runtime runtime;
      ASSERT_EQ(wz_test::create_table(work(table), c.description), 0);
      isam_info* info = nisam_open(work(table).c_str(), ISAM_MODE_READ_WRITE, 0);
      ASSERT_NE(info, nullptr);
      std::vector<uchar> old(info->share->base.record_length);
      for (int32_t id = 1; id <= 60; id++) {
        std::string row = record(id, 'a', 50);
        ASSERT_EQ(nisam_write(info, reinterpret_cast<const uchar*>(row.data())), 0);
        if (id == 50) room = info->last_pos;
        if (id == 10) row10 = info->last_pos;
      }
      if (c.reuse) {
        ASSERT_EQ(nisam_rrnd(info, old.data(), room), 0);
        ASSERT_EQ(nisam_delete(info, old.data()), 0);
      }
      data_length = info->share->state.data_file_length;
      index_length = info->share->state.key_file_length;
      ASSERT_EQ(nisam_close(info), 0);
      info = open_after_copy(table);
      ASSERT_NE(info, nullptr);
      if (c.update) {
        ASSERT_EQ(nisam_rrnd(info, old.data(), row10), 0);
        const std::string row = record(10, 'z', 200);
        ASSERT_EQ(nisam_update(info, old.data(), reinterpret_cast<const uchar*>(row.data())), 0);
        entry = "update file=1 pos=" + std::to_string(row10) + " row=" + wz_test::hex(row);
      } else {
        const std::string row = record(70, 'z', 150);
        ASSERT_EQ(nisam_write(info, reinterpret_cast<const uchar*>(row.data())), 0);
        entry = "write file=1 pos=" + std::to_string(info->last_pos) + " row=" + wz_test::hex(row);
        if (!c.reuse) room = info->last_pos;
      }
      // The entry took the deleted room, or appended.
      if (c.reuse) {
        ASSERT_EQ(info->share->state.deleted, 0u);
      } else {
        ASSERT_GT(info->share->state.data_file_length, data_length);
        room = data_length;
      }
      ASSERT_EQ(nisam_close(info), 0);
    }
    // 100 bytes into the deleted room, or 30 past the file's end.
    const uint64_t limit = static_cast<uint64_t>(room) + (c.reuse ? 100 : 30);
    ASSERT_LT(index_length, limit);
    write_log("open file=1 name=work/" + table + ".ISM\n" + entry + "\nclose file=1\n");

    wz_test::ProgramResult r =
        run_built({"-u", "isam.log"}, {"prlimit", "--fsize=" + std::to_string(limit), "--"});
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "In table work/" + table + ":\nGot error 27, expected 0 on command " +
                         (c.update ? "update" : "write") + " at " +
                         std::to_string(11 + table.size() + 9) + "\n");

    const std::string data = wz_test::read_file(work(table) + ".ISD");
    EXPECT_EQ(data.size(), data_length);
    wz_test::DynCounters counters;
    {
      Runtime runtime;
      EXPECT_TRUE(dump_table(work(table)) == dump_table(dir_.file("before/" + table)));
      isam_info* info = nisam_open(work(table).c_str(), ISAM_MODE_READ_ONLY, 0);
      ASSERT_NE(info, nullptr);
      const isam_state& state = info->share->state;
      counters = {state.data_file_length, state.delete_link, state.deleted, state.empty_bytes};
      ASSERT_EQ(nisam_close(info), 0);
    }
    EXPECT_EQ(counters.data_file_length, data_length);
    if (dynamic) {
      EXPECT_EQ(wz_test::walk_dynamic_file(data, counters).problems, std::vector<std::string>{});
    }
    wz_test::ProgramResult check = torvane_test::run_torvane({"-e", work(table)}, dir_.path());
    EXPECT_EQ(check.err, "");
    EXPECT_EQ(check.status, 0) << check.out;
  }
}

}  // namespace

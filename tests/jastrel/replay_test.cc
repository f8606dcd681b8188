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

}  // namespace

// Repair by sorting keys (-r), run as the built program on real tables:
// the sort's sizes as printed, the trees it builds (walked by a Python
// reader of the pages, key_pages_oracle.py, which also checks that every
// page but the last of its level is full; the keys against the rows by the
// test support's tree walker), the rows kept, duplicates of unique keys
// removed or refused, failures that leave the table as it was, and kills
// at random moments that the next repair mends.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/nisam.h"
#include "programs/cli/table_files.h"
#include "programs/torvane/repair_session.h"
#include "programs/torvane/torvane.h"
#include "tests/support/isam_layout.h"
#include "tests/support/key_tree.h"
#include "tests/support/pack_encoder.h"
#include "tests/support/table_builder.h"
#include "tests/support/test_support.h"
#include "tests/torvane/repair_fixture.h"

extern char** environ;

namespace {

namespace layout = wz_test::isam_layout;
using torvane_test::RepairTest;

// A table's two files.
struct TableFiles {
  std::string index, data;
  bool operator==(const TableFiles&) const = default;
};

class RepBySortTest : public RepairTest {
 protected:
  TableFiles files() const {
    return {wz_test::read_file(index_file()), wz_test::read_file(data_file())};
  }
  // Twenty rows of 8 and 12 bytes as a compressed table would hold them
  // (none starting with the byte that marks a deleted fixed row).
  static std::vector<std::string> packed_records() {
    std::vector<std::string> records;
    for (uint32_t i = 0; i < 20; i++) {
      records.push_back(wz_test::random_bytes(20, 300 + i));
      records.back()[0] = static_cast<char>('a' + i);
    }
    return records;
  }
  // A compressed table of those rows, of fixed origin, with a unique key on
  // the first field.
  void make_packed_table(const std::vector<std::string>& records) {
    const wz_test::PackedTable packing{{{8, 0, 0, 0, 0, 0}, {12, 0, 0, 0, 0, 0}}};
    const wz_test::PackedImage image = wz_test::encode_packed(packing, records);
    ASSERT_EQ(wz_test::create_table(table(),
                                    "fields n8 n12; key unique 2@0:8; index-only; options 4; "
                                    "data-length " +
                                        std::to_string(image.data_length())),
              0);
    std::string index = wz_test::read_file(index_file());
    index.replace(layout::kStateRecords, 4, wz_test::le_bytes(records.size(), 4));
    index.replace(layout::kStateDataFileLength, 4, wz_test::le_bytes(image.data_length(), 4));
    wz_test::write_file(index_file(), index);
    wz_test::write_file(data_file(), image.file());
  }

  void put_files(const TableFiles& files) {
    wz_test::write_file(index_file(), files.index);
    wz_test::write_file(data_file(), files.data);
    std::remove((table() + ".TMD").c_str());
  }
  std::string recovering(uint32_t rows) const {
    return "- recovering ISAM-table '" + index_file() + "'\nData records: " +
           std::to_string(rows) + "\n";
  }
  std::string not_fixed() const {
    return "ISAM-table '" + table() + "' is not fixed because of errors\n";
  }

  // The pages as the Python walker reads them: "" when every tree is sound,
  // full but for the last page of each level, covers the key area with the
  // others, and holds its keys in the order of the keys' model; otherwise
  // what is wrong.  *levels receives the walker's lines on the pages'
  // fill.
  std::string pages_check(std::string* levels = nullptr) const {
    int status = -1;
    const std::string out = wz_test::run_command(
        "python3 '" + wz_test::source_dir() + "/tests/torvane/key_pages_oracle.py' '" + table() +
            "' 2>&1",
        &status);
    if (status != 0) return out;
    isam_info* info = nisam_open(table().c_str(), ISAM_MODE_READ_ONLY, 0);
    if (!info) return "cannot open: " + std::to_string(wz_errno);
    std::vector<wz_test::KeyLayout> layouts;
    for (uint32_t k = 0; k < info->share->state.keys_in_use; k++)
      layouts.push_back(wz_test::key_layout(info->share, k));
    nisam_close(info);

    std::istringstream lines(out);
    std::string problem, fill;
    std::vector<wz_test::TreeKey> keys;
    int k = -1;
    auto in_order = [&] {
      if (k >= 0 && problem.empty()) {
        for (size_t i = 1; i < keys.size(); i++)
          if (!wz_test::model_key_less(layouts[k], keys[i - 1], keys[i]))
            problem = "index " + std::to_string(k + 1) + ": keys out of order at " +
                      std::to_string(i);
      }
      keys.clear();
    };
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("index ", 0) == 0) {
        in_order();
        k++;
      } else if (line.rfind("level ", 0) == 0) {
        fill += line + "\n";
      } else {
        const size_t space = line.find(' ');
        keys.push_back({wz_test::unhex(line.substr(0, space)),
                        static_cast<uint32_t>(std::stoul(line.substr(space + 1)))});
      }
    }
    in_order();
    if (levels) *levels = fill;
    return problem;
  }

  // A table is sound after a repair: -e finds nothing, the pages are a
  // built tree, the indexes hold the rows' keys.
  void expect_sound(const std::string& when) {
    SCOPED_TRACE(when);
    wz_test::ProgramResult check = torvane({"-e", "-s"});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_EQ(check.err, "");
    EXPECT_EQ(pages_check(), "");
    EXPECT_EQ(index_check(), "");
  }

  // Fixed rows of 10 bytes, "row0000000" on, written through the engine;
  // the row at position to then takes the bytes of the row at from.
  void make_rows(const std::string& description, uint32_t count, uint32_t from, uint32_t to) {
    ASSERT_EQ(wz_test::create_table(table(), description), 0);
    isam_info* info = nisam_open(table().c_str(), ISAM_MODE_READ_WRITE, 0);
    ASSERT_NE(info, nullptr);
    for (uint32_t i = 0; i < count; i++) {
      std::string row = std::to_string(i);
      row = "row" + std::string(7 - row.size(), '0') + row;
      ASSERT_EQ(nisam_write(info, reinterpret_cast<const uchar*>(row.data())), 0);
    }
    ASSERT_EQ(nisam_close(info), 0);
    std::string data = wz_test::read_file(data_file());
    data.replace(to * 10, 10, data.substr(from * 10, 10));
    wz_test::write_file(data_file(), data);
  }
};

// The sizes the sort prints, and the merges it needs at a small buffer: one
// unique key of 10 bytes with 4-byte pointers (14 bytes a key) over 50,000
// fixed rows of 10 bytes in what --sort_buffer_size=16392 leaves, 16384
// bytes: 828 keys a buffer, 61 runs, merged into 4 before the last merge.
TEST_F(RepBySortTest, SpilledRunsAreMergedIntoFullPages) {
  make_table("fields n10; key unique 2@f0", 50000, 21);
  const std::string data = wz_test::read_file(data_file());
  wz_test::ProgramResult r = torvane({"--sort_buffer_size=16392", "-rv"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, recovering(50000) +
                       "- Fixing index 1\n"
                       "  - Searching for keys, allocating buffer for 828 keys\n"
                       "  - Merging 50000 keys\n"
                       "  - Last merge and dumping keys\n");
  EXPECT_EQ(r.err, "");
  // No row was deleted: the new data file holds the same bytes.
  EXPECT_TRUE(wz_test::read_file(data_file()) == data);
  expect_sound("after -r");
}

// A buffer too small for the rows the data file may hold is found before
// anything changes: 20,000 rows in 4104 - 8 bytes.
TEST_F(RepBySortTest, ATooSmallSortBufferLeavesTheTableAsItWas) {
  make_table("fields n10; key unique 2@f0", 20000, 22);
  const TableFiles before = files();
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"--sort_buffer_size=4104", "-r"},
        std::vector<std::string>{"--sort_buffer_size=4104", "-r", "-q"}}) {
    SCOPED_TRACE(testing::PrintToString(options));
    wz_test::ProgramResult r = torvane(options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, (options.size() == 3 ? "- check delete-chain\n" : "") + recovering(20000) +
                         "- Fixing index 1\n");
    EXPECT_EQ(r.err, "torvane: error: Sortbuffer to small\n" + not_fixed());
    EXPECT_TRUE(files() == before);
    EXPECT_NE(access((table() + ".TMD").c_str(), F_OK), 0);
  }
}

// A later index whose keys do not fit the buffer, and a temporary file that
// cannot be made, are found before the first page is written.
TEST_F(RepBySortTest, FailuresFoundBeforeTheFirstPageLeaveTheTableAsItWas) {
  make_table("fields n8 n100; key unique 2@f0; key 2@f1", 3000, 23);
  const TableFiles before = files();
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> env;
    std::string error;
  };
  // In 4096 bytes the first index's 3000 keys of 12 bytes spill into runs;
  // the second one's of 104 bytes do not fit.  In 199992 bytes the first
  // index's keys stay in memory, the second one's spill.
  const Case cases[] = {
      {{"--sort_buffer_size=4104", "-r"}, {}, "torvane: error: Sortbuffer to small\n"},
      {{"--sort_buffer_size=200000", "-r"},
       {"TMPDIR=" + dir_.file("missing")},
       "\atorvane: Can't create/write to file '" + dir_.file("missing") + "/ST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    wz_test::ProgramResult r = torvane(c.options, c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - not_fixed().size()), not_fixed());
    EXPECT_TRUE(files() == before);
    EXPECT_NE(access((table() + ".TMD").c_str(), F_OK), 0);
  }
}

// A state that tells of a shorter data file than there is (one written for
// a new data file that never went in place) hides no row from either
// repair: the rows are read to the file's end.
TEST_F(RepBySortTest, RowsPastTheStatesDataLengthAreFound) {
  make_table("fields n8 e40 z6; key unique 2@0:8; key 1@f1s", 300, 3, 40, 60);
  const TableFiles before = files();
  const std::vector<std::string> live = sorted(rows());
  for (const char* repair : {"-r", "-o"}) {
    SCOPED_TRACE(repair);
    put_files(before);
    std::string index = wz_test::read_file(index_file());
    index.replace(layout::kStateDataFileLength, 4, wz_test::le_bytes(before.data.size() / 2, 4));
    wz_test::write_file(index_file(), index);
    wz_test::ProgramResult r = torvane({repair});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(sorted(rows()), live);
    EXPECT_TRUE(check_passes());
  }
}

// Tables of several kinds of keys, fixed and dynamic rows (the last with a
// blob), repaired with the data file rewritten (deleted rows gone) or kept
// (-q: byte for byte), at the default buffer and at one that spills and
// merges.  The row estimate of a dynamic table counts its shortest
// blocks, so its spilling buffer is larger.
struct RepairedTable {
  const char* description;
  const char* spilling_buffer;
};
void PrintTo(const RepairedTable& table, std::ostream* out) { *out << table.description; }

class RepairedTablesTest : public RepBySortTest,
                           public ::testing::WithParamInterface<RepairedTable> {};

TEST_P(RepairedTablesTest, IndexesAreFullTreesOfTheRowsKeys) {
  make_table(GetParam().description, 2000, 31, 200, 400);
  const std::string spilling = GetParam().spilling_buffer;
  const TableFiles made = files();
  const std::vector<std::string> before = rows();
  isam_info* info = nisam_open(table().c_str(), ISAM_MODE_READ_ONLY, 0);
  ASSERT_NE(info, nullptr);
  const bool fixed = info->share->data_type == ISAM_DATA_FIXED;
  const size_t record_length = info->share->base.record_length;
  nisam_close(info);
  for (const std::vector<std::string>& options : std::vector<std::vector<std::string>>{
           {"-r"}, {"-r", "-q"}, {spilling, "-r"}, {spilling, "-rq"}}) {
    SCOPED_TRACE(testing::PrintToString(options));
    put_files(made);
    wz_test::ProgramResult r = torvane(options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(rows(), before);
    // A rewritten data file holds the live rows alone: 1600 fixed rows, or
    // dynamic rows in fewer bytes than the old file with its deleted blocks.
    if (options.back() == "-r" && fixed)
      EXPECT_EQ(wz_test::read_file(data_file()).size(), 1600 * record_length);
    else if (options.back() == "-r")
      EXPECT_LT(wz_test::read_file(data_file()).size(), made.data.size());
    else
      EXPECT_TRUE(wz_test::read_file(data_file()) == made.data);
    expect_sound("after the repair");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, RepairedTablesTest,
    ::testing::Values(
        RepairedTable{"fields n8 n12; key unique 2@0:8; key 2@8:4", "--sort_buffer_size=8192"},
        RepairedTable{"fields n4 n20 n8; key unique 4@f0; key packed 1@f1sp; key 10@f2d; key 1@f1s",
                      "--sort_buffer_size=8192"},
        RepairedTable{"fields n6 n30; key packed 1@f1; key unique 13@0:3 2@3:3; key 2@f1s",
                      "--sort_buffer_size=8192"},
        RepairedTable{"fields n8 e30 b2; key unique 2@0:8; key 1@f1s",
                      "--sort_buffer_size=30000"}));

// Pages of 1024 bytes take 73 keys of 14 bytes exactly: such a page stays
// whole; one key more fills a first leaf up to 72 keys, sends the 73rd up
// and starts a second leaf.
TEST_F(RepBySortTest, APageExactlyFullIsNotSplit) {
  struct Case {
    uint32_t rows;
    std::string levels;
  };
  const Case cases[] = {
      {73, "level 0 1024\n"},
      {74, "level 0 1010,16\nlevel 1 22\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    make_table("fields n10; key unique 2@f0", c.rows, 7);
    ASSERT_EQ(torvane({"-r"}).status, 0);
    std::string levels;
    EXPECT_EQ(pages_check(&levels), "");
    EXPECT_EQ(levels, c.levels);
    EXPECT_EQ(index_check(), "");
    std::remove(index_file().c_str());
    std::remove(data_file().c_str());
  }
}

// Row 5 repeats row 2's unique key: -r removes the later row from the new
// data file; the quick repair, which keeps the data file, and a compressed
// table stop instead.
TEST_F(RepBySortTest, TheLaterRowOfADuplicatedUniqueKeyIsRemoved) {
  make_rows("fields n10; key unique 2@f0", 10, 2, 5);
  const TableFiles table_bytes = files();
  std::vector<std::string> expected = rows();
  expected.erase(expected.begin() + 5);
  const std::string duplicate =
      "torvane: warning: Dupplicate key for record at         50 against record at         20\n";

  struct Case {
    std::vector<std::string> options;
    std::string out;
  };
  const Case cases[] = {
      {{"-r"}, recovering(10) + "- Fixing index 1\nData records: 9\n"},
      {{"-rv"}, recovering(10) +
                    "- Fixing index 1\n"
                    "  - Searching for keys, allocating buffer for 12 keys\n"
                    "  - Dumping 10 keys\n"
                    "Key: \"row0000002\nData records: 9\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    wz_test::ProgramResult r = torvane(c.options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, duplicate + "torvane: warning: 1 records have been removed\n");
    EXPECT_EQ(rows(), expected);
    // The row's slot is a deleted one now.
    EXPECT_EQ(wz_test::read_file(data_file()).size(), 100u);
    expect_sound("after " + testing::PrintToString(c.options));
    put_files(table_bytes);
  }

  wz_test::ProgramResult r = torvane({"-r", "-q"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, duplicate +
                       "Quick-recover aborted; Run recovery without switch 'q' or with switch "
                       "-qq\n" +
                       not_fixed());
  EXPECT_TRUE(files() == table_bytes);
}

// A data file cut inside a row's data, its state still naming the old
// length: the cut row is damage that is skipped, and every row before it
// is kept, by either repair.
TEST_F(RepBySortTest, ADataFileCutInsideARowKeepsTheRowsBeforeIt) {
  make_table("fields n4 e20 p8 n6; key unique 4@f0; key 1@f1s", 30, 9);
  const std::vector<std::string> all = rows();
  // Without updates or deletes every row is one block, in row order.
  const std::vector<std::pair<uint64_t, uint64_t>> spans = block_spans();
  ASSERT_EQ(spans.size(), all.size());
  // Two bytes short of the end of the 21st row.
  const size_t kept = 20;
  std::string data = wz_test::read_file(data_file());
  data.resize(spans[kept].first + spans[kept].second - 2);
  wz_test::write_file(data_file(), data);
  const TableFiles damaged = files();
  const std::vector<std::string> expected(all.begin(), all.begin() + kept);

  for (const char* option : {"-r", "-o"}) {
    SCOPED_TRACE(option);
    put_files(damaged);
    wz_test::ProgramResult r = torvane({option});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Found block that points outside data file at " +
                         std::to_string(spans[kept].first)),
              std::string::npos)
        << r.out;
    EXPECT_EQ(rows(), expected);
    expect_sound(option);
  }
}

TEST_F(RepBySortTest, ACompressedTableWithADuplicateStops) {
  std::vector<std::string> records = packed_records();
  records[9].replace(0, 8, records[4].substr(0, 8));
  make_packed_table(records);
  const std::string data = wz_test::read_file(data_file());

  wz_test::ProgramResult r = torvane({"-r"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.substr(r.err.find('\n') + 1),
            "Recover aborted; Can't run standard recovery on compressed tables\n"
            "with errors in data-file\nUse switch '--safe-recover' to fix it\n" +
                not_fixed());
  EXPECT_TRUE(wz_test::read_file(data_file()) == data);
  EXPECT_NE(access((table() + ".TMD").c_str(), F_OK), 0);
}

// Unpacking (run in-process: the driver re-creates the index file first)
// writes the compressed rows of a table of fixed origin as fixed rows from
// the file's first byte, and leaves the table described as such.
TEST_F(RepBySortTest, UnpackingWritesFixedRowsFromTheStart) {
  const std::vector<std::string> records = packed_records();
  make_packed_table(records);
  isam_info* info = nisam_open(table().c_str(), ISAM_MODE_READ_WRITE, 0);
  ASSERT_NE(info, nullptr);
  ASSERT_NE(info->share->data_start, 0u);
  ASSERT_EQ(nisam_lock_database(info, ISAM_LOCK_WRITE), 0);
  const torvane_run run{stdout, stderr, {}};
  torvane_options modes;
  modes.testflag = TEST_REPAIR | TEST_UNPACK | TEST_SILENT;
  torvane_job job;
  start_job(&job, &run, table().c_str(), modes);
  cli_table_file index, data;
  ASSERT_EQ(cli_table_files(table().c_str(), true, &index, &data), 0);
  ASSERT_TRUE(take_table_files(&job, &index, &data, info->share->index_fd, info->data_fd));
  repair_session session{&job, info, job.index.file.work};
  EXPECT_EQ(rep_by_sort(&session), 0);
  EXPECT_TRUE(job.out_flag & NEW_DATA_FILE);
  const isam_share* share = info->share;
  EXPECT_EQ(share->data_type, ISAM_DATA_FIXED);
  EXPECT_EQ(share->data_start, 0u);
  EXPECT_EQ(share->base.options & ISAM_OPT_COMPRESSED, 0u);
  EXPECT_EQ(share->state.header.options & ISAM_OPT_COMPRESSED, 0u);
  EXPECT_EQ(share->state.records, records.size());
  std::string rows;
  for (const std::string& record : records) rows += record;
  EXPECT_TRUE(wz_test::read_file(table() + ".TMD") == rows);
  EXPECT_EQ(share->state.data_file_length, rows.size());
  EXPECT_NE(share->state.key_root[0], ISAM_NO_LINK);
  EXPECT_EQ(nisam_lock_database(info, ISAM_LOCK_NONE), 0);
  nisam_close(info);
  forget_new_files(&job);
}

// A duplicate in the second index is found in the pass that reads the new
// data file: the row goes from that file and from the first index.
TEST_F(RepBySortTest, ADuplicateInALaterIndexLeavesTheEarlierOnes) {
  // Rows "k<i>v<i>" (4 and 6 bytes); row 200 then takes row 100's second
  // field.
  ASSERT_EQ(wz_test::create_table(table(), "fields n4 n6; key unique 2@f0; key unique 2@f1"), 0);
  isam_info* info = nisam_open(table().c_str(), ISAM_MODE_READ_WRITE, 0);
  ASSERT_NE(info, nullptr);
  for (uint32_t i = 0; i < 300; i++) {
    const std::string digits = std::to_string(100000 + i);
    const std::string row = "k" + digits.substr(3) + "v" + digits.substr(1);
    ASSERT_EQ(nisam_write(info, reinterpret_cast<const uchar*>(row.data())), 0);
  }
  ASSERT_EQ(nisam_close(info), 0);
  std::string data = wz_test::read_file(data_file());
  data.replace(200 * 10 + 4, 6, data.substr(100 * 10 + 4, 6));
  wz_test::write_file(data_file(), data);
  std::vector<std::string> expected = rows();
  expected.erase(expected.begin() + 200);

  wz_test::ProgramResult r = torvane({"-r"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, recovering(300) + "- Fixing index 1\n- Fixing index 2\nData records: 299\n");
  EXPECT_EQ(r.err,
            "torvane: warning: Dupplicate key for record at       2000 against record at       "
            "1000\ntorvane: warning: 1 records have been removed\n");
  EXPECT_EQ(rows(), expected);
  wz_test::ProgramResult check = torvane({"-e", "-s"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(index_check(), "");
}

// Keys of 254 bytes in pages of 1024: a leaf holds 4, a node page 3, and
// every page but the last of a level one less; 300 keys make five levels.
TEST_F(RepBySortTest, TooFewKeyBlockLevels) {
  make_table("fields n250; key unique 2@f0", 300, 41);
  const TableFiles before = files();
  wz_test::ProgramResult r = torvane({"--sort_key_blocks=4", "-r"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "torvane: error: To many keyblocklevels; Try increasing sort_key_blocks\n" +
                       not_fixed());
  // The repair rebuilt a copy of the index, which it leaves: the table is
  // as it was.
  EXPECT_TRUE(files() == before);
  EXPECT_EQ(torvane({"-e", "-s"}).status, 0);
  r = torvane({"--sort_key_blocks=5", "-r"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string levels;
  EXPECT_EQ(pages_check(&levels), "");
  EXPECT_EQ(std::count(levels.begin(), levels.end(), '\n'), 5);
  expect_sound("with five levels");
}

// -k 1 repairs the first index only and leaves the second out of use; with
// no index in use the quick repair empties the index file and reads no row.
TEST_F(RepBySortTest, KeysUsed) {
  make_table("fields n8 n12; key unique 2@0:8; key 2@8:4", 500, 51, 0, 50);
  const TableFiles made = files();
  wz_test::ProgramResult r = torvane({"-k", "1", "-r"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, recovering(450) + "- Fixing index 1\n");
  r = torvane({"-d"});
  EXPECT_NE(r.out.find("Using only 1 keys of 2 possibly keys\n"), std::string::npos) << r.out;
  expect_sound("with one key in use");

  put_files(made);
  r = torvane({"-k", "0", "-r", "-q"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "- check delete-chain\n" + recovering(450));
  EXPECT_TRUE(wz_test::read_file(data_file()) == made.data);
  const std::string index = wz_test::read_file(index_file());
  const size_t base = wz_test::get_le(index, layout::kBasePos, 2);
  EXPECT_EQ(index.size(), wz_test::get_le(index, base + layout::kBaseKeyStart, 4));
  EXPECT_EQ(wz_test::get_le(index, layout::kStateKeyRoots, 4), 0xFFFFFFFFu);
  EXPECT_EQ(wz_test::get_le(index, layout::kStateRecords, 4), 450u);
  EXPECT_EQ(wz_test::get_le(index, layout::kStateDeleted, 4), 50u);
}

// Killed at random moments, -r leaves the old data file or the new one and
// an index the next repair rebuilds: -r -f gives every row of the old
// table and an index that passes the check.
TEST_F(RepBySortTest, KilledAtRandomMomentsAndRepairedAgain) {
  make_table("fields n8 n24 n6; key unique 2@0:8; key 1@f1s; key 3@32:2", 12000, 61, 0, 1200);
  const std::string index = wz_test::read_file(index_file()), data = wz_test::read_file(data_file());
  const std::vector<std::string> before = sorted(rows());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(torvane({"--sort_buffer_size=65536", "-r"}).status, 0);
  const auto run_time = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  std::mt19937 gen(71);
  const std::string program = wz_test::built_program("programs/torvane/torvane");
  for (int i = 0; i < 8; i++) {
    wz_test::write_file(index_file(), index);
    wz_test::write_file(data_file(), data);
    std::remove((table() + ".TMD").c_str());
    const auto delay = std::chrono::microseconds(gen() % run_time.count());
    SCOPED_TRACE("killed after " + std::to_string(delay.count()) + " us");
    std::vector<std::string> args = {"torvane", "--sort_buffer_size=65536", "-r", "-s", table()};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    std::this_thread::sleep_for(delay);
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);

    wz_test::ProgramResult r = torvane({"-r", "-f", "-s"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(sorted(rows()), before);
    expect_sound("repaired again");
  }
}

// A repair killed after writing its state but before its new data file
// took the old one's place leaves the old rows beside a state that gives
// the new, shorter data length.  The next repair reads the rows up to the
// data file's own end, whatever the state says: rows and the later blocks
// of split rows past the stated length are kept.
TEST_F(RepBySortTest, RowsPastTheStatedDataLengthAreKept) {
  struct Case {
    const char* description;
    std::vector<std::string> options;
  };
  for (const Case& c : {Case{"fields n8 e24 z6; key unique 2@0:8; key 1@f1s", {"-r"}},
                        Case{"fields n8 e24 z6; key unique 2@0:8; key 1@f1s", {"-o"}},
                        Case{"fields n8 n24; key unique 2@0:8", {"-r"}}}) {
    SCOPED_TRACE(std::string(c.description) + " " + c.options[0]);
    std::remove(index_file().c_str());
    std::remove(data_file().c_str());
    // Updates grow rows into later blocks, so chains cross the cut.
    make_table(c.description, 2000, 5, 400, 100);
    const std::vector<std::string> before = sorted(rows());
    std::string index = wz_test::read_file(index_file());
    const uint64_t length = wz_test::get_le(index, layout::kStateDataFileLength, 4);
    index.replace(layout::kStateDataFileLength, 4, wz_test::le_bytes(length * 3 / 4, 4));
    wz_test::write_file(index_file(), index);

    wz_test::ProgramResult r = torvane(c.options);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<std::string> after = sorted(rows());
    EXPECT_TRUE(after == before) << after.size() << " rows of " << before.size();
    EXPECT_TRUE(check_passes());
    EXPECT_EQ(index_check(), "");
  }
}

}  // namespace

// What the repair tests share: a table "t" in a temporary folder made by
// the sample-table generator, torvane run on it, torvane's own check of it,
// and two oracles of the table's content that share no code with the
// repair: the rows as the Python reader of the data file sees them
// (rows_oracle.py), and the indexes in use read back by the test support's
// tree walker and compared with the keys of the rows.
//
// Built by: header only.  Used by: tests/torvane/rep_test.cc,
// tests/torvane/rep_resync_test.cc, tests/torvane/crash_test.cc.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "runtime/wz_sys.h"
#include "tests/support/isam_layout.h"
#include "tests/support/key_tree.h"
#include "tests/support/pack_encoder.h"
#include "tests/support/program_run.h"
#include "tests/support/table_builder.h"
#include "tests/support/test_support.h"

namespace torvane_test {

class RepairTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(wz_init(), 0);
    wz_progname = "torvane_test";
  }

  std::string table() const { return dir_.file("t"); }
  std::string index_file() const { return table() + ".ISM"; }
  std::string data_file() const { return table() + ".ISD"; }

  // The sample-table generator: `rows` seeded rows, then updates and
  // deletes picked at random.
  void make_table(const std::string& description, uint32_t rows, uint32_t seed = 1,
                  uint32_t updates = 0, uint32_t deletes = 0) {
    int status = -1;
    std::string out = wz_test::run_command(
        "'" + wz_test::built_program("tests/wz_make_table") + "' '" + table() + "' '" +
            description + "' " + std::to_string(rows) + " " + std::to_string(seed) + " " +
            std::to_string(updates) + " " + std::to_string(deletes) + " 2>&1",
        &status);
    ASSERT_EQ(status, 0) << out;
  }

  // torvane with the arguments and the table's name last, in a home of its
  // own (no user's options file).
  wz_test::ProgramResult torvane(std::vector<std::string> args,
                                 std::vector<std::string> env = {}) {
    wz_test::ProgramRun run;
    run.program = wz_test::built_program("programs/torvane/torvane");
    run.argv0 = "torvane";
    run.args = std::move(args);
    run.args.push_back(table());
    run.env = std::move(env);
    run.env.push_back("HOME=" + dir_.path());
    run.time_limit_seconds = 600;
    return wz_test::run_program(run);
  }

  // Two fields of 8 and 12 bytes, both coded with one byte tree.
  static wz_test::PackedTable normal_packing() {
    return wz_test::PackedTable{{{8, 0, 0, 0, 0, 0}, {12, 0, 0, 0, 0, 0}}};
  }
  // A compressed table of `count` random rows packed as normal_packing(),
  // made by the test support's own encoder; returns the encoder's image of
  // its data file.
  wz_test::PackedImage make_compressed_table(uint32_t count, const std::string& keys) {
    std::vector<std::string> records;
    for (uint32_t i = 0; i < count; i++) records.push_back(wz_test::random_bytes(20, 100 + i));
    return make_compressed_table(records, keys, normal_packing());
  }
  // The same for the given records (20 bytes each) and packing.
  wz_test::PackedImage make_compressed_table(const std::vector<std::string>& records,
                                             const std::string& keys,
                                             const wz_test::PackedTable& packing) {
    const wz_test::PackedImage image = wz_test::encode_packed(packing, records);
    EXPECT_EQ(wz_test::create_table(table(), "fields n8 n12; " + keys +
                                                 "; index-only; options 4; data-length " +
                                                 std::to_string(image.data_length())),
              0);
    std::string index = wz_test::read_file(index_file());
    namespace layout = wz_test::isam_layout;
    index.replace(layout::kStateRecords, 4, wz_test::le_bytes(records.size(), 4));
    index.replace(layout::kStateDataFileLength, 4, wz_test::le_bytes(image.data_length(), 4));
    // The rows' checksum: per record, each byte added to the sum rotated
    // left by one bit; the records' sums joined by exclusive or.
    uint32_t checksum = 0;
    for (const std::string& record : records) {
      uint32_t sum = 0;
      for (unsigned char byte : record) sum = ((sum << 1) | (sum >> 31)) + byte;
      checksum ^= sum;
    }
    index.replace(layout::kStateWriterStamp, 4, wz_test::le_bytes(checksum, 4));
    wz_test::write_file(index_file(), index);
    wz_test::write_file(data_file(), image.file());
    return image;
  }
  // The heading of a repair and the row count the state holds.
  std::string recovering(uint32_t rows) const {
    return "- recovering ISAM-table '" + index_file() + "'\nData records: " + std::to_string(rows) +
           "\n";
  }

  // torvane -e passes: status 0, nothing on standard error.
  ::testing::AssertionResult check_passes() {
    wz_test::ProgramResult r = torvane({"-e"});
    if (r.status == 0 && r.err.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "torvane -e: status " << r.status << "\n"
                                         << r.out << r.err;
  }

  // The live rows in file order, each as hex (see rows_oracle.py).
  std::vector<std::string> rows(const std::string& option = "") const {
    return rows_of(table(), option);
  }
  // The same of another table.
  static std::vector<std::string> rows_of(const std::string& table,
                                          const std::string& option = "") {
    int status = -1;
    std::string out = wz_test::run_command("python3 '" + wz_test::source_dir() +
                                               "/tests/torvane/rows_oracle.py' " + option + " '" +
                                               table + "' 2>&1",
                                           &status);
    EXPECT_EQ(status, 0) << out;
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(out.substr(at, end - at));
    return lines;
  }
  // Every block of a dynamic table's data file, in file order, as its
  // position and whole length (rows_oracle.py --blocks gives "<pos> <type>
  // <whole length>" a block).
  std::vector<std::pair<uint64_t, uint64_t>> block_spans() const {
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    for (const std::string& line : rows("--blocks")) {
      std::istringstream block(line);
      uint64_t pos = 0, type = 0, whole = 0;
      block >> pos >> type >> whole;
      spans.push_back({pos, whole});
    }
    return spans;
  }
  static std::vector<std::string> sorted(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  // "" when the state's row count is the rows the engine reads in sequence
  // and every index in use is a sound tree holding exactly their keys, each
  // pointing at its row; otherwise what is wrong.
  std::string index_check() const {
    isam_info* info = nisam_open(table().c_str(), ISAM_MODE_READ_ONLY, 0);
    if (!info) return "cannot open: " + std::to_string(wz_errno);
    const isam_share* share = info->share;
    const isam_state& state = share->state;
    std::vector<wz_test::KeyLayout> layouts;
    std::vector<std::vector<wz_test::TreeKey>> expected(state.keys_in_use);
    for (uint32_t k = 0; k < state.keys_in_use; k++) layouts.push_back(wz_test::key_layout(share, k));
    const bool fixed = share->data_type == ISAM_DATA_FIXED;
    std::string record(share->base.record_length, '\0');
    uchar* buffer = reinterpret_cast<uchar*>(record.data());
    uint32_t count = 0;
    std::string problem;
    for (;;) {
      int got = nisam_rrnd(info, buffer, ISAM_NO_POS);
      if (got == 1) continue;
      if (got) {
        if (wz_errno != ISAM_E_END_OF_FILE) problem = "row read error " + std::to_string(wz_errno);
        break;
      }
      count++;
      const uint64_t at = static_cast<uint64_t>(info->last_pos);
      for (uint32_t k = 0; k < state.keys_in_use; k++)
        expected[k].push_back({wz_test::key_from_record(layouts[k], buffer),
                               static_cast<uint32_t>(fixed ? at / share->base.record_length : at)});
    }
    std::vector<uint32_t> roots(state.key_root, state.key_root + state.keys_in_use);
    std::vector<uint32_t> frees(state.key_free, state.key_free + state.keys_in_use);
    const uint64_t key_file_length = state.key_file_length;
    const uint32_t records = state.records;
    nisam_close(info);
    if (!problem.empty()) return problem;
    if (records != count)
      return "state counts " + std::to_string(records) + " rows, the file holds " +
             std::to_string(count);
    wz_test::IndexFileCheck check = wz_test::check_index_file(
        layouts, wz_test::read_file(index_file()), roots, frees, key_file_length);
    if (!check.error.empty()) return check.error;
    auto order = [](const wz_test::TreeKey& a, const wz_test::TreeKey& b) {
      return a.segments != b.segments ? a.segments < b.segments : a.data_pointer < b.data_pointer;
    };
    for (uint32_t k = 0; k < expected.size(); k++) {
      std::vector<wz_test::TreeKey> found = check.trees[k].keys;
      std::sort(found.begin(), found.end(), order);
      std::sort(expected[k].begin(), expected[k].end(), order);
      if (found != expected[k]) return "index " + std::to_string(k + 1) + " differs from the rows";
    }
    return "";
  }

  wz_test::TempDir dir_;
};

}  // namespace torvane_test

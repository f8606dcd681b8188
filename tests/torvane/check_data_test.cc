// torvane's walk of the data file, running the built program: dynamic
// files damaged where the independent block walker finds their blocks, a
// compressed table of the independent encoder, a key missing under
// --extend-check; the statistics (--information) and the rows per key
// (--analyze) against an independent walker of pages and blocks
// (check_oracle.py, Python's struct module); progress counts on a
// terminal (script); and every damaged copy of the three row formats
// checked in-process with a bound on its time.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "programs/torvane/torvane.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/cli_in_process.h"
#include "tests/support/damage.h"
#include "tests/support/pack_encoder.h"
#include "tests/support/table_builder.h"
#include "tests/support/test_support.h"
#include "tests/torvane/check_fixture.h"

namespace {

using torvane_test::Case;
using torvane_test::CheckTest;
using torvane_test::Expect;
using torvane_test::format;
using torvane_test::kCorrupted;
using torvane_test::kUseable;
using torvane_test::ul;
namespace layout = wz_test::isam_layout;

// A dynamic table with multi-block rows and deleted blocks; a fixed one
// (10-byte rows) with two indexes of one page each.
class DataChecks : public CheckTest {
 protected:
  void SetUp() override {
    CheckTest::SetUp();
    made_["dynamic"] =
        make("dynamic", "fields n4 e20 b2; key unique 4@f0; key 2@f1s", 60, 7, 15, 9);
    made_["fixed"] = make("fixed", "fields n4 n6; key unique 4@f0; key 2@f1", 40, 3);
  }

  // The first blocks of the rows, in file order.
  std::vector<wz_test::DynBlock> first_blocks(const std::string& table) {
    std::vector<wz_test::DynBlock> firsts;
    for (const wz_test::DynBlock& b : blocks(table).blocks)
      if (b.type >= 1 && b.type <= 8) firsts.push_back(b);
    return firsts;
  }
};

TEST_F(DataChecks, DamagedDynamicBlocks) {
  const std::string links = "- check record links\n";
  check({
      {"healthy",
       "dynamic",
       {},
       [&](const std::string& t) {
         return Expect{full(t, links.c_str()), ""};
       }},
      {"a row's first block of a type above 16",
       "dynamic",
       {},
       [&](const std::string& t) {
         const wz_test::DynBlock b = first_blocks(t)[3];
         std::string header;
         patch(t + ".ISD", [&](std::string* data) {
           (*data)[b.pos] = 42;
           header = data->substr(b.pos, 3);
         });
         return Expect{full(t, links.c_str()),
                       format("torvane: error: Wrong bytesec: %d-%d-%d at linkstart: %lu\n",
                              static_cast<uchar>(header[0]), static_cast<uchar>(header[1]),
                              static_cast<uchar>(header[2]), ul(b.pos)) +
                           kCorrupted,
                       1};
       }},
      {"a continuation without data that links to itself",
       "dynamic",
       {},
       [&](const std::string& t) {
         // A row whose next block lies after its first and can take the
         // 7-byte header of a linked continuation.
         const wz_test::DynWalk walk = blocks(t);
         std::map<uint64_t, wz_test::DynBlock> at;
         for (const wz_test::DynBlock& b : walk.blocks) at[b.pos] = b;
         uint64_t row = 0, next = 0;
         for (const wz_test::DynBlock& b : walk.blocks)
           if (b.type >= 1 && b.type <= 8 && b.next != 0xFFFFFFFF && b.next > b.pos &&
               at.at(b.next).length >= 7) {
             row = b.pos;
             next = b.next;
             break;
           }
         EXPECT_NE(next, 0u) << "no row with a later continuation";
         patch(t + ".ISD", [&](std::string* data) {
           data->replace(
               next, 7,
               wz_test::le_bytes(12, 1) + wz_test::le_bytes(0, 2) + wz_test::le_bytes(next, 4));
         });
         return Expect{full(t, links.c_str()),
                       format("torvane: error: Record link to short for record at %lu\n", ul(row)) +
                           kCorrupted,
                       1};
       }},
      {"a deleted block of an impossible length",
       "dynamic",
       {},
       [&](const std::string& t) {
         const wz_test::DynWalk walk = blocks(t);
         const uint64_t pos = walk.delete_chain.front();
         uint64_t old_length = 0;
         for (const wz_test::DynBlock& b : walk.blocks)
           if (b.pos == pos) old_length = b.length;
         patch(t + ".ISD", [&](std::string* data) { wz_test::put_le(data, pos + 1, 3, 7); });
         // The delete chain's check sums the length as it stands.
         const uint64_t empty = state(t, layout::kStateEmptyBytes);
         return Expect{
             full(t, links.c_str()),
             format("torvane: warning: Not used space is supposed to be: %lu but is: %lu\n",
                    ul(empty), ul(empty - old_length + 7)) +
                 format("torvane: error: Deleted block with impossible length 7 at %lu\n",
                        ul(pos)) +
                 kCorrupted,
             1};
       }},
  });
}

TEST_F(DataChecks, RowErrorsStopTheWalkAtOnceOrAtThe22ndUnderVerbose) {
  // The packed rows of 30 rows with a stray bit in their flag byte.
  const std::string t = copy("dynamic", "t");
  const std::vector<wz_test::DynBlock> firsts = first_blocks(t);
  ASSERT_GE(firsts.size(), 30u);
  patch(t + ".ISD", [&](std::string* data) {
    for (size_t i = 0; i < 30; i++) (*data)[firsts[i].pos + firsts[i].header] |= 0x80;
  });
  std::string errors;
  for (size_t i = 0; i < 22; i++)
    errors += format("torvane: error: Found wrong record at %lu\n", ul(firsts[i].pos));

  wz_test::ProgramResult r = run({t});
  EXPECT_EQ(r.out, full(t, "- check record links\n"));
  EXPECT_EQ(r.err, errors.substr(0, errors.find('\n') + 1) + fill(kCorrupted, t));
  EXPECT_EQ(r.status, 1);

  r = run({"-v", t});
  EXPECT_EQ(r.out.substr(r.out.size() - 21), "- check record links\n");
  EXPECT_EQ(r.err, errors + fill(kCorrupted, t));
  EXPECT_EQ(r.status, 1);
}

TEST_F(DataChecks, ExtendedCheckLooksEveryKeyUp) {
  check({
      {"healthy",
       "fixed",
       {"-e"},
       [&](const std::string& t) {
         return Expect{full(t, "- check records and index references\n"), ""};
       }},
      {"one key entry removed",
       "fixed",
       {"-e"},
       [&](const std::string& t) {
         // The third entry of the second index's only page, shifted out.
         const uint64_t page = root(t, 1);
         const wz_test::KeyLayout key = key_layout(t, 1);
         uint64_t row = 0;
         patch(t + ".ISM", [&](std::string* index) {
           const uint64_t entry = page + 2 + 2 * key.key_length;
           row = wz_test::get_le(*index, entry + key.key_length - key.data_pointer_bytes,
                                 key.data_pointer_bytes);
           const uint64_t used = wz_test::get_le(*index, page, 2);
           index->erase(entry, key.key_length);
           index->insert(page + used - key.key_length, key.key_length, '\0');
           wz_test::put_le(index, page, 2, used - key.key_length);
         });
         return Expect{
             full(t, "- check records and index references\n"),
             "torvane: error: Found 39 keys of 40\n" +
                 format("torvane: error: Record at: %10lu  Can't find key for index:  2\n",
                        ul(row * 10)) +
                 kCorrupted,
             255};
       }},
  });
}

// The table checksum of a record: rotate left by one bit, add the byte.
uint32_t row_checksum(const std::string& record) {
  uint32_t sum = 0;
  for (unsigned char c : record) sum = ((sum << 1) | (sum >> 31)) + c;
  return sum;
}

TEST_F(DataChecks, CompressedRows) {
  const wz_test::FinishedTable& packed = wz_test::finished_table(wz_test::RowFormat::kPacked);
  ASSERT_FALSE(HasFatalFailure());
  // As the compressor leaves it: the rows counted as parts, their
  // checksum kept in the state.
  uint32_t crc = 0;
  for (const auto& [pos, record] : packed.rows) crc ^= row_checksum(record);
  std::string index = packed.index;
  wz_test::put_le(&index, layout::kStateSplit, 4, packed.rows.size());
  wz_test::put_le(&index, layout::kStateWriterStamp, 4, crc);
  made_["packed"] = dir_.file("packed");
  wz_test::write_file(made_["packed"] + ".ISM", index);
  wz_test::write_file(made_["packed"] + ".ISD", packed.data);

  auto out = [&](const std::string& t, const char* heading) {
    return checking(t) + key_headings(3, 3) + heading;
  };
  check({
      {"healthy",
       "packed",
       {},
       [&](const std::string& t) {
         return Expect{out(t, "- check record links\n"), ""};
       }},
      {"healthy, extended",
       "packed",
       {"-e"},
       [&](const std::string& t) {
         return Expect{out(t, "- check records and index references\n"), ""};
       }},
      {"a wrong stored checksum",
       "packed",
       {},
       [&](const std::string& t) {
         set_state(t, layout::kStateWriterStamp, crc ^ 1);
         return Expect{
             out(t, "- check record links\n"),
             "torvane: warning: Wrong checksum for records; Restore uncompressed table\n" +
                 std::string(kUseable)};
       }},
      {"without its closing bytes",
       "packed",
       {},
       [&](const std::string& t) {
         const uint64_t length = state(t, layout::kStateDataFileLength);
         wz_test::run_command("truncate -s -7 '" + t + ".ISD'");
         return Expect{out(t, "- check record links\n"),
                       format("torvane: warning: Size of datafile is: %-8lu       Should be: %lu\n",
                              ul(length), ul(length + 7)) +
                           kUseable};
       }},
  });
}

// Rows of one byte behind a one-byte prefix: the last row ends a byte
// before the data does, so a file without its closing bytes still holds
// every row's prefix.
TEST_F(DataChecks, CompressedRowsOfOneByteWithoutTheClosingBytes) {
  const wz_test::PackedTable table{{wz_test::PackedField{4, 6, 0, 0, 0, 0}}};
  std::vector<std::string> records;
  uint32_t crc = 0;
  for (int i = 0; i < 8; i++) {
    records.push_back(std::string(4, "abc"[i % 3]));
    crc ^= row_checksum(records.back());
  }
  const wz_test::PackedImage image = wz_test::encode_packed(table, records);
  ASSERT_EQ(image.max_row, 1u);
  ASSERT_EQ(image.prefix_bytes, 1u);
  const std::string t = dir_.file("p");
  ASSERT_EQ(wz_test::create_table(t, "fields n4; index-only; options 4; data-length " +
                                         std::to_string(image.data_length())),
            0);
  patch(t + ".ISM", [&](std::string* index) {
    wz_test::put_le(index, layout::kStateRecords, 4, records.size());
    wz_test::put_le(index, layout::kStateSplit, 4, records.size());
    wz_test::put_le(index, layout::kStateDataFileLength, 4, image.data_length());
    wz_test::put_le(index, layout::kStateWriterStamp, 4, crc);
  });
  const std::string file = image.file();
  wz_test::write_file(t + ".ISD", file.substr(0, file.size() - 7));
  wz_test::ProgramResult r = run({t});
  EXPECT_EQ(r.out, checking(t) + "- check record links\n");
  EXPECT_EQ(r.err, format("torvane: warning: Size of datafile is: %-8lu       Should be: %lu\n",
                          ul(image.data_length()), ul(image.data_length() + 7)) +
                       fill(kUseable, t));
  EXPECT_EQ(r.status, 0);
}

// The independent walker's figures of a table, by name.
struct OracleFigures {
  std::map<uint32_t, std::string> key_info;
  std::vector<std::string> total_info, data_info;
  std::map<uint32_t, int64_t> rows_per_key, keys, position_sum;
  int64_t rows = -1, slots_sum = -1;
};

OracleFigures oracle(const std::string& table) {
  int status = -1;
  const std::string out = wz_test::run_command(
      "python3 '" + wz_test::source_dir() + "/tests/torvane/check_oracle.py' '" + table + "'",
      &status);
  EXPECT_EQ(status, 0) << out;
  OracleFigures f;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string what;
    uint32_t k = 0;
    int64_t value = 0;
    words >> what;
    auto rest = [&] { return line.substr(std::min(line.size(), line.find(' ') + 1)); };
    if (what == "key_info") {
      words >> k;
      f.key_info[k] = line.substr(line.find(' ', line.find(' ') + 1) + 1);
    } else if (what == "total_info") {
      f.total_info.push_back(rest());
    } else if (what == "data_info") {
      f.data_info.push_back(rest());
    } else if (what == "rows" || what == "slots_sum") {
      words >> value;
      (what == "rows" ? f.rows : f.slots_sum) = value;
    } else {
      words >> k >> value;
      (what == "rows_per_key" ? f.rows_per_key
       : what == "keys"       ? f.keys
                              : f.position_sum)[k] = value;
    }
  }
  return f;
}

std::string lines(const std::vector<std::string>& texts) {
  std::string all;
  for (const std::string& text : texts) all += text + "\n";
  return all;
}

// Three indexes: a unique i32, a one-byte binary value (many rows per
// value) and a space-packed binary text; dynamic rows with blobs, updated
// and deleted, and fixed rows.
class Statistics : public CheckTest {};

TEST_F(Statistics, InformationAgainstAnIndependentWalker) {
  struct Table {
    const char* description;
    std::vector<std::string> options;
    const char* data_heading;
    uint32_t deletes;
  };
  const Table tables[] = {
      {"fields n4 e20 n1 b2; key unique 4@f0; key 2@f2; key 2@f1s",
       {"-i"},
       "- check record links\n",
       30},
      {"fields n4 n1 n5; key unique 4@f0; key 2@f1",
       {"-e", "-i"},
       "- check records and index references\n",
       0},
  };
  int n = 0;
  for (const Table& table : tables) {
    SCOPED_TRACE(table.description);
    const std::string t =
        make("t" + std::to_string(n++), table.description, 300, 11, 40, table.deletes);
    const OracleFigures f = oracle(t);
    const uint32_t keys = static_cast<uint32_t>(f.key_info.size());
    ASSERT_GE(keys, 2u);
    std::string expected = checking(t);
    for (uint32_t k = 0; k < keys; k++)
      expected +=
          format("- check data record references index: %u\n", k + 1) + f.key_info.at(k) + "\n";
    expected += lines(f.total_info) + table.data_heading + lines(f.data_info);
    ASSERT_EQ(f.rows, static_cast<int64_t>(state(t, layout::kStateRecords)));
    if (!table.deletes) {
      // Every slot holds a row: each index points at all of them.
      for (uint32_t k = 0; k < keys; k++) EXPECT_EQ(f.position_sum.at(k), f.slots_sum) << k;
    }
    std::vector<std::string> args = table.options;
    args.push_back(t);
    wz_test::ProgramResult r = run(args);
    EXPECT_EQ(r.out, expected);
    // Only the resource-usage report that --information asks for.
    EXPECT_EQ(r.err.rfind("\nUser time ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    EXPECT_EQ(r.status, 0);
  }
}

TEST_F(Statistics, AnalyzeStoresRowsPerKey) {
  const std::string t =
      make("t", "fields n4 e20 n1 b2; key unique 4@f0; key 2@f2; key 2@f1s", 300, 13, 40, 30);
  const OracleFigures f = oracle(t);
  const engine_test::HeaderFields before = engine_test::read_header_oracle(t + ".ISM");
  wz_test::ProgramResult r = run({"-a", t});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  const engine_test::HeaderFields after = engine_test::read_header_oracle(t + ".ISM");
  for (uint32_t k = 0; k < 3; k++)
    EXPECT_EQ(after.at("base.rows_per_key." + std::to_string(k)), f.rows_per_key.at(k)) << k;
  EXPECT_GT(f.rows_per_key.at(1), 1);
  // Nothing else of the base changes; the state written is whole, and the
  // table checks clean again.
  for (const auto& [field, value] : before) {
    if (field.rfind("base.rows_per_key.", 0) != 0 && field.rfind("state.writer_", 0) != 0) {
      EXPECT_EQ(after.at(field), value) << field;
    }
  }
  r = run({t});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// Progress counts go to a terminal only, and never under --silent.
TEST_F(Statistics, ProgressOnATerminalUnlessSilent) {
  const std::string t = make("t", "fields n4 e20; key unique 4@f0", 2500, 17);
  const std::string torvane = wz_test::built_program("programs/torvane/torvane");
  auto on_terminal = [&](const std::string& options) {
    return wz_test::run_command("HOME='" + dir_.path() + "' script -qec \"'" + torvane + "' " +
                                options + " '" + t + "'\" /dev/null");
  };
  const std::string loud = on_terminal("");
  EXPECT_NE(loud.find("1000\r2000\r          \r"), std::string::npos) << loud;
  EXPECT_EQ(on_terminal("-s"), "");
  // Not a terminal: no counts.
  EXPECT_EQ(run({t}).out.find('\r'), std::string::npos);
}

// Every damaged copy of the three formats ends its check (extended and
// verbose, so that every row and key is looked at) with a result.
TEST(DamagedCopies, EveryCheckEnds) {
  ASSERT_EQ(wz_init(), 0);
  wz_test::name_the_copy_when_stopped("torvane_check_data_test");
  wz_test::TempDir dir;
  const std::string table = dir.file("t");
  // Made before the first run, which ends the runtime the engine needs.
  std::vector<const wz_test::FinishedTable*> tables;
  for (wz_test::RowFormat format :
       {wz_test::RowFormat::kFixed, wz_test::RowFormat::kDynamic, wz_test::RowFormat::kPacked}) {
    tables.push_back(&wz_test::finished_table(format));
    ASSERT_FALSE(testing::Test::HasFatalFailure());
  }
  for (const wz_test::FinishedTable* table_made : tables) {
    const wz_test::FinishedTable& t = *table_made;
    for (wz_test::DamageTarget target :
         {wz_test::DamageTarget::kIndex, wz_test::DamageTarget::kData})
      wz_test::for_each_damaged_copy(t, target, [&](const wz_test::DamagedCopy& copy) {
        SCOPED_TRACE(copy.name);
        wz_test::CopyUnderWay bound(copy.name);
        wz_test::write_file(table + ".ISM", copy.index);
        wz_test::write_file(table + ".ISD", copy.data);
        wz_test::ProgramResult r =
            wz_test::run_in_process(torvane_main, {"torvane", "-e", "-v", table});
        EXPECT_TRUE(r.status == 0 || r.status == 1 || r.status == 255) << r.status << r.err;
      });
  }
}

}  // namespace

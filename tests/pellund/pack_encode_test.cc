// Whole compressed files written by the test driver (tests/pellund/
// pack_driver.h) through pellund's calls, read back through the engine and
// decoded by a Python decoder written from the file layout: every field
// type and flag, 0, 1 and many rows, deleted rows, joins, test mode, codes
// past 32 bits, the prefix width, and rows that changed between the
// passes.
#include "programs/pellund/pack_encode.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/pellund/pack_driver.h"
#include "tests/pellund/pellund_fixture.h"

namespace {

using pellund_test::Compressed;
using pellund_test::kHead;
using pellund_test::PellundTest;

// What the Python decoder makes of a data file: its header line, the rows,
// and the data length; status non-zero for a file it refuses.
struct Decoded {
  int status = -1;
  std::string header;
  std::vector<std::string> fields;
  std::vector<std::string> rows;
  std::vector<uint64_t> positions;
  uint64_t end = 0;
  std::string output;
};

Decoded python_decode(const std::string& data_file, const std::vector<uint32_t>& lengths) {
  std::string command =
      "python3 '" + wz_test::source_dir() + "/tests/pellund/packed_decoder.py' '" + data_file + "'";
  for (uint32_t length : lengths) command += " " + std::to_string(length);
  Decoded d;
  d.output = wz_test::run_command(command + " 2>&1", &d.status);
  std::istringstream in(d.output);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "header") {
      d.header = line.substr(7);
    } else if (kind == "field") {
      d.fields.push_back(line.substr(6));
    } else if (kind == "row") {
      uint64_t pos;
      std::string hex;
      words >> pos >> hex;
      d.positions.push_back(pos);
      d.rows.push_back(wz_test::unhex(hex));
    } else if (kind == "end") {
      words >> d.end;
    }
  }
  return d;
}

// The checksum of the rows: the XOR of each row's table checksum, from
// Python.
uint32_t python_checksum(const std::string& dir, const std::vector<std::string>& rows) {
  std::string hex_rows;
  for (const std::string& r : rows) hex_rows += wz_test::hex(r) + "\n";
  wz_test::write_file(dir + "/rows.hex", hex_rows);
  const std::string out = wz_test::run_command(
      "python3 -c \"import sys\nx=0\nfor line in open(sys.argv[1]):\n"
      "  c=0\n  for b in bytes.fromhex(line.strip()):\n"
      "    c=((c<<1)|(c>>31))&0xFFFFFFFF; c=(c+b)&0xFFFFFFFF\n  x^=c\nprint(x)\" '" +
      dir + "/rows.hex'");
  return static_cast<uint32_t>(std::stoul(out));
}

class PackEncodeTest : public PellundTest {
 protected:

  // Compresses the tables (already made) as one group into new files named
  // after `name`, puts them in place of `name`'s files, and checks the
  // result against `expected` rows through the engine and the Python
  // decoder.  Returns the decoder's view.
  Decoded compress_and_check(const std::vector<std::string>& tables, const std::string& name,
                             const std::vector<std::string>& expected) {
    for (const std::string& t : tables) open_locked(t);
    table_group g = group();
    const std::vector<uint32_t> lengths = field_lengths(handles_[0]);
    const bool join = tables.size() > 1 || tables[0] != name;
    const Compressed c =
        pellund_test::compress_group(&g, dir_.file(name + ".TMD"), dir_.file(name + ".TMM"), join);
    EXPECT_EQ(c.result, 0);
    for (isam_info* info : handles_) EXPECT_EQ(nisam_close(info), 0);
    handles_.clear();
    EXPECT_EQ(std::rename(dir_.file(name + ".TMD").c_str(), dir_.file(name + ".ISD").c_str()), 0);
    EXPECT_EQ(std::rename(dir_.file(name + ".TMM").c_str(), dir_.file(name + ".ISM").c_str()), 0);

    int error = 0;
    EXPECT_EQ(pellund_test::engine_rows(dir_.file(name), &error), expected);
    EXPECT_EQ(error, 0);
    Decoded d = python_decode(dir_.file(name + ".ISD"), lengths);
    EXPECT_EQ(d.status, 0) << d.output;
    EXPECT_EQ(d.rows, expected);
    // The state: the data length ends the last row; the writer's stamp is
    // the rows' checksum.
    engine_test::HeaderFields state = engine_test::read_header_oracle(dir_.file(name + ".ISM"));
    EXPECT_EQ(static_cast<uint64_t>(state.at("state.data_file_length")), d.end);
    EXPECT_EQ(static_cast<uint64_t>(state.at("state.data_file_length")), c.data_length);
    EXPECT_EQ(wz_test::read_file(dir_.file(name + ".ISD")).size(), c.data_length + 7);
    EXPECT_EQ(static_cast<uint32_t>(state.at("state.writer_stamp")),
              python_checksum(dir_.path(), expected));
    EXPECT_EQ(state.at("state.keys_in_use"), 0);
    EXPECT_EQ(d.header.substr(0, d.header.find(' ')), std::to_string(c.header_length));
    return d;
  }

  static std::vector<uint32_t> field_lengths(const isam_info* info) {
    std::vector<uint32_t> lengths;
    for (uint32_t i = 0; i < info->share->base.fields; i++)
      lengths.push_back(info->share->fields[i].length);
    return lengths;
  }
};

// Columns made to take every field type and flag.
const char* const kEveryKind = "fields n5 n8 e12 e16 p16 p10 e10 z4 n4 n3 n6 n4";

std::string every_kind_row(int i, std::mt19937* gen) {
  auto pick = [gen](uint32_t n) { return static_cast<uint32_t>((*gen)() % n); };
  auto letters = [&](size_t n) {
    std::string s;
    for (size_t k = 0; k < n; k++) s += static_cast<char>('a' + pick(26));
    return s;
  };
  std::string row = kHead;
  row += letters(8);  // normal
  const size_t words = 1 + pick(4);
  row += letters(words) + std::string(12 - words, ' ');  // end space, always counted
  const size_t run = i % 11 == 10 ? 9 : 3;               // end space above a threshold
  row += "    " + letters(16 - run - 5) + "x" + std::string(run, ' ');
  const size_t lead = i % 11 == 10 ? 9 : 3;  // pre space above a threshold
  row += std::string(lead, ' ') + letters(16 - lead);
  const size_t pre = 8 + pick(2);  // pre space, always counted
  row += std::string(pre, ' ') + letters(10 - pre);
  row += pick(5) < 3 ? std::string(10, ' ') : letters(3) + std::string(7, ' ');  // all-space bit
  row += pick(3) ? std::string(4, '\0') : letters(4);                            // skip zero
  row += letters(2) + std::string(2, '\0');                                      // zero fill
  row += "K9!";                                                                  // constant
  static const char* const kValues[] = {"alfa  ", "bravo ", "chrlie", "delta ", "echo  "};
  row += kValues[pick(5)];      // table lookup
  row += std::string(4, '\0');  // always zero
  return row;
}

TEST_F(PackEncodeTest, EveryKindOfColumn) {
  std::mt19937 gen(39);
  std::vector<std::string> rows;
  for (int i = 0; i < 3000; i++) rows.push_back(every_kind_row(i, &gen));
  make_table("t", kEveryKind, rows, {5, 2999});
  std::vector<std::string> expected = rows;
  expected.erase(expected.begin() + 2999);
  expected.erase(expected.begin() + 5);
  const Decoded d = compress_and_check({"t"}, "t", expected);
  // Type and flags of each column, as the file describes them.
  std::vector<std::string> kinds;
  for (const std::string& f : d.fields) kinds.push_back(f.substr(0, f.find(' ', 2)));
  EXPECT_EQ(kinds, (std::vector<std::string>{"5 0", "0 0", "1 0", "1 1", "2 1", "2 0", "1 2", "3 0",
                                             "0 4", "5 0", "6 0", "7 0"}));
}

TEST_F(PackEncodeTest, NoRowOneRowAndADeletedRow) {
  std::mt19937 gen(1);
  const std::string one = every_kind_row(0, &gen);
  struct Case {
    std::vector<std::string> rows;
    std::set<size_t> deleted;
  };
  const Case cases[] = {{{}, {}}, {{one}, {}}, {{one, one}, {0}}};
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(n);
    const std::string name = "t" + std::to_string(n++);
    make_table(name, kEveryKind, k.rows, k.deleted);
    std::vector<std::string> expected;
    for (size_t i = 0; i < k.rows.size(); i++)
      if (!k.deleted.count(i)) expected.push_back(k.rows[i]);
    const Decoded d = compress_and_check({name}, name, expected);
    if (expected.empty()) {
      // No row: every column always zero, rows of length 0 described.
      for (const std::string& f : d.fields) EXPECT_EQ(f.substr(0, 2), "7 ");
    }
  }
}

// Two and three tables joined, in argument order, into a new table.
TEST_F(PackEncodeTest, Joins) {
  std::mt19937 gen(2);
  std::vector<std::string> all, expected;
  for (int t = 0; t < 3; t++) {
    std::vector<std::string> rows;
    for (int i = 0; i < 40 + 10 * t; i++) rows.push_back(every_kind_row(i, &gen));
    make_table("s" + std::to_string(t), kEveryKind, rows, {1});
    for (size_t i = 0; i < rows.size(); i++)
      if (i != 1) all.push_back(rows[i]);
    if (t == 1) expected = all;
  }
  compress_and_check({"s0", "s1"}, "j2", expected);
  engine_test::HeaderFields state = engine_test::read_header_oracle(dir_.file("j2.ISM"));
  EXPECT_EQ(state.at("state.records"), static_cast<int64_t>(expected.size()));
  compress_and_check({"s0", "s1", "s2"}, "j3", all);
}

// In test mode nothing is written, yet the positions are those of a run
// that writes.
TEST_F(PackEncodeTest, TestModeComputesTheSamePositions) {
  std::mt19937 gen(3);
  std::vector<std::string> rows;
  for (int i = 0; i < 500; i++) rows.push_back(every_kind_row(i, &gen));
  make_table("t", kEveryKind, rows);
  open_locked("t");
  table_group g = group();
  const Compressed tested = pellund_test::compress_group(&g, dir_.file("t.TMD"),
                                                         dir_.file("t.TMM"), false, {},
                                                         {.test_only = true});
  EXPECT_EQ(tested.result, 0);
  EXPECT_TRUE(wz_test::read_file(dir_.file("t.TMD")).empty());
  const Compressed written =
      pellund_test::compress_group(&g, dir_.file("t.TMD"), dir_.file("t.TMM"));
  EXPECT_EQ(written.result, 0);
  EXPECT_EQ(tested.header_length, written.header_length);
  EXPECT_EQ(tested.data_length, written.data_length);
  EXPECT_EQ(tested.checksum, written.checksum);
}

// Fibonacci counts of 45 byte values give codes of up to 44 bits; every
// byte once in a row, read back through the engine's decoder.
TEST_F(PackEncodeTest, CodesPast32BitsRoundTrip) {
  std::vector<std::string> rows;
  for (int b = 0; b < 45; b++) rows.push_back(kHead + std::string(3, static_cast<char>(b)));
  make_table("t", "fields n5 n3", rows);
  open_locked("t");
  table_group g = group();
  const Compressed c = pellund_test::compress_group(
      &g, dir_.file("t.TMD"), dir_.file("t.TMM"), false, [&](column_stats* columns, uint32_t) {
        column_stats* c = &columns[1];
        uint32_t a = 1, next = 1;
        for (int b = 0; b < 45; b++, next = a + next, a = next - a) c->byte_counts[b] = a;
        c->field_type = FT_NORMAL;
        c->pack_flags = 0;
        drop_values(c);
      });
  ASSERT_EQ(c.result, 0);
  for (isam_info* info : handles_) nisam_close(info);
  handles_.clear();
  ASSERT_EQ(std::rename(dir_.file("t.TMD").c_str(), dir_.file("t.ISD").c_str()), 0);
  ASSERT_EQ(std::rename(dir_.file("t.TMM").c_str(), dir_.file("t.ISM").c_str()), 0);
  int error = 0;
  EXPECT_EQ(pellund_test::engine_rows(dir_.file("t"), &error), rows);
  EXPECT_EQ(error, 0);
  const Decoded d = python_decode(dir_.file("t.ISD"), {5, 3});
  EXPECT_EQ(d.rows, rows);
  // The longest row: three codes of 44 bits, (3 x 44 + 7) / 8 bytes.
  std::istringstream header(d.header);
  uint64_t header_length = 0, shortest = 0, longest = 0;
  header >> header_length >> shortest >> longest;
  EXPECT_EQ(longest, 17u) << d.header;
}

// Rows longer than the output buffer: the buffer grows to hold the longest
// row the estimate allows, so that no row is split by a write of the
// buffer; the bits of the trees still waiting are kept.
TEST_F(PackEncodeTest, RowsLongerThanTheBuffer) {
  std::mt19937 gen(5);
  std::vector<std::string> rows;
  for (int i = 0; i < 3; i++) {
    std::string row = kHead;
    for (int k = 0; k < 2 * 40000; k++) row += static_cast<char>(gen());
    rows.push_back(row);
  }
  make_table("t", "fields n5 n40000 n40000", rows);
  compress_and_check({"t"}, "t", rows);
}

// The prefix width: forced to 1 byte, a row of more than 255 bytes fails;
// forced to 3 with rows that 2 bytes hold, the report suggests 2.
TEST_F(PackEncodeTest, PrefixWidth) {
  std::mt19937 gen(4);
  std::vector<std::string> rows;
  for (int i = 0; i < 20; i++) {
    std::string row = kHead;
    for (int k = 0; k < 600; k++) row += static_cast<char>(gen());
    rows.push_back(row);
  }
  make_table("t", "fields n5 n600", rows);
  open_locked("t");
  table_group g = group();
  wz_test::CaptureFd err(2);
  Compressed c = pellund_test::compress_group(&g, dir_.file("a.TMD"), dir_.file("a.TMM"), false,
                                              {}, {.packlength = 1});
  const std::string message = err.finish();
  EXPECT_EQ(c.result, 1);
  EXPECT_EQ(message.rfind("Error: Found record with packed-length: ", 0), 0u) << message;
  EXPECT_NE(message.find(", max is: 256\n"), std::string::npos) << message;

  wz_test::CaptureFd out(1);
  c = pellund_test::compress_group(&g, dir_.file("b.TMD"), dir_.file("b.TMM"), false, {},
                                   {.packlength = 3, .verbose = true});
  const std::string report = out.finish();
  EXPECT_EQ(c.result, 0);
  EXPECT_NE(report.find("Record-length is 3 bytes, could have been 2 bytes\n"
                        "You can change this by using -p=2 next time you pack this file\n"),
            std::string::npos)
      << report;
}

// A row that changed between the passes fails the table: a byte the
// byte tree has no code for, a value its value tree does not hold, a
// constant column that is no longer constant.
TEST_F(PackEncodeTest, RowsThatChangedBetweenPasses) {
  std::vector<std::string> rows;
  for (int i = 0; i < 200; i++)
    rows.push_back(kHead + std::string(1, static_cast<char>('a' + i % 20)) +
                   (i % 2 ? "one" : "two"));
  make_table("t", "fields n5 n1 n3", rows);
  open_locked("t");
  table_group g = group();
  Compressed c = pellund_test::compress_group(
      &g, dir_.file("a.TMD"), dir_.file("a.TMM"), false,
      [](column_stats* columns, uint32_t) { columns[1].byte_counts['z'] = 0; });
  EXPECT_EQ(c.result, 0);  // no row holds 'z'
  c = pellund_test::compress_group(&g, dir_.file("b.TMD"), dir_.file("b.TMM"), false,
                                   [](column_stats* columns, uint32_t) {
                                     ASSERT_EQ(columns[1].field_type, FT_NORMAL);
                                     columns[1].byte_counts['c'] = 0;
                                   });
  EXPECT_EQ(c.result, 1);
  isam_info* info = handles_[0];
  c = pellund_test::compress_group(
      &g, dir_.file("c.TMD"), dir_.file("c.TMM"), false, [info](column_stats* columns, uint32_t) {
        ASSERT_EQ(columns[2].field_type, FT_VALUE_LIST);
        const std::string row = kHead + "bsix";
        ASSERT_EQ(nisam_write(info, reinterpret_cast<const uchar*>(row.data())), 0);
      });
  EXPECT_EQ(c.result, 1);
  c = pellund_test::compress_group(
      &g, dir_.file("d.TMD"), dir_.file("d.TMM"), false, [info](column_stats* columns, uint32_t) {
        ASSERT_EQ(columns[0].field_type, FT_CONSTANT);
        const std::string row = "ROWIXaone";
        ASSERT_EQ(nisam_write(info, reinterpret_cast<const uchar*>(row.data())), 0);
      });
  EXPECT_EQ(c.result, 1);
}

}  // namespace

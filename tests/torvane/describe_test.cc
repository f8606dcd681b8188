// The table description, running the built program: empty tables whose
// every number follows from their creation (whole texts), filled tables
// against the counts an independent reader finds in their headers
// (tests/engine/header_oracle.py), and compressed tables against what the
// independent encoder wrote (tests/support/pack_encoder.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "programs/torvane/torvane.h"
#include "runtime/wz_sys.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/isam_layout.h"
#include "tests/support/pack_encoder.h"
#include "tests/support/program_run.h"
#include "tests/support/table_builder.h"
#include "tests/support/test_support.h"
#include "tests/torvane/torvane_run.h"

namespace {

namespace layout = wz_test::isam_layout;
using wz_test::put_le;
using engine_test::read_header_oracle;
using torvane_test::format;

// Creation and check times written into the headers, and how they read in
// UTC.
constexpr uint32_t kCreated = 1000000000;
// One hour, 3600 seconds, after kCreated. The two times differ, so a description that swapped them
// or printed one twice would not match the expected texts.
constexpr uint32_t kChecked = 1000003600;
// The hour is padded with a space and not a zero, so two spaces stand between date and time. The
// tests compare whole texts, so this spacing is part of what is checked.
const char kCreatedText[] = "2001-09-09  1:46:40";
const char kCheckedText[] = "2001-09-09  2:46:40";

// Tables are built in this process or by the generator program, some headers are then overwritten
// on disk, and the built program is run on them as a separate process. The last test is different:
// it calls descript directly.
class DescribeTest : public ::testing::Test {
 protected:
  // The tables are made in this process, as a program would.
  void SetUp() override { ASSERT_EQ(wz_init(), 0); }

  // In UTC, so that the times read the same everywhere.
  wz_test::ProgramResult run(std::vector<std::string> args) {
    return torvane_test::run_torvane(std::move(args), dir_.path(), {"TZ=UTC"});
  }

  // An empty table with the times above.
  std::string empty_table(const std::string& name, const std::string& description) {
    // A table's name has no extension; patch adds .ISM for the index file and the compressed test
    // adds .ISD for the data file.
    std::string table = dir_.file(name);
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be used
    // in a function that returns a string.
    EXPECT_EQ(wz_test::create_table(table, description), 0);
    patch(table, [](std::string* index) {
      // The times sit in the base section, whose place is itself stored in the header as 2 bytes
      // at kBasePos. The offsets below count from there, not from the start of the file.
      const size_t base = wz_test::get_le(*index, layout::kBasePos, 2);
      put_le(index, base + layout::kBaseCreateTime, 4, kCreated);
      put_le(index, base + layout::kBaseCheckTime, 4, kChecked);
    });
    return table;
  }

  // A table filled by the sample-table generator.
  std::string filled_table(const std::string& name, const std::string& description, int seed) {
    std::string table = dir_.file(name);
    // The generator runs to its end before the path is returned, so a caller can patch or read the
    // files at once. A fixed seed is passed so that the tests name which table they want.
    wz_test::ProgramRun make;
    make.program = wz_test::built_program("tests/wz_make_table");
    make.args = {table, description, "60", std::to_string(seed), "15", "9"};
    EXPECT_EQ(wz_test::run_program(make).status, 0);
    return table;
  }

  // The change works on the bytes of the whole index file in memory, and the file is then written
  // back whole. Use it after the table is made and before the program or the header reader looks
  // at it.
  template <typename Change>
  void patch(const std::string& table, Change change) {
    std::string index = wz_test::read_file(table + ".ISM");
    change(&index);
    wz_test::write_file(table + ".ISM", index);
  }

  // Each test has its own fixture object, and with it its own directory member.
  wz_test::TempDir dir_;
};

TEST_F(DescribeTest, FixedRowsAtEachVerbosity) {
  // The fields are 4, 10 and 8 bytes long, so they start at bytes 1, 5 and 15 as printed, counted
  // from 1. The second key has two parts, on f1 and f2.
  const std::string t = empty_table("a", "fields n4 n10 n8; key unique 4@f0; key 1@f1 3@f2; rows 1000");
  const std::string name = "\nISAM file:     " + t + "\n";
  const std::string counts = "Data records:                 0  Deleted blocks:              0\n";
  const std::string times = std::string("Isam-version:  2\nCreation time: ") + kCreatedText +
                            "\nRecover time:  " + kCheckedText + "\n";
  // A 2-byte row pointer has 65536 values, and with rows of 22 bytes that gives 65536 * 22 - 1 =
  // 1441791. A 1-byte key pointer has 256 values, and 256 * 512 - 1 = 131071.
  const std::string limits =
      "Datafile  Parts:              0  Deleted data:                0\n"
      "Datafile pointer (bytes):     2  Keyfile pointer (bytes):     1\n"
      "Max datafile length:    1441791  Max keyfile length:     131071\n";
  const std::string format_lines = "Recordlength:                22\nRecord format: Fixed length\n";
  // The later part of a key has a line of its own without a key number. Lengths come from the
  // fields and not from the type names: the "short" part is 8 bytes because f2 is.
  const std::string keys =
      "\ntable description:\n"
      "Key Start Len Index   Type\n"
      "1   1     4   unique  long                 \n"
      "2   5     10  multip. text                 \n"
      "    15    8           short                   \n";
  // The table has no rows, so neither key has a root page and both roots read -1. Rows per key is
  // 1 for the unique key and 0 for the other, which has no count yet.
  const std::string verbose_keys =
      "\ntable description:\n"
      "Key Start Len Index   Type                       Root  Blocksize    Rec/key\n"
      "1   1     4   unique  long                         -1       1024          1\n"
      "2   5     10  multip. text                         -1       1024          0\n"
      "    15    8           short                   \n";
  // Plain fields have an empty Type column, padded to its width. The blanks at the ends of these
  // lines are compared too.
  const std::string fields =
      "\nField Start Length Type\n"
      "1     1     4                                         \n"
      "2     5     10                                        \n"
      "3     15    8                                         \n";
  // Which sections each option set prints: one v adds the times, the limits and the wider key
  // lines, and a second v adds the field list. With s the text ends after the counts, but v still
  // puts the times before them.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-d"}, name + counts + format_lines + keys},
      {{"-dv"}, name + times + counts + limits + format_lines + verbose_keys},
      {{"-dvv"}, name + times + counts + limits + format_lines + verbose_keys + fields},
      {{"-ds"}, name + counts},
      {{"-dsv"}, name + times + counts},
  };
  for (const auto& [options, out] : cases) {
    SCOPED_TRACE(testing::PrintToString(options));
    std::vector<std::string> args = options;
    // The table name follows the options, as on a command line.
    args.push_back(t);
    wz_test::ProgramResult r = run(args);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

TEST_F(DescribeTest, DynamicRowsPackedKeysAndBlobs) {
  // The second and third keys are on the same field f1 and differ in their suffix: s reads as
  // "stripped" and d as a minus before the type name.
  const std::string t = empty_table(
      "b", "fields n4 e20 b2 n8; key unique 4@f0; key packed 1@f1s; key 1@f1d 8@f3");
  // The record length is 4 + 20 + (2 + 4) + 8 = 38, the blob's pointer bytes included. Unlike the
  // fixed-length table above, this one has no line of maximum file lengths.
  const std::string head = "\nISAM file:     " + t + "\nIsam-version:  2\nCreation time: " +
                           kCreatedText + "\nRecover time:  " + kCheckedText +
                           "\n"
                           "Data records:                 0  Deleted blocks:              0\n"
                           "Datafile  Parts:              0  Deleted data:                0\n"
                           "Datafile pointer (bytes):     4  Keyfile pointer (bytes):     3\n"
                           "Recordlength:                38\n"
                           "Record format: Packed\n"
                           "\ntable description:\n"
                           "Key Start Len Index   Type                       Root  Blocksize    Rec/key\n"
                           "1   1     4   unique  long                         -1       1024          1\n"
                           "2   5     20  multip. text packed stripped         -1       1024          0\n"
                           "3   5     20  multip. -text                        -1       1024          0\n"
                           "    31    8           unsigned short          \n"
                           "\nField Start Length Type\n";
  // The blob takes its 2 length bytes and 4 more: the next field starts 6
  // bytes later.
  const std::string fields =
      "1     1     4                                         \n"
      "2     5     20     no endspace                        \n"
      "3     25    2+4    blob                               \n"
      "4     31    8                                         \n";
  // This byte belongs to no field, so it has a dash for a number and no start. It comes before
  // field 1 and is expected at the third v; the rest of the text must stay the same as with two.
  const std::string bit_field = "-           1      bit field                          \n";
  EXPECT_EQ(run({"-dvv", t}).out, head + fields);
  EXPECT_EQ(run({"-dvvv", t}).out, head + bit_field + fields);
}

TEST_F(DescribeTest, OneRecordTable) {
  // A limit of one row gives the extra one-record line, placed just before the record length. The
  // pointer sizes are still printed, but no maximum lengths follow them.
  const std::string t = empty_table("c", "fields n4 n4; key unique 4@f0; rows 1; reserve 1");
  EXPECT_EQ(run({"-dv", t}).out,
            "\nISAM file:     " + t + "\nIsam-version:  2\nCreation time: " + kCreatedText +
                "\nRecover time:  " + kCheckedText +
                "\n"
                "Data records:                 0  Deleted blocks:              0\n"
                "Datafile  Parts:              0  Deleted data:                0\n"
                "Datafile pointer (bytes):     2  Keyfile pointer (bytes):     3\n"
                "This is a one-record table\n"
                "Recordlength:                 8\n"
                "Record format: Fixed length\n"
                "\ntable description:\n"
                "Key Start Len Index   Type                       Root  Blocksize    Rec/key\n"
                "1   1     4   unique  long                         -1       1024          1\n");
}

// The lines of a filled table's description that depend on its rows.
struct Filled {
  std::string table;
  // Filled in after any patch of the table, so that it holds what the program will read.
  engine_test::HeaderFields header;
};

TEST_F(DescribeTest, FilledTablesTheirKeysInUseAndTotals) {
  const std::string description = "fields n4 e20 b2 n8; key unique 4@f0; key 1@f1 8@f3; key 1@f1d";
  // Different seeds for the two tables, so that text printed for the wrong one can be told apart.
  // The headers stay empty here because u's index is still to be changed.
  Filled t{filled_table("t", description, 3), {}};
  Filled u{filled_table("u", description, 4), {}};
  // u keeps only its first two keys up to date.
  patch(u.table, [](std::string* index) { put_le(index, layout::kStateKeysInUse, 4, 2); });
  // Read after the patch above: u's keys_in_use must be 2 here, or describe would leave out the
  // line about the keys in use.
  t.header = read_header_oracle(t.table + ".ISM");
  u.header = read_header_oracle(u.table + ".ISM");

  // Builds the expected text of -d. The counts come from the independent reader, while the lines
  // fixed by the description are written out.
  auto describe = [](const Filled& f) {
    const engine_test::HeaderFields& h = f.header;
    std::string text = format("\nISAM file:     %s\n", f.table.c_str()) +
                       format("Data records:        %10u  Deleted blocks:     %10u\n",
                              static_cast<unsigned>(h.at("state.records")),
                              static_cast<unsigned>(h.at("state.deleted"))) +
                       "Recordlength:                38\nRecord format: Packed\n";
    // Left out when all three keys are in use, so t has no such line and u, patched to 2, has it.
    if (h.at("state.keys_in_use") != 3) text += "Using only 2 keys of 3 possibly keys\n";
    return text +
           "\ntable description:\n"
           "Key Start Len Index   Type\n"
           "1   1     4   unique  long                 \n"
           "2   5     20  multip. text                 \n"
           "    31    8           unsigned short          \n"
           "3   5     20  multip. -text                \n";
  };
  // With zero counts a description that ignored the header could still match, so both must be
  // above zero.
  ASSERT_GT(t.header.at("state.records"), 0);
  ASSERT_GT(t.header.at("state.deleted"), 0);
  // Expected after every table when several are described, the last one included, and before the
  // totals. A single table has neither separator nor totals.
  const std::string separator = "\n---------\n\n";
  // The totals add the two headers' counts and pad them to 8 places, not the 10 used for each
  // table.
  const std::string totals = format(
      "\nTotal of all 2 ISAM-files:\nData records: %8u   Deleted blocks: %8u\n",
      static_cast<unsigned>(t.header.at("state.records") + u.header.at("state.records")),
      static_cast<unsigned>(t.header.at("state.deleted") + u.header.at("state.deleted")));

  wz_test::ProgramResult r = run({"-d", t.table});
  EXPECT_EQ(r.out, describe(t));
  r = run({"-d", t.table, u.table});
  EXPECT_EQ(r.out, describe(t) + separator + describe(u) + separator + totals);
  EXPECT_EQ(r.status, 0);
  // Silent: no separators, the totals still.
  r = run({"-ds", t.table, u.table});
  auto counts_only = [](const Filled& f) {
    return format("\nISAM file:     %s\n", f.table.c_str()) +
           format("Data records:        %10u  Deleted blocks:     %10u\n",
                  static_cast<unsigned>(f.header.at("state.records")),
                  static_cast<unsigned>(f.header.at("state.deleted")));
  };
  EXPECT_EQ(r.out, counts_only(t) + counts_only(u) + totals);
  // With -v: the roots and page lengths as the header holds them.
  r = run({"-dv", t.table});
  const engine_test::HeaderFields& h = t.header;
  // The roots and row counts depend on the generated rows, so these are looked for as pieces of
  // the output instead of comparing the whole text. The casts to a signed type let a root of -1
  // print as -1.
  for (int k = 0; k < 3; k++) {
    std::string columns = format(" %9d  %9d  %9d\n", static_cast<int32_t>(h.at(format("state.key_root.%d", k))),
                                 1024, static_cast<int32_t>(h.at(format("base.rows_per_key.%d", k))));
    EXPECT_NE(r.out.find(columns), std::string::npos) << columns << r.out;
  }
  EXPECT_NE(r.out.find(format("Datafile  Parts:     %10u  Deleted data:       %10u\n",
                              static_cast<unsigned>(h.at("state.split")),
                              static_cast<unsigned>(h.at("state.empty_bytes")))),
            std::string::npos)
      << r.out;
}

TEST_F(DescribeTest, CompressedTableFieldsAndTrees) {
  // Field: length, type, flags, count bits or zeros cut, threshold, tree.
  const wz_test::PackedTable table{{
      {8, 0, 0, 0, 0, 0},   // bytes
      {10, 1, 1, 4, 2, 2},  // end spaces, counted above 2 only
      {7, 2, 2, 3, 0, 2},   // leading spaces, an all-space bit
      {4, 0, 6, 1, 0, 1},   // an all-space bit, one zero byte cut
      {4, 3, 0, 0, 0, 1},   // skip zero
      {3, 5, 0, 0, 0, 3},   // a constant
      {4, 6, 0, 0, 0, 4},   // one of a few values
      {3, 7, 0, 0, 0, 1},   // zeros
  }};
  // Built by count, because a string made from a literal "\0" would end at its first byte and be
  // empty.
  const std::string zeros3(3, '\0'), zeros4(4, '\0');
  std::vector<std::string> records;
  for (int i = 0; i < 40; i++) {
    std::string n = std::to_string(i % 10);
    // Each record is 8 + 10 + 7 + 4 + 4 + 3 + 4 + 3 = 43 bytes, as the field lengths require.
    // Record 0 has the all-space third and fourth fields, the zero fifth field and v002 at once;
    // record 1 has none of these, with "    1ab", "xy1" and a zero byte, "wxy1" and v001.
    records.push_back("rowvalu" + n + std::string("ab") + n + std::string(7, ' ') +
                      (i % 3 ? "    " + n + "ab" : std::string(7, ' ')) +
                      (i % 4 ? "xy" + n + std::string(1, '\0') : std::string(4, ' ')) +
                      (i % 5 ? "wxy" + n : zeros4) + "kkk" + (i % 2 ? "v001" : "v002") + zeros3);
  }
  // Encoded before the table is created, because the creation needs the length of the data.
  const wz_test::PackedImage image = wz_test::encode_packed(table, records);
  const std::string t = dir_.file("p");
  ASSERT_EQ(wz_test::create_table(t, "fields n8 n10 n7 n4 n4 n3 n4 n3; key unique 1@f0; "
                                     "index-only; options 4; data-length " +
                                         std::to_string(image.data_length())),
            0);
  // The rows do not go through the engine, so the header is given their number and the data file's
  // length by hand.
  patch(t, [&](std::string* index) {
    put_le(index, layout::kStateRecords, 4, records.size());
    put_le(index, layout::kStateDataFileLength, 4, image.data_length());
  });
  wz_test::write_file(t + ".ISD", image.file());

  // One text for each field of the table above, in the same order. Flags add up: the fourth field
  // has 6, which is 2 for "no empty" and 4 for zerofill, with the 1 zero byte cut in brackets.
  const char* const types[] = {
      "",  "no endspace, not_always", "no prespace, no empty", "no empty, zerofill(1)",
      "no zeros", "constant", "table-lookup", "always zero"};
  // The same table is described with two limits. A byte tree whose longest code had 6 bits would
  // show 6 under the limit of 9 and 4 under the limit of 4; a value tree shows 0 under both.
  for (uint32_t budget : {9u, 4u}) {
    SCOPED_TRACE(budget);
    std::string fields = "\nField Start Length Type                         Huff tree  Bits\n";
    uint32_t start = 1;
    for (size_t i = 0; i < table.fields.size(); i++) {
      const wz_test::PackedField& f = table.fields[i];
      // Fields name their tree by an index from 0, while the description counts trees from 1,
      // hence the f.tree + 1 below.
      const wz_test::PackedTree& tree = image.tree_list[f.tree];
      // Byte trees look codes up in a table of up to `budget` bits.
      const uint32_t bits = tree.value_tree ? 0 : std::min(tree.longest_code, budget);
      fields += format("%-6zu%-6u%-7u%-35s%3u    %2u\n", i + 1, start, f.length, types[i],
                       f.tree + 1, bits);
      // Starts run 1, 9, 19, 26, 30, 34, 37 and 41, each moved on by the unpacked length of the
      // field before it.
      start += f.length;
    }
    wz_test::ProgramResult r =
        run({"-dvv", "--decode_bits=" + std::to_string(budget), t});
    ASSERT_NE(r.out.find("Record format: Compressed\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find(format("Datafile pointer (bytes):%6u", image.pointer_bytes)),
              std::string::npos);
    // Compares from the field heading to the end of the output, so nothing may follow the field
    // list.
    EXPECT_EQ(r.out.substr(r.out.find("\nField Start")), fields);
    EXPECT_EQ(r.status, 0);
  }
}

// Types come from the file: one that names no entry of the tables reads
// "?" (in-process, on a share changed in memory).
TEST_F(DescribeTest, TypesOutsideTheTablesReadAsUnknown) {
  const std::string t = empty_table("q", "fields n4 n4; key 4@f0 4@f1");
  // Opened read-only: the types below are changed in the share in memory, and the files on disk
  // keep their valid ones.
  isam_info* info = nisam_open(t.c_str(), ISAM_MODE_READ_ONLY, 0);
  ASSERT_NE(info, nullptr);
  isam_share* share = info->share;
  // Values outside the tables on both sides: 200 and 16 for key parts, and for fields -2, which
  // would index before the start, and 10.
  share->keydefs[0].seg[0].type = 200;
  share->keydefs[0].seg[1].type = 16;
  share->fields[0].type = -2;
  share->fields[1].type = 10;
  torvane_options opt;
  // Setting verbose alone to 2 brings the field list but leaves the key lines in their short form,
  // without root, block size and rows per key.
  opt.verbose = 2;
  // The capture is of descriptor 1, beneath stdio's buffer. The text must be flushed before
  // finish, or part of it could be missing.
  wz_test::CaptureFd out(1);
  descript(stdout, opt, info, "q");
  fflush(stdout);
  const std::string text = out.finish();
  // An unknown type changes nothing but its name: lengths and starts, 1 and 5, are still printed,
  // and so is the second key part.
  EXPECT_NE(text.find("1   1     4   multip. ?                    \n"
                      "    5     4           ?                       \n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("1     1     4      ?                                  \n"
                      "2     5     4      ?                                  \n"),
            std::string::npos)
      << text;
  EXPECT_EQ(nisam_close(info), 0);
}

}  // namespace

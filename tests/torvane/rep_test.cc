// Repair by re-inserting keys (-o), run as the built program on real
// tables: the rows kept (Python reader of the data file), the indexes
// rebuilt (tree walker), duplicates left out, the quick repair that keeps
// the data file, the new data file's creation and its swap.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/isam_layout.h"
#include "tests/support/pack_encoder.h"
#include "tests/support/table_builder.h"
#include "tests/support/test_support.h"
#include "tests/torvane/repair_fixture.h"

namespace {

using torvane_test::RepairTest;

class RepTest : public RepairTest {
 protected:
  // The bytes of both files, to tell whether a run changed the table.
  std::string both_files() const {
    return wz_test::read_file(index_file()) + "|" + wz_test::read_file(data_file());
  }
  std::string not_fixed() const { return "ISAM-table '" + table() + "' is not fixed because of errors\n"; }
};

TEST_F(RepTest, HealthyTablesKeepEveryRowAndLoseTheirDeletedOnes) {
  const char* const descriptions[] = {
      "fields n8 n12; key unique 2@0:8; key 2@8:4",
      "fields n8 e20 p10 z6 b2; key unique 2@0:8; key 1@f1s",
      "fields n8 e30; key packed 1@f1sp; key unique 2@0:8",
  };
  for (const char* description : descriptions) {
    // The quick repair keeps the data file, deleted rows and all.
    for (const bool quick : {false, true}) {
      SCOPED_TRACE(testing::Message() << description << (quick ? " quick" : ""));
      make_table(description, 300, 5, 40, 60);
      const std::vector<std::string> before = rows();
      ASSERT_EQ(before.size(), 240u);
      ASSERT_EQ(chmod(data_file().c_str(), 0640), 0);
      const std::string old_data = wz_test::read_file(data_file());

      wz_test::ProgramResult r = torvane(quick ? std::vector<std::string>{"-o", "-q"}
                                               : std::vector<std::string>{"-o"});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, (quick ? "- check delete-chain\n" : "") + recovering(240));
      EXPECT_EQ(r.err, "");

      EXPECT_EQ(rows(), before);
      EXPECT_EQ(index_check(), "");
      EXPECT_TRUE(check_passes());
      EXPECT_FALSE(wz_test::path_exists(table() + ".TMD"));
      EXPECT_EQ(wz_test::lstat_of(data_file()).st_mode & 07777, 0640u);
      const std::string new_data = wz_test::read_file(data_file());
      if (quick) {
        EXPECT_EQ(new_data, old_data);
      } else {
        EXPECT_LT(new_data.size(), old_data.size());
        if (description == descriptions[0]) {
          EXPECT_EQ(new_data.size(), 240u * 20) << "no deleted slot is left";
        }
      }
      std::remove(index_file().c_str());
      std::remove(data_file().c_str());
    }
  }
}

}  // namespace

namespace {

TEST_F(RepTest, ACompressedTableKeepsItsFileByteForByte) {
  const std::string file = make_compressed_table(400, "key unique 2@0:8; key 2@8:3").file();
  wz_test::ProgramResult r = torvane({"-o"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, recovering(400));
  // The rows are copied as they were, the header before them and the
  // closing bytes after them: a file equal to the old one, newly written.
  EXPECT_EQ(wz_test::read_file(data_file()), file);
  EXPECT_EQ(index_check(), "");
  EXPECT_TRUE(check_passes());
}

TEST_F(RepTest, ADamagedCompressedTableKeepsEveryRowThatDecodes) {
  struct Case {
    const char* damage;
    size_t lost;  // the row that is lost
  };
  // A row's length prefix changed to more than any row, or the file cut
  // inside its last row (the closing bytes gone with it).
  const Case cases[] = {{"prefix", 7}, {"cut", 29}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    const wz_test::PackedImage image = make_compressed_table(30, "key unique 2@0:8");
    std::vector<std::string> expected = rows();
    expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(c.lost));
    const uint64_t at = image.row_position(c.lost);
    std::string data = image.file(), message;
    if (c.damage == std::string("prefix")) {
      data[at] = static_cast<char>(image.max_row + 1);
      message = "Found block with wrong recordlength: " + std::to_string(image.max_row + 1) +
                " at " + std::to_string(at) + "\n";
    } else {
      data.resize(at + image.prefix_bytes + 3);
      message = "Couldn't read hole record from " + std::to_string(at);
    }
    wz_test::write_file(data_file(), data);

    wz_test::ProgramResult r = torvane({"-o"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, recovering(30) + message + "\nData records: 29\n");
    EXPECT_EQ(rows(), expected);
    EXPECT_EQ(index_check(), "");
    // The rows' checksum stays the packed table's: the check tells that a
    // row was lost.
    wz_test::ProgramResult check = torvane({"-e"});
    EXPECT_EQ(check.status, 0);
    EXPECT_EQ(check.err,
              "torvane: warning: Wrong checksum for records; Restore uncompressed table\n"
              "ISAM-table '" + table() + "' is useable but should be fixed\n");
    std::remove(index_file().c_str());
    std::remove(data_file().c_str());
  }
}

// Every row of a compressed file is decoded with its header's field
// descriptions and trees.  A header damaged so that its decoder refuses it
// leaves a table that does not open; one that still decodes, but so that
// no row does, or a file whose every row is damaged, would give an empty
// table in the place of rows that are still there.  Both repairs, and the
// check, then fail and leave both files as they were.
TEST_F(RepTest, ACompressedTableWhoseRowsAllFailToDecodeIsLeftAsItWas) {
  // A field description changed in place, as damage to the bytes from
  // offset 32 does (the same number of bits: the trees stay where they
  // were).
  auto described_as = [](const wz_test::PackedImage& image, wz_test::PackedField field1,
                         std::string* data) {
    wz_test::PackedTable packing = normal_packing();
    packing.fields[1] = field1;
    const std::string stream = wz_test::packed_stream(packing, image.tree_list);
    ASSERT_EQ(stream.size(), image.stream.size());
    data->replace(32, stream.size(), stream);
  };
  const std::string no_row =
      "torvane: error: No record of the compressed data file could be read; its header may be "
      "damaged\n";
  struct Case {
    const char* damage;
    uint32_t rows;
    std::string repair_err;  // after the table's name in the verdict
  };
  const Case cases[] = {
      // A pack flag that no writer sets: the decoder refuses the header.
      {"flag 8", 5, ""},
      // A normal field described as always zero: its codes are never
      // read, and every row ends with bits to spare.
      {"zero field", 5, no_row},
      // The only row's length prefix longer than any row.
      {"only row", 1, no_row},
  };
  for (const Case& c : cases) {
    for (const char* mode : {"-r", "-o", "-e"}) {
      SCOPED_TRACE(testing::Message() << c.damage << " " << mode);
      const wz_test::PackedImage image =
          make_compressed_table(c.rows, "key unique 2@0:8; key 2@8:3");
      std::string data = image.file();
      if (c.damage == std::string("flag 8"))
        described_as(image, {12, 0, 8, 0, 0, 0}, &data);
      else if (c.damage == std::string("zero field"))
        described_as(image, {12, 7, 0, 0, 0, 0}, &data);
      else
        data[image.row_position(0)] = static_cast<char>(image.max_row + 1);
      wz_test::write_file(data_file(), data);
      const std::string before = both_files();

      wz_test::ProgramResult r = torvane({mode});
      // The check counts its errors (-1 as the status).
      EXPECT_NE(r.status, 0) << r.out << r.err;
      if (c.repair_err.empty()) {
        EXPECT_EQ(r.err, "torvane: error: 127 when opening ISAM-table '" + table() + "'\n");
      } else if (mode != std::string("-e")) {
        EXPECT_EQ(r.err, c.repair_err + not_fixed());
      }
      EXPECT_EQ(both_files(), before);
      EXPECT_FALSE(wz_test::path_exists(table() + ".TMD"));
      std::remove(index_file().c_str());
      std::remove(data_file().c_str());
    }
  }
}

// A repair copies the compressed header as it is and may keep only rows
// shorter than the longest it states (here the one row of a key and
// spaces, the rows of random bytes behind it cut off): the table it leaves
// opens, though its rows and the closing zeros are fewer bytes than that
// longest row.
TEST_F(RepTest, ACompressedTableKeepingOnlyShortRowsOpens) {
  // The second field packed by its trailing spaces: 12 spaces are a count.
  wz_test::PackedTable packing = normal_packing();
  packing.fields[1] = {12, 1, 0, 4, 0, 0};
  const std::string short_row = "aaaaaaaa" + std::string(12, ' ');
  for (const char* mode : {"-r", "-o"}) {
    SCOPED_TRACE(mode);
    std::vector<std::string> records{short_row};
    for (uint32_t i = 0; i < 8; i++) {
      std::string record = wz_test::random_bytes(20, 200 + i);
      record.back() = 'x';
      records.push_back(record);
    }
    const wz_test::PackedImage image = make_compressed_table(records, "key unique 2@0:8", packing);
    const std::vector<std::string> kept = {rows().front()};
    const uint64_t at = image.row_position(1);
    ASSERT_GT(image.max_row, at + image.prefix_bytes + 3 + 7 - image.header_length)
        << "the row kept and the closing zeros must be shorter than the longest row";
    wz_test::write_file(data_file(), image.file().substr(0, at + image.prefix_bytes + 3));

    wz_test::ProgramResult r = torvane({mode});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(rows(), kept);
    EXPECT_EQ(index_check(), "");
    wz_test::ProgramResult check = torvane({"-e"});
    EXPECT_EQ(check.status, 0) << check.err;
    std::remove(index_file().c_str());
    std::remove(data_file().c_str());
  }
}

TEST_F(RepTest, TheSmallestBuffersGiveTheSameTable) {
  // Caches of the least sizes: refills, flushes and the header copy in
  // pieces of 8 bytes, and a key cache of a few pages that must write
  // pages out while keys go in.
  const std::vector<std::string> small = {"--read_buffer_size=8", "--write_buffer_size=8",
                                          "--key_buffer_size=16384"};
  for (const char* format : {"fixed", "dynamic", "compressed"}) {
    SCOPED_TRACE(format);
    if (format == std::string("compressed"))
      make_compressed_table(3000, "key unique 2@0:8; key 2@8:3");
    else if (format == std::string("dynamic"))
      make_table("fields n8 e30 b2; key unique 2@0:8; key 1@f1s", 1000, 13, 200, 300);
    else
      make_table("fields n8 n12; key unique 2@0:8; key 2@8:4", 3000, 13, 200, 500);
    const std::string index = wz_test::read_file(index_file()), data = wz_test::read_file(data_file());
    ASSERT_EQ(torvane({"-o"}).status, 0);
    const std::string expected = wz_test::read_file(data_file());

    wz_test::write_file(index_file(), index);
    wz_test::write_file(data_file(), data);
    std::vector<std::string> options = small;
    options.push_back("-o");
    wz_test::ProgramResult r = torvane(options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(wz_test::read_file(data_file()), expected);
    EXPECT_EQ(index_check(), "");
    EXPECT_TRUE(check_passes());
    std::remove(index_file().c_str());
    std::remove(data_file().c_str());
  }
}

TEST_F(RepTest, WithoutKeysInUseTheRowsAreCopiedOneByOne) {
  struct Case {
    const char* description;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {"fields n8 n12", {"-o"}},
      {"fields n8 n12; key unique 2@0:8", {"-o", "--keys-used=0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    make_table(c.description, 100, 9, 0, 30);
    const std::vector<std::string> before = rows();
    wz_test::ProgramResult r = torvane(c.options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, recovering(70));
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(wz_test::read_file(data_file()).size(), 70u * 20);
    EXPECT_EQ(index_check(), "");
    EXPECT_TRUE(check_passes());
    std::remove(index_file().c_str());
    std::remove(data_file().c_str());
  }
}

TEST_F(RepTest, TheSecondRowOfADuplicatedUniqueKeyIsLeftOut) {
  // Rows "name<i>" and a number; row 10 then takes row 3's name.
  ASSERT_EQ(wz_test::create_table(table(), "fields n12 n8; key unique 1@f0s; key 2@12:8"), 0);
  isam_info* info = nisam_open(table().c_str(), ISAM_MODE_READ_WRITE, 0);
  ASSERT_NE(info, nullptr);
  for (int i = 0; i < 50; i++) {
    std::string row = "name" + std::to_string(i);
    row.resize(12, ' ');
    row += wz_test::le_bytes(1000 + i, 8);
    ASSERT_EQ(nisam_write(info, reinterpret_cast<const uchar*>(row.data())), 0);
  }
  ASSERT_EQ(nisam_close(info), 0);
  std::string data = wz_test::read_file(data_file());
  data.replace(10 * 20, 12, data.substr(3 * 20, 12));
  wz_test::write_file(data_file(), data);
  const std::string index = wz_test::read_file(index_file());
  std::vector<std::string> expected = rows();
  expected.erase(expected.begin() + 10);

  const std::string duplicate =
      "Dupplicate key  1 for record at        200 against new record at         60\n";
  struct Case {
    std::vector<std::string> options;
    std::string out;
  };
  const Case cases[] = {
      {{"-o"}, recovering(50) + duplicate + "Data records: 49\n"},
      // Verbose: the key as well (the image the collation sorts by).
      {{"-o", "-v"}, recovering(50) + duplicate + "Key: \"NAME3\nData records: 49\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    wz_test::write_file(index_file(), index);
    wz_test::write_file(data_file(), data);
    wz_test::ProgramResult r = torvane(c.options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "torvane: warning: 1 records have been removed\n");
    EXPECT_EQ(rows(), expected);
    EXPECT_EQ(index_check(), "");
    EXPECT_TRUE(check_passes());
  }

  // The quick repair cannot leave a row out of a data file it keeps: it
  // stops there, and the table stays as it was.
  wz_test::write_file(index_file(), index);
  wz_test::write_file(data_file(), data);
  wz_test::ProgramResult r = torvane({"-o", "-q"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "- check delete-chain\n" + recovering(50) + duplicate);
  EXPECT_EQ(r.err, not_fixed());
  EXPECT_EQ(wz_test::read_file(index_file()), index);
  EXPECT_EQ(wz_test::read_file(data_file()), data);
}

// Identical copies of two rows' blocks in front of the data file of a
// dynamic table with a blob, as a copied run leaves them: both repairs keep
// the copies, read first, and leave out (-o) or remove from the new data
// file (-r) the originals, read later; every other row stays whole.
TEST_F(RepTest, CopiesOfRowsAheadOfThemKeepTheKeysAndOnlyTheOriginalsGo) {
  make_table("fields n4 e30 b1; key unique 4@f0; key 1@f1s", 12, 3);
  const std::vector<std::string> before = rows();
  // Without updates or deletes every row is one block, in row order.
  const std::vector<std::pair<uint64_t, uint64_t>> spans = block_spans();
  ASSERT_EQ(spans.size(), before.size());
  const std::string data = wz_test::read_file(data_file());
  const std::string copies = data.substr(spans[4].first, spans[4].second) +
                             data.substr(spans[9].first, spans[9].second);
  const std::string damaged = copies + data;
  const std::string index = wz_test::read_file(index_file());
  std::vector<std::string> expected = {before[4], before[9]};
  for (size_t i = 0; i < before.size(); i++)
    if (i != 4 && i != 9) expected.push_back(before[i]);

  for (const char* option : {"-o", "-r"}) {
    SCOPED_TRACE(option);
    wz_test::write_file(index_file(), index);
    wz_test::write_file(data_file(), damaged);
    wz_test::ProgramResult r = torvane({option});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string removed = "torvane: warning: 2 records have been removed\n";
    ASSERT_GE(r.err.size(), removed.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - removed.size()), removed) << r.err;
    EXPECT_EQ(rows(), expected);
    EXPECT_EQ(index_check(), "");
    EXPECT_TRUE(check_passes());
  }
}

TEST_F(RepTest, UnderForceADamagedTableIsRepairedInTheSameRun) {
  make_table("fields n8 n12; key unique 2@0:8; key 2@8:4", 500, 7, 50, 80);
  const std::vector<std::string> before = rows();
  // The first index's root page claims more bytes than a page holds.
  std::string index = wz_test::read_file(index_file());
  const size_t root = wz_test::get_le(index, wz_test::isam_layout::kStateKeyRoots, 4);
  index.replace(root, 2, "\xff\xff");
  wz_test::write_file(index_file(), index);
  ASSERT_FALSE(check_passes());

  wz_test::ProgramResult r = torvane({"-f"});
  // The check's findings, then the repair by re-inserting keys; the
  // check's -1 stays in the exit status.
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("torvane: error: "), std::string::npos) << r.err;
  EXPECT_NE(r.out.find(recovering(420)), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("is not fixed"), std::string::npos) << r.err;
  EXPECT_EQ(rows(), before);
  EXPECT_EQ(index_check(), "");
  EXPECT_TRUE(check_passes());
}

TEST_F(RepTest, AnExistingTemporaryFileIsReplacedOnlyUnderForceAndOnlyWhenRegular) {
  make_table("fields n8 n12; key unique 2@0:8", 60, 6, 0, 10);
  const std::string table_bytes = both_files();
  const std::vector<std::string> before = rows();
  const std::string temp = table() + ".TMD", target = dir_.file("target");
  const std::string cannot = "torvane: error: Can't create new tempfile: '" + temp + "'\n";

  // Without --force an existing file is never touched.
  wz_test::write_file(temp, "someone's file");
  wz_test::ProgramResult r = torvane({"-o"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, cannot + not_fixed());
  EXPECT_EQ(wz_test::read_file(temp), "someone's file");
  EXPECT_EQ(both_files(), table_bytes);

  // With it, a symbolic link planted there is not followed.
  std::remove(temp.c_str());
  wz_test::write_file(target, "the target");
  ASSERT_EQ(symlink(target.c_str(), temp.c_str()), 0);
  r = torvane({"-o", "-f"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, cannot + not_fixed());
  EXPECT_EQ(wz_test::read_file(target), "the target");
  EXPECT_TRUE(S_ISLNK(wz_test::lstat_of(temp).st_mode));
  EXPECT_EQ(both_files(), table_bytes);

  // A regular file left by an earlier run is replaced.
  std::remove(temp.c_str());
  wz_test::write_file(temp, "left by a killed run");
  r = torvane({"-o", "-f"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(wz_test::path_exists(temp));
  EXPECT_EQ(rows(), before);
  EXPECT_EQ(index_check(), "");
  EXPECT_TRUE(check_passes());
}

TEST_F(RepTest, ALinkedTableIsRepairedBesideItsFilesUnlessLinksAreNotFollowed) {
  for (const bool follow : {true, false}) {
    SCOPED_TRACE(follow ? "links followed" : "--no-symlinks");
    wz_test::TempDir real;
    const std::string real_table = real.file("t");
    make_table("fields n8 n12; key unique 2@0:8", 80, 8, 0, 20);
    ASSERT_EQ(std::rename(index_file().c_str(), (real_table + ".ISM").c_str()), 0);
    ASSERT_EQ(std::rename(data_file().c_str(), (real_table + ".ISD").c_str()), 0);
    ASSERT_EQ(symlink((real_table + ".ISM").c_str(), index_file().c_str()), 0);
    ASSERT_EQ(symlink((real_table + ".ISD").c_str(), data_file().c_str()), 0);
    const std::string old_index = wz_test::read_file(index_file());
    const std::string old_data = wz_test::read_file(data_file());
    const std::vector<std::string> before = rows();

    wz_test::ProgramResult r = torvane(follow ? std::vector<std::string>{"-o"}
                                              : std::vector<std::string>{"-o", "-l"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(index_check(), "");
    EXPECT_TRUE(check_passes());
    if (follow) {
      // The real files are repaired; the links go on pointing at them.
      EXPECT_TRUE(S_ISLNK(wz_test::lstat_of(index_file()).st_mode));
      EXPECT_TRUE(S_ISLNK(wz_test::lstat_of(data_file()).st_mode));
      EXPECT_EQ(wz_test::read_file(real_table + ".ISD").size(), 60u * 20);
    } else {
      // Both links are replaced by the new files; the files they named are
      // left as they were.
      EXPECT_TRUE(S_ISREG(wz_test::lstat_of(index_file()).st_mode));
      EXPECT_TRUE(S_ISREG(wz_test::lstat_of(data_file()).st_mode));
      EXPECT_EQ(wz_test::read_file(real_table + ".ISM"), old_index);
      EXPECT_EQ(wz_test::read_file(real_table + ".ISD"), old_data);
    }
    for (const std::string& stem : {table(), real_table})
      for (const char* ext : {".TMD", ".TMM"}) EXPECT_FALSE(wz_test::path_exists(stem + ext));
    std::remove(index_file().c_str());
    std::remove(data_file().c_str());
  }
}

TEST_F(RepTest, AWriteErrorLeavesTheTableAsItWas) {
  make_table("fields n8 n12; key unique 2@0:8; key 2@8:4", 3000, 12, 0, 300);
  const std::string table_bytes = both_files();
  // The new data file may not grow past 16 KB; the signal that would end
  // the process is ignored, so the write fails with EFBIG.
  wz_test::write_file(dir_.file("limit.py"),
                      "import os, resource, signal, sys\n"
                      "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
                      "resource.setrlimit(resource.RLIMIT_FSIZE, (16384, 16384))\n"
                      "os.execv(sys.argv[1], sys.argv[1:])\n");
  wz_test::ProgramRun run;
  run.program = "python3";
  run.args = {dir_.file("limit.py"), wz_test::built_program("programs/torvane/torvane"), "-o",
              table()};
  run.env = {"HOME=" + dir_.path()};
  wz_test::ProgramResult r = wz_test::run_program(run);
  // The first write past the limit fails the repair with the system's
  // reason: the copy of the index it rebuilds, or the new data file.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(std::regex_search(r.err, std::regex("torvane: error: .*\\b27\\b"))) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - not_fixed().size()), not_fixed());
  EXPECT_EQ(both_files(), table_bytes);
  EXPECT_FALSE(wz_test::path_exists(table() + ".TMD"));
}

}  // namespace

namespace {

// The blocks of each row of a dynamic table, from the Python reader.
std::vector<std::vector<uint64_t>> chains_of(const std::vector<std::string>& lines) {
  std::vector<std::vector<uint64_t>> chains;
  for (const std::string& line : lines) {
    std::istringstream in(line);
    chains.emplace_back();
    for (uint64_t pos; in >> pos;) chains.back().push_back(pos);
  }
  return chains;
}

TEST_F(RepTest, ARowWhoseLaterBlockIsDamagedIsLeftOutAndLaterRowsFound) {
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"-o"}, std::vector<std::string>{"-e", "-o"},
        std::vector<std::string>{"-o", "-q"}}) {
    SCOPED_TRACE(testing::PrintToString(options));
    make_table("fields n8 e20 p10 z6 b2; key unique 2@0:8", 200, 5, 100, 20);
    std::vector<std::string> expected = rows();
    const std::vector<std::vector<uint64_t>> chains = chains_of(rows("--chains"));
    size_t lost = 0;
    while (lost < chains.size() && chains[lost].size() < 2) lost++;
    ASSERT_LT(lost, chains.size()) << "no row of two blocks";
    expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(lost));
    // The type of the row's second block becomes one no block has.
    std::string data = wz_test::read_file(data_file());
    const uint64_t damaged = chains[lost][1];
    data[damaged] = static_cast<char>(200);
    wz_test::write_file(data_file(), data);
    const std::string table_bytes = both_files();

    wz_test::ProgramResult r = torvane(options);
    if (options.back() == "-q") {
      // The quick repair cannot step over damage in the data file it
      // keeps: it stops there, and the table stays as it was.
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.out.find("Wrong bytesec: 200-"), std::string::npos) << r.out;
      EXPECT_EQ(r.err, not_fixed());
      EXPECT_EQ(both_files(), table_bytes);
      std::remove(index_file().c_str());
      std::remove(data_file().c_str());
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    // The damage is reported first; under --extend-check every byte after
    // a row's header is looked at, and what that finds comes before it.
    if (options.size() == 1) {
      const std::string first = recovering(180) + "Wrong bytesec: 200-";
      EXPECT_EQ(r.out.substr(0, first.size()), first) << r.out;
      EXPECT_NE(r.out.find(" at " + std::string(10 - std::to_string(damaged).size(), ' ') +
                           std::to_string(damaged) + "; Skipped\n"),
                std::string::npos)
          << r.out;
    }
    EXPECT_EQ(rows(), expected);
    EXPECT_EQ(index_check(), "");
    EXPECT_TRUE(check_passes());
    std::remove(index_file().c_str());
    std::remove(data_file().c_str());
  }
}

TEST_F(RepTest, ARowLongerThanTheDataFileIsABadRowAndTakesNoBuffer) {
  // With a blob of 4 length bytes no row length is too long for the table:
  // only the file bounds it.
  make_table("fields n8 b4; key unique 2@0:8", 20, 3);
  const std::vector<std::string> before = rows();
  // Behind the rows, the linked first block of a row of 16 MB: 40 bytes of
  // it here, the rest said to follow at 0 (where another row starts).
  std::string data = wz_test::read_file(data_file());
  const uint64_t at = data.size();
  data += std::string("\x08\xf0\xff\xff\x28\x00\x00", 7) + wz_test::le_bytes(0, 4) +
          std::string(40, '\0');
  wz_test::write_file(data_file(), data);

  // A buffer for the row would exceed what the sanitizer lets this run
  // allocate.
  wz_test::ProgramResult r = torvane(
      {"-o"}, {"ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, recovering(20) + "Wrong bytesec:   8-240-255 at " +
                       std::string(10 - std::to_string(at).size(), ' ') + std::to_string(at) +
                       "; Skipped\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(rows(), before);
  EXPECT_EQ(index_check(), "");
  EXPECT_TRUE(check_passes());
}

TEST_F(RepTest, RowsOfPackedLength65532And65533AreStoredAsTheirBlocks) {
  // One 4-byte number and one blob with 2 length bytes: a row packs into a
  // flag byte, the number, the length and the blob's bytes.
  ASSERT_EQ(wz_test::create_table(table(), "fields n4 b2; key unique 2@0:4"), 0);
  isam_info* info = nisam_open(table().c_str(), ISAM_MODE_READ_WRITE, 0);
  ASSERT_NE(info, nullptr);
  const uint32_t blob_lengths[] = {65532 - 7, 65533 - 7, 17 - 7};
  for (uint32_t i = 0; i < 3; i++) {
    const std::string blob = wz_test::byte_pattern(blob_lengths[i], i);
    uint32_t ref = 0;
    ASSERT_EQ(nisam_blob_register(info, reinterpret_cast<const uchar*>(blob.data()),
                                  blob_lengths[i], &ref),
              0);
    const std::string row = wz_test::le_bytes(i + 1, 4) + wz_test::le_bytes(blob_lengths[i], 2) +
                            wz_test::le_bytes(ref, 4);
    ASSERT_EQ(nisam_write(info, reinterpret_cast<const uchar*>(row.data())), 0) << wz_errno;
  }
  ASSERT_EQ(nisam_close(info), 0);
  const std::vector<std::string> before = rows();
  // 65532 bytes need a block of 65535, whose 3-byte lengths leave the last
  // 8 bytes to a second block (of the least length, 20); 65533 bytes fit
  // one block of 65537.
  const std::vector<std::string> blocks = {"0 8 65535", "65535 11 20", "65555 5 65537",
                                           "131092 1 20"};
  ASSERT_EQ(rows("--blocks"), blocks) << "the engine's own writes";

  // --block-search names the row that uses the block.
  wz_test::ProgramResult r = torvane({"-o", "-b", "65535"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, recovering(3) + "Block: 65535 used by record at 0\n");
  EXPECT_EQ(rows("--blocks"), blocks);
  EXPECT_EQ(rows(), before);
  EXPECT_EQ(index_check(), "");
  EXPECT_TRUE(check_passes());
}

}  // namespace

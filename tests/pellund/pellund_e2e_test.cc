// The built pellund on real tables in a private folder: the compressed
// table's files against Python and the header oracle, its rows read back
// through the engine and checked by torvane; refusals, backup, temporary
// folder (also the table's own, named through a link), planted files,
// joins, the row-length prefix, test mode, the silent switch on a
// terminal, names on a terminal, and locks held by another process; and
// the program's logic run in-process against the built program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "programs/pellund/pellund.h"
#include "runtime/wz_sys.h"
#include "tests/engine/engine_fixture.h"
#include "tests/pellund/pellund_run.h"

namespace {

using pellund_test::main_rows;
using pellund_test::ProgramTest;
using pellund_test::without;

const std::string kReminder = "Remember to run torvane -rq on compressed databases\n";

class PellundE2ETest : public ProgramTest {
 protected:
  // XOR of the rows' checksums, from Python.
  uint32_t python_stamp(const std::vector<std::string>& rows) {
    std::string lines;
    for (const std::string& r : rows) lines += wz_test::hex(r) + "\n";
    wz_test::write_file(home_.file("rows"), lines);
    int status = -1;
    const std::string out = wz_test::run_command(
        "python3 '" + wz_test::source_dir() + "/tests/pellund/rows_checksum.py' '" +
            home_.file("rows") + "'",
        &status);
    EXPECT_EQ(status, 0);
    return static_cast<uint32_t>(std::stoul(out));
  }

  void expect_rows(const std::string& table, const std::vector<std::string>& rows) {
    int error = 0;
    EXPECT_EQ(rows_of(table, &error), rows);
    EXPECT_EQ(error, 0);
  }
};

TEST_F(PellundE2ETest, CompressesTableIntoFilesTheEngineReadsBack) {
  const std::vector<std::string> rows = main_rows(100);
  make_table("t", pellund_test::kMainTable, rows, {7});
  const std::vector<std::string> live = without(rows, {7});
  engine_test::HeaderFields before = engine_test::read_header_oracle(path("t.ISM"));

  wz_test::ProgramResult r = pellund({path("t")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kReminder);
  EXPECT_EQ(r.err, "");

  EXPECT_EQ(wz_test::hex(file("t.ISD").substr(0, 4)), "fefe0601");
  engine_test::HeaderFields after = engine_test::read_header_oracle(path("t.ISM"));
  EXPECT_EQ(static_cast<int64_t>(file("t.ISM").size()), before["base.key_start"]);
  EXPECT_EQ(after["state.keys_in_use"], 0);
  EXPECT_EQ(after["state.records"], 99);
  EXPECT_EQ(after["state.deleted"], 0);
  EXPECT_EQ(after["state.data_file_length"] + 7, static_cast<int64_t>(file("t.ISD").size()));
  EXPECT_EQ(after["state.writer_stamp"], python_stamp(live));
  EXPECT_EQ(after["header.options"] & 0x8004, 0x8004);
  // Nothing else is left beside the table.
  EXPECT_FALSE(exists("t.TMD"));
  EXPECT_FALSE(exists("t.TMM"));
  EXPECT_FALSE(exists("t.OLD"));

  expect_rows("t", live);
  wz_test::ProgramResult check = torvane({"-e", path("t")});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

TEST_F(PellundE2ETest, TorvaneRebuildsTheKeysOfACompressedTable) {
  const std::vector<std::string> rows = main_rows(100);
  make_table("t", pellund_test::kMainTable, rows, {7});
  ASSERT_EQ(pellund({path("t")}).status, 0);
  wz_test::ProgramResult repair = torvane({"-rq", path("t")});
  EXPECT_EQ(repair.status, 0) << repair.out << repair.err;
  wz_test::ProgramResult check = torvane({"-e", path("t")});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  expect_rows("t", without(rows, {7}));
}

// The reminder follows the tables whose compressed state was written: one
// with keys in the run, alone or among keyless ones; none for keyless
// tables or a join of them.
TEST_F(PellundE2ETest, ReminderOnlyForTablesWithKeys) {
  const std::string keyless = "fields n5 e20 n8 n6";
  struct Case {
    std::vector<std::string> args;
    bool reminded;
  };
  const Case cases[] = {
      {{"a"}, false},
      {{"k"}, true},
      {{"a", "k", "b"}, true},
      {{"-j", "j", "a", "b"}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string run = std::to_string(n++);
    std::vector<std::string> args;
    for (const std::string& word : c.args) {
      if (word == "-j") {
        args.push_back(word);
        continue;
      }
      const bool keyed = word == "k";
      if (word != "j") make_table(word + run, keyed ? pellund_test::kMainTable : keyless,
                                  main_rows(100));
      args.push_back(path(word + run));
    }
    SCOPED_TRACE(args.back());
    const wz_test::ProgramResult r = pellund(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.reminded ? kReminder : "");
  }
}

TEST_F(PellundE2ETest, UnpackingGivesBackTheDataFile) {
  make_table("t", pellund_test::kMainTable, main_rows(100));
  const std::string data = file("t.ISD");
  ASSERT_EQ(pellund({path("t")}).status, 0);
  wz_test::ProgramResult unpack = torvane({"-u", "-r", path("t")});
  EXPECT_EQ(unpack.status, 0) << unpack.out << unpack.err;
  EXPECT_TRUE(file("t.ISD") == data) << "cmp: the unpacked data file differs";
}

// The refusals and what --force changes, each on a table of its own.
TEST_F(PellundE2ETest, RefusalsAndForce) {
  make_table("one", pellund_test::kMainTable, main_rows(1));
  make_table("small", pellund_test::kMainTable, main_rows(20));  // 780 data bytes
  make_table("blobs", "fields n5 b2", {});
  make_table("empty", pellund_test::kMainTable, {});
  make_table("twice", pellund_test::kMainTable, main_rows(100));
  ASSERT_EQ(pellund({path("twice")}).status, 0);

  struct Case {
    std::vector<std::string> args;
    std::string err;
    int status;
  };
  const Case cases[] = {
      {{path("one")}, path("one") + " is too small to compress\n", 2},
      {{path("small")}, path("small") + " is too small to compress\n", 2},
      {{path("blobs")}, path("blobs") + " has blobs, can't pack it\n", 2},
      {{"-f", path("blobs")}, path("blobs") + " has blobs, can't pack it\n", 2},
      {{path("twice")}, path("twice") + " is already compressed\n", 2},
      {{path("none")}, path("none") + " gave error 2 on open\n", 2},
  };
  for (const Case& c : cases) {
    wz_test::ProgramResult r = pellund(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back();
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }

  // One refused table fails the run; the others are still compressed.
  wz_test::ProgramResult r = pellund({path("one"), path("empty")});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, kReminder);

  // Force compresses the small table and recompresses the compressed one.
  const std::string before = file("twice.ISD");
  r = pellund({"-f", "-v", path("one"), path("twice")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Recompressing already compressed table\n"), std::string::npos) << r.out;
  EXPECT_EQ(file("twice.ISD"), before);  // the same rows give the same file
  expect_rows("twice", main_rows(100));
  expect_rows("one", main_rows(1));
}

TEST_F(PellundE2ETest, EmptyTableIsSavedCompressed) {
  make_table("empty", pellund_test::kMainTable, {});
  wz_test::ProgramResult r = pellund({"-v", path("empty")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Empty file saved in compressed format\n"), std::string::npos) << r.out;
  EXPECT_EQ(wz_test::hex(file("empty.ISD").substr(0, 4)), "fefe0601");
  expect_rows("empty", {});
}

TEST_F(PellundE2ETest, BackupKeepsOldDataFileAndGivesItsStatusToTheNew) {
  make_table("t", pellund_test::kMainTable, main_rows(100));
  const std::string old_data = file("t.ISD");
  ASSERT_EQ(chmod(path("t.ISD").c_str(), 0604), 0);
  const struct utimbuf times {1577836800, 1577836800};  // 2020-01-01
  ASSERT_EQ(utime(path("t.ISD").c_str(), &times), 0);

  wz_test::ProgramResult r = pellund({"-b", path("t")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(file("t.OLD"), old_data);
  const struct stat now = wz_test::lstat_of(path("t.ISD"));
  const struct stat old = wz_test::lstat_of(path("t.OLD"));
  EXPECT_NE(now.st_ino, old.st_ino);
  EXPECT_EQ(now.st_mode & 07777, 0604u);
  EXPECT_EQ(now.st_uid, old.st_uid);
  EXPECT_EQ(now.st_mtime, 1577836800);
  expect_rows("t", main_rows(100));
}

TEST_F(PellundE2ETest, TemporaryFolder) {
  make_table("t", pellund_test::kMainTable, main_rows(100));
  wz_test::TempDir tmp;
  // Traced (each descriptor shown with its file's path, as the file is
  // opened relative to the folder held): the rows go to the temporary
  // folder, which is empty after.
  int status = -1;
  wz_test::run_command("HOME='" + home_.path() + "' ASAN_OPTIONS=detect_leaks=0 strace -f -y -e trace=openat -o '" +
                           home_.file("trace") + "' '" +
                           wz_test::built_program("programs/pellund/pellund") + "' -T '" +
                           tmp.path() + "' '" + path("t") + "'",
                       &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(wz_test::read_file(home_.file("trace")).find(tmp.path() + "/t.TMD"),
            std::string::npos);
  EXPECT_EQ(wz_test::run_command("ls -A '" + tmp.path() + "'"), "");
  EXPECT_FALSE(exists("t.TMD"));
  EXPECT_EQ(wz_test::hex(file("t.ISD").substr(0, 4)), "fefe0601");
  expect_rows("t", main_rows(100));

  // A value that does not fit with its "/" is an option error.
  make_table("u", pellund_test::kMainTable, main_rows(100));
  const std::string before = file("u.ISD");
  wz_test::ProgramResult r = pellund({"--tmpdir=" + std::string(1023, 'd'), path("u")});
  EXPECT_EQ(r.status, 9);  // as for any value an option cannot take
  EXPECT_NE(r.err.find("--tmpdir"), std::string::npos) << r.err;
  EXPECT_EQ(file("u.ISD"), before);
}

// A temporary folder that is the table's own, named through a link to it:
// the rows are written beside the table, as without the option.
TEST_F(PellundE2ETest, TemporaryFolderThatIsTheTablesOwn) {
  wz_test::TempDir links;
  const std::string link = links.file("table");
  ASSERT_EQ(symlink(dir_.path().c_str(), link.c_str()), 0);
  for (const std::string& tmp_dir : {link + "/", link}) {
    SCOPED_TRACE(tmp_dir);
    make_table("t", pellund_test::kMainTable, main_rows(100));
    wz_test::ProgramResult r = pellund({"--tmpdir=" + tmp_dir, path("t")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, kReminder);
    EXPECT_FALSE(exists("t.TMD"));
    EXPECT_EQ(wz_test::hex(file("t.ISD").substr(0, 4)), "fefe0601");
    expect_rows("t", main_rows(100));
    for (const char* name : {"t.ISM", "t.ISD", "t.TMD"}) unlink(path(name).c_str());
  }
}

TEST_F(PellundE2ETest, FilesPlantedUnderTheTemporaryName) {
  make_table("t", pellund_test::kMainTable, main_rows(100));
  const std::string data = file("t.ISD");
  wz_test::write_file(path("t.TMD"), "left over");

  wz_test::ProgramResult r = pellund({path("t")});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("Can't create/write to file '" + path("t.TMD") + "' (Errcode: 17)"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Aborted: " + path("t.ISD") + " is not compressed\n"), std::string::npos);
  EXPECT_EQ(file("t.TMD"), "left over");
  EXPECT_EQ(file("t.ISD"), data);

  r = pellund({"-f", path("t")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(exists("t.TMD"));
  expect_rows("t", main_rows(100));

  // A symbolic link is never followed nor removed, even with --force.
  make_table("u", pellund_test::kMainTable, main_rows(100));
  wz_test::write_file(home_.file("target"), "victim");
  ASSERT_EQ(symlink(home_.file("target").c_str(), path("u.TMD").c_str()), 0);
  r = pellund({"-f", path("u")});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(wz_test::read_file(home_.file("target")), "victim");
  EXPECT_TRUE(S_ISLNK(wz_test::lstat_of(path("u.TMD")).st_mode));
  expect_rows("u", main_rows(100));
}

TEST_F(PellundE2ETest, JoinReadsTablesInArgumentOrder) {
  const std::vector<std::string> a = main_rows(40, 0), b = main_rows(30, 100), c = main_rows(50, 200);
  make_table("a", pellund_test::kMainTable, a, {3});
  make_table("b", pellund_test::kMainTable, b);
  make_table("c", pellund_test::kMainTable, c, {0, 49});
  const auto before = snapshot();

  wz_test::ProgramResult r = pellund({"-j", path("new"), path("a"), path("b"), path("c")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kReminder);
  std::vector<std::string> all = without(a, {3});
  all.insert(all.end(), b.begin(), b.end());
  const std::vector<std::string> c_live = without(c, {0, 49});
  all.insert(all.end(), c_live.begin(), c_live.end());
  expect_rows("new", all);
  EXPECT_EQ(engine_test::read_header_oracle(path("new.ISM"))["state.records"], 117);
  EXPECT_EQ(engine_test::read_header_oracle(path("new.ISM"))["state.writer_stamp"],
            python_stamp(all));
  // The inputs are as they were; the new table's files are all that came.
  auto after = snapshot();
  EXPECT_EQ(after.erase("new.ISM") + after.erase("new.ISD"), 2u);
  EXPECT_EQ(after, before);

  // The new table exists now: without --force it is not overwritten.
  r = pellund({"-j", path("new"), path("a"), path("b")});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("Aborted: " + path("new") + " is not compressed"), std::string::npos);
  expect_rows("new", all);
  // With --force it is, but never into one of its inputs.
  r = pellund({"-f", "-j", path("new"), path("b")});
  EXPECT_EQ(r.status, 0) << r.err;
  expect_rows("new", b);
  r = pellund({"-f", "-j", path("a"), path("a"), path("b")});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(snapshot().at("a.ISD"), before.at("a.ISD"));
  EXPECT_EQ(snapshot().at("a.ISM"), before.at("a.ISM"));
}

TEST_F(PellundE2ETest, AJoinsTargetThatIsALinkIsNotFollowed) {
  // The target's names are links to a table of their own: the join makes
  // new files under the names, and never writes into the files they lead to.
  make_table("a", pellund_test::kMainTable, main_rows(40));
  make_table("b", pellund_test::kMainTable, main_rows(30, 100));
  make_table("real", pellund_test::kMainTable, main_rows(5, 300));
  ASSERT_EQ(symlink(path("real.ISM").c_str(), path("j.ISM").c_str()), 0);
  ASSERT_EQ(symlink(path("real.ISD").c_str(), path("j.ISD").c_str()), 0);
  const auto before = snapshot();
  for (const std::vector<std::string>& force : {std::vector<std::string>{}, {"-f"}}) {
    SCOPED_TRACE(force.empty() ? "without --force" : "with --force");
    std::vector<std::string> args = force;
    args.insert(args.end(), {"-j", path("j"), path("a"), path("b")});
    wz_test::ProgramResult r = pellund(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("'" + path("j.ISM") + "'"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Aborted: " + path("j") + " is not compressed"), std::string::npos);
    EXPECT_TRUE(snapshot() == before) << "files of the folder changed";
    EXPECT_TRUE(S_ISLNK(wz_test::lstat_of(path("j.ISM")).st_mode));
  }
}

TEST_F(PellundE2ETest, JoinRefusesDifferentLayouts) {
  make_table("a", pellund_test::kMainTable, main_rows(40));
  make_table("b", "fields n5 e20 n8 n7", std::vector<std::string>(3, std::string(40, 'x')));
  make_table("c", "fields n5 e20 z8 n6", std::vector<std::string>(3, std::string(39, 'x')));
  const auto before = snapshot();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"-j", path("new"), path("a"), path("b")}, "'" + path("a") + "' and '" + path("b") + "'"},
      {{"-j", path("new"), path("a"), path("c")}, "'" + path("a") + "' and '" + path("c") + "'"},
  };
  for (const Case& c : cases) {
    wz_test::ProgramResult r = pellund(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "pellund: Tables " + c.err + " are not identical\n");
    EXPECT_EQ(snapshot(), before);
  }
  // With --force the declared types are not compared, the lengths are.
  wz_test::ProgramResult r = pellund({"-f", "-j", path("new"), path("a"), path("c")});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(PellundE2ETest, RowLengthPrefix) {
  // Rows of 600 bytes of varied text: longer than a 1-byte prefix holds.
  std::vector<std::string> rows;
  for (size_t i = 0; i < 40; i++) {
    std::string row = pellund_test::main_row(i).substr(0, 5);
    row += wz_test::byte_pattern(595, static_cast<unsigned>(i));
    rows.push_back(row);
  }
  make_table("t", "fields n5 n595", rows);
  const std::string data = file("t.ISD");

  wz_test::ProgramResult r = pellund({"-p1", path("t")});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("Error: Found record with packed-length: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(", max is: 256\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Aborting: " + path("t.ISD") + " is not compressed\n"), std::string::npos);
  EXPECT_EQ(file("t.ISD"), data);
  // The new data file stays, as written so far; the new index was never made.
  EXPECT_TRUE(exists("t.TMD"));
  EXPECT_FALSE(exists("t.TMM"));

  r = pellund({"-f", "-v", "-p3", path("t")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Record-length is 3 bytes, could have been 2 bytes\nYou can change this by "
                       "using -p=2 next time you pack this file\n"),
            std::string::npos)
      << r.out;
  expect_rows("t", rows);
}

TEST_F(PellundE2ETest, TestModeChangesNothing) {
  make_table("t", pellund_test::kMainTable, main_rows(100), {5});
  make_table("u", pellund_test::kMainTable, main_rows(50));
  const auto before = snapshot();
  const std::string sums = wz_test::run_command("cd '" + dir_.path() + "' && md5sum *");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  wz_test::ProgramResult r = pellund({"-t", path("t")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Compressing " + path("t.ISD") + ": (99 records)\n"), std::string::npos);
  EXPECT_NE(r.out.find("%     \n"), std::string::npos) << r.out;
  r = pellund({"-t", "-j", path("new"), path("t"), path("u")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(wz_test::run_command("cd '" + dir_.path() + "' && md5sum *"), sums);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(PellundE2ETest, SilentOnATerminalPrintsNoProgress) {
  make_table("t", pellund_test::kMainTable, main_rows(2500));
  make_table("u", pellund_test::kMainTable, main_rows(2500));
  const std::string program = wz_test::built_program("programs/pellund/pellund");
  auto on_terminal = [&](const std::string& args) {
    return wz_test::run_command("HOME='" + home_.path() + "' script -qec \"'" + program + "' " +
                                args + "\" /dev/null");
  };
  // Without it the counts show, so the check below can fail.
  EXPECT_NE(on_terminal("'" + path("t") + "'").find("1000\r"), std::string::npos);
  const std::string out = on_terminal("-s '" + path("u") + "'");
  EXPECT_EQ(out.find("1000\r"), std::string::npos) << out;
  EXPECT_EQ(out.find("Remember"), std::string::npos) << out;
  expect_rows("u", main_rows(2500));
}

// The names of tables in pellund's reports and refusals, on a terminal:
// control bytes and bytes outside UTF-8 as \xNN; through pipes, the bytes
// as they are.
TEST_F(PellundE2ETest, NamesOnATerminal) {
  // ESC ] ... BEL sets the window title; 0x9b is the one-byte CSI.
  const std::string name = "t\x1b]0;x\x07\x9b" "y";
  const std::string shown = "t\\x1b]0;x\\x07\\x9by";
  make_table(name, pellund_test::kMainTable, main_rows(100));
  make_table("s" + name, pellund_test::kMainTable, main_rows(20));
  const std::string index = file(name + ".ISM"), data = file(name + ".ISD");
  struct Case {
    std::string table;
    std::string out, err;  // parts of the output, "@" standing for the table
  };
  const Case cases[] = {
      {name, "Compressing @.ISD: (100 records)\n", ""},
      {"s" + name, "", "@ is too small to compress\n"},
      {"n" + name, "", "@ gave error 2 on open\n"},
  };
  auto with = [](std::string text, const std::string& as) {
    for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, as);
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table.substr(0, 1));
    wz_test::ProgramRun run;
    run.program = wz_test::built_program("programs/pellund/pellund");
    run.argv0 = "pellund";
    run.args = {"-v", path(c.table)};
    run.env = {"HOME=" + home_.path()};
    const std::string shown_table =
        dir_.file(c.table.substr(0, c.table.size() - name.size()) + shown);
    for (const bool terminal : {false, true}) {
      SCOPED_TRACE(terminal ? "terminal" : "pipe");
      wz_test::write_file(path(name + ".ISM"), index);
      wz_test::write_file(path(name + ".ISD"), data);
      wz_test::ProgramResult r =
          wz_test::run_program(terminal ? wz_test::on_terminal(run, "out,err") : run);
      const std::string as = terminal ? shown_table : path(c.table);
      EXPECT_NE(r.out.find(with(c.out, as)), std::string::npos) << r.out;
      EXPECT_NE(r.err.find(with(c.err, as)), std::string::npos) << r.err;
      if (terminal) {
        for (const std::string* text : {&r.out, &r.err})
          EXPECT_EQ(text->find_first_of("\x1b\x9b"), std::string::npos) << *text;
      }
    }
  }
}

TEST_F(PellundE2ETest, TableLockedByAnotherProcess) {
  make_table("t", pellund_test::kMainTable, main_rows(100));
  isam_info* holder = nisam_open(path("t").c_str(), ISAM_MODE_READ_WRITE, 0);
  ASSERT_NE(holder, nullptr);
  ASSERT_EQ(nisam_lock_database(holder, ISAM_LOCK_WRITE), 0);

  const auto start = std::chrono::steady_clock::now();
  wz_test::ProgramResult r = pellund({path("t")});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find(path("t") + " gave error "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" on open\n"), std::string::npos) << r.err;
  // The bounded wait of a lock that is not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

  wz_test::ProgramResult waited;
  std::thread waiter([&] { waited = pellund({"-w", path("t")}); });
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(nisam_lock_database(holder, ISAM_LOCK_NONE), 0);
  EXPECT_EQ(nisam_close(holder), 0);
  waiter.join();
  EXPECT_EQ(waited.status, 0) << waited.err;
  expect_rows("t", main_rows(100));
}

// pellund's logic run in-process with streams of its own prints on them
// what the built program prints on its standard output and error: the
// reports of the statistics, the choice, the trees and the encoder
// included.  Nothing of it reaches descriptors 1 and 2, where only the
// runtime's usage report goes (-t reports as -v does).
TEST_F(PellundE2ETest, ReportsGoThroughTheRunsStreams) {
  std::vector<std::string> long_rows;  // 600 bytes: longer than a 1-byte prefix holds
  for (size_t i = 0; i < 40; i++)
    long_rows.push_back(pellund_test::main_row(i).substr(0, 5) +
                        wz_test::byte_pattern(595, static_cast<unsigned>(i)));
  make_table("t", pellund_test::kMainTable, main_rows(300), {7});
  make_table("l", "fields n5 n595", long_rows);
  struct Case {
    std::vector<std::string> args;
    const char* report;  // a report of a pack module that must be among them
  };
  const Case cases[] = {
      {{"-v", "-t", path("t")}, "\nOriginal trees:  "},
      {{"-t", "-p1", path("l")}, "Error: Found record with packed-length: "},
  };
  auto contents = [](FILE* f) {
    std::string text(1 << 16, '\0');
    const ssize_t n = pread(fileno(f), text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const wz_test::ProgramResult built = pellund(c.args);
    std::vector<std::string> words{"pellund"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    FILE* out = tmpfile();
    FILE* err = tmpfile();
    ASSERT_TRUE(out && err);
    cli_run run{out, err, 0, nullptr, nullptr};
    wz_test::CaptureFd fd1(1);
    wz_test::CaptureFd fd2(2);
    const int status = pellund_main(&run, static_cast<int>(words.size()), argv.data());
    const std::string past_out = fd1.finish();
    const std::string past_err = fd2.finish();
    // The run ended the runtime this test program keeps up throughout.
    ASSERT_EQ(wz_init(), 0);
    wz_progname = "wztest";
    const std::string run_out = contents(out);
    const std::string run_err = contents(err);
    fclose(out);
    fclose(err);

    EXPECT_EQ(status, built.status);
    EXPECT_NE((run_out + run_err).find(c.report), std::string::npos) << run_out << run_err;
    EXPECT_EQ(run_out, built.out);
    // The built program's standard error ends with the usage report.
    EXPECT_EQ(built.err.compare(0, run_err.size(), run_err), 0) << built.err;
    EXPECT_EQ(past_out, "");
    EXPECT_EQ(past_err.rfind("\nUser time ", 0), 0u) << past_err;
  }
}

}  // namespace

// torvane on a table in a folder that someone else can write: the table's
// owner, an ordinary user (here the tests' other user), while torvane runs
// as root, or another user runs torvane on a table it does not own.
//
//   * A new file's name replaced by a link to a victim file, right after
//     the file was created or right after it was first forced to disk
//     (the preloaded crash_shim.cc plays the folder's owner): the victim
//     keeps its owner, mode and bytes, the run fails naming the file, and
//     the table is as it was.
//   * A data file that is a link, planted by the table's owner, to a file
//     only root may read: refused, nothing read from it into the table.
//   * Tables whose files are links into one folder or two, with links
//     followed and with -l: whole afterwards (the check passes, the rows
//     are the old ones); followed, the links stay and their targets are
//     the table; with -l, the links are replaced and their targets are
//     left byte for byte as they were.
//   * Links to files named otherwise than a table's files: the new files
//     take the places of the files the links lead to.
//   * Under umask 022 a 0600 table's new files are 0600 from their
//     creation on (the shim logs their mode then), and so is the result.
//   * The other user running a repair or sort on a table it can write but
//     does not own: refused before anything changes.  On its own table it
//     works, and the files keep their owner and mode.
//   * Once the new file exists, the table's file it is to replace turned
//     into a link of the other user's: to a set-user-ID program of root's
//     (the table the other user's), or to a file of his own anyone may
//     read (root's private table in a folder anyone may write).  Nothing
//     is renamed over the link, the run fails naming the file, the link's
//     target keeps its owner, mode and bytes, no file ends set-user-ID and
//     none of the table's rows become his.
//   * A folder on the way to the table's data file (its owner's, behind
//     his link) swapped, once the table is open and locked, for a link to
//     a folder only root may enter: nothing is made or replaced there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/program_run.h"
#include "tests/support/test_support.h"
#include "tests/torvane/repair_fixture.h"

namespace {

using torvane_test::RepairTest;

// The table of these tests: dynamic rows, two indexes, rows updated and
// deleted, so that every repair and sort writes files that differ from
// the old ones.
constexpr const char* kTable = "fields n8 e40 z6; key unique 2@0:8; key 1@f1s";

class RepairFilesTest : public RepairTest {
 protected:
  // torvane with the shim preloaded and its settings, on the fixture's
  // table or on `on`.
  wz_test::ProgramResult shimmed(const std::vector<std::string>& args,
                                 std::vector<std::string> settings, const std::string& on = "") {
    settings.insert(settings.end(), {"LD_PRELOAD=" WZ_CRASH_SHIM,
                                     "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"});
    return on.empty() ? torvane(args, settings) : torvane_on(args, on, settings);
  }

  // torvane (as root) on another table than the fixture's.
  wz_test::ProgramResult torvane_on(std::vector<std::string> args, const std::string& table,
                                    std::vector<std::string> env = {}) {
    wz_test::ProgramRun run;
    run.program = wz_test::built_program("programs/torvane/torvane");
    run.argv0 = "torvane";
    run.args = std::move(args);
    run.args.push_back(table);
    run.env = std::move(env);
    run.env.push_back("HOME=" + dir_.path());
    return wz_test::run_program(run);
  }

  // torvane run by the other user on `table`.
  wz_test::ProgramResult torvane_as_other(std::vector<std::string> args,
                                          const std::string& table) {
    wz_test::ProgramRun run;
    run.program = wz_test::built_program("programs/torvane/torvane");
    run.args = std::move(args);
    run.args.push_back(table);
    run.env = {"HOME=" + dir_.path(), "ASAN_OPTIONS=detect_leaks=0"};
    return wz_test::run_program(wz_test::as_other_user(run));
  }

  // The folder and the table become the other user's; the folder can be
  // entered by anyone.
  void give_to_other(const std::vector<std::string>& names) {
    for (const std::string& name : names)
      ASSERT_EQ(lchown(name.c_str(), wz_test::kOtherUser, wz_test::kOtherUser), 0) << name;
  }

  // A file only root may read, in a folder of root's.
  std::string make_victim() {
    const std::string victim = wz_test::make_victim(vault_.path());
    EXPECT_FALSE(victim.empty());
    return victim;
  }

  void keep_table() {
    kept_index_ = wz_test::read_file(index_file());
    kept_data_ = wz_test::read_file(data_file());
    kept_rows_ = sorted(rows());
  }
  void restore_table(bool other_owns) {
    for (const char* ext : {".TMD", ".TMM", ".ISM", ".ISD"}) std::remove((table() + ext).c_str());
    wz_test::write_file(index_file(), kept_index_);
    wz_test::write_file(data_file(), kept_data_);
    if (other_owns) give_to_other({index_file(), data_file()});
  }

  // An operation whose new file replaces one of the table's files: the new
  // file made, and the table's file it is to replace.
  struct Replacement {
    std::vector<std::string> args;
    const char* made;
    const char* replaced;
    bool old_format;  // the index file of an older format: re-created first
  };
  // The operations that replace a table's file: the data file, once the
  // new data file is made (the repairs write their copy of the index
  // first); the index file, once the new index file is made, and a
  // re-created index file (--analyze on a table of an older format).
  static inline const Replacement kReplacements[] = {{{"-r"}, ".TMD", ".ISD", false},
                                                     {{"-o"}, ".TMD", ".ISD", false},
                                                     {{"-R", "1"}, ".TMD", ".ISD", false},
                                                     {{"-S"}, ".TMM", ".ISM", false},
                                                     {{"-a"}, ".TMM", ".ISM", true}};
  // torvane `op`, the table's file op.replaced turned into a link of the
  // other user's to `to` right after op.made was created: the run fails,
  // naming the file, and leaves the link as it was planted.
  void run_with_old_name_swapped(const Replacement& op, const std::string& to) {
    if (op.old_format) {
      std::string index = wz_test::read_file(index_file());
      index[wz_test::isam_layout::kVersion] = 1;
      wz_test::write_file(index_file(), index);
    }
    const std::string replaced = table() + op.replaced;
    wz_test::ProgramResult r = shimmed(
        op.args, {"WZ_SWAP_NAME=" + table() + op.made, "WZ_SWAP_AT=create",
                  "WZ_SWAP_VICTIM=" + replaced, "WZ_SWAP_TO=" + to,
                  "WZ_SWAP_OWNER=" + std::to_string(wz_test::kOtherUser)});
    EXPECT_EQ(r.signal, 0);
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("torvane: error: '" + replaced +
                         "' changed while torvane worked on it; nothing was put in its place\n"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(S_ISLNK(wz_test::lstat_of(replaced).st_mode));
  }

  // The files under `folder` (and its folders, links not followed) with a
  // set-user-ID or set-group-ID bit.
  static std::vector<std::string> set_id_files(const std::string& folder) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      const struct stat st = wz_test::lstat_of(entry.path());
      if (S_ISREG(st.st_mode) && (st.st_mode & (S_ISUID | S_ISGID))) found.push_back(entry.path());
    }
    return found;
  }

  std::string kept_index_, kept_data_;
  std::vector<std::string> kept_rows_;
  wz_test::TempDir vault_;
};

TEST_F(RepairFilesTest, ANewFilesNameTakenByALinkIsNeitherFollowedNorPutInPlace) {
  const std::string why = wz_test::other_user_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  make_table(kTable, 300, 3, 40, 60);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  give_to_other({dir_.path(), index_file(), data_file()});
  keep_table();
  const std::string victim = make_victim();
  const wz_test::FileState victim_before = wz_test::file_state(victim);

  struct Case {
    std::vector<std::string> args;
    const char* ext;  // the new file whose name is taken
    const char* at;   // right after its creation, or after its first sync
  };
  const Case cases[] = {
      {{"-r"}, ".TMD", "create"},  {{"-o"}, ".TMD", "create"},  {{"-S"}, ".TMM", "create"},
      {{"-R1"}, ".TMD", "create"}, {{"-R1"}, ".TMM", "create"}, {{"-r"}, ".TMD", "sync"},
      {{"-r"}, ".TMM", "sync"},    {{"-o"}, ".TMD", "sync"},    {{"-S"}, ".TMM", "sync"},
      {{"-R1"}, ".TMD", "sync"},   {{"-R1"}, ".TMM", "sync"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.ext + " " + c.at);
    restore_table(true);
    const std::string name = table() + c.ext;
    wz_test::ProgramResult r = shimmed(c.args, {"WZ_SWAP_NAME=" + name, "WZ_SWAP_TO=" + victim,
                                                std::string("WZ_SWAP_AT=") + c.at});
    EXPECT_EQ(r.signal, 0);
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("torvane: error: '" + name +
                         "' is no longer the file torvane created; nothing was put in its place\n"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(wz_test::file_state(victim) == victim_before) << "the victim was changed";
    // What was planted stays where it was put.
    EXPECT_TRUE(S_ISLNK(wz_test::lstat_of(name).st_mode));
    EXPECT_EQ(wz_test::read_file(index_file()), kept_index_);
    EXPECT_EQ(wz_test::read_file(data_file()), kept_data_);
    EXPECT_EQ(sorted(rows()), kept_rows_);
    EXPECT_EQ(wz_test::lstat_of(data_file()).st_uid, wz_test::kOtherUser);
  }
  // Nothing else was left in the way: the table is repaired as usual.
  restore_table(true);
  EXPECT_EQ(torvane({"-r"}).status, 0);
  EXPECT_TRUE(check_passes());
  EXPECT_EQ(sorted(rows()), kept_rows_);
}

TEST_F(RepairFilesTest, ADataFileLinkedToAFileItsOwnerCannotReadIsRefused) {
  const std::string why = wz_test::other_user_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  make_table(kTable, 100, 4, 0, 10);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  give_to_other({dir_.path(), index_file(), data_file()});
  const std::string victim = make_victim();
  const wz_test::FileState victim_before = wz_test::file_state(victim);
  // The table's owner puts a link to root's file in the data file's place.
  ASSERT_EQ(std::remove(data_file().c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), data_file().c_str()), 0);
  give_to_other({data_file()});
  const std::string index = wz_test::read_file(index_file());

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-r", "-q", "-q"}, {"-o"}, {"-e"}, {"-d"}}) {
    SCOPED_TRACE(args[0]);
    wz_test::ProgramResult r = torvane(args);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("torvane: error: The symbolic link '" + data_file() +
                         "' belongs neither to the owner of its target nor to you; '" + table() +
                         "' is not used\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(wz_test::read_file(index_file()), index);
    EXPECT_TRUE(wz_test::file_state(victim) == victim_before);
    EXPECT_FALSE(wz_test::path_exists(table() + ".TMD"));
  }
  // The same link made by root is root's own business: followed.
  ASSERT_EQ(lchown(data_file().c_str(), 0, 0), 0);
  EXPECT_EQ(torvane({"-d"}).err.find("symbolic link"), std::string::npos);
}

TEST_F(RepairFilesTest, LinkedTablesStayWhole) {
  // The table's files are links into A/ (layout "A"), or the index's into
  // A/ and the data file's into B/ (layout "AB"); the links and their
  // targets are the table owner's, torvane runs as root.
  const bool other = wz_test::other_user_unavailable().empty();
  make_table(kTable, 200, 5, 30, 40);
  keep_table();
  const std::string a = dir_.file("A"), b = dir_.file("B");
  const std::vector<wz_test::LinkLayout> layouts = wz_test::link_layouts(dir_.path());
  ASSERT_EQ(layouts.size(), 2u);
  const std::vector<std::vector<std::string>> operations = {
      {"-r"}, {"-o"}, {"-S"}, {"-R1"}, {"-r", "-q"}, {"-r", "-S"}};
  for (const wz_test::LinkLayout& layout : layouts) {
    for (const bool follow : {true, false}) {
      for (const std::vector<std::string>& op : operations) {
        SCOPED_TRACE(std::string(layout.name) + (follow ? " followed " : " -l ") + op[0] +
                     (op.size() > 1 ? " " + op[1] : ""));
        for (const std::string& name : {index_file(), data_file(), layout.index, layout.data})
          std::remove(name.c_str());
        wz_test::write_file(layout.index, kept_index_);
        wz_test::write_file(layout.data, kept_data_);
        ASSERT_EQ(symlink(layout.index.c_str(), index_file().c_str()), 0);
        ASSERT_EQ(symlink(layout.data.c_str(), data_file().c_str()), 0);
        if (other) give_to_other({layout.index, layout.data, index_file(), data_file()});

        std::vector<std::string> args = op;
        if (!follow) args.push_back("-l");
        wz_test::ProgramResult r = torvane(args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(check_passes());
        EXPECT_EQ(sorted(rows()), kept_rows_);
        EXPECT_EQ(index_check(), "");
        for (const std::string& stem : {table(), a + "/x", b + "/x"})
          for (const char* ext : {".TMD", ".TMM"})
            EXPECT_FALSE(wz_test::path_exists(stem + ext)) << stem + ext;
        if (follow) {
          // The links stay, and lead to the table.
          EXPECT_TRUE(S_ISLNK(wz_test::lstat_of(index_file()).st_mode));
          EXPECT_TRUE(S_ISLNK(wz_test::lstat_of(data_file()).st_mode));
          if (layout.index.substr(0, a.size()) == layout.data.substr(0, a.size())) {
            // The targets are a table of their own: the same one.
            wz_test::ProgramResult check = torvane_on({"-e"}, a + "/x");
            EXPECT_EQ(check.status, 0) << check.err;
            EXPECT_EQ(check.err, "");
          }
        } else {
          // The links are replaced where the operation makes a new file, and
          // the files they led to are as they were.
          EXPECT_EQ(wz_test::read_file(layout.index), kept_index_);
          EXPECT_EQ(wz_test::read_file(layout.data), kept_data_);
          EXPECT_TRUE(S_ISREG(wz_test::lstat_of(index_file()).st_mode));
        }
        if (other) {
          EXPECT_EQ(wz_test::lstat_of(layout.index).st_uid, wz_test::kOtherUser);
          EXPECT_EQ(wz_test::lstat_of(layout.data).st_uid, wz_test::kOtherUser);
          EXPECT_EQ(wz_test::lstat_of(index_file()).st_uid, wz_test::kOtherUser);
        }
      }
    }
  }
}

// Links followed to files named otherwise than a table's files: the new
// files go in place of the very files the links lead to (beside them,
// with the new files' extensions meanwhile), never under a table file's
// name of their own.
TEST_F(RepairFilesTest, LinkTargetsWithOtherNamesAreTheFilesReplaced) {
  make_table(kTable, 200, 5, 30, 40);
  keep_table();
  const std::string a = dir_.file("A");
  ASSERT_EQ(mkdir(a.c_str(), 0755), 0);
  const wz_test::LinkLayout layouts[] = {{"data", a + "/x.ISM", a + "/rows.bin"},
                            {"index", a + "/keys.bin", a + "/x.ISD"},
                            {"both", a + "/keys.bin", a + "/rows.bin"}};
  for (const wz_test::LinkLayout& layout : layouts) {
    for (const std::vector<std::string>& op :
         std::vector<std::vector<std::string>>{{"-r"}, {"-o"}, {"-S"}, {"-R1"}}) {
      SCOPED_TRACE(std::string(layout.name) + " " + op[0]);
      for (const std::string& name : {index_file(), data_file()}) std::remove(name.c_str());
      for (const char* stem : {"/x", "/keys", "/rows"})
        for (const char* ext : {".ISM", ".ISD", ".TMM", ".TMD", ".bin"})
          std::remove((a + stem + ext).c_str());
      wz_test::write_file(layout.index, kept_index_);
      wz_test::write_file(layout.data, kept_data_);
      ASSERT_EQ(symlink(layout.index.c_str(), index_file().c_str()), 0);
      ASSERT_EQ(symlink(layout.data.c_str(), data_file().c_str()), 0);

      wz_test::ProgramResult r = torvane(op);
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_TRUE(check_passes());
      EXPECT_EQ(sorted(rows()), kept_rows_);
      EXPECT_EQ(index_check(), "");
      // The links lead to the new files; nothing else is left beside them.
      EXPECT_TRUE(S_ISLNK(wz_test::lstat_of(index_file()).st_mode));
      EXPECT_TRUE(S_ISLNK(wz_test::lstat_of(data_file()).st_mode));
      for (const char* stem : {"/x", "/keys", "/rows"})
        for (const char* ext : {".ISM", ".ISD", ".TMM", ".TMD"}) {
          const std::string name = a + stem + ext;
          if (name != layout.index && name != layout.data) {
            EXPECT_FALSE(wz_test::path_exists(name)) << name;
          }
        }
    }
  }
}

TEST_F(RepairFilesTest, NewFilesArePrivateUntilTheyAreInPlace) {
  make_table(kTable, 200, 6, 20, 30);
  ASSERT_EQ(chmod(index_file().c_str(), 0600), 0);
  ASSERT_EQ(chmod(data_file().c_str(), 0600), 0);
  keep_table();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> created;  // the new files, in order
  };
  // A repair writes its index into a copy too, made first.
  const Case cases[] = {
      {{"-r"}, {".TMM", ".TMD"}}, {{"-o"}, {".TMM", ".TMD"}}, {{"-S"}, {".TMM"}},
      {{"-R1"}, {".TMD", ".TMM"}}, {{"-r", "-q"}, {}},
  };
  const wz_test::ScopedUmask under_022(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    restore_table(false);
    ASSERT_EQ(chmod(index_file().c_str(), 0600), 0);
    ASSERT_EQ(chmod(data_file().c_str(), 0600), 0);
    const std::string log = vault_.file("created");
    std::remove(log.c_str());
    wz_test::ProgramResult r = shimmed(c.args, {"WZ_CREATE_LOG=" + log});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string expected;
    for (const std::string& ext : c.created) expected += table() + ext + " 600\n";
    EXPECT_EQ(wz_test::read_file(log), expected);
    EXPECT_EQ(wz_test::lstat_of(index_file()).st_mode & 07777, 0600u);
    EXPECT_EQ(wz_test::lstat_of(data_file()).st_mode & 07777, 0600u);
  }
}

TEST_F(RepairFilesTest, AnotherUserCannotRepairATableItDoesNotOwn) {
  const std::string why = wz_test::other_user_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  make_table(kTable, 200, 7, 20, 30);
  // Root's table, writable by everyone, in a folder everyone can write.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
  ASSERT_EQ(chmod(index_file().c_str(), 0666), 0);
  ASSERT_EQ(chmod(data_file().c_str(), 0666), 0);
  const wz_test::FileState index = wz_test::file_state(index_file());
  const wz_test::FileState data = wz_test::file_state(data_file());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-r"}, {"-o"}, {"-S"}, {"-R1"}, {"-r", "-q"}}) {
    SCOPED_TRACE(args[0]);
    wz_test::ProgramResult r = torvane_as_other(args, table());
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(": error: Can't give the new files of '" + table() +
                         "' their owner; run torvane as the table's owner\n"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(wz_test::file_state(index_file()) == index);
    EXPECT_TRUE(wz_test::file_state(data_file()) == data);
    EXPECT_FALSE(wz_test::path_exists(table() + ".TMD"));
    EXPECT_FALSE(wz_test::path_exists(table() + ".TMM"));
  }

  // Its own table it repairs, and the files stay its own, with their mode.
  give_to_other({index_file(), data_file()});
  ASSERT_EQ(chmod(index_file().c_str(), 0640), 0);
  ASSERT_EQ(chmod(data_file().c_str(), 0604), 0);
  wz_test::ProgramResult r = torvane_as_other({"-r"}, table());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(wz_test::lstat_of(index_file()).st_uid, wz_test::kOtherUser);
  EXPECT_EQ(wz_test::lstat_of(data_file()).st_uid, wz_test::kOtherUser);
  EXPECT_EQ(wz_test::lstat_of(index_file()).st_mode & 07777, 0640u);
  EXPECT_EQ(wz_test::lstat_of(data_file()).st_mode & 07777, 0604u);
  EXPECT_TRUE(check_passes());
}

// The table's owner, once torvane has made its new file, puts a link of his
// own to a set-user-ID program of root's in the place of the table's file
// that the new file is to replace.  Nothing is renamed over his link, no
// new file takes the program's owner or mode, the program is left alone.
TEST_F(RepairFilesTest, AnOldNameTurnedIntoALinkToASetUidProgramIsNotReplaced) {
  const std::string why = wz_test::other_user_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  make_table(kTable, 300, 8, 40, 60);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  give_to_other({dir_.path(), index_file(), data_file()});
  keep_table();
  const std::string program = vault_.file("tool");
  wz_test::write_file(program, "#!/bin/sh\necho \"root's own tool\"\n");
  ASSERT_EQ(chmod(vault_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(program.c_str(), 04755), 0);
  const wz_test::FileState program_before = wz_test::file_state(program);

  for (const Replacement& op : kReplacements) {
    SCOPED_TRACE(op.args[0]);
    restore_table(true);
    run_with_old_name_swapped(op, program);
    EXPECT_TRUE(wz_test::file_state(program) == program_before) << "the program was changed";
    EXPECT_EQ(set_id_files(dir_.path()), std::vector<std::string>{});
    // The table's other file is as it was.
    if (std::string(op.replaced) == ".ISD") {
      EXPECT_TRUE(wz_test::read_file(index_file()) == kept_index_) << "the index file changed";
    } else {
      EXPECT_TRUE(wz_test::read_file(data_file()) == kept_data_) << "the data file changed";
    }
  }
}

// Root's private table in a folder anyone may write (no sticky bit): the
// other user, once torvane has made its new file, puts a link to a file of
// his own that anyone may read in the place of the table's file.  No file
// of the table's rows becomes his, or readable by others.
TEST_F(RepairFilesTest, InASharedFolderALinkInTheTablesPlaceGetsNoneOfItsRows) {
  const std::string why = wz_test::other_user_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  make_table(kTable, 300, 9, 40, 60);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
  keep_table();
  const std::string mine = dir_.file("mine");
  wz_test::write_file(mine, "the other user's own bytes");
  give_to_other({mine});
  ASSERT_EQ(chmod(mine.c_str(), 0666), 0);
  const wz_test::FileState mine_before = wz_test::file_state(mine);

  for (const Replacement& op : kReplacements) {
    SCOPED_TRACE(op.args[0]);
    restore_table(false);
    ASSERT_EQ(chmod(index_file().c_str(), 0600), 0);
    ASSERT_EQ(chmod(data_file().c_str(), 0600), 0);
    run_with_old_name_swapped(op, mine);
    EXPECT_TRUE(wz_test::file_state(mine) == mine_before) << "the other user's file was changed";
    // Every other file in the folder is root's and private.
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      const struct stat st = wz_test::lstat_of(entry.path());
      if (entry.path() == mine || !S_ISREG(st.st_mode)) continue;
      EXPECT_EQ(st.st_uid, 0u) << entry.path();
      EXPECT_EQ(st.st_mode & 07077, 0u) << entry.path();
    }
  }
}

// The table's data file is a link of its owner's to his own file in
// another folder of his, ../B/data.ISD.  Once torvane has opened and locked
// the table, he swaps the folder B for a link to a folder only root may
// enter, which holds root's own data.ISD: torvane goes on in the folder it
// opened the file in, and never creates, writes or renames in root's.
TEST_F(RepairFilesTest, AFolderOnTheWaySwappedAfterTheOpenIsNotWrittenThrough) {
  const std::string why = wz_test::other_user_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  make_table(kTable, 300, 10, 40, 60);
  keep_table();
  const wz_test::TempDir home;
  const std::string folder = home.file("T"), b = home.file("B");
  const std::string table = folder + "/t", link = table + ".ISD", data = b + "/data.ISD";
  const std::string vault = vault_.file("V"), secret = vault + "/data.ISD";
  ASSERT_EQ(chmod(vault_.path().c_str(), 0755), 0);
  ASSERT_EQ(mkdir(vault.c_str(), 0700), 0);
  wz_test::write_file(secret, "root's own rows");
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  const wz_test::FileState secret_before = wz_test::file_state(secret);

  for (const char* op : {"-r", "-o"}) {
    SCOPED_TRACE(op);
    std::filesystem::remove_all(folder);
    std::filesystem::remove_all(b);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(b.c_str(), 0755), 0);
    wz_test::write_file(table + ".ISM", kept_index_);
    wz_test::write_file(data, kept_data_);
    ASSERT_EQ(symlink("../B/data.ISD", link.c_str()), 0);
    give_to_other({home.path(), folder, b, table + ".ISM", link, data});
    // Right after the index file's copy is made: the table is open and
    // locked, and the new data file not made yet.
    wz_test::ProgramResult r =
        shimmed({op}, {"WZ_SWAP_NAME=" + table + ".TMM", "WZ_SWAP_AT=create",
                       "WZ_SWAP_VICTIM=" + b, "WZ_SWAP_TO=" + vault,
                       "WZ_SWAP_OWNER=" + std::to_string(wz_test::kOtherUser)},
                table);
    EXPECT_EQ(r.signal, 0);
    ASSERT_TRUE(S_ISLNK(wz_test::lstat_of(b).st_mode)) << "the folder was not swapped";
    EXPECT_TRUE(wz_test::file_state(secret) == secret_before) << "root's file was changed";
    EXPECT_FALSE(wz_test::path_exists(vault + "/data.TMD"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(vault),
                            std::filesystem::directory_iterator()),
              1);
    EXPECT_EQ(set_id_files(home.path()), std::vector<std::string>{});
    // Torvane worked on the files it opened, or refused: with the owner's
    // swap undone the table is whole, with its rows, and still his.
    ASSERT_EQ(std::remove(b.c_str()), 0);
    ASSERT_EQ(rename((b + ".moved").c_str(), b.c_str()), 0);
    wz_test::ProgramResult check = torvane_on({"-e"}, table);
    EXPECT_EQ(check.status, 0) << r.err << check.out << check.err;
    EXPECT_EQ(check.err, "");
    EXPECT_EQ(sorted(rows_of(table)), kept_rows_);
    EXPECT_TRUE(S_ISLNK(wz_test::lstat_of(link).st_mode));
    EXPECT_EQ(wz_test::lstat_of(data).st_uid, wz_test::kOtherUser);
  }
}

}  // namespace

// The states a replacement of a table's two files passes through, made by
// hand from an old table and its compressed files: which of them the
// engine and torvane open (none without an index file), and what the next
// pellund run does with each (finishes only what is whole, leaves the rest
// as it was).
//
// And the replacement in a folder someone else can write (the table's
// owner, the tests' other user, while pellund runs as root; or another
// user running pellund on a table it does not own): a new file's name
// taken by a link to a victim file (the preloaded crash_shim.cc plays the
// folder's owner), a data file linked to a file only root may read, tables
// whose files are links into one folder or two, new files private until
// they are in place, and owners kept or nothing done.  Once pellund has
// made a new file, a table name (or a join target's) swapped for a link to
// a set-user-ID program of root's or to the swapper's own file is never
// replaced, and nothing takes its status; a folder on the way swapped
// after the open changes nothing pellund does; a join over files another
// user planted makes them root's, no wider than its inputs; a join's new
// table reached through a link that may not be followed is refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/pellund/pellund_run.h"
#include "tests/support/program_run.h"
#include "tests/support/test_support.h"

namespace {

using pellund_test::main_rows;
using pellund_test::ProgramTest;

class TableSwapTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    make_table("t", pellund_test::kMainTable, main_rows(100));
    old_index_ = file("t.ISM");
    old_data_ = file("t.ISD");
    ASSERT_EQ(pellund({path("t")}).status, 0);
    new_index_ = file("t.ISM");
    new_data_ = file("t.ISD");
    ASSERT_EQ(std::remove(path("t.ISM").c_str()), 0);
    ASSERT_EQ(std::remove(path("t.ISD").c_str()), 0);
  }

  // Writes the named files; an empty content leaves the name free.
  void lay_out(const std::map<std::string, std::string>& files) {
    for (const auto& [name, content] : files)
      if (!content.empty()) wz_test::write_file(path(name), content);
  }

  std::string old_index_, old_data_, new_index_, new_data_;
};

TEST_F(TableSwapTest, NextRunFinishesOnlyWhatIsWhole) {
  const std::string cut_data = new_data_.substr(0, new_data_.size() - 1);
  std::string headless_data = new_data_;
  headless_data.replace(0, 32, std::string(32, '\0'));  // killed before the header was written
  const std::string cut_index = new_index_.substr(0, new_index_.size() / 2);
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;  // t.ISM, t.ISD, t.TMM, t.TMD
    bool finished;                             // else: left as it was, refused
  };
  const Case cases[] = {
      {"index removed", {{"t.ISD", old_data_}, {"t.TMM", new_index_}, {"t.TMD", new_data_}}, true},
      {"data replaced", {{"t.ISD", new_data_}, {"t.TMM", new_index_}}, true},
      {"index cut", {{"t.ISD", old_data_}, {"t.TMM", cut_index}, {"t.TMD", new_data_}}, false},
      {"data cut", {{"t.ISD", old_data_}, {"t.TMM", new_index_}, {"t.TMD", cut_data}}, false},
      {"no data header", {{"t.ISD", old_data_}, {"t.TMM", new_index_}, {"t.TMD", headless_data}},
       false},
      {"old data, no new", {{"t.ISD", old_data_}, {"t.TMM", new_index_}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* name : {"t.ISM", "t.ISD", "t.TMM", "t.TMD"}) std::remove(path(name).c_str());
    lay_out(c.files);
    // Without its index file the engine opens nothing.
    int error = 0;
    rows_of("t", &error);
    EXPECT_EQ(error, ENOENT);
    const auto before = snapshot();
    // torvane cannot open it either, and changes nothing.
    wz_test::ProgramResult check = torvane({"-e", path("t")});
    EXPECT_NE(check.status, 0);
    EXPECT_EQ(snapshot(), before);

    wz_test::ProgramResult r = pellund({path("t")});
    if (c.finished) {
      EXPECT_NE(r.out.find("pellund: finished putting the compressed table '" + path("t.ISM") +
                           "' in place\n"),
                std::string::npos)
          << r.out << r.err;
      // That is the compression asked for: the run succeeds.
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(file("t.ISM"), new_index_);
      EXPECT_EQ(file("t.ISD"), new_data_);
      EXPECT_FALSE(exists("t.TMM"));
      EXPECT_FALSE(exists("t.TMD"));
      EXPECT_EQ(rows_of("t", &error), main_rows(100));
      EXPECT_EQ(error, 0);
    } else {
      EXPECT_NE(r.err.find("is not the whole new index of a compressed table; nothing was changed"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(snapshot(), before);
      EXPECT_EQ(r.status, 2);
    }
  }

  // Something planted as the new data file that is no file, a FIFO above
  // all, is not opened to wait on: the run refuses it at once.
  for (const char* name : {"t.ISM", "t.ISD", "t.TMM", "t.TMD"}) std::remove(path(name).c_str());
  lay_out({{"t.ISD", old_data_}, {"t.TMM", new_index_}});
  ASSERT_EQ(::mkfifo(path("t.TMD").c_str(), 0644), 0);
  wz_test::ProgramResult r = pellund({path("t")});
  EXPECT_FALSE(r.timed_out) << "waited on the FIFO";
  EXPECT_NE(r.err.find("is not the whole new index of a compressed table; nothing was changed"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(file("t.ISD"), old_data_);
}

TEST_F(TableSwapTest, StrayNewIndexBesideATableIsLeftAlone) {
  lay_out({{"t.ISM", old_index_}, {"t.ISD", old_data_}, {"t.TMM", new_index_}});
  wz_test::ProgramResult r = pellund({path("t")});
  // The table is compressed; the stray new index is in the way of its own.
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("Can't create/write to file '" + path("t.TMM") + "' (Errcode: 17)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(file("t.ISM"), old_index_);
  EXPECT_EQ(file("t.ISD"), old_data_);
  EXPECT_EQ(file("t.TMM"), new_index_);  // not this run's to remove
  int error = 0;
  EXPECT_EQ(rows_of("t", &error), main_rows(100));
  EXPECT_EQ(pellund({"-f", path("t")}).status, 0);
  EXPECT_EQ(rows_of("t", &error), main_rows(100));
}


class SharedFolderTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    make_table("t", pellund_test::kMainTable, main_rows(100));
    index_ = file("t.ISM");
    data_ = file("t.ISD");
    ASSERT_EQ(chmod(home_.path().c_str(), 0755), 0);
  }

  // The table "t" as it was made, owned by `owner`.
  void restore(uid_t owner) {
    for (const char* name : {"t.ISM", "t.ISD", "t.TMM", "t.TMD", "t.OLD"})
      unlink(path(name).c_str());
    wz_test::write_file(path("t.ISM"), index_);
    wz_test::write_file(path("t.ISD"), data_);
    for (const char* name : {"t.ISM", "t.ISD"})
      ASSERT_EQ(lchown(path(name).c_str(), owner, owner), 0);
  }

  // The folder becomes the other user's.
  void give_folder_to_other() {
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(chown(dir_.path().c_str(), wz_test::kOtherUser, wz_test::kOtherUser), 0);
  }

  // A file only root may read, in a folder of root's.
  std::string make_victim() {
    const std::string victim = wz_test::make_victim(vault_.path());
    EXPECT_FALSE(victim.empty());
    return victim;
  }

  wz_test::ProgramResult shimmed(std::vector<std::string> args, std::vector<std::string> settings) {
    settings.insert(settings.end(), {"LD_PRELOAD=" WZ_CRASH_SHIM,
                                     "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"});
    return pellund(std::move(args), settings);
  }

  wz_test::ProgramResult pellund_as_other(std::vector<std::string> args) {
    wz_test::ProgramRun run;
    run.program = wz_test::built_program("programs/pellund/pellund");
    run.args = std::move(args);
    run.env = {"HOME=" + home_.path(), "ASAN_OPTIONS=detect_leaks=0"};
    return wz_test::run_program(wz_test::as_other_user(run));
  }

  // A set-user-ID program of root's, in a folder of root's.
  std::string make_set_uid_program() {
    const std::string program = vault_.file("su");
    wz_test::write_file(program, "#!/bin/sh\nexec id\n");
    EXPECT_EQ(chmod(program.c_str(), 04755), 0);
    EXPECT_EQ(chmod(vault_.path().c_str(), 0755), 0);
    return program;
  }

  // The files under `folder` with a set-user-ID or set-group-ID bit.
  static std::string set_id_files(const std::string& folder) {
    return wz_test::run_command("find '" + folder + "' -perm /6000");
  }

  // The settings that make the shim replace `victim` by a link of the
  // other user's to `to` once pellund has created `made`.
  static std::vector<std::string> swap_settings(const std::string& made, const std::string& victim,
                                       const std::string& to) {
    return {"WZ_SWAP_NAME=" + made, "WZ_SWAP_VICTIM=" + victim, "WZ_SWAP_TO=" + to,
            "WZ_SWAP_OWNER=" + std::to_string(wz_test::kOtherUser)};
  }

  std::string changed(const std::string& name) {
    return "pellund: '" + name + "' changed while pellund worked on it; nothing was put in its "
           "place\n";
  }

  std::string index_, data_;
  wz_test::TempDir vault_, tmp_;
};

TEST_F(SharedFolderTest, ANewFilesNameTakenByALinkIsNeitherFollowedNorPutInPlace) {
  const std::string why = wz_test::other_user_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  give_folder_to_other();
  const std::string victim = make_victim();
  const wz_test::FileState victim_before = wz_test::file_state(victim);
  struct Case {
    bool tmpdir;       // --tmpdir
    std::string name;  // the new file whose name is taken
    const char* at;    // right after its creation, or after its first sync
  };
  const Case cases[] = {
      {false, path("t.TMD"), "create"},    {false, path("t.TMM"), "create"},
      {true, path("t.TMD"), "create"},     {true, tmp_.file("t.TMD"), "create"},
      {false, path("t.TMD"), "sync"},      {false, path("t.TMM"), "sync"},
      {true, path("t.TMD"), "sync"},       {true, path("t.TMM"), "sync"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.tmpdir ? " --tmpdir " : " ") + c.at);
    restore(wz_test::kOtherUser);
    unlink(tmp_.file("t.TMD").c_str());
    std::vector<std::string> args = {path("t")};
    if (c.tmpdir) args.insert(args.begin(), "--tmpdir=" + tmp_.path());
    wz_test::ProgramResult r = shimmed(args, {"WZ_SWAP_NAME=" + c.name, "WZ_SWAP_TO=" + victim,
                                              std::string("WZ_SWAP_AT=") + c.at});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("pellund: '" + c.name +
                         "' is no longer the file pellund created; nothing was put in its place\n"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(wz_test::file_state(victim) == victim_before) << "the victim was changed";
    EXPECT_TRUE(S_ISLNK(wz_test::lstat_of(c.name).st_mode)) << "what was planted is gone";
    EXPECT_EQ(file("t.ISM"), index_);
    EXPECT_EQ(file("t.ISD"), data_);
    int error = 0;
    EXPECT_EQ(rows_of("t", &error), main_rows(100));
  }
}

TEST_F(SharedFolderTest, ATableNameSwappedForALinkToASetUidProgramIsNotReplaced) {
  const std::string why = wz_test::other_user_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  give_folder_to_other();
  const std::string program = make_set_uid_program();
  const wz_test::FileState program_before = wz_test::file_state(program);
  struct Case {
    const char* option;  // "", "-b" or "--tmpdir"
    const char* made;    // the new file beside the table whose creation is waited for
    const char* swapped; // the table's file then replaced by the link
  };
  const Case cases[] = {
      {"", "t.TMD", "t.ISD"},         {"", "t.TMM", "t.ISM"},
      {"-b", "t.TMD", "t.ISD"},       {"-b", "t.TMM", "t.ISM"},
      {"--tmpdir", "t.TMD", "t.ISD"}, {"--tmpdir", "t.TMM", "t.ISM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + c.swapped);
    restore(wz_test::kOtherUser);
    unlink(tmp_.file("t.TMD").c_str());
    std::vector<std::string> args = {path("t")};
    if (c.option[0]) args.insert(args.begin(), c.option == std::string("--tmpdir")
                                                   ? "--tmpdir=" + tmp_.path()
                                                   : std::string(c.option));
    wz_test::ProgramResult r = shimmed(args, swap_settings(path(c.made), path(c.swapped), program));
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find(changed(path(c.swapped))), std::string::npos) << r.err;
    EXPECT_TRUE(wz_test::file_state(program) == program_before) << "the program was changed";
    EXPECT_EQ(set_id_files(dir_.path()), "");
    EXPECT_EQ(set_id_files(tmp_.path()), "");
    // The link planted is where it was put; the other file is the table's.
    EXPECT_TRUE(S_ISLNK(wz_test::lstat_of(path(c.swapped)).st_mode));
    if (std::string(c.swapped) == "t.ISD") {
      EXPECT_TRUE(file("t.ISM") == index_) << "t.ISM changed";
    } else {
      EXPECT_TRUE(file("t.ISD") == data_) << "t.ISD changed";
    }
    EXPECT_FALSE(exists("t.TMM"));
    EXPECT_FALSE(exists("t.OLD"));
  }
}

TEST_F(SharedFolderTest, InAFolderAnyoneMayWriteALinkPlantedGetsNoRowsOfAnotherUser) {
  const std::string why = wz_test::other_user_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  // Root's private table in a folder everyone may write (no sticky bit);
  // the other user swaps a table name for a link to his own file, open to
  // all.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
  ASSERT_EQ(chmod(vault_.path().c_str(), 0755), 0);
  const std::string own = vault_.file("mine");
  wz_test::write_file(own, "the other user's file");
  ASSERT_EQ(chown(own.c_str(), wz_test::kOtherUser, wz_test::kOtherUser), 0);
  ASSERT_EQ(chmod(own.c_str(), 0666), 0);
  const wz_test::FileState own_before = wz_test::file_state(own);
  for (const char* option : {"", "-b"}) {
    for (const auto& [made, swapped] : {std::pair{"t.TMD", "t.ISD"}, {"t.TMM", "t.ISM"}}) {
      SCOPED_TRACE(std::string(option) + " " + swapped);
      restore(0);
      ASSERT_EQ(chmod(path("t.ISM").c_str(), 0600), 0);
      ASSERT_EQ(chmod(path("t.ISD").c_str(), 0600), 0);
      std::vector<std::string> args = {path("t")};
      if (option[0]) args.insert(args.begin(), option);
      wz_test::ProgramResult r = shimmed(args, swap_settings(path(made), path(swapped), own));
      EXPECT_EQ(r.status, 2) << r.out << r.err;
      EXPECT_NE(r.err.find(changed(path(swapped))), std::string::npos) << r.err;
      EXPECT_TRUE(wz_test::file_state(own) == own_before);
      // Every file of the folder that holds rows is root's, and root's alone.
      EXPECT_EQ(wz_test::run_command("find '" + dir_.path() +
                                     "' -type f \\( ! -uid 0 -o -perm /077 \\)"),
                "");
    }
  }
}

TEST_F(SharedFolderTest, AJoinsTargetNameSwappedForALinkToASetUidProgramIsNotReplaced) {
  const std::string why = wz_test::other_user_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  // The tables and their folder are the other user's; root joins two of
  // them into a new table there.
  make_table("b", pellund_test::kMainTable, main_rows(50, 500));
  const std::string b_index = file("b.ISM"), b_data = file("b.ISD");
  for (const char* name : {"b.ISM", "b.ISD"})
    ASSERT_EQ(lchown(path(name).c_str(), wz_test::kOtherUser, wz_test::kOtherUser), 0);
  give_folder_to_other();
  const std::string program = make_set_uid_program();
  const wz_test::FileState program_before = wz_test::file_state(program);
  for (const char* force : {"", "-f"}) {
    for (const auto& [made, swapped] :
         {std::pair{"new.TMD", "new.ISD"}, {"new.TMM", "new.ISM"}}) {
      SCOPED_TRACE(std::string(force) + " " + swapped);
      restore(wz_test::kOtherUser);
      for (const char* name : {"new.ISM", "new.ISD", "new.TMM", "new.TMD"})
        unlink(path(name).c_str());
      std::vector<std::string> args = {"-j", path("new"), path("t"), path("b")};
      if (force[0]) args.insert(args.begin(), force);
      wz_test::ProgramResult r = shimmed(args, swap_settings(path(made), path(swapped), program));
      EXPECT_EQ(r.status, 2) << r.out << r.err;
      EXPECT_NE(r.err.find(changed(path(swapped))), std::string::npos) << r.err;
      EXPECT_TRUE(wz_test::file_state(program) == program_before) << "the program was changed";
      EXPECT_EQ(set_id_files(dir_.path()), "");
      EXPECT_TRUE(S_ISLNK(wz_test::lstat_of(path(swapped)).st_mode));
      // A join that failed leaves no part of a new table; its inputs are
      // as they were.
      for (const char* name : {"new.TMM", "new.TMD"}) EXPECT_FALSE(exists(name)) << name;
      EXPECT_TRUE(file("t.ISM") == index_) << "t.ISM changed";
      EXPECT_TRUE(file("t.ISD") == data_) << "t.ISD changed";
      EXPECT_TRUE(file("b.ISM") == b_index) << "b.ISM changed";
      EXPECT_TRUE(file("b.ISD") == b_data) << "b.ISD changed";
    }
  }
}

TEST_F(SharedFolderTest, AJoinOverFilesAnotherUserPlantedMakesThemRootsNoWiderThanItsInputs) {
  const std::string why = wz_test::other_user_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  // Root's tables in a folder everyone may write; the other user has put
  // files of his own, open to all, under the name of the join's target.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
  restore(0);
  make_table("b", pellund_test::kMainTable, main_rows(50, 500));
  ASSERT_EQ(chmod(path("t.ISM").c_str(), 0640), 0);
  ASSERT_EQ(chmod(path("t.ISD").c_str(), 0640), 0);
  ASSERT_EQ(chmod(path("b.ISM").c_str(), 0604), 0);
  ASSERT_EQ(chmod(path("b.ISD").c_str(), 0604), 0);
  const mode_t narrowest = 0640 & 0604;
  for (const char* name : {"new.ISM", "new.ISD"}) {
    wz_test::write_file(path(name), "planted");
    ASSERT_EQ(chown(path(name).c_str(), wz_test::kOtherUser, wz_test::kOtherUser), 0);
    ASSERT_EQ(chmod(path(name).c_str(), 0644), 0);
  }
  wz_test::ProgramResult r = pellund({"-f", "-j", path("new"), path("t"), path("b")});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> rows = main_rows(100);
  const std::vector<std::string> b = main_rows(50, 500);
  rows.insert(rows.end(), b.begin(), b.end());
  int error = 0;
  EXPECT_EQ(rows_of("new", &error), rows);
  for (const char* name : {"new.ISM", "new.ISD"}) {
    const struct stat st = wz_test::lstat_of(path(name));
    EXPECT_EQ(st.st_uid, 0u) << name;
    EXPECT_EQ(st.st_mode & 07777 & ~narrowest, 0u) << name << std::oct << " " << st.st_mode;
  }
}

TEST_F(SharedFolderTest, AFolderOnTheWaySwappedAfterTheOpenChangesNothingPellundDoes) {
  const std::string why = wz_test::other_user_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  // The other user's table: its index a link into A/, its data file a link
  // into B/ (his own folders).  Once root has opened and locked it (the
  // rows being written in --tmpdir), he swaps B for a link to a folder
  // only root may write, holding a file of root's of the data file's name.
  give_folder_to_other();
  const std::vector<wz_test::LinkLayout> layouts = wz_test::link_layouts(dir_.path());
  ASSERT_EQ(layouts.size(), 2u);
  const wz_test::LinkLayout& layout = layouts[1];
  wz_test::write_file(layout.index, index_);
  wz_test::write_file(layout.data, data_);
  ASSERT_EQ(unlink(path("t.ISM").c_str()), 0);
  ASSERT_EQ(unlink(path("t.ISD").c_str()), 0);
  ASSERT_EQ(symlink(layout.index.c_str(), path("t.ISM").c_str()), 0);
  ASSERT_EQ(symlink(layout.data.c_str(), path("t.ISD").c_str()), 0);
  for (const std::string& name :
       {path("A"), path("B"), layout.index, layout.data, path("t.ISM"), path("t.ISD")})
    ASSERT_EQ(lchown(name.c_str(), wz_test::kOtherUser, wz_test::kOtherUser), 0);
  const std::string root_file = vault_.file("x.ISD");
  wz_test::write_file(root_file, "root's own file of that name");
  ASSERT_EQ(chmod(root_file.c_str(), 0600), 0);
  const wz_test::FileState root_before = wz_test::file_state(root_file);

  wz_test::ProgramResult r = shimmed({"--tmpdir=" + tmp_.path(), path("t")},
                                     swap_settings(tmp_.file("x.TMD"), path("B"), vault_.path()));
  ASSERT_TRUE(S_ISLNK(wz_test::lstat_of(path("B")).st_mode)) << "the folder was not swapped";
  EXPECT_TRUE(wz_test::file_state(root_file) == root_before) << "root's file was replaced";
  EXPECT_EQ(wz_test::run_command("ls -A '" + vault_.path() + "'"), "x.ISD\n");
  // pellund went on in the folder it held, now under its new name.
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(wz_test::hex(wz_test::read_file(path("B.moved/x.ISD")).substr(0, 4)), "fefe0601");
  EXPECT_EQ(wz_test::lstat_of(path("B.moved/x.ISD")).st_uid, wz_test::kOtherUser);
}

TEST_F(SharedFolderTest, ATemporaryFolderReachedThroughALinkThatMayNotBeFollowedIsRefused) {
  const std::string why = wz_test::other_user_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  // The other user's link to a folder of root's, given as --tmpdir.
  restore(0);
  ASSERT_EQ(symlink(vault_.path().c_str(), home_.file("tmp").c_str()), 0);
  ASSERT_EQ(lchown(home_.file("tmp").c_str(), wz_test::kOtherUser, wz_test::kOtherUser), 0);
  const auto before = snapshot();
  const std::string log = tmp_.file("created");
  wz_test::ProgramResult r =
      shimmed({"--tmpdir=" + home_.file("tmp") + "/", path("t")}, {"WZ_CREATE_LOG=" + log});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "pellund: The symbolic link '" + home_.file("tmp") +
                       "' belongs neither to the owner of its target nor to you; " + path("t") +
                       " is not used\n");
  EXPECT_FALSE(wz_test::path_exists(log)) << wz_test::read_file(log);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(SharedFolderTest, AJoinsTargetReachedThroughALinkThatMayNotBeFollowedIsRefused) {
  const std::string why = wz_test::other_user_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  // The other user's link to a folder of root's, on the way to the join's
  // new table: refused with the link named, nothing made in root's folder,
  // the inputs as they were.
  restore(0);
  ASSERT_EQ(chmod(vault_.path().c_str(), 0755), 0);
  const std::string link = home_.file("out");
  ASSERT_EQ(symlink(vault_.path().c_str(), link.c_str()), 0);
  ASSERT_EQ(lchown(link.c_str(), wz_test::kOtherUser, wz_test::kOtherUser), 0);
  const auto before = snapshot();
  const std::string target = link + "/new";
  wz_test::ProgramResult r = pellund({"-j", target, path("t")});
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "pellund: The symbolic link '" + link +
                       "' belongs neither to the owner of its target nor to you; " + target +
                       " is not used\nAborted: " + target + " is not compressed\n");
  EXPECT_EQ(wz_test::run_command("ls -A '" + vault_.path() + "'"), "");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(SharedFolderTest, ADataFileLinkedToAFileItsOwnerCannotReadIsRefused) {
  const std::string why = wz_test::other_user_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  give_folder_to_other();
  restore(wz_test::kOtherUser);
  const std::string victim = make_victim();
  const wz_test::FileState victim_before = wz_test::file_state(victim);
  ASSERT_EQ(unlink(path("t.ISD").c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), path("t.ISD").c_str()), 0);
  ASSERT_EQ(lchown(path("t.ISD").c_str(), wz_test::kOtherUser, wz_test::kOtherUser), 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{path("t")}, {"-f", path("t")}, {"-b", path("t")}}) {
    wz_test::ProgramResult r = pellund(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("pellund: The symbolic link '" + path("t.ISD") +
                         "' belongs neither to the owner of its target nor to you; " + path("t") +
                         " is not used\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(file("t.ISM"), index_);
    EXPECT_TRUE(wz_test::file_state(victim) == victim_before);
    EXPECT_FALSE(exists("t.TMD"));
    EXPECT_FALSE(exists("t.TMM"));
  }
}

TEST_F(SharedFolderTest, LinkedTablesStayWhole) {
  // The table's files are links into A/ (layout "A"), or the index's into
  // A/ and the data file's into B/ (layout "AB"); links and targets are the
  // table owner's, pellund runs as root.
  const bool other = wz_test::other_user_unavailable().empty();
  const std::string a = path("A"), b = path("B");
  const std::vector<wz_test::LinkLayout> layouts = wz_test::link_layouts(dir_.path());
  ASSERT_EQ(layouts.size(), 2u);
  for (const wz_test::LinkLayout& layout : layouts) {
    for (const bool backup : {false, true}) {
      SCOPED_TRACE(std::string(layout.name) + (backup ? " --backup" : ""));
      for (const std::string& name :
           {path("t.ISM"), path("t.ISD"), path("t.OLD"), layout.index, layout.data})
        unlink(name.c_str());
      wz_test::write_file(layout.index, index_);
      wz_test::write_file(layout.data, data_);
      ASSERT_EQ(symlink(layout.index.c_str(), path("t.ISM").c_str()), 0);
      ASSERT_EQ(symlink(layout.data.c_str(), path("t.ISD").c_str()), 0);
      if (other) {
        for (const std::string& name : {layout.index, layout.data, path("t.ISM"), path("t.ISD")})
          ASSERT_EQ(lchown(name.c_str(), wz_test::kOtherUser, wz_test::kOtherUser), 0);
      }
      std::vector<std::string> args = {path("t")};
      if (backup) args.insert(args.begin(), "-b");
      wz_test::ProgramResult r = pellund(args);
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      int error = 0;
      EXPECT_EQ(rows_of("t", &error), main_rows(100));
      wz_test::ProgramResult check = torvane({"-e", path("t")});
      EXPECT_EQ(check.status, 0) << check.out << check.err;
      EXPECT_EQ(check.err, "");
      for (const std::string& stem : {path("t"), a + "/x", b + "/x"})
        for (const char* ext : {".TMD", ".TMM"}) EXPECT_FALSE(wz_test::path_exists(stem + ext));
      if (!backup) {
        // The links stay; their targets are the compressed table.
        EXPECT_TRUE(S_ISLNK(wz_test::lstat_of(path("t.ISM")).st_mode));
        EXPECT_TRUE(S_ISLNK(wz_test::lstat_of(path("t.ISD")).st_mode));
        EXPECT_EQ(wz_test::hex(wz_test::read_file(layout.data).substr(0, 4)), "fefe0601");
        if (std::string(layout.name) == "A") {
          EXPECT_EQ(rows_of("A/x", &error), main_rows(100));
        }
      } else {
        // The links are replaced by the new files; their targets stay.
        EXPECT_TRUE(S_ISREG(wz_test::lstat_of(path("t.ISM")).st_mode));
        EXPECT_TRUE(S_ISREG(wz_test::lstat_of(path("t.ISD")).st_mode));
        EXPECT_EQ(wz_test::read_file(layout.index), index_);
        EXPECT_EQ(wz_test::read_file(layout.data), data_);
      }
      if (other) {
        EXPECT_EQ(wz_test::lstat_of(layout.index).st_uid, wz_test::kOtherUser);
        EXPECT_EQ(wz_test::lstat_of(layout.data).st_uid, wz_test::kOtherUser);
        EXPECT_EQ(wz_test::lstat_of(path("t.ISD")).st_uid, wz_test::kOtherUser);
      }
    }
  }
}

TEST_F(SharedFolderTest, NewFilesArePrivateUntilTheyAreInPlace) {
  const wz_test::ScopedUmask under_022(022);
  for (const bool tmpdir : {false, true}) {
    SCOPED_TRACE(tmpdir ? "--tmpdir" : "beside the table");
    restore(geteuid());
    ASSERT_EQ(chmod(path("t.ISM").c_str(), 0600), 0);
    ASSERT_EQ(chmod(path("t.ISD").c_str(), 0600), 0);
    const std::string log = vault_.file("created");
    unlink(log.c_str());
    std::vector<std::string> args = {path("t")};
    if (tmpdir) args.insert(args.begin(), "--tmpdir=" + tmp_.path());
    wz_test::ProgramResult r = shimmed(args, {"WZ_CREATE_LOG=" + log});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string expected = (tmpdir ? tmp_.file("t.TMD") + " 600\n" : "") + path("t.TMD") +
                                 " 600\n" + path("t.TMM") + " 600\n";
    EXPECT_EQ(wz_test::read_file(log), expected);
    EXPECT_EQ(wz_test::lstat_of(path("t.ISM")).st_mode & 07777, 0600u);
    EXPECT_EQ(wz_test::lstat_of(path("t.ISD")).st_mode & 07777, 0600u);
  }
}

TEST_F(SharedFolderTest, AnotherUserCannotCompressATableItDoesNotOwn) {
  const std::string why = wz_test::other_user_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  // Root's table, writable by everyone, in a folder everyone can write.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
  restore(0);
  ASSERT_EQ(chmod(path("t.ISM").c_str(), 0666), 0);
  ASSERT_EQ(chmod(path("t.ISD").c_str(), 0666), 0);
  const wz_test::FileState index = wz_test::file_state(path("t.ISM"));
  const wz_test::FileState data = wz_test::file_state(path("t.ISD"));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{path("t")}, {"-b", path("t")},
        {"--tmpdir=" + tmp_.path(), path("t")}}) {
    wz_test::ProgramResult r = pellund_as_other(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(": Can't give the new files of " + path("t.ISD") +
                         " their owner; run pellund as the table's owner\n"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(wz_test::file_state(path("t.ISM")) == index);
    EXPECT_TRUE(wz_test::file_state(path("t.ISD")) == data);
    for (const char* name : {"t.TMD", "t.TMM", "t.OLD"}) EXPECT_FALSE(exists(name)) << name;
  }

  // Its own table it compresses, and the files stay its own, with their mode.
  restore(wz_test::kOtherUser);
  ASSERT_EQ(chmod(path("t.ISM").c_str(), 0640), 0);
  ASSERT_EQ(chmod(path("t.ISD").c_str(), 0604), 0);
  wz_test::ProgramResult r = pellund_as_other({path("t")});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* name : {"t.ISM", "t.ISD"})
    EXPECT_EQ(wz_test::lstat_of(path(name)).st_uid, wz_test::kOtherUser) << name;
  EXPECT_EQ(wz_test::lstat_of(path("t.ISM")).st_mode & 07777, 0640u);
  EXPECT_EQ(wz_test::lstat_of(path("t.ISD")).st_mode & 07777, 0604u);
  int error = 0;
  EXPECT_EQ(rows_of("t", &error), main_rows(100));
}

}  // namespace

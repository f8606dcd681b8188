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
// they are in place, and owners kept or nothing done.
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

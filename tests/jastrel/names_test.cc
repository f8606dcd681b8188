// The tables a replayed log may open: only under the working directory (or
// -F's), whatever the log names: a leading "/" is dropped (one notice), a
// ".." component or a link (or "~") leading out is refused and fails the
// run.  Tables outside are compared byte for byte before and after;
// printing is unchanged.
//
// And root replaying in a folder of another user's: his link into root's
// table, planted before the run or swapped in (by the preloaded
// crash_shim.cc) between the checks and the engine's open, at the first
// open or at a re-open, is refused and root's table keeps every byte; an
// open and close of a table that never locked it writes nothing.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "runtime/wz_sys.h"
#include "tests/jastrel/jastrel_fixture.h"
#include "tests/support/table_builder.h"

namespace {

namespace fs = std::filesystem;
using jastrel_test::JastrelTest;

const char kFixed[] = "fields n4 n8; key unique 4@f0";
const std::string kNotice =
    "Notice: removing leading '/' from table names; to replay them where they were, run from /\n";
const std::string kSuccess = "Tables updated successfully\n";

// The test's folder holds "in" (where jastrel runs, with a table sub/t)
// and "out" (a table v that no log replayed in "in" may change).
class NamesTest : public JastrelTest {
 protected:
  void SetUp() override {
    for (const char* sub : {"in", "in/sub", "out"}) mkdir(dir_.file(sub).c_str(), 0700);
    make_table("out/v");
    make_table("in/sub/t");
    row_ = wz_test::hex(wz_test::le_bytes(7, 4) + "abcdefgh");
    char real[PATH_MAX];
    EXPECT_NE(realpath(dir_.file("in").c_str(), real), nullptr);
    in_ = real;
  }

  void make_table(const std::string& name) {
    wz_init();
    EXPECT_EQ(wz_test::create_table(dir_.file(name), kFixed), 0);
    wz_end(0);
  }

  std::string bytes(const std::string& table) {
    return wz_test::read_file(dir_.file(table + ".ISM")) +
           wz_test::read_file(dir_.file(table + ".ISD"));
  }

  // A log that opens `name` under file id `file` and writes one row
  // through it.
  std::string log_of(const std::string& name, int file = 1) {
    const std::string id = std::to_string(file);
    return "open file=" + id + " name=" + name + "\nwrite file=" + id + " pos=0 row=" + row_ +
           "\nclose file=" + id + "\n";
  }

  void link(const std::string& target, const std::string& name) {
    ASSERT_EQ(symlink(target.c_str(), dir_.file(name).c_str()), 0) << name;
  }

  std::string refusal(const std::string& name, const std::string& folder) {
    return "Error: " + name + " leaves the directory " + folder + "; it is not opened\n";
  }

  std::string row_;  // the row the logs write
  std::string in_;   // the real path of "in"
};

TEST_F(NamesTest, NamesLeadingOutAreRefused) {
  link("../out", "in/away");
  link("../out/v.ISM", "in/w.ISM");
  link("../out/v.ISD", "in/w.ISD");
  link("sub/t.ISM", "in/x.ISM");  // the index stays inside, the data leads out
  link("../out/v.ISD", "in/x.ISD");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {"../out/v.ISM", {"-u"}, refusal("../out/v.ISM", in_)},
      {"sub/../../out/v.ISM", {"-r"}, refusal("sub/../../out/v.ISM", in_)},
      {"..\\out\\v.ISM", {"-u"}, refusal("../out/v.ISM", in_)},
      {"away/v.ISM", {"-u"}, refusal("away/v.ISM", in_)},
      {"w.ISM", {"-r"}, refusal("w.ISM", in_)},
      {"x.ISM", {"-u"}, refusal("x.ISM", in_)},
      // An absolute name is taken under the folder, where it names nothing.
      {dir_.file("out/v.ISM"), {"-u"},
       kNotice + "In table " + dir_.file("out/v") +
           ":\nGot error 2, expected 0 on command open at 0\n"},
  };
  std::vector<std::string> specs;
  for (const Case& c : cases) specs.push_back(log_of(c.name));
  const std::vector<std::string> logs = write_logs(specs);
  const std::string v = bytes("out/v"), t = bytes("in/sub/t");
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name + " " + c.args[0]);
    std::vector<std::string> args = c.args;
    args.push_back(dir_.file(logs[i]));
    wz_test::ProgramResult r = run(args, dir_.file("in"));
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out.find(kSuccess), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(bytes("out/v") == v);
    EXPECT_TRUE(bytes("in/sub/t") == t);
  }

  // Under -F the same holds for its folder, named as given.
  write_log(log_of("away/v.ISM"));
  wz_test::ProgramResult r = run({"-u", "-F", dir_.file("in")});
  EXPECT_EQ(r.err, refusal("away/v.ISM", dir_.file("in")));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(bytes("out/v") == v);

  // Printing opens nothing and refuses nothing.
  r = run({"-v", dir_.file(logs[0])}, dir_.file("in"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "../out/v: open -> 1");
  EXPECT_EQ(r.status, 0);
}

// "~" is the home directory in the engine's names: one leading out is
// refused like a link.
TEST_F(NamesTest, HomeDirectoryLeadingOut) {
  write_log(log_of("~/v.ISM"), "home.log");
  const std::string v = bytes("out/v");
  wz_test::ProgramResult r =
      run_built({"-u", dir_.file("home.log")}, {"sh", "-c", "cd in && exec \"$@\"", "sh"},
                {"HOME=" + dir_.file("out")});
  EXPECT_EQ(r.err, refusal("~/v.ISM", in_));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(bytes("out/v") == v);
}

// A log's absolute names are replayed under the folder (one notice for
// them all), and in place from /.
TEST_F(NamesTest, AbsoluteNamesGoUnderTheFolder) {
  const std::string logged = dir_.file("out/v.ISM");
  const std::string copy = dir_.file("in") + "/" + dir_.path().substr(1) + "/out";
  fs::create_directories(copy);
  for (const char* ext : {".ISM", ".ISD"})
    fs::copy_file(dir_.file(std::string("out/v") + ext), copy + "/v" + ext);
  write_log(log_of(logged, 1) + "open file=2 name=" + logged + "\nclose file=2\n");
  const std::string v = bytes("out/v");
  wz_test::ProgramResult r = run({"-u", dir_.file("isam.log")}, dir_.file("in"));
  EXPECT_EQ(r.err, kNotice);
  EXPECT_NE(r.out.find(kSuccess), std::string::npos);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(bytes("out/v") == v);
  EXPECT_EQ(wz_test::hex(wz_test::read_file(copy + "/v.ISD")), row_);

  r = run({"-u", dir_.file("isam.log")}, "/");
  EXPECT_EQ(r.err, kNotice);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(wz_test::hex(wz_test::read_file(dir_.file("out/v.ISD"))), row_);
}

// Names inside the folder replay as they always did, also through links
// that stay inside; a refused table among them still fails the run, after
// the others were replayed.
TEST_F(NamesTest, NamesInsideReplay) {
  link("sub", "in/alias");
  const std::string v = bytes("out/v");
  const std::string index = wz_test::read_file(dir_.file("in/sub/t.ISM"));
  for (const char* name : {"sub/t.ISM", "alias/t.ISM", "./sub/t.ISM", "sub//t.ISM"}) {
    SCOPED_TRACE(name);
    write_log(log_of(name), "in/isam.log");
    wz_test::ProgramResult r = run({"-u"}, dir_.file("in"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.substr(0, r.out.find("\n\n") + 1),
              "Trying to update ISAM files according to log 'isam.log'\n" + kSuccess);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(wz_test::hex(wz_test::read_file(dir_.file("in/sub/t.ISD"))), row_);
    // The table empty again.
    wz_test::write_file(dir_.file("in/sub/t.ISM"), index);
    wz_test::write_file(dir_.file("in/sub/t.ISD"), "");
  }

  // A refused table beside a sound one.
  write_log("open file=2 name=sub/t.ISM\n" + log_of("../out/v.ISM") + "write file=2 pos=0 row=" +
                row_ + "\nclose file=2\n",
            "in/isam.log");
  wz_test::ProgramResult r = run({"-u"}, dir_.file("in"));
  EXPECT_EQ(r.err, refusal("../out/v.ISM", in_));
  EXPECT_EQ(r.out.find(kSuccess), std::string::npos);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(wz_test::hex(wz_test::read_file(dir_.file("in/sub/t.ISD"))), row_);
  EXPECT_TRUE(bytes("out/v") == v);
}

// The refusal below closes a table the engine has just opened: an open
// and close of a handle that never locked the table writes nothing, also
// beside a handle of the same table that holds the write lock (which it
// keeps).
TEST_F(NamesTest, AnOpenAndCloseWithoutALockWritesNothing) {
  wz_init();
  isam_info* info = nisam_open(dir_.file("in/sub/t").c_str(), ISAM_MODE_READ_WRITE, 0);
  ASSERT_NE(info, nullptr);
  const std::string row = wz_test::unhex(row_);
  ASSERT_EQ(nisam_write(info, reinterpret_cast<const uchar*>(row.data())), 0);
  ASSERT_EQ(nisam_close(info), 0);
  const wz_test::FileState index = wz_test::file_state(dir_.file("in/sub/t.ISM"));
  const wz_test::FileState data = wz_test::file_state(dir_.file("in/sub/t.ISD"));
  auto open_and_close = [&] {
    isam_info* other = nisam_open(dir_.file("in/sub/t").c_str(), ISAM_MODE_READ_WRITE,
                                  ISAM_OPEN_WAIT_IF_LOCKED);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(nisam_close(other), 0);
  };
  open_and_close();
  EXPECT_TRUE(wz_test::file_state(dir_.file("in/sub/t.ISM")) == index);
  EXPECT_TRUE(wz_test::file_state(dir_.file("in/sub/t.ISD")) == data);

  isam_info* holder = nisam_open(dir_.file("in/sub/t").c_str(), ISAM_MODE_READ_WRITE, 0);
  ASSERT_NE(holder, nullptr);
  ASSERT_EQ(nisam_lock_database(holder, ISAM_LOCK_WRITE), 0);
  const uint64_t inode = wz_test::lstat_of(dir_.file("in/sub/t.ISM")).st_ino;
  const std::string locks = wz_test::held_locks(inode);
  EXPECT_NE(locks, "");
  open_and_close();
  EXPECT_EQ(wz_test::held_locks(inode), locks);
  EXPECT_EQ(nisam_lock_database(holder, ISAM_LOCK_NONE), 0);
  EXPECT_EQ(nisam_close(holder), 0);
  EXPECT_TRUE(wz_test::file_state(dir_.file("in/sub/t.ISD")) == data);
  wz_end(0);
}

// Root replays in "in", which belongs to the other user with his table x;
// root's own tables are in/vault/r (a folder only root may enter, inside
// the replay's folder) and out/v (outside it).
class OtherUsersFolderTest : public NamesTest {
 protected:
  void SetUp() override {
    const std::string why = wz_test::other_user_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    NamesTest::SetUp();
    mkdir(dir_.file("in/vault").c_str(), 0700);
    make_table("in/vault/r");
    make_table("in/x");
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    for (const char* name : {"in", "in/x.ISM", "in/x.ISD"}) give_away(name);
    ASSERT_EQ(chmod(dir_.file("in").c_str(), 0755), 0);
    write_log(log_of("x.ISM"));
  }

  void give_away(const std::string& name) {
    ASSERT_EQ(lchown(dir_.file(name).c_str(), wz_test::kOtherUser, wz_test::kOtherUser), 0)
        << name;
  }

  // The state of both files of root's tables.
  std::vector<wz_test::FileState> roots_tables() {
    std::vector<wz_test::FileState> states;
    for (const char* name : {"in/vault/r.ISM", "in/vault/r.ISD", "out/v.ISM", "out/v.ISD"})
      states.push_back(wz_test::file_state(dir_.file(name)));
    return states;
  }

  // jastrel -u on the log, as root in "in", through `prefix` (a command
  // and its arguments) when given, with the environment settings.
  wz_test::ProgramResult replay(std::vector<std::string> prefix = {},
                                std::vector<std::string> settings = {}) {
    prefix.insert(prefix.begin(), {"sh", "-c", "cd in && exec \"$@\"", "sh"});
    return run_built({"-u", dir_.file("isam.log")}, prefix, settings);
  }

  std::string link_refusal(const std::string& link) {
    return "Error: the symbolic link '" + link +
           "' belongs neither to the owner of its target nor to you; x.ISM is not opened\n";
  }
};

// A link of his among the table's files that leads into root's table is
// refused before anything is opened; one that leads to a file of his own
// is followed as ever.
TEST_F(OtherUsersFolderTest, AnotherUsersLinkIntoRootsTableIsRefused) {
  mkdir(dir_.file("in/own").c_str(), 0755);
  give_away("in/own");
  ASSERT_EQ(rename(dir_.file("in/x.ISD").c_str(), dir_.file("in/own/x.ISD").c_str()), 0);
  const std::string x_index = wz_test::read_file(dir_.file("in/x.ISM"));
  struct Case {
    const char* name;    // the file of x made a link
    const char* target;  // where it leads
    bool refused;
  };
  const Case cases[] = {
      {"x.ISD", "vault/r.ISD", true},
      {"x.ISM", "vault/r.ISM", true},
      {"x.ISD", "own/x.ISD", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " -> " + c.target);
    for (const char* name : {"in/x.ISM", "in/x.ISD"}) unlink(dir_.file(name).c_str());
    wz_test::write_file(dir_.file("in/x.ISM"), x_index);
    give_away("in/x.ISM");
    if (std::string(c.name) == "x.ISM") {
      link("own/x.ISD", "in/x.ISD");
      give_away("in/x.ISD");
    }
    unlink(dir_.file(std::string("in/") + c.name).c_str());
    link(c.target, std::string("in/") + c.name);
    give_away(std::string("in/") + c.name);
    const std::vector<wz_test::FileState> roots = roots_tables();
    wz_test::ProgramResult r = replay();
    EXPECT_TRUE(roots_tables() == roots) << "root's table was changed";
    if (c.refused) {
      EXPECT_EQ(r.err, link_refusal(c.name));
      EXPECT_EQ(r.out.find(kSuccess), std::string::npos) << r.out;
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(wz_test::read_file(dir_.file("in/x.ISM")) == x_index) << "x's index was written";
    } else {
      EXPECT_EQ(r.err, "");
      EXPECT_NE(r.out.find(kSuccess), std::string::npos) << r.out;
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(wz_test::hex(wz_test::read_file(dir_.file("in/own/x.ISD"))), row_);
    }
  }
}

// He flips x.ISD to a link of his into root's table (inside the folder or
// out of it) between jastrel's checks and the engine's open: right after
// the engine opened x.ISM (it opens the index first), or, with room for
// one table only, after the first open of his table y, which closed x for
// room, so that the flip meets x's re-open.
TEST_F(OtherUsersFolderTest, ALinkSwappedInBeforeTheOpenIsRefused) {
  make_table("in/y");
  for (const char* name : {"in/y.ISM", "in/y.ISD"}) give_away(name);
  const std::string x_index = wz_test::read_file(dir_.file("in/x.ISM"));
  const std::string x_data = wz_test::read_file(dir_.file("in/x.ISD"));
  const std::string changed = "Error: x.ISM changed while it was opened; it is not opened\n";
  struct Case {
    const char* what;
    const char* trigger;  // the file whose first open the flip follows
    const char* victim;   // root's file x.ISD is made to lead to
    bool reopen;
    std::string err;
  };
  const Case cases[] = {
      {"first open, into the folder", "x.ISM", "in/vault/r.ISD", false, changed},
      {"first open, out of it", "x.ISM", "out/v.ISD", false, changed},
      {"re-open, into the folder", "y.ISM", "in/vault/r.ISD", true, link_refusal("x.ISD")},
      {"re-open, out of it", "y.ISM", "out/v.ISD", true, refusal("x.ISM", in_)},
  };
  // x opened, then y (x closed for room when one table is all there is
  // room for), then x's row (x opened again).
  write_log("open file=1 name=x.ISM\nopen file=2 name=y.ISM\nwrite file=1 pos=0 row=" + row_ +
            "\nclose file=1\nclose file=2\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(dir_.file("in/x.ISD").c_str());
    wz_test::write_file(dir_.file("in/x.ISM"), x_index);
    wz_test::write_file(dir_.file("in/x.ISD"), x_data);
    for (const char* name : {"in/x.ISM", "in/x.ISD"}) give_away(name);
    const std::vector<wz_test::FileState> roots = roots_tables();
    std::vector<std::string> prefix;
    // Room for one table, and a descriptor to spare for the walk of a
    // link with an absolute target.
    if (c.reopen) prefix = {"prlimit", "--nofile=7:7", "--"};
    wz_test::ProgramResult r = replay(
        prefix, {"LD_PRELOAD=" WZ_CRASH_SHIM, "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0",
                 "WZ_SWAP_AT=open", "WZ_SWAP_NAME=" + in_ + "/" + c.trigger,
                 "WZ_SWAP_VICTIM=" + in_ + "/x.ISD", "WZ_SWAP_TO=" + dir_.file(c.victim),
                 "WZ_SWAP_OWNER=" + std::to_string(wz_test::kOtherUser)});
    ASSERT_TRUE(S_ISLNK(wz_test::lstat_of(dir_.file("in/x.ISD")).st_mode)) << "no flip";
    EXPECT_TRUE(roots_tables() == roots) << "root's table was changed";
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out.find(kSuccess), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(wz_test::read_file(dir_.file("in/x.ISM")) == x_index) << "x's index was written";
  }
}

}  // namespace

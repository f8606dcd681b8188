// The tables a replayed log may open: only under the working directory (or
// -F's), whatever the log names: a leading "/" is dropped (one notice), a
// ".." component or a link (or "~") leading out is refused and fails the
// run.  Tables outside are compared byte for byte before and after;
// printing is unchanged.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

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

}  // namespace

// Options files read from a temporary directory: the system and
// installation directories are pointed into it and HOME is set to it, so
// nothing outside it is read or written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/wz_default.h"
#include "runtime/wz_filename.h"
#include "runtime/wz_getopt.h"
#include "runtime/wz_sys.h"
#include "tests/support/test_support.h"

namespace {

using Words = std::vector<std::string>;

const char* kGroups[] = {"torvane", "client", nullptr};

// A writable argument vector: "prog" and the words.
struct Args {
  explicit Args(const Words& words) : storage{"prog"} {
    storage.insert(storage.end(), words.begin(), words.end());
    for (auto& s : storage) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    argc = static_cast<int>(storage.size());
    argv = pointers.data();
  }
  std::vector<std::string> storage;
  std::vector<char*> pointers;
  int argc;
  char** argv;
};

class DefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wz_init();
    wz_progname = "prog";
    etc_ = tmp_.file("etc") + "/";
    lib_ = tmp_.file("varlib");  // without the "/": it is added
    home_ = tmp_.file("home");
    for (const auto& dir : {etc_, lib_, home_}) mkdir(dir.c_str(), 0700);
    for (int i = 0; i < 4; i++) saved_dirs_[i] = default_directories[i];
    default_directories[0] = etc_.c_str();
    default_directories[1] = lib_.c_str();
    saved_home_dir_ = home_dir;
    saved_home_text_ = home_dir_buff;
    const char* env = getenv("HOME");
    saved_env_ = env ? env : "";
    had_env_ = env != nullptr;
    setenv("HOME", home_.c_str(), 1);
    intern_filename(home_dir_buff, (home_ + "/").c_str());
    home_dir = home_dir_buff;
  }
  void TearDown() override {
    for (int i = 0; i < 4; i++) default_directories[i] = saved_dirs_[i];
    strcpy(home_dir_buff, saved_home_text_.c_str());
    home_dir = saved_home_dir_;
    if (had_env_)
      setenv("HOME", saved_env_.c_str(), 1);
    else
      unsetenv("HOME");
  }

  // Writes a file under the temporary directory and returns its full name.
  std::string put(const std::string& name, const std::string& text) {
    std::string path = tmp_.file(name);
    wz_test::write_file(path, text);
    chmod(path.c_str(), 0644);
    return path;
  }

  // load_defaults over "prog" and the words; returns the new vector as text
  // and frees it.  The standard error output goes to *err when given.
  Words load(const Words& words, std::string* err = nullptr, const char* conf = "wz") {
    Args args(words);
    int argc = args.argc;
    char** argv = args.argv;
    wz_test::CaptureFd capture(2);
    EXPECT_EQ(load_defaults(conf, kGroups, &argc, &argv), 0);
    std::string text = capture.finish();
    if (err) *err = text;
    else
      EXPECT_EQ(text, "");
    Words result;
    for (int i = 0; i < argc; i++) result.push_back(argv[i]);
    EXPECT_EQ(argv[argc], nullptr);
    free_defaults(argv);
    return result;
  }

  // Runs load_defaults in a child that must exit with `status`; returns
  // what it wrote on standard output and standard error.
  void load_exits(const Words& words, int status, std::string* out, std::string* err) {
    std::string out_file = tmp_.file("child.out"), err_file = tmp_.file("child.err");
    EXPECT_EXIT(
        {
          if (!freopen(out_file.c_str(), "w", stdout) || !freopen(err_file.c_str(), "w", stderr)) _exit(98);
          Args args(words);
          load_defaults("wz", kGroups, &args.argc, &args.argv);
          exit(97);
        },
        ::testing::ExitedWithCode(status), "");
    *out = wz_test::read_file(out_file);
    *err = wz_test::read_file(err_file);
  }

  wz_test::TempDir tmp_;
  std::string etc_, lib_, home_;

 private:
  const char* saved_dirs_[4];
  char* saved_home_dir_;
  std::string saved_home_text_;
  std::string saved_env_;
  bool had_env_;
};

TEST_F(DefaultsTest, NoFilesLeavesTheCommandLine) {
  EXPECT_EQ(load({}), Words({"prog"}));
  EXPECT_EQ(load({"-v", "t1"}), Words({"prog", "-v", "t1"}));
}

TEST_F(DefaultsTest, FilesAreReadInOrderBeforeTheCommandLine) {
  put("etc/wz.cnf", "[torvane]\nfrom=etc\n");
  put("varlib/wz.cnf", "[torvane]\nfrom=lib\n");
  std::string extra = put("extra.cnf", "[torvane]\nfrom=extra\n");
  put("home/.wz.cnf", "[torvane]\nfrom=home\n");
  EXPECT_EQ(load({"--defaults-extra-file=" + extra, "t1"}),
            Words({"prog", "--from=etc", "--from=lib", "--from=extra", "--from=home", "t1"}));
  EXPECT_EQ(load({"t1", "--defaults-extra-file=" + extra}),
            Words({"prog", "--from=etc", "--from=lib", "--from=home", "t1", "--defaults-extra-file=" + extra}));
}

TEST_F(DefaultsTest, CommandLinePointersAreTheCallersOwn) {
  put("home/.wz.cnf", "[client]\nuser=u\n");
  std::string secret = "--password=secret";
  char prog[] = "prog";
  char* words[] = {prog, secret.data(), nullptr};
  int argc = 2;
  char** argv = words;
  ASSERT_EQ(load_defaults("wz", kGroups, &argc, &argv), 0);
  ASSERT_EQ(argc, 3);
  EXPECT_EQ(argv[0], prog);
  EXPECT_STREQ(argv[1], "--user=u");
  EXPECT_EQ(argv[2], secret.data());
  free_defaults(argv);
}

TEST_F(DefaultsTest, OptionLineSyntax) {
  const struct {
    const char* line;
    const char* option;  // null: the line gives no option
  } cases[] = {
      {"key_buffer=16M", "--key_buffer=16M"},
      {"quick", "--quick"},
      {"  spaced   =   value  with  blanks  \t", "--spaced=value  with  blanks"},
      {"name   ", "--name"},
      {"empty=", "--empty="},
      {"dq=\"a b\"", "--dq=a b"},
      {"sq='a b'", "--sq=a b"},
      {"one=\"", "--one=\""},
      {"mixed=\"a'", "--mixed=\"a'"},
      {"blank=a\\sb", "--blank=a b"},
      {"escapes=\\n\\t\\r\\b\\\\\\\"\\'", "--escapes=\n\t\r\b\\\"'"},
      {"other=\\x\\", "--other=\\x\\"},
      {"path=C:\\\\dir", "--path=C:\\dir"},
      {"comment=v # note", "--comment=v"},
      {"quoted='a#b' # note", "--quoted=a#b"},
      {"escaped=\"a\\\"#b\"", "--escaped=a\"#b"},
      {"eq=a=b", "--eq=a=b"},
      {"# a comment", nullptr},
      {"; a comment", nullptr},
      {"   ", nullptr},
      {"!unknown directive", nullptr},
  };
  for (const auto& c : cases) {
    put("home/.wz.cnf", std::string("[torvane]\n") + c.line + "\n");
    Words expected = {"prog"};
    if (c.option) expected.push_back(c.option);
    EXPECT_EQ(load({}), expected) << c.line;
  }
}

TEST_F(DefaultsTest, OnlyRequestedGroupsAreRead) {
  put("home/.wz.cnf",
      "# header comment\n"
      "[other]\nno1\n"
      "[torvane]\nyes1\n"
      "[torv]\nno2\n"
      "[ CLIENT  ]  trailing text\nno3\n"
      "[CLIENT  ]\nyes2\n"
      "[torvanex]\nno4\n"
      "[TorVane]\nyes3\n");
  EXPECT_EQ(load({}), Words({"prog", "--yes1", "--yes2", "--yes3"}));
}

TEST_F(DefaultsTest, LongLinesAreReadWhole) {
  std::string value(10000, 'v');
  put("home/.wz.cnf", "[torvane]\nlong=" + value + "\nafter\n");
  EXPECT_EQ(load({}), Words({"prog", "--long=" + value, "--after"}));
}

TEST_F(DefaultsTest, HostileBytesInLines) {
  using namespace std::string_literals;
  const struct {
    std::string text;  // the whole file
    Words options;
  } cases[] = {
      {"[torvane]\nv=a\0b # c\nnext\n"s, {"--v=a", "--next"}},  // a line ends at a NUL byte
      {"[torvane]\n\0\nnext\n"s, {"--next"}},
      {"[torvane]\r\nv = a b \r\n", {"--v=a b"}},  // CR is white space
      {"[torvane]\nlast=1", {"--last=1"}},            // no line feed at the end
      {"[torvane]\nv=\"open # c\n", {"--v=\"open # c"}},
      {"[torvane]\nv='a\\'#b\n", {"--v='a'#b"}},
      {"[torvane]\nv=abc\\\n", {"--v=abc\\"}},
      {"[torvane]\nv=\"abc\\\"\n", {"--v=abc\\"}},
      {"[torvane]\nv=\\\n", {"--v=\\"}},
      {"[torvane]\n=\n==\n", {"--=", "--=="}},
  };
  for (const auto& c : cases) {
    put("home/.wz.cnf", c.text);
    Words expected = {"prog"};
    expected.insert(expected.end(), c.options.begin(), c.options.end());
    EXPECT_EQ(load({}), expected) << c.text;
  }
}

TEST_F(DefaultsTest, NoDefaultsOnlyAsFirstArgument) {
  put("home/.wz.cnf", "[torvane]\nread\n");
  EXPECT_EQ(load({"--no-defaults", "-v"}), Words({"prog", "-v"}));
  EXPECT_EQ(load({"-v", "--no-defaults"}), Words({"prog", "--read", "-v", "--no-defaults"}));
}

TEST_F(DefaultsTest, EveryLoadForgetsAnEarlierExtraFile) {
  // The extra file's name points into the argument vector of the call that
  // named it; a later call must not keep pointing there.
  std::string extra = put("extra.cnf", "[torvane]\nextra\n");
  std::string forced = put("forced.cnf", "[torvane]\nforced\n");
  const Words later[] = {{"--no-defaults"}, {"t"}, {"--defaults-file=" + forced}};
  for (const auto& words : later) {
    EXPECT_EQ(load({"--defaults-extra-file=" + extra}), Words({"prog", "--extra"}));
    load(words);
    EXPECT_EQ(defaults_extra_file, nullptr) << words[0];
  }
}

TEST_F(DefaultsTest, DefaultsFileReplacesTheSearch) {
  put("home/.wz.cnf", "[torvane]\nhome\n");
  std::string forced = put("forced.cnf", "[torvane]\nforced\n");
  EXPECT_EQ(load({"--defaults-file=" + forced, "t"}), Words({"prog", "--forced", "t"}));
  // Only as the first argument.
  EXPECT_EQ(load({"t", "--defaults-file=" + forced}), Words({"prog", "--home", "t", "--defaults-file=" + forced}));
}

TEST_F(DefaultsTest, BaseNameWithDirectoryReadsOnlyThatFile) {
  put("home/.wz.cnf", "[torvane]\nhome\n");
  std::string own = put("own.conf", "[client]\nown\n");
  std::string err;
  EXPECT_EQ(load({"t"}, &err, own.c_str()), Words({"prog", "--own", "t"}));
  EXPECT_EQ(load({"t"}, &err, tmp_.file("missing.conf").c_str()), Words({"prog", "t"}));
}

TEST_F(DefaultsTest, HomeFileNeedsAHomeDirectory) {
  // With HOME unset "~/" must not become a directory "~" under the current one.
  put("home/.wz.cnf", "[torvane]\nhome\n");
  mkdir(tmp_.file("~").c_str(), 0700);
  put("~/.wz.cnf", "[torvane]\ntilde\n");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(tmp_.path().c_str()), 0);
  home_dir = nullptr;
  Words got = load({});
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(got, Words({"prog"}));
}

TEST_F(DefaultsTest, WorldWritableFileIsIgnoredWithAWarning) {
  put("etc/wz.cnf", "[torvane]\netc\n");
  std::string home_file = put("home/.wz.cnf", "[torvane]\nhome\n");
  chmod(home_file.c_str(), 0646);  // o+w
  std::string err;
  EXPECT_EQ(load({}, &err), Words({"prog", "--etc"}));
  EXPECT_EQ(err, "warning: World-writable config file " + home_file + " is ignored\n");
}

TEST_F(DefaultsTest, IncludeDirReadsCnfFilesInNameOrder) {
  mkdir(tmp_.file("conf.d").c_str(), 0700);
  put("conf.d/b.cnf", "[torvane]\nb\n");
  put("conf.d/a.cnf", "[torvane]\na\n");
  put("conf.d/C.cnf", "[torvane]\nC\n");
  put("conf.d/a.b.cnf", "[torvane]\nnot-ab\n");  // its extension is .b.cnf
  put("conf.d/d.txt", "[torvane]\nnot-txt\n");
  put("conf.d/e.cnf.old", "[torvane]\nnot-old\n");
  put("home/.wz.cnf", "[torvane]\nfirst\n!includedir " + tmp_.file("conf.d") + "  \nlast\n");
  EXPECT_EQ(load({}), Words({"prog", "--first", "--C", "--a", "--b", "--last"}));
}

TEST_F(DefaultsTest, IncludeReadsOneFileWhereTheDirectiveStands) {
  std::string inc = put("inc.cnf", "[client]\nincluded\n[other]\n");
  // The included file's groups do not carry over: after the directive the
  // including file's own group goes on.
  put("home/.wz.cnf", "[torvane]\nbefore\n  !  include   " + inc + "\nafter\n");
  EXPECT_EQ(load({}), Words({"prog", "--before", "--included", "--after"}));
}

TEST_F(DefaultsTest, IncludeDepthIsBounded) {
  // f0 (the home file, depth 0) includes f1, ... f10 (depth 10) is read but
  // its directive is an ordinary line there; f11 is never read.
  for (int i = 1; i <= 11; i++) {
    std::string text = "[torvane]\nlevel=" + std::to_string(i) + "\n!include " +
                       tmp_.file("f" + std::to_string(i + 1) + ".cnf") + "\n";
    put("f" + std::to_string(i) + ".cnf", text);
  }
  put("home/.wz.cnf", "[torvane]\nlevel=0\n!include " + tmp_.file("f1.cnf") + "\n");
  Words got = load({});
  Words expected = {"prog"};
  for (int i = 0; i <= 10; i++) expected.push_back("--level=" + std::to_string(i));
  expected.push_back("--!include " + tmp_.file("f11.cnf"));
  EXPECT_EQ(got, expected);
}

TEST_F(DefaultsTest, IncludeCyclesAreReadOnce) {
  mkdir(tmp_.file("loop.d").c_str(), 0700);
  // Every file includes its own directory, and b.cnf includes the home
  // file: without a guard this would read thousands of files.
  for (const char* name : {"a.cnf", "b.cnf", "c.cnf"})
    put(std::string("loop.d/") + name,
        std::string("[torvane]\nfrom=") + name + "\n!includedir " + tmp_.file("loop.d") + "\n");
  std::string self = tmp_.file("home/.wz.cnf");
  put("loop.d/b.cnf", "[torvane]\nfrom=b.cnf\n!include " + self + "\n!includedir " + tmp_.file("loop.d") + "\n");
  put("home/.wz.cnf", "[torvane]\nhome\n!include " + self + "\n!includedir " + tmp_.file("loop.d") + "\n");
  EXPECT_EQ(load({}), Words({"prog", "--home", "--from=a.cnf", "--from=b.cnf", "--from=c.cnf"}));
}

TEST_F(DefaultsTest, IncludeBombReadsEachFileOnce) {
  // Ten files (the user's and nine more) that each include all ten: taken
  // name by name, the includes would open about a million files below the
  // depth limit.
  std::string includes = "!include " + tmp_.file("home/.wz.cnf") + "\n";
  for (int i = 0; i < 9; i++) includes += "!include " + tmp_.file("bomb" + std::to_string(i) + ".cnf") + "\n";
  for (int i = 0; i < 9; i++)
    put("bomb" + std::to_string(i) + ".cnf", "[torvane]\nfrom=" + std::to_string(i) + "\n" + includes);
  put("home/.wz.cnf", "[torvane]\nhome\n" + includes + "last\n");
  Words expected = {"prog", "--home"};
  for (int i = 0; i < 9; i++) expected.push_back("--from=" + std::to_string(i));
  expected.push_back("--last");
  EXPECT_EQ(load({}), expected);
}

TEST_F(DefaultsTest, EachFileIsReadOncePerScan) {
  // A file reached again later in the same load, under its own or another
  // name, gives its options only the first time.
  std::string home = tmp_.file("home/.wz.cnf");
  std::string etc = etc_ + "wz.cnf";
  std::string shared = put("shared.cnf", "[torvane]\nshared\n");
  ASSERT_EQ(symlink(shared.c_str(), tmp_.file("alias.cnf").c_str()), 0);
  const struct {
    std::string etc;   // the system file; empty: none
    std::string home;  // the user's file
    Words args;
    Words options;
  } cases[] = {
      // The user's file includes itself and is named as the extra file too.
      {"", "[torvane]\nhome\n!include " + home + "\n", {"--defaults-extra-file=" + home}, {"--home"}},
      // The system file and the user's file include each other.
      {"[torvane]\netc\n!include " + home + "\n", "[torvane]\nhome\n!include " + etc + "\n", {}, {"--etc", "--home"}},
      // One file included twice, once through a link.
      {"[torvane]\n!include " + shared + "\n", "[torvane]\nhome\n!include " + tmp_.file("alias.cnf") + "\n", {},
       {"--shared", "--home"}},
  };
  for (const auto& c : cases) {
    unlink(etc.c_str());
    if (!c.etc.empty()) put("etc/wz.cnf", c.etc);
    put("home/.wz.cnf", c.home);
    Words expected = {"prog"};
    expected.insert(expected.end(), c.options.begin(), c.options.end());
    EXPECT_EQ(load(c.args), expected) << c.home;
  }
}

// Files that are no regular files: a FIFO (opening it for reading would
// wait for a writer), a directory, and a device that never ends.
class NotRegularFileTest : public DefaultsTest {
 protected:
  void SetUp() override {
    DefaultsTest::SetUp();
    fifo_ = tmp_.file("fifo.cnf");
    dir_ = tmp_.file("dir.cnf");
    zero_ = tmp_.file("zero.cnf");
    ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    ASSERT_EQ(symlink("/dev/zero", zero_.c_str()), 0);
  }
  static std::string warning(const std::string& name) {
    return "warning: Config file " + name + " is not a regular file and is ignored\n";
  }
  std::string fifo_, dir_, zero_;
};

TEST_F(NotRegularFileTest, IncludedOnesAreSkippedWithAWarning) {
  for (const std::string& name : {fifo_, dir_, zero_, std::string("/dev/zero")}) {
    put("home/.wz.cnf", "[torvane]\nbefore\n!include " + name + "\nafter\n");
    std::string err;
    EXPECT_EQ(load({}, &err), Words({"prog", "--before", "--after"})) << name;
    EXPECT_EQ(err, warning(name));
  }
  // Entries of an included directory.
  mkdir(tmp_.file("conf.d").c_str(), 0700);
  ASSERT_EQ(mkfifo(tmp_.file("conf.d/a.cnf").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(tmp_.file("conf.d/b.cnf").c_str(), 0700), 0);
  ASSERT_EQ(symlink("/dev/zero", tmp_.file("conf.d/c.cnf").c_str()), 0);
  put("conf.d/d.cnf", "[torvane]\nd\n");
  put("home/.wz.cnf", "[torvane]\n!includedir " + tmp_.file("conf.d") + "\nafter\n");
  std::string err;
  EXPECT_EQ(load({}, &err), Words({"prog", "--d", "--after"}));
  EXPECT_EQ(err, warning(tmp_.file("conf.d/a.cnf")) + warning(tmp_.file("conf.d/b.cnf")) +
                     warning(tmp_.file("conf.d/c.cnf")));
}

TEST_F(NotRegularFileTest, DefaultFilesAreSkippedWithAWarning) {
  // As the user's file (found through HOME) and as the extra file; the
  // other files are still read.
  put("etc/wz.cnf", "[torvane]\netc\n");
  std::string home = tmp_.file("home/.wz.cnf");
  for (const std::string& name : {fifo_, dir_, zero_}) {
    unlink(home.c_str());
    rmdir(home.c_str());
    if (name == dir_)
      ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    else if (name == fifo_)
      ASSERT_EQ(mkfifo(home.c_str(), 0600), 0);
    else
      ASSERT_EQ(symlink("/dev/zero", home.c_str()), 0);
    std::string err;
    EXPECT_EQ(load({"t"}, &err), Words({"prog", "--etc", "t"})) << name;
    EXPECT_EQ(err, warning(home));
    EXPECT_EQ(load({"--defaults-extra-file=" + name, "t"}, &err), Words({"prog", "--etc", "t"})) << name;
    EXPECT_EQ(err, warning(name) + warning(home));
  }
}

TEST_F(NotRegularFileTest, DefaultsFileNamingOneIsFatal) {
  for (const std::string& name : {fifo_, dir_, zero_}) {
    std::string out, err;
    load_exits({"--defaults-file=" + name, "t"}, 1, &out, &err);
    EXPECT_EQ(err, "error: Config file " + name +
                       " is not a regular file\nFatal error in defaults handling. Program aborted\n");
    EXPECT_EQ(out, "");
  }
}

TEST_F(DefaultsTest, LinesOver64KiBAreErrors) {
  // A line may hold 65536 bytes, its line feed not counted.
  const std::string longest = "v=" + std::string(65534, 'x');
  const std::string over = "v=" + std::string(65535, 'x');
  const std::string huge = "v=" + std::string(100 * 1024, 'x');
  const struct {
    std::string body;   // of an included file
    Words options;      // what it gives
    int bad_line;       // the line reported, 0: none
  } cases[] = {
      {"[torvane]\n" + longest + "\nnext\n", {"--" + longest, "--next"}, 0},
      {"[torvane]\n" + longest, {"--" + longest}, 0},  // without a line feed
      {"[torvane]\nkept\n" + over + "\nlost\n", {"--kept"}, 3},
      {"[torvane]\nkept\n" + over, {"--kept"}, 3},
      {"[torvane]\nkept\n" + huge + "\nlost\n", {"--kept"}, 3},
      {"[torvane]\nkept\n# " + huge + "\nlost\n", {"--kept"}, 3},  // a comment too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    std::string inc = put("inc.cnf", c.body);
    put("home/.wz.cnf", "[torvane]\nbefore\n!include " + inc + "\nafter\n");
    std::string err;
    Words expected = {"prog", "--before"};
    expected.insert(expected.end(), c.options.begin(), c.options.end());
    expected.push_back("--after");
    EXPECT_EQ(load({}, &err), expected);
    EXPECT_EQ(err, c.bad_line ? "error: Line longer than 65536 bytes in config file: " + inc + " at line " +
                                    std::to_string(c.bad_line) + "\n"
                              : "");
  }
  // In a top-level file it is fatal.
  std::string home = put("home/.wz.cnf", "[torvane]\nkept\n" + huge + "\n");
  std::string out, err;
  load_exits({"t"}, 1, &out, &err);
  EXPECT_EQ(err, "error: Line longer than 65536 bytes in config file: " + home +
                     " at line 3\nFatal error in defaults handling. Program aborted\n");
}

TEST_F(DefaultsTest, MalformedIncludedFileEndsOnlyThatFile) {
  const struct {
    const char* body;
    const char* message;  // the message, less the file name and line
  } cases[] = {
      {"[torvane]\nkept\n[broken\nlost\n", "error: Wrong group definition in config file: %s at line 3\n"},
      {"kept-not\n", "error: Found option without preceding group in config file: %s at line: 1\n"},
      {"[torvane]\nkept\n!include   \nlost\n", "error: Wrong !include directive in config file: %s at line 3\n"},
      {"[torvane]\nkept\n!includedir\t\nlost\n",
       "error: Wrong !includedir directive in config file: %s at line 3\n"},
  };
  for (const auto& c : cases) {
    std::string inc = put("inc.cnf", c.body);
    put("home/.wz.cnf", "[torvane]\nbefore\n!include " + inc + "\nafter\n");
    std::string err;
    Words got = load({}, &err);
    Words expected = {"prog", "--before"};
    if (strstr(c.body, "kept\n")) expected.push_back("--kept");
    expected.push_back("--after");
    EXPECT_EQ(got, expected) << c.body;
    char message[1024];
    snprintf(message, sizeof message, c.message, inc.c_str());
    EXPECT_EQ(err, message) << c.body;
  }
}

TEST_F(DefaultsTest, MalformedTopLevelFileIsFatal) {
  const struct {
    std::string body;
    std::string message;
  } cases[] = {
      {"option\n", "error: Found option without preceding group in config file: %s at line: 1\n"},
      {"\n# c\n[torvane\n", "error: Wrong group definition in config file: %s at line 3\n"},
      {"[torvane]\n!includedir " + tmp_.file("no-such-dir") + "\n",
       "\007prog: Can't read dir of '" + tmp_.file("no-such-dir") + "' (Errcode: 2)\n"},
  };
  for (const auto& c : cases) {
    std::string file = put("home/.wz.cnf", c.body);
    std::string out, err;
    load_exits({"t"}, 1, &out, &err);
    char message[2048];
    snprintf(message, sizeof message, c.message.c_str(), file.c_str());
    EXPECT_EQ(err, std::string(message) + "Fatal error in defaults handling. Program aborted\n") << c.body;
    EXPECT_EQ(out, "");
  }
}

TEST_F(DefaultsTest, MissingDefaultsFileIsFatal) {
  std::string missing = tmp_.file("missing.cnf");
  std::string out, err;
  load_exits({"--defaults-file=" + missing}, 1, &out, &err);
  EXPECT_EQ(err, "Could not open required defaults file: " + missing +
                     "\nFatal error in defaults handling. Program aborted\n");
}

TEST_F(DefaultsTest, PrintDefaultsShowsTheArgumentsAndExits) {
  std::string extra = put("extra.cnf", "[client]\npassword=secret\nuser=me\n");
  put("home/.wz.cnf", "[torvane]\nquick\n");
  std::string out, err;
  load_exits({"--defaults-extra-file=" + extra, "--print-defaults", "-v", "t1"}, 0, &out, &err);
  EXPECT_EQ(out,
            "prog would have been started with the following arguments:\n"
            "--password=***** --user=me --quick -v t1 \n");
  EXPECT_EQ(err, "");
  load_exits({"--print-defaults"}, 0, &out, &err);
  EXPECT_EQ(out, "prog would have been started with the following arguments:\n--quick \n");
  // Later it is an ordinary argument.
  EXPECT_EQ(load({"-v", "--print-defaults"}), Words({"prog", "--quick", "-v", "--print-defaults"}));
}

TEST_F(DefaultsTest, PrintDefaultsDescribesTheSearch) {
  const char* groups[] = {"torvane", "client", nullptr};
  const std::string options =
      "\nThe following options may be given as the first argument:\n"
      "--print-defaults\tPrint the program argument list and exit\n"
      "--no-defaults\t\tDon't read default options from any options file\n"
      "--defaults-file=#\tOnly read default options from the given file #\n"
      "--defaults-extra-file=# Read this file after the global files are read\n";
  const char* standard_dirs[] = {"/etc/", "/var/lib/wuzel", "", "~/"};
  for (int i = 0; i < 4; i++) default_directories[i] = standard_dirs[i];
  const struct {
    const char* conf;
    const char** groups;
    const char* extra;
    const char* files;  // the line of file names
    const char* group_line;
  } cases[] = {
      {"wz", groups, nullptr, "/etc/wz.cnf /var/lib/wuzel/wz.cnf ~/.wz.cnf \n", " torvane client"},
      {"wz", groups, "/x/extra.cnf", "/etc/wz.cnf /var/lib/wuzel/wz.cnf /x/extra.cnf ~/.wz.cnf \n",
       " torvane client"},
      {"/opt/my.cnf", groups + 1, nullptr, "/opt/my.cnf\n", " client"},
  };
  for (const auto& c : cases) {
    defaults_extra_file = c.extra;
    wz_test::CaptureFd out(1);
    print_defaults(c.conf, c.groups);
    EXPECT_EQ(out.finish(),
              std::string("\nDefault options are read from the following files in the given order:\n") + c.files +
                  "The following groups are read:" + c.group_line + options)
        << c.files;
  }
  defaults_extra_file = nullptr;
}

TEST(RemoveEndComment, CutsAtTheFirstHashOutsideQuotes) {
  const struct {
    const char* text;
    const char* kept;
  } cases[] = {
      {"abc", "abc"},
      {"a#b", "a"},
      {"#", ""},
      {"'a#b'#c", "'a#b'"},
      {"\"a#b\"#c", "\"a#b\""},
      {"\"a'#b\"#c", "\"a'#b\""},      // the other quote does not end it
      {"\"a\\\"#b\"#c", "\"a\\\"#b\""},  // an escaped quote inside quotes
      {"\"a\\\\\"#b", "\"a\\\\\""},     // an escaped backslash does not escape the quote
      {"a\\'#b", "a\\'#b"},            // outside quotes a backslash escapes nothing
      {"'open#", "'open#"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    char* end = remove_end_comment(text.data());
    EXPECT_STREQ(text.c_str(), c.kept) << c.text;
    EXPECT_EQ(end, text.data() + strlen(c.kept)) << c.text;
  }
}

// The vector joins handle_options: a file value is overridden by the
// command line, and a numeric suffix from a file works as on the command line.
TEST_F(DefaultsTest, FileOptionsFeedTheParser) {
  put("home/.wz.cnf", "[torvane]\nkey_buffer=16M\nname=file\n");
  uint32_t key_buffer = 0;
  const char* name = nullptr;
  const wz_option table[] = {
      {"key_buffer", 256, nullptr, &key_buffer, nullptr, nullptr, WZ_GET_ULONG, WZ_ARG_REQUIRED, 0, 0, 0, 0, 0, 0},
      {"name", 257, nullptr, &name, nullptr, nullptr, WZ_GET_STR, WZ_ARG_REQUIRED, 0, 0, 0, 0, 0, 0},
      {nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  std::string cmd_name = "--name=cmd", table_name = "t1";
  char prog[] = "prog";
  char* words[] = {prog, cmd_name.data(), table_name.data(), nullptr};
  int argc = 3;
  char** argv = words;
  ASSERT_EQ(load_defaults("wz", kGroups, &argc, &argv), 0);
  char** vector = argv;
  ASSERT_EQ(handle_options(&argc, &argv, table, nullptr), 0);
  EXPECT_EQ(key_buffer, 16777216u);
  EXPECT_STREQ(name, "cmd");
  ASSERT_EQ(argc, 1);
  EXPECT_STREQ(argv[0], "t1");
  free_defaults(vector);
}

}  // namespace

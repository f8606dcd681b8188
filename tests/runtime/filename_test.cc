// File names and directory names, checked against worked examples, Python's
// os.path and pwd, coreutils realpath and the file system itself.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/wz_error.h"
#include "runtime/wz_filename.h"
#include "runtime/wz_sys.h"
#include "tests/support/test_support.h"

namespace {

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a Python snippet with arguments and returns its output without the
// final newline.
std::string python(const std::string& code, const std::vector<std::string>& args = {}) {
  std::string command = "python3 -c " + shell_quote(code);
  for (const std::string& arg : args) command += " " + shell_quote(arg);
  int status = 0;
  std::string out = wz_test::run_command(command, &status);
  EXPECT_EQ(status, 0) << code;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string system_cwd() {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) ? buf : "";
}

// Every test runs inside its own temporary directory with its own home
// directory below it; the working directory, home_dir and curr_dir are
// restored afterwards, and reported messages are recorded.
class FileNameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_cwd_ = system_cwd();
    saved_home_ = home_dir;
    root_ = wz_test::run_command("realpath " + shell_quote(temp_.path()));
    root_.pop_back();
    mkdir((root_ + "/home").c_str(), 0700);
    mkdir((root_ + "/home/u").c_str(), 0700);
    mkdir((root_ + "/work").c_str(), 0700);
    set_home(root_ + "/home/u");
    ASSERT_EQ(chdir((root_ + "/work").c_str()), 0);
    curr_dir[0] = 0;
  }

  void TearDown() override {
    EXPECT_EQ(chdir(saved_cwd_.c_str()), 0);
    curr_dir[0] = 0;
    home_dir = saved_home_;
  }

  // Runs a Python snippet on a file in the temporary directory holding text
  // (the file's name is sys.argv[1]).
  std::string python_on(const std::string& code, const std::string& text) {
    std::string file = temp_.file("input");
    wz_test::write_file(file, text);
    return python(code, {file});
  }

  void set_home(const std::string& home) {
    strcpy(home_buffer_, home.c_str());
    home_dir = home_buffer_;
  }

  wz_test::TempDir temp_;
  std::string root_;  // the temporary directory with every link resolved
  std::string saved_cwd_;
  char* saved_home_ = nullptr;
  wz_test::MessageLog log_;
  const std::vector<wz_test::ReportedMessage>& messages = log_.messages();
  char home_buffer_[WZ_NAME_LEN];
};

std::string fn(const char* name, const char* dir, const char* ext, uint32_t flags) {
  char to[WZ_NAME_LEN];
  char* result = fn_format(to, name, dir, ext, flags);
  return result ? result : "(null)";
}

TEST(FnFormat, ComposesDirectoryNameAndExtension) {
  struct Case {
    const char* name;
    const char* dir;
    const char* ext;
    uint32_t flags;
    const char* want;
  } cases[] = {
      {"t", "/d/", ".ISM", 0, "/d/t.ISM"},
      {"/x/t.old", "/d/", ".ISM", FNF_REPLACE_EXT, "/x/t.ISM"},
      {"/x/t.old", "/d/", ".ISM", 0, "/x/t.old"},
      {"/x/t", "/d", ".ISM", FNF_REPLACE_DIR, "/d/t.ISM"},
      {"/x/t", "/d/", ".ISM", 0, "/x/t.ISM"},
      {"sub/t", "/d/", ".ISM", FNF_RELATIVE_DIR, "/d/sub/t.ISM"},
      {"/abs/t", "/d/", ".ISM", FNF_RELATIVE_DIR, "/abs/t.ISM"},
      {"sub/t", "/d/", ".ISM", 0, "sub/t.ISM"},
      {"t  ", "", ".ISM", 0, "t.ISM"},        // trailing blanks are dropped
      {"t.a.b", "", ".ISM", FNF_REPLACE_EXT, "t.ISM"},  // from the first "."
      {"a.b/c", "", ".x", 0, "a.b/c.x"},      // a "." in the directory does not count
      {"dev:t", "/d/", ".I", 0, "dev:t.I"},   // a device part is a directory
      {"t", "", "", 0, "t"},
      {"", "/d/", ".ISM", 0, "/d/.ISM"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fn(c.name, c.dir, c.ext, c.flags), c.want) << c.name << " " << c.flags;
  }
}

TEST(FnFormat, TooLongGivesNullWithSafeAndTheBareNameWithout) {
  std::string base255(255, 'n'), base256(256, 'n');
  EXPECT_EQ(fn(base255.c_str(), "/d/", ".ISM", FNF_SAFE), "/d/" + base255 + ".ISM");
  EXPECT_EQ(fn(base256.c_str(), "/d/", ".ISM", FNF_SAFE), "(null)");
  EXPECT_EQ(fn(base256.c_str(), "/d/", ".ISM", 0), base256);

  // Directory, base and extension of 1024 characters together.
  std::string dir = "/" + std::string(1000, 'd') + "/";  // 1002 characters
  std::string base(17, 'b');
  EXPECT_EQ(fn(base.c_str(), dir.c_str(), ".ISM", FNF_SAFE), dir + base + ".ISM");  // 1023
  base += 'b';
  EXPECT_EQ(fn(base.c_str(), dir.c_str(), ".ISM", FNF_SAFE), "(null)");
  EXPECT_EQ(fn((base + "  ").c_str(), dir.c_str(), ".ISM", 0), base);

  std::string long_name = "/x/" + std::string(3000, 'n');
  EXPECT_EQ(fn(long_name.c_str(), "", ".ISM", 0), long_name.substr(0, 1023));
}

TEST_F(FileNameTest, FnFormatNeverComposesACutDirectory) {
  // Directories too long for a name buffer that packing or unpacking would
  // shorten again: the cut directory must not reach the result.
  std::string climbs;
  for (int i = 0; i < 160; i++) climbs += "abcd/../";  // 1280 characters, naming "."
  std::string work = root_ + "/work/";
  std::string deep_relative;
  while (work.size() + deep_relative.size() < 1100) deep_relative += "s/";
  struct Case {
    std::string name, dir;
    uint32_t flags;
  } cases[] = {
      {"/x/" + climbs + "t", "", FNF_UNPACK_DIR},           // the name's own directory
      {"t", "/x/" + climbs, FNF_UNPACK_DIR},                // the directory given
      {deep_relative + "t", work, FNF_RELATIVE_DIR | FNF_PACK_DIR},  // the two joined
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fn(c.name.c_str(), c.dir.c_str(), ".I", c.flags | FNF_SAFE), "(null)")
        << c.name.size() << " " << c.dir.size();
    std::string bare = c.name.substr(0, 1023);
    EXPECT_EQ(fn(c.name.c_str(), c.dir.c_str(), ".I", c.flags), bare)
        << c.name.size() << " " << c.dir.size();
  }
  // Directories of 1022 and 1023 characters (with their "/") still fit.
  for (size_t length : {1022u, 1023u}) {
    std::string dir = "/" + std::string(length - 2, 'd') + "/";
    EXPECT_EQ(fn("", dir.c_str(), "", FNF_SAFE), dir);
  }
}

TEST(FnFormat, ComposesInPlace) {
  char buf[WZ_NAME_LEN] = "/x/t.old";
  EXPECT_EQ(fn_format(buf, buf, "/a/much/longer/dir/", ".ISM",
                      FNF_REPLACE_DIR | FNF_REPLACE_EXT),
            buf);
  EXPECT_STREQ(buf, "/a/much/longer/dir/t.ISM");
  EXPECT_EQ(fn_format(buf, buf, "/s/", ".D", FNF_REPLACE_DIR), buf);
  EXPECT_STREQ(buf, "/s/t.ISM");
}

TEST(NameParts, ExtensionsBlanksAndDirectoryParts) {
  EXPECT_STREQ(fn_ext("/a.b/c"), "");
  EXPECT_STREQ(fn_ext("c.x.y"), ".x.y");
  EXPECT_STREQ(fn_ext("d:e.f"), ".f");

  EXPECT_EQ(strlength("ab  "), 2u);
  EXPECT_EQ(strlength("a b"), 3u);
  EXPECT_EQ(strlength("   "), 0u);
  EXPECT_EQ(strlength("a\t"), 2u);  // only blanks

  struct Case {
    const char* name;
    size_t dir_length;
    const char* converted;
  } cases[] = {
      {"", 0, ""},          {"a", 0, ""},           {"a/", 2, "a/"},
      {"/x/y", 3, "/x/"},   {"c:", 2, "c:"},        {"c:d", 2, "c:"},
      {"c:d/e", 4, "c:d/"}, {"a/b:c", 4, "a/b:"},   {"//x", 2, "//"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dirname_length(c.name), c.dir_length) << c.name;
    char to[WZ_NAME_LEN];
    EXPECT_EQ(dirname_part(to, c.name), c.dir_length) << c.name;
    EXPECT_STREQ(to, c.converted) << c.name;
  }

  char to[WZ_NAME_LEN];
  struct Convert {
    const char* from;
    const char* want;
  } converts[] = {{"", ""}, {"a", "a/"}, {"a:", "a:"}, {"a/", "a/"}, {"/", "/"}};
  for (const Convert& c : converts) {
    char* end = convert_dirname(to, c.from, nullptr);
    EXPECT_STREQ(to, c.want) << c.from;
    EXPECT_EQ(end, to + strlen(c.want)) << c.from;
  }
  const char* text = "abc/def";
  convert_dirname(to, text, text + 2);
  EXPECT_STREQ(to, "ab/");

  char name[WZ_NAME_LEN] = "dir/file";
  EXPECT_EQ(intern_filename(name, name), name);
  EXPECT_STREQ(name, "dir/file");
  EXPECT_EQ(system_filename(to, "abc"), 3u);
}

TEST_F(FileNameTest, CleanupDirnameWorkedExamples) {
  set_home("/home/u");
  struct Case {
    const char* from;
    const char* want;
  } cases[] = {
      {"a/b/../c", "a/c"},
      {"a//b/./c/", "a/b/c/"},
      {"../../x/", "../../x/"},
      {"x/~/y/", "~/y/"},
      {"~/../z/", "/home/z/"},
      {"x/~/../z/", "/home/z/"},  // a path restarted at "~/" resolves like one given so
      {"c:x/~/../z/", "/home/z/"},
      {"/../x/", "/../x/"},
      {"/a/b/../../c/", "/c/"},
      {"a/../../x/", "../x/"},
      {"c:a/../b/", "c:b/"},
      {"~user/../x/", "~user/../x/"},
      {"/a/..b/../c/", "/a/..b/../c/"},  // a name beginning with ".." is never removed
      {"a/b/..", "a/b/.."},  // only a "/" after ".." resolves it
      {"./x/", "./x/"},
      {"a/..//b/", "b/"},            // the removed first component leaves no root
      {"../..//x/", "../../x/"},
      {"../.././../x/", "../../../x/"},  // "./" after a fixed "../" goes
      {"", ""},
  };
  for (const Case& c : cases) {
    char to[WZ_NAME_LEN];
    EXPECT_EQ(cleanup_dirname(to, c.from), strlen(c.want)) << c.from;
    EXPECT_STREQ(to, c.want) << c.from;
    strcpy(to, c.from);
    cleanup_dirname(to, to);
    EXPECT_STREQ(to, c.want) << c.from << " in place";
  }

  home_dir = nullptr;
  char to[WZ_NAME_LEN];
  cleanup_dirname(to, "~/../z/");
  EXPECT_STREQ(to, "~/../z/");

  // "./.." is resolved against the current directory.
  cleanup_dirname(to, "./../x/");
  EXPECT_EQ(std::string(to), root_ + "/x/");
  set_home("/");
  cleanup_dirname(to, "~/../z/");
  EXPECT_STREQ(to, "/z/");  // the parent of the root is the root
}

TEST_F(FileNameTest, CleanupDirnameLeavesUnresolvedWhatWouldNotFit) {
  // Resolving "~/.." or "./.." puts a long directory in front of the rest;
  // a cut result would name another directory, so the text stays as given.
  std::string parent = "/" + std::string(600, 'p') + "/";
  std::string rest = std::string(500, 'r') + "/";
  set_home(parent + "u");
  strcpy(curr_dir, (parent + "w/").c_str());
  char to[WZ_NAME_LEN];
  for (std::string lead : {"~/../", "./../"}) {
    EXPECT_EQ(cleanup_dirname(to, (lead + rest).c_str()), lead.size() + rest.size()) << lead;
    EXPECT_EQ(std::string(to), lead + rest) << lead;
    // A rest that fits is still resolved.
    std::string short_rest = std::string(400, 'r') + "/";
    cleanup_dirname(to, (lead + short_rest).c_str());
    EXPECT_EQ(std::string(to), parent + short_rest) << lead;
  }
}

TEST_F(FileNameTest, CleanupDirnameAgreesWithPythonNormpath) {
  // Random absolute paths that never climb above the root, where Python's
  // os.path.normpath and cleanup_dirname mean the same thing.
  std::mt19937 rng(17);
  const char* parts[] = {"a", "bb", ".", "..", "", "c.d", ".e", "e."};
  std::ostringstream list;
  std::vector<std::string> paths;
  for (int i = 0; i < 400; i++) {
    std::string path = "/r/";  // POSIX leaves a leading "//" alone
    int depth = 1;
    for (int n = static_cast<int>(rng() % 8); n > 0; n--) {
      std::string part = parts[rng() % 8];
      if (part == "..") {
        if (depth == 0) continue;
        depth--;
      } else if (!part.empty() && part != ".") {
        depth++;
      }
      path += part + "/";
    }
    paths.push_back(path);
    list << path << "\n";
  }
  std::istringstream want(python_on(
      "import os, sys\n"
      "for p in open(sys.argv[1]).read().split():\n"
      "  n = os.path.normpath(p)\n"
      "  print(n if n.endswith('/') else n + '/')",
      list.str()));
  for (const std::string& path : paths) {
    std::string expected;
    std::getline(want, expected);
    char to[WZ_NAME_LEN];
    cleanup_dirname(to, path.c_str());
    EXPECT_EQ(std::string(to), expected) << path;
  }
}

TEST_F(FileNameTest, CleanupDirnameKeepsTheMeaningOfRelativeNames) {
  // Random relative names, climbing above the current directory too: taken
  // from the current directory, the cleaned name must reach the place the
  // given one reaches (Python's os.path resolves both).
  std::mt19937 rng(23);
  const char* parts[] = {"a", "bb", ".", "..", ""};  // "" only after the first
  std::ostringstream list;
  for (int i = 0; i < 400; i++) {
    std::string path = parts[rng() % 4] + std::string("/");
    for (int n = static_cast<int>(rng() % 8); n > 0; n--) {
      path += parts[rng() % 5] + std::string("/");
    }
    char to[WZ_NAME_LEN];
    cleanup_dirname(to, path.c_str());
    list << path << "\t" << to << "\n";
  }
  std::istringstream differ(python_on(
      "import os, sys\n"
      "for line in open(sys.argv[1]).read().split('\\n')[:-1]:\n"
      "  given, cleaned = line.split('\\t')\n"
      "  if os.path.abspath(given) != os.path.abspath(cleaned): print(given, cleaned)",
      list.str()));
  std::string line;
  while (std::getline(differ, line)) ADD_FAILURE() << line;
}

TEST_F(FileNameTest, PackDirnameShortensAgainstCurrentAndHomeDirectories) {
  std::string home = root_ + "/home/u";
  std::string work = root_ + "/work";
  char to[WZ_NAME_LEN];
  struct Case {
    std::string from, want;
  } cases[] = {
      {work + "/", "./"},
      {work + "/sub/", "sub/"},
      {work + "/f", "f"},
      {"rel/x/", "rel/x/"},  // relative: made absolute, then the current directory goes
      {home + "/x/", "~/x/"},  // below the home directory, not below the current one
      {home + "/", "~/"},
      {"/elsewhere/", "/elsewhere/"},
      {work + "/a/../b/", "b/"},
  };
  for (const Case& c : cases) {
    pack_dirname(to, c.from.c_str());
    EXPECT_EQ(std::string(to), c.want) << c.from;
  }

  // A current directory below home: both replacements apply.
  mkdir((home + "/w").c_str(), 0700);
  ASSERT_EQ(wz_setwd((home + "/w").c_str(), 0), 0);
  pack_dirname(to, (home + "/w/a/").c_str());
  EXPECT_STREQ(to, "a/");
  pack_dirname(to, (home + "/other/").c_str());
  EXPECT_STREQ(to, "~/other/");
  strcpy(to, (home + "/w/").c_str());
  pack_dirname(to, to);
  EXPECT_STREQ(to, "./");
}

TEST_F(FileNameTest, PackDirnameKeepsARelativeNameThatCannotBeMadeAbsolute) {
  // The current directory and the name together exceed a name buffer: the
  // name stays relative rather than losing its end.
  std::string deep = root_ + "/work";
  for (char c : {'c', 'd', 'e'}) {
    deep += "/" + std::string(200, c);
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  }
  ASSERT_EQ(wz_setwd(deep.c_str(), 0), 0);
  std::string name = std::string(200, 'x') + "/" + std::string(200, 'y') + "/";
  ASSERT_GT(deep.size() + 1 + name.size(), 1023u);
  std::vector<char> to(WZ_NAME_LEN);  // exactly one name buffer
  pack_dirname(to.data(), name.c_str());
  EXPECT_EQ(std::string(to.data()), name);
  pack_dirname(to.data(), ("a/../" + name).c_str());  // still cleaned
  EXPECT_EQ(std::string(to.data()), name);

  // A device part as long as the current directory, and a short rest: the
  // two are compared only as far as the rest goes.
  std::string device = std::string(deep.size(), 'v') + ":";
  pack_dirname(to.data(), (device + "x/").c_str());
  EXPECT_EQ(std::string(to.data()), device + "x/");
}

TEST_F(FileNameTest, UnpackDirnameExpandsHomeDirectories) {
  set_home("/home/u");
  std::string root_home = python("import pwd; print(pwd.getpwnam(\"root\").pw_dir)");
  std::string expanded_root =
      python("import os; print(os.path.expanduser(\"~root/x/\"))");
  struct Case {
    std::string from, want;
  } cases[] = {
      {"~", "/home/u/"},
      {"~/x", "/home/u/x/"},
      {"~/a/../b//", "/home/u/b/"},
      {"~nosuchuser/x", "~nosuchuser/x/"},
      {"~root/x", expanded_root},
      {"~root", root_home + (root_home == "/" ? "" : "/")},
      {"a/./b//", "a/b/"},
      {"c:", "c:"},
      {"", ""},
  };
  char to[WZ_NAME_LEN];
  for (const Case& c : cases) {
    EXPECT_EQ(unpack_dirname(to, c.from.c_str()), c.want.size()) << c.from;
    EXPECT_EQ(std::string(to), c.want) << c.from;
  }

  home_dir = nullptr;
  unpack_dirname(to, "~/x");
  EXPECT_STREQ(to, "~/x/");

  // The same expansion as Python's, with HOME pointing at the test's home.
  std::string home = root_ + "/home/u";
  set_home(home);
  std::string want = wz_test::run_command(
      "HOME=" + shell_quote(home) + " python3 -c 'import os; print(os.path.expanduser(\"~/p/q/\"))'");
  want.pop_back();
  unpack_dirname(to, "~/p/q");
  EXPECT_EQ(std::string(to), want);

  // A home directory so long that the expansion would not fit: unchanged.
  set_home("/" + std::string(1020, 'h'));
  unpack_dirname(to, "~/abcd");
  EXPECT_STREQ(to, "~/abcd/");
}

TEST_F(FileNameTest, UnpackFilename) {
  set_home("/home/u");
  char to[WZ_NAME_LEN];
  EXPECT_EQ(unpack_filename(to, "~/f.txt"), strlen("/home/u/f.txt"));
  EXPECT_STREQ(to, "/home/u/f.txt");
  unpack_filename(to, "a/../b/./f");
  EXPECT_STREQ(to, "b/f");
  unpack_filename(to, "f");
  EXPECT_STREQ(to, "f");
  // Expanded, the name would reach 1024 characters: it stays as given.
  std::string name = "~/" + std::string(1016, 'f');
  unpack_filename(to, name.c_str());
  EXPECT_EQ(std::string(to), name);
}

TEST_F(FileNameTest, TestIfHardPath) {
  struct Case {
    const char* home;  // null: no home directory
    const char* name;
    int want;
  } cases[] = {
      {nullptr, "/x", 1},   {nullptr, "x", 0},       {nullptr, "c:x", 1},
      {nullptr, "x:", 1},   {nullptr, "~/x", 0},     {"/home/u", "~/x", 1},
      {"c:u", "~/x", 1},    {"rel", "~/x", 0},       {"~/loop", "~/x", 0},
      {"/home/u", "~x", 0}, {"/home/u", "./x", 0},   {nullptr, "", 0},
  };
  for (const Case& c : cases) {
    if (c.home) {
      set_home(c.home);
    } else {
      home_dir = nullptr;
    }
    EXPECT_EQ(test_if_hard_path(c.name), c.want) << (c.home ? c.home : "-") << " " << c.name;
  }
}

TEST_F(FileNameTest, GetwdAndSetwd) {
  char buf[WZ_NAME_LEN];
  ASSERT_EQ(wz_getwd(buf, sizeof buf, 0), 0);
  EXPECT_EQ(std::string(buf), root_ + "/work/");
  EXPECT_EQ(std::string(curr_dir), root_ + "/work/");

  mkdir((root_ + "/work/sub").c_str(), 0700);
  ASSERT_EQ(wz_setwd((root_ + "/work/sub").c_str(), 0), 0);
  EXPECT_EQ(std::string(curr_dir), root_ + "/work/sub/");
  EXPECT_EQ(system_cwd(), root_ + "/work/sub");

  // A relative change empties the cache; the next wz_getwd asks the system.
  ASSERT_EQ(wz_setwd("..", 0), 0);
  EXPECT_STREQ(curr_dir, "");
  ASSERT_EQ(wz_getwd(buf, sizeof buf, 0), 0);
  EXPECT_EQ(std::string(buf), root_ + "/work/");

  // A cached directory is cut to the size given.
  ASSERT_EQ(wz_getwd(buf, 4, 0), 0);
  EXPECT_EQ(std::string(buf), root_.substr(0, 3));

  ASSERT_EQ(wz_setwd("", 0), 0);
  EXPECT_EQ(system_cwd(), "/");

  std::string missing = root_ + "/missing";
  EXPECT_EQ(wz_setwd(missing.c_str(), WZ_REPORT), -1);
  EXPECT_EQ(wz_errno, ENOENT);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].number, WZE_SETWD);
  EXPECT_NE(messages[0].text.find("'" + missing + "'"), std::string::npos);
  EXPECT_EQ(messages[0].flags, WZ_MSG_BELL_WAIT);
  EXPECT_EQ(wz_setwd(missing.c_str(), 0), -1);
  EXPECT_EQ(messages.size(), 1u) << "no report without WZ_REPORT";
}

TEST_F(FileNameTest, SetwdCachesNoCutDirectory) {
  // A real directory whose name, with its "/", does not fit a name buffer
  // (1023 and 1100 characters): no cut name may stand for it.
  for (size_t length : {1023u, 1100u}) {
    std::string deep = root_;
    ASSERT_EQ(chdir(root_.c_str()), 0);
    std::string component(50, static_cast<char>('a' + length % 7));
    while (deep.size() + 1 + component.size() < length) {
      mkdir(component.c_str(), 0700);
      ASSERT_EQ(chdir(component.c_str()), 0);
      deep += "/" + component;
    }
    std::string last(length - deep.size() - 1, 'z');
    mkdir(last.c_str(), 0700);
    deep += "/" + last;
    ASSERT_EQ(deep.size(), length);
    ASSERT_EQ(chdir(root_.c_str()), 0);

    ASSERT_EQ(wz_setwd(deep.c_str(), 0), 0) << length;
    char to[WZ_NAME_LEN];
    EXPECT_EQ(wz_getwd(to, sizeof to, 0), -1) << length << " " << to;
    EXPECT_EQ(wz_errno, ERANGE);
    cleanup_dirname(to, "./../x/");  // unresolved rather than against a cut parent
    EXPECT_STREQ(to, "./../x/") << length;
  }
}

TEST_F(FileNameTest, GetwdFailures) {
  char buf[WZ_NAME_LEN];
  // The system cannot name a directory that was removed under us.
  std::string gone = root_ + "/gone";
  mkdir(gone.c_str(), 0700);
  ASSERT_EQ(chdir(gone.c_str()), 0);
  ASSERT_EQ(rmdir(gone.c_str()), 0);
  EXPECT_EQ(wz_getwd(buf, sizeof buf, WZ_REPORT), -1);
  EXPECT_EQ(wz_errno, ENOENT);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].number, WZE_GETWD);
  EXPECT_STREQ(curr_dir, "");

  ASSERT_EQ(chdir(root_.c_str()), 0);
  EXPECT_EQ(wz_getwd(buf, 4, 0), -1);  // too small for the system's answer
  EXPECT_EQ(wz_errno, ERANGE);
  EXPECT_EQ(wz_getwd(buf, 1, 0), -1);
  EXPECT_STREQ(curr_dir, "");
}

TEST_F(FileNameTest, LoadPath) {
  std::string work = root_ + "/work/";
  char to[WZ_NAME_LEN];
  struct Case {
    const char* name;
    const char* prefix;
    std::string want;
  } cases[] = {
      {"~/x", nullptr, "~/x"},
      {"/abs", "/p/", "/abs"},
      {"./f", "/p/", work + "f"},
      {"../f", "/p/", work + "../f"},
      {"f", nullptr, work + "f"},
      {"f", "/p/", "/p/f"},
      {"f", "/p", "/pf"},  // no separator is added
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wz_load_path(to, c.name, c.prefix), to);
    EXPECT_EQ(std::string(to), c.want) << c.name;
  }
  strcpy(to, "./g");
  wz_load_path(to, to, nullptr);
  EXPECT_EQ(std::string(to), work + "g");

  // With the current directory the name would not fit: it stays as given.
  std::string name(1023 - work.size() + 1, 'n');
  wz_load_path(to, name.c_str(), nullptr);
  EXPECT_EQ(std::string(to), name);
  name.pop_back();
  wz_load_path(to, name.c_str(), nullptr);
  EXPECT_EQ(std::string(to), work + name);
}

// A table file reached through symbolic links: real/t.ISM, the relative
// link links/rel.ISM -> ../real/t.ISM and the absolute link abs.ISM.
class LinkTest : public FileNameTest {
 protected:
  void SetUp() override {
    FileNameTest::SetUp();
    mkdir((root_ + "/real").c_str(), 0700);
    mkdir((root_ + "/links").c_str(), 0700);
    real_ = root_ + "/real/t.ISM";
    wz_test::write_file(real_, "table");
    ASSERT_EQ(symlink("../real/t.ISM", (root_ + "/links/rel.ISM").c_str()), 0);
    ASSERT_EQ(symlink(real_.c_str(), (root_ + "/abs.ISM").c_str()), 0);
  }
  std::string real_;
};

TEST_F(LinkTest, ReadlinkAgreesWithPython) {
  char to[WZ_NAME_LEN];
  std::string link = root_ + "/links/rel.ISM";
  ASSERT_EQ(wz_readlink(to, link.c_str(), 0), 0);
  EXPECT_EQ(std::string(to), python("import os, sys; print(os.readlink(sys.argv[1]))", {link}));

  EXPECT_EQ(wz_readlink(to, real_.c_str(), 0), 1);  // no link: the name itself
  EXPECT_EQ(std::string(to), real_);
  EXPECT_EQ(wz_errno, EINVAL);
  EXPECT_TRUE(messages.empty());

  strcpy(to, "unchanged");
  EXPECT_EQ(wz_readlink(to, (root_ + "/none").c_str(), WZ_REPORT), -1);
  EXPECT_EQ(wz_errno, ENOENT);
  EXPECT_STREQ(to, "unchanged");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].number, WZE_READLINK);
  EXPECT_EQ(messages[0].flags, 0);
}

TEST_F(LinkTest, ReadlinkRefusesATargetLongerThanANameBuffer) {
  // Targets need not exist: 1023 characters fit, 1024 and more would be cut.
  for (size_t length : {1023u, 1024u, 3000u}) {
    std::string target = "/" + std::string(length - 1, 't');
    std::string link = root_ + "/long" + std::to_string(length);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    std::vector<char> to(WZ_NAME_LEN);  // exactly one name buffer
    strcpy(to.data(), "unchanged");
    if (length < WZ_NAME_LEN) {
      EXPECT_EQ(wz_readlink(to.data(), link.c_str(), WZ_REPORT), 0);
      EXPECT_EQ(std::string(to.data()), target);
      EXPECT_TRUE(messages.empty());
      continue;
    }
    EXPECT_EQ(wz_readlink(to.data(), link.c_str(), WZ_REPORT), -1) << length;
    EXPECT_EQ(wz_errno, ENAMETOOLONG);
    EXPECT_STREQ(to.data(), "unchanged");
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().number, WZE_READLINK);
    // fn_format keeps the link's own name, which still reaches the target.
    EXPECT_EQ(fn(link.c_str(), "", "", FNF_RESOLVE_LINK), link);
  }
}

TEST_F(LinkTest, Symlink) {
  std::string link = root_ + "/new.ISM";
  ASSERT_EQ(wz_symlink(real_.c_str(), link.c_str(), WZ_REPORT), 0);
  EXPECT_EQ(wz_test::read_file(link), "table");
  EXPECT_EQ(wz_symlink(real_.c_str(), link.c_str(), WZ_REPORT), -1);
  EXPECT_EQ(wz_errno, EEXIST);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].number, WZE_SYMLINK);
  EXPECT_NE(messages[0].text.find("'" + link + "' pointing at '" + real_ + "'"),
            std::string::npos);
}

TEST_F(LinkTest, RealpathAgreesWithPythonAndCoreutils) {
  char to[WZ_NAME_LEN];
  for (std::string name : {root_ + "/links/rel.ISM", std::string("../abs.ISM"),
                           std::string("../links/../real/./t.ISM")}) {
    ASSERT_EQ(wz_realpath(to, name.c_str(), 0), 0) << name;
    EXPECT_EQ(std::string(to),
              python("import os, sys; print(os.path.realpath(sys.argv[1]))", {name}));
    std::string coreutils = wz_test::run_command("realpath " + shell_quote(name));
    coreutils.pop_back();
    EXPECT_EQ(std::string(to), coreutils);
  }

  // Only links are resolved with WZ_RESOLVE_LINK.
  strcpy(to, "unchanged");
  EXPECT_EQ(wz_realpath(to, real_.c_str(), WZ_RESOLVE_LINK), 0);
  EXPECT_STREQ(to, "unchanged");
  EXPECT_EQ(wz_realpath(to, (root_ + "/none").c_str(), WZ_RESOLVE_LINK), 0);
  EXPECT_STREQ(to, "unchanged");
  EXPECT_EQ(wz_realpath(to, "../abs.ISM", WZ_RESOLVE_LINK), 0);
  EXPECT_EQ(std::string(to), real_);

  // A failure still leaves an absolute name.
  EXPECT_EQ(wz_realpath(to, "nodir/x", WZ_REPORT), -1);
  EXPECT_EQ(wz_errno, ENOENT);
  EXPECT_EQ(std::string(to), root_ + "/work/nodir/x");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].number, WZE_REALPATH);
  EXPECT_EQ(messages[0].flags, 0);
}

TEST_F(LinkTest, RealpathRefusesAPathLongerThanANameBuffer) {
  // Build a real directory path of more than 1024 characters, step by step.
  std::string component(200, 'd');
  std::string deep = root_;
  ASSERT_EQ(chdir(root_.c_str()), 0);
  for (int i = 0; i < 6; i++) {
    ASSERT_EQ(mkdir(component.c_str(), 0700), 0);
    ASSERT_EQ(chdir(component.c_str()), 0);
    deep += "/" + component;
  }
  ASSERT_GT(deep.size(), WZ_NAME_LEN);
  ASSERT_EQ(chdir(root_.c_str()), 0);
  ASSERT_EQ(symlink(deep.c_str(), "deep"), 0);

  std::vector<char> to(WZ_NAME_LEN);  // exactly one name buffer
  EXPECT_EQ(wz_realpath(to.data(), "deep", 0), -1);
  EXPECT_EQ(wz_errno, ENAMETOOLONG);
  EXPECT_EQ(std::string(to.data()), root_ + "/deep");
}

TEST_F(LinkTest, FnFormatFollowsLinks) {
  // A relative target is taken from the link's own directory, so a name
  // built beside the result lands beside the real table.
  EXPECT_EQ(fn("../links/rel", "", ".ISM", FNF_RESOLVE_LINK), "../links/../real/t.ISM");
  struct stat a, b;
  ASSERT_EQ(stat("../links/../real/t.ISM", &a), 0);
  ASSERT_EQ(stat(real_.c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);

  EXPECT_EQ(fn("rel", (root_ + "/links/").c_str(), ".ISM", FNF_RESOLVE_LINK),
            root_ + "/links/../real/t.ISM");
  EXPECT_EQ(fn("../abs", "", ".ISM", FNF_RESOLVE_LINK), real_);
  EXPECT_EQ(fn("../real/t", "", ".ISM", FNF_RESOLVE_LINK), "../real/t.ISM");  // no link
  EXPECT_EQ(fn("new", "", ".ISM", FNF_RESOLVE_LINK), "new.ISM");  // not there yet
  EXPECT_TRUE(messages.empty());

  EXPECT_EQ(fn("../links/rel", "", ".ISM", FNF_REAL_PATH), real_);
  EXPECT_EQ(fn("../links/../real/t", "", ".ISM", FNF_REAL_PATH | FNF_RESOLVE_LINK),
            "../links/../real/t.ISM");  // no link: left alone
  EXPECT_EQ(fn("../links/rel", "", ".ISM", FNF_REAL_PATH | FNF_RESOLVE_LINK), real_);
  EXPECT_EQ(fn("nodir/t", "", ".ISM", FNF_REAL_PATH), root_ + "/work/nodir/t.ISM");
}

// Every function that writes a name, fed one input everywhere.
struct Writer {
  const char* name;
  void (*write)(char* to, const char* in);
};
const Writer kWriters[] = {
    {"fn_format", [](char* to, const char* in) { fn_format(to, in, in, in, 0); }},
    {"fn_format dirs",
     [](char* to, const char* in) {
       fn_format(to, in, in, ".x", FNF_RELATIVE_DIR | FNF_PACK_DIR | FNF_UNPACK_DIR);
     }},
    {"convert_dirname", [](char* to, const char* in) { convert_dirname(to, in, nullptr); }},
    {"intern_filename", [](char* to, const char* in) { intern_filename(to, in); }},
    {"system_filename", [](char* to, const char* in) { system_filename(to, in); }},
    {"cleanup_dirname", [](char* to, const char* in) { cleanup_dirname(to, in); }},
    {"pack_dirname", [](char* to, const char* in) { pack_dirname(to, in); }},
    {"unpack_dirname", [](char* to, const char* in) { unpack_dirname(to, in); }},
    {"unpack_filename", [](char* to, const char* in) { unpack_filename(to, in); }},
    {"wz_load_path prefix", [](char* to, const char* in) { wz_load_path(to, in, in); }},
    {"wz_load_path", [](char* to, const char* in) { wz_load_path(to, in, nullptr); }},
    {"wz_realpath", [](char* to, const char* in) { wz_realpath(to, in, 0); }},
    {"wz_readlink", [](char* to, const char* in) { wz_readlink(to, in, 0); }},
};

TEST_F(FileNameTest, NoFunctionWritesPastANameBuffer) {
  // Each destination is an exactly sized heap buffer, so the sanitizer
  // catches any byte written past it; every result is a proper name.
  std::vector<std::string> inputs = {
      std::string(3000, 'x'),
      "/" + std::string(3000, 'x'),
      [] { std::string s; for (int i = 0; i < 1500; i++) s += "a/"; return s; }(),
      [] { std::string s = "~/"; for (int i = 0; i < 700; i++) s += "../"; return s; }(),
      [] { std::string s; for (int i = 0; i < 700; i++) s += "./../"; return s; }(),
      [] { std::string s; for (int i = 0; i < 400; i++) s += "ab/~/cd/../"; return s; }(),
      std::string(1500, 'c') + ":" + std::string(1500, 'd') + "/x",
      "~" + std::string(1500, 'u') + "/x",
  };
  // The longest home and current directories a name buffer can hold.
  std::string long_home = "/" + std::string(1021, 'h') + "/";
  for (bool long_home_dir : {false, true}) {
    if (long_home_dir) set_home(long_home);
    for (const std::string& input : inputs) {
      for (const Writer& writer : kWriters) {
        std::vector<char> to(WZ_NAME_LEN);
        writer.write(to.data(), input.c_str());
        EXPECT_LT(strnlen(to.data(), WZ_NAME_LEN), WZ_NAME_LEN) << writer.name;
      }
    }
  }
}

}  // namespace

// dremont run as a program in a temporary directory: the password it
// prints, the file it writes (checked with Python's hashlib), the file's
// mode whatever the umask and whatever was there, a file of its own
// replaced whole, what stands under the name and is not its own to
// replace, another user's link on the way to it, and every refusal.

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/program_run.h"
#include "tests/support/test_support.h"

namespace {

// Python's MD5 of text in hexadecimal.
std::string hashlib_md5(const std::string& text) {
  int status = -1;
  std::string out = wz_test::run_command(
      "python3 -c 'import hashlib, sys; print(hashlib.md5(sys.argv[1].encode()).hexdigest())' '" + text + "'",
      &status);
  EXPECT_EQ(status, 0);
  return out.substr(0, out.find('\n'));
}

unsigned mode_of(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) ? 0u : status.st_mode & 07777;
}

// The names in a folder, sorted, without "." and "..".
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Sets the process's umask for a scope (a child takes it over).
class Umask {
 public:
  explicit Umask(mode_t mask) : saved_(umask(mask)) {}
  ~Umask() { umask(saved_); }

 private:
  mode_t saved_;
};

class DremontTest : public ::testing::Test {
 protected:
  // dremont run as "dremont" with args.
  wz_test::ProgramResult run(const std::vector<std::string>& args) {
    wz_test::ProgramRun run;
    run.program = wz_test::built_program("programs/dremont/dremont");
    run.argv0 = "dremont";
    run.args = args;
    return wz_test::run_program(run);
  }

  wz_test::TempDir dir_;
  std::string file_ = dir_.file("passwords");
};

TEST_F(DremontTest, WritesTheFileAndPrintsThePassword) {
  struct Case {
    const char* name;
    mode_t umask;
    std::string existing;  // what the file held before, with mode 0644; empty: no file
    std::vector<std::string> user_option;
    std::string user;
  };
  const Case cases[] = {
      {"new file, umask 000", 0, "", {"-u", "alice"}, "alice"},
      {"new file, umask 277", 0277, "", {"--user=alice"}, "alice"},
      {"over a 0644 file", 0, "bob:" + std::string(32, '0') + "\n" + std::string(100, '#') + "\n", {"-u", "alice"},
       "alice"},
      {"default user", 022, "", {}, "root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(file_.c_str());
    if (!c.existing.empty()) {
      wz_test::write_file(file_, c.existing);
      chmod(file_.c_str(), 0644);
    }
    std::vector<std::string> args{"-o", file_};
    args.insert(args.end(), c.user_option.begin(), c.user_option.end());
    Umask mask(c.umask);
    auto r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(std::regex_match(r.out, std::regex("[a-z]{16}\n"))) << r.out;
    EXPECT_EQ(wz_test::read_file(file_), c.user + ":" + hashlib_md5(r.out.substr(0, 16)) + "\n");
    EXPECT_EQ(mode_of(file_), 0600u);
    // The new file was made beside the name and renamed: nothing else is
    // left in the folder.
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"passwords"});
  }
}

TEST_F(DremontTest, ItsOwnFileIsReplacedWholeNotRewritten) {
  const std::string old_line = "alice:" + std::string(32, '0') + "\n";
  wz_test::write_file(file_, old_line);
  struct stat before = wz_test::lstat_of(file_);
  // A reader of the old file (the daemon, say) holds it open meanwhile.
  int reader = open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto r = run({"-o", file_, "-u", "alice"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The name holds a new file with the new line; the old file, still open,
  // keeps its old line whole: no reader ever sees a half-written one.
  EXPECT_NE(wz_test::lstat_of(file_).st_ino, before.st_ino);
  EXPECT_EQ(wz_test::read_file(file_), "alice:" + hashlib_md5(r.out.substr(0, 16)) + "\n");
  char buffer[100];
  ssize_t got = pread(reader, buffer, sizeof buffer, 0);
  close(reader);
  EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<size_t>(got) : 0), old_line);
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"passwords"});
}

// What stands under the name and is not dremont's own regular file with
// one link is refused before anything is written: the thing there, and
// whatever it leads to, stay as they were.
TEST_F(DremontTest, RefusesWhatIsNotItsOwnPrivateFile) {
  const std::string other = dir_.file("other");  // the file a name leads to
  const std::string other_line = "someone:" + std::string(32, 'f') + "\n";
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> plant;  // false: the case cannot be set up here
    const char* why;
  };
  const Case cases[] = {
      {"a file of another user",
       [&](const std::string& name) {
         wz_test::write_file(name, other_line);
         chmod(name.c_str(), 0644);
         // CI runs as root; another user can own a file only then.
         return chown(name.c_str(), 65534, 65534) == 0;
       },
       "it belongs to another user"},
      {"a hard link",
       [&](const std::string& name) {
         wz_test::write_file(other, other_line);
         return link(other.c_str(), name.c_str()) == 0;
       },
       "it has more than one link"},
      {"a symbolic link",
       [&](const std::string& name) {
         wz_test::write_file(other, other_line);
         return symlink(other.c_str(), name.c_str()) == 0;
       },
       "it is not a regular file"},
      {"a dangling symbolic link",
       [&](const std::string& name) { return symlink(other.c_str(), name.c_str()) == 0; },
       "it is not a regular file"},
      {"a FIFO",  // nobody reads it: opening it for writing would wait for ever
       [&](const std::string& name) { return mkfifo(name.c_str(), 0600) == 0; }, "it is not a regular file"},
      {"a directory", [&](const std::string& name) { return mkdir(name.c_str(), 0700) == 0; },
       "it is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wz_test::TempDir dir;
    const std::string name = dir.file("passwords");
    unlink(other.c_str());
    if (!c.plant(name)) {
      // Only the other user's file needs root; say so rather than pass.
      ADD_FAILURE() << "could not set up: " << strerror(errno);
      continue;
    }
    struct stat planted = wz_test::lstat_of(name);
    struct stat other_before = wz_test::lstat_of(other);
    std::vector<std::string> names = names_in(dir.path());

    wz_test::ProgramRun run;
    run.program = wz_test::built_program("programs/dremont/dremont");
    run.argv0 = "dremont";
    run.args = {"-o", name, "-u", "alice"};
    run.time_limit_seconds = 20;
    auto r = wz_test::run_program(run);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");  // no password for a file that was not written
    EXPECT_EQ(r.err, "dremont: Will not replace '" + name + "': " + c.why + "\n");

    struct stat after = wz_test::lstat_of(name);
    EXPECT_EQ(after.st_ino, planted.st_ino);
    EXPECT_EQ(after.st_mode, planted.st_mode);
    EXPECT_EQ(after.st_uid, planted.st_uid);
    EXPECT_EQ(after.st_nlink, planted.st_nlink);
    if (S_ISREG(planted.st_mode)) {
      EXPECT_EQ(wz_test::read_file(name), other_line);
    }
    if (wz_test::path_exists(other)) {
      EXPECT_EQ(wz_test::read_file(other), other_line);
      EXPECT_EQ(wz_test::lstat_of(other).st_mode, other_before.st_mode);
    }
    EXPECT_EQ(names_in(dir.path()), names);  // no new file left beside it
  }
}

// The folders on the way to the name are another matter than the name
// itself: a symbolic link there is followed only when it belongs to the
// user running dremont, to root, or to the owner of the folder it leads
// to.  Root writing through another user's link into a folder only root
// may enter is refused, and root's file there keeps every byte; links of
// root's own, or of the owner of their folder, are followed as ever.
TEST_F(DremontTest, ALinkOnTheWayOfAnotherUserIsRefused) {
  const std::string why = wz_test::other_user_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  char real[PATH_MAX];
  ASSERT_NE(realpath(dir_.path().c_str(), real), nullptr);
  const std::string root = real;
  auto path = [&](const std::string& name) { return root + "/" + name; };
  ASSERT_EQ(chmod(root.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("vault").c_str(), 0700), 0);  // root's alone
  wz_test::write_file(path("vault/secret"), "root:" + std::string(32, '0') + "\n");
  ASSERT_EQ(chmod(path("vault/secret").c_str(), 0600), 0);
  for (const char* folder : {"d3", "his"}) {
    ASSERT_EQ(mkdir(path(folder).c_str(), 0755), 0);
    ASSERT_EQ(chown(path(folder).c_str(), wz_test::kOtherUser, wz_test::kOtherUser), 0);
  }
  struct Link {
    const char* name;
    const char* target;
    uid_t owner;
  };
  for (const Link& l : {Link{"d3/sub", "../vault", wz_test::kOtherUser},
                        Link{"d3/own", "../his", wz_test::kOtherUser}, Link{"d3/mine", "../vault", 0}}) {
    ASSERT_EQ(symlink(l.target, path(l.name).c_str()), 0);
    ASSERT_EQ(lchown(path(l.name).c_str(), l.owner, l.owner), 0);
  }
  const wz_test::FileState secret = wz_test::file_state(path("vault/secret"));

  auto r = run({"-o", path("d3/sub/secret"), "-u", "alice"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "dremont: The symbolic link '" + path("d3/sub") +
                       "' belongs neither to the owner of its target nor to you; '" + path("d3/sub/secret") +
                       "' is not written\n");
  EXPECT_TRUE(wz_test::file_state(path("vault/secret")) == secret);
  EXPECT_EQ(names_in(path("vault")), std::vector<std::string>{"secret"});

  for (const char* name : {"d3/own/passwords", "d3/mine/passwords"}) {
    SCOPED_TRACE(name);
    r = run({"-o", path(name), "-u", "alice"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(wz_test::read_file(path(name)), "alice:" + hashlib_md5(r.out.substr(0, 16)) + "\n");
  }
  EXPECT_TRUE(wz_test::file_state(path("vault/secret")) == secret);
}

TEST_F(DremontTest, Refusals) {
  std::string target = dir_.file("target");
  std::string link = dir_.file("link");
  wz_test::write_file(target, "untouched\n");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  struct stat full_before;
  ASSERT_EQ(stat("/dev/full", &full_before), 0);

  struct Case {
    std::vector<std::string> args;
    std::string err;
    int status;
  };
  const Case cases[] = {
      {{}, "dremont: Missing --output-file\n", 1},
      {{"-u", "alice"}, "dremont: Missing --output-file\n", 1},
      {{"-o", dir_.file("no/such/dir")}, "dremont: Could not open '" + dir_.file("no/such/dir") + "'(errno=2)\n", 1},
      {{"-o", link}, "dremont: Will not replace '" + link + "': it is not a regular file\n", 1},
      {{"-o", "/dev/full"}, "dremont: Will not replace '/dev/full': it is not a regular file\n", 1},
      {{"-o", file_, "-u", "a:b"}, "dremont: The user name must not hold ':' or a line break\n", 1},
      {{"-o", file_, "-u", "a\nb"}, "dremont: The user name must not hold ':' or a line break\n", 1},
      {{"-o", file_, "--bogus"}, "dremont: unknown option '--bogus'\n", 2},
      {{"-o"}, "dremont: option '-o' requires an argument\n", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    auto r = run(c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
  // Nothing was written anywhere: not the link's target, not a password
  // file, and /dev/full kept its mode.
  EXPECT_EQ(wz_test::read_file(target), "untouched\n");
  EXPECT_EQ(access(file_.c_str(), F_OK), -1);
  struct stat full_after;
  ASSERT_EQ(stat("/dev/full", &full_after), 0);
  EXPECT_EQ(full_after.st_mode, full_before.st_mode);
  if (full_after.st_mode != full_before.st_mode) chmod("/dev/full", full_before.st_mode & 07777);
}

TEST_F(DremontTest, HelpAndVersion) {
  const std::string version = std::string("dremont  Ver 1.4 Distrib 4.1.11, for ") + WZ_SYSTEM_TYPE + " (" +
                              WZ_MACHINE_TYPE + ")\n";
  auto r = run({"-V"});
  EXPECT_EQ(r.out, version);
  EXPECT_EQ(r.status, 0);
  r = run({"-?"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with(version + "Generates a password file to be used by plimbrun.\n\nUsage: dremont "
                                          "[OPTIONS]\n  -o, --output-file=name \n"))
      << r.out;
}

}  // namespace

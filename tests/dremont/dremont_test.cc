// dremont run as a program in a temporary directory: the password it
// prints, the file it writes (checked with Python's hashlib), the file's
// mode whatever the umask and whatever was there, and every refusal.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
  }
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
      {{"-o", link}, "dremont: Could not open '" + link + "'(errno=40)\n", 1},
      {{"-o", "/dev/full"}, "dremont: Could not write '/dev/full'(errno=28)\n", 1},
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

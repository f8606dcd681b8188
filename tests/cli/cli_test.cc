// The programs' frame: a run's start (options files, option parsing, an
// option error's status passed on), its end (status & 0xFF) and its
// streams, through a small program on the frame (echo_program.h), run
// in-process and, where the runtime reads the process's environment or may
// end the process, as the built program cli_echo.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/cli/echo_program.h"
#include "tests/support/cli_in_process.h"
#include "tests/support/program_run.h"
#include "tests/support/test_support.h"

namespace {

using wz_test::ProgramResult;
using wz_test::run_in_process;

TEST(CliTest, OptionErrorStatusIsTheExitStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{"--bogus"}, 2, "cli_echo: unknown option '--bogus'\n"},
      {{"-x"}, 2, "cli_echo: unknown option '-x'\n"},
      {{"--name"}, 5, "cli_echo: option '--name' requires an argument\n"},
      {{"--count=3X"}, 9, "Unknown suffix 'X' used for variable 'count' (value '3X')\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"cli_echo"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProgramResult r = run_in_process(echo_main, args);
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err.substr(0, c.message.size()), c.message);
    EXPECT_EQ(r.out, "") << "the program went on after the error";
  }
}

TEST(CliTest, ExitStatusIsTheLowEightBits) {
  const std::pair<std::string, int> cases[] = {
      {"0", 0}, {"2", 2}, {"-1", 255}, {"255", 255}, {"256", 0}, {"257", 1}, {"-256", 0},
  };
  for (const auto& [given, status] : cases) {
    ProgramResult r = run_in_process(echo_main, {"cli_echo", "--status=" + given});
    EXPECT_EQ(r.status, status) << given;
  }
}

TEST(CliTest, WordsAfterTheOptionsWithoutTheProgramName) {
  ProgramResult r = run_in_process(echo_main, {"cli_echo", "a", "--name=x", "-f", "b", "--count", "7", "c"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "name=x count=7 flag=1 options=3\nword=a\nword=b\nword=c\n");
  EXPECT_EQ(r.err, "cli_echo: done\n");
}

// Each run starts afresh: the runtime is set up again after the last run
// ended it, and the option variables are back at their defaults.
TEST(CliTest, RunsOneAfterAnotherInOneProcess) {
  ProgramResult first = run_in_process(echo_main, {"one", "--name=x", "--count=9", "-f", "w"});
  ProgramResult second = run_in_process(echo_main, {"two"});
  EXPECT_EQ(first.out, "name=x count=9 flag=1 options=3\nword=w\n");
  EXPECT_EQ(first.err, "one: done\n");
  EXPECT_EQ(second.out, "name=(none) count=1 flag=0 options=0\n");
  EXPECT_EQ(second.err, "two: done\n");
}

// A program that scans its own letters gets every word after its name,
// and no options file is read even when the first word names one.
TEST(CliTest, WithoutAnOptionTableNothingIsParsed) {
  ProgramResult r = run_in_process(letters_main, {"jl", "--defaults-file=/nonexistent", "-vv", "--", "log"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "program=jl\nword=--defaults-file=/nonexistent\nword=-vv\nword=--\nword=log\n");
  EXPECT_EQ(r.err, "");
}

TEST(CliTest, NoProgramNameAtAll) {
  char* argv[] = {nullptr};
  wz_test::CaptureFd out(1);
  EXPECT_EQ(cli_main(letters_main, 0, argv), 0);
  EXPECT_EQ(out.finish(), "program=\n");
}

// What the program prints goes to the streams its run was given, and
// cli_finish flushes them: a test can hand it files of its own.
TEST(CliTest, TheRunsOwnStreams) {
  FILE* out = tmpfile();
  FILE* err = tmpfile();
  ASSERT_TRUE(out && err);
  std::vector<std::string> words{"cli_echo", "--name=n", "word"};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  cli_run run{out, err, 0, nullptr, nullptr};
  wz_test::CaptureFd fd1(1);
  wz_test::CaptureFd fd2(2);
  int status = echo_main(&run, 3, argv.data());
  EXPECT_EQ(fd2.finish(), "");
  EXPECT_EQ(fd1.finish(), "");
  EXPECT_EQ(status, 0);
  auto contents = [](FILE* f) {
    std::string text(4096, '\0');
    ssize_t n = pread(fileno(f), text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
  };
  EXPECT_EQ(contents(out), "name=n count=1 flag=0 options=1\nword=word\n");
  EXPECT_EQ(contents(err), "cli_echo: done\n");
  fclose(out);
  fclose(err);
}

// Options files of the program's group come before the command line, so
// the command line has the last word; other groups are not read.
TEST(CliTest, DefaultsFileForTheGroup) {
  wz_test::TempDir dir;
  std::string file = dir.file("my.cnf");
  wz_test::write_file(file,
                      "[other]\nname=wrong\nstatus=3\n"
                      "[cli_echo]\nname=from-file\ncount=4\nflag\n");
  ProgramResult r = run_in_process(echo_main, {"cli_echo", "--defaults-file=" + file, "--count=5", "w"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "name=from-file count=5 flag=1 options=4\nword=w\n");
}

// The user's options file is found through HOME, which the runtime reads
// once per process: the built program runs with HOME set to a temporary
// folder.  An options file the runtime cannot read or accept ends the
// process.
TEST(CliTest, OptionsFileInHome) {
  wz_test::TempDir home;
  struct Case {
    std::string file;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"[cli_echo]\nname=home\n", {"w"}, 0, "name=home count=1 flag=0 options=1\nword=w\n", "cli_echo: done\n"},
      {"[cli_echo]\nname=home\n", {"--no-defaults", "w"}, 0, "name=(none) count=1 flag=0 options=0\nword=w\n",
       "cli_echo: done\n"},
      {"[cli_echo]\nbogus=1\n", {}, 7, "", "cli_echo: unknown variable 'bogus=1'\n"},
      {"name=no group\n", {}, 1, "",
       "error: Found option without preceding group in config file: " + home.file(".wz.cnf") +
           " at line: 1\nFatal error in defaults handling. Program aborted\n"},
      {"", {"--defaults-file=" + home.file("none.cnf")}, 1, "",
       "Could not open required defaults file: " + home.file("none.cnf") +
           "\nFatal error in defaults handling. Program aborted\n"},
  };
  for (const Case& c : cases) {
    wz_test::write_file(home.file(".wz.cnf"), c.file);
    chmod(home.file(".wz.cnf").c_str(), 0644);
    ProgramResult r = wz_test::run_program({.program = wz_test::built_program("tests/cli/cli_echo"),
                                            .args = c.args,
                                            .env = {"HOME=" + home.path()},
                                            .argv0 = "cli_echo"});
    SCOPED_TRACE(c.file);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// Options files that cannot be read, through the built program: a read
// that fails (made to by the preloaded shim: the user's file comes whole in
// the first read, the file it includes in the second) ends the run with
// its error number and status 1; a FIFO as the user's file is passed over
// with a warning, and named by --defaults-file it ends the run.
TEST(CliTest, OptionsFilesThatCannotBeRead) {
  wz_test::TempDir home, fifo_home;
  std::string user = home.file(".wz.cnf"), inc = home.file("inc.cnf"), fifo = fifo_home.file(".wz.cnf");
  wz_test::write_file(inc, "[cli_echo]\ncount=3\n");
  wz_test::write_file(user, "[cli_echo]\nname=home\n!include " + inc + "\n");
  chmod(inc.c_str(), 0644);
  chmod(user.c_str(), 0644);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string fatal = "Fatal error in defaults handling. Program aborted\n";
  struct Case {
    std::string home;
    std::vector<std::string> args;
    std::vector<std::string> faults;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {home.path(), {"w"}, {}, 0, "name=home count=3 flag=0 options=2\nword=w\n", "cli_echo: done\n"},
      {home.path(), {"w"}, {"WZ_CRASH_AT=1", "WZ_CRASH_FAIL=5"}, 1, "",
       "error: Could not read config file: " + user + " at line 1 (Errcode: 5)\n" + fatal},
      {home.path(), {"w"}, {"WZ_CRASH_AT=2", "WZ_CRASH_FAIL=12"}, 1, "",
       "error: Could not read config file: " + inc + " at line 1 (Errcode: 12)\n" + fatal},
      {fifo_home.path(), {"w"}, {}, 0, "name=(none) count=1 flag=0 options=0\nword=w\n",
       "warning: Config file " + fifo + " is not a regular file and is ignored\ncli_echo: done\n"},
      {home.path(), {"--defaults-file=" + fifo, "w"}, {}, 1, "",
       "error: Config file " + fifo + " is not a regular file\n" + fatal},
  };
  for (const Case& c : cases) {
    std::vector<std::string> env = {"HOME=" + c.home, "LD_PRELOAD=" WZ_CRASH_SHIM, "WZ_CRASH_ON=R",
                                    "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
    env.insert(env.end(), c.faults.begin(), c.faults.end());
    ProgramResult r = wz_test::run_program({.program = wz_test::built_program("tests/cli/cli_echo"),
                                            .args = c.args,
                                            .env = env,
                                            .argv0 = "cli_echo",
                                            .time_limit_seconds = 60});
    SCOPED_TRACE(c.err);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// Output that does not all reach its file fails a run that went well:
// a full disk, or the file-size limit (whose signal the runtime ignores,
// so the write fails instead of ending the process).  A run that failed
// already keeps its own status.
TEST(CliTest, OutputThatCannotBeWrittenFailsTheRun) {
  wz_test::TempDir dir;
  const std::string echo = wz_test::built_program("tests/cli/cli_echo");
  const std::string long_word(5000, 'w');
  struct Case {
    std::string shell;  // runs "$0" (the program, so named in its messages) with its words
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"exec \"$0\" \"$@\" >/dev/full", {long_word}, 1,
       echo + ": done\n" + echo + ": Error writing file 'stdout' (Errcode: 28)\n"},
      {"exec prlimit --fsize=1024 \"$0\" \"$@\" >" + dir.file("out"), {long_word}, 1,
       echo + ": done\n" + echo + ": Error writing file 'stdout' (Errcode: 27)\n"},
      {"exec \"$0\" \"$@\" >/dev/full", {"--status=3", "w"}, 3, echo + ": done\n"},
      {"exec \"$0\" \"$@\" >" + dir.file("whole"), {long_word}, 0, echo + ": done\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shell);
    std::vector<std::string> args{"-c", c.shell, echo};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProgramResult r = wz_test::run_program({.program = "/bin/sh", .args = args});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(wz_test::read_file(dir.file("out")).size(), 1024u);
  EXPECT_NE(wz_test::read_file(dir.file("whole")).find(long_word), std::string::npos);
}

// The preloaded shim playing someone else: right after the program opens
// its options file, a folder beside it is moved away and a link of the
// other user planted in its place.  That move is the other user's, not
// the program's: it is neither counted, logged nor ended or failed as one
// of the program's renames (cli_echo renames nothing).
TEST(CliTest, TheShimsSwapIsNoneOfTheProgramsCalls) {
  const std::vector<std::vector<std::string>> faults = {
      {}, {"WZ_CRASH_AT=1"}, {"WZ_CRASH_AT=1", "WZ_CRASH_FAIL=5"}};
  for (const std::vector<std::string>& fault : faults) {
    SCOPED_TRACE(fault.empty() ? "counted only" : fault.back());
    wz_test::TempDir home, elsewhere;
    const std::string user = home.file(".wz.cnf"), folder = home.file("folder"),
                      log = home.file("calls.log"), count = home.file("calls.count");
    wz_test::write_file(user, "[cli_echo]\nname=home\n");
    chmod(user.c_str(), 0644);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    std::vector<std::string> env = {
        "HOME=" + home.path(), "LD_PRELOAD=" WZ_CRASH_SHIM,
        "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0", "WZ_CRASH_ON=r",
        "WZ_CRASH_LOG=" + log, "WZ_CRASH_COUNT=" + count, "WZ_SWAP_AT=open",
        "WZ_SWAP_NAME=" + user, "WZ_SWAP_VICTIM=" + folder, "WZ_SWAP_TO=" + elsewhere.path(),
        "WZ_SWAP_OWNER=" + std::to_string(wz_test::kOtherUser)};
    env.insert(env.end(), fault.begin(), fault.end());
    ProgramResult r = wz_test::run_program({.program = wz_test::built_program("tests/cli/cli_echo"),
                                            .args = {"w"},
                                            .env = env,
                                            .argv0 = "cli_echo",
                                            .time_limit_seconds = 60});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "name=home count=1 flag=0 options=1\nword=w\n");
    const struct stat planted = wz_test::lstat_of(folder);
    EXPECT_TRUE(S_ISLNK(planted.st_mode));
    EXPECT_EQ(planted.st_uid, wz_test::kOtherUser);
    EXPECT_TRUE(wz_test::path_exists(folder + ".moved"));
    EXPECT_FALSE(wz_test::path_exists(log)) << wz_test::read_file(log);
    EXPECT_EQ(wz_test::read_file(count), "0\n");
  }
}

// An include bomb through !includedir: the user's file names one folder of
// many entries a hundred thousand times.  The folder is listed once per
// run, as a file is read once, so the run ends promptly (the harness
// bounds it) with the options of the folder's one options file.
TEST(CliTest, AFolderIncludedOverAndOverIsListedOnce) {
  wz_test::TempDir home;
  std::string folder = home.file("conf.d");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  for (int i = 0; i < 5000; i++) wz_test::write_file(folder + "/" + std::to_string(i) + ".txt", "");
  wz_test::write_file(folder + "/z.cnf", "[cli_echo]\ncount=3\n");
  std::string user = "[cli_echo]\nname=home\n";
  for (int i = 0; i < 100000; i++) user += "!includedir " + folder + "\n";
  wz_test::write_file(home.file(".wz.cnf"), user);
  chmod(home.file(".wz.cnf").c_str(), 0644);
  chmod((folder + "/z.cnf").c_str(), 0644);
  ProgramResult r = wz_test::run_program({.program = wz_test::built_program("tests/cli/cli_echo"),
                                          .args = {"w"},
                                          .env = {"HOME=" + home.path()},
                                          .argv0 = "cli_echo",
                                          .time_limit_seconds = 60});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "name=home count=3 flag=0 options=2\nword=w\n");
  EXPECT_EQ(r.err, "cli_echo: done\n");
}

}  // namespace

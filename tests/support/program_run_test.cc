// Built programs run as real processes, with coreutils as the programs:
// standard input in, standard output and standard error apart, the exit
// status or the signal, the environment and argument 0, arguments passed
// unchanged (no shell), the time limit, and runs on pseudo-terminals.
#include "tests/support/program_run.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <stdexcept>

#include "tests/support/test_support.h"

namespace {

using wz_test::ProgramResult;
using wz_test::run_program;

// More than a pipe holds, with every byte value, so that writing the input
// and reading the output must go on together.
TEST(ProgramRunTest, InputThroughToOutput) {
  std::string input = wz_test::random_bytes(1 << 20, 7);
  ProgramResult r = run_program({.program = "cat", .input = input});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.signal, 0);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out.size(), input.size());
  EXPECT_TRUE(r.out == input);
  EXPECT_EQ(r.err, "");
}

TEST(ProgramRunTest, OutputErrorsAndStatusApart) {
  ProgramResult r = run_program({.program = "cat", .args = {"-", "/nonexistent/x"}, .input = "in\n", .argv0 = "kitty"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "in\n");
  EXPECT_EQ(r.err, "kitty: /nonexistent/x: No such file or directory\n");

  EXPECT_EQ(run_program({.program = "false"}).status, 1);
  EXPECT_EQ(run_program({.program = "/usr/bin/true"}).status, 0);
}

TEST(ProgramRunTest, ArgumentsReachTheProgramUnchanged) {
  ProgramResult r = run_program({.program = "echo", .args = {"a  b", "$HOME", "*", "'q'", "x;y", ""}});
  EXPECT_EQ(r.out, "a  b $HOME * 'q' x;y \n");
}

TEST(ProgramRunTest, EnvironmentChanges) {
  setenv("WZ_RUN_KEPT", "kept", 1);
  setenv("WZ_RUN_GONE", "gone", 1);
  setenv("WZ_RUN_CHANGED", "old", 1);
  ProgramResult r = run_program({.program = "env", .env = {"WZ_RUN_GONE", "WZ_RUN_CHANGED=new", "WZ_RUN_NEW=a=b"}});
  unsetenv("WZ_RUN_KEPT");
  unsetenv("WZ_RUN_GONE");
  unsetenv("WZ_RUN_CHANGED");
  EXPECT_NE(r.out.find("\nWZ_RUN_KEPT=kept\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("WZ_RUN_GONE"), std::string::npos);
  EXPECT_NE(r.out.find("\nWZ_RUN_CHANGED=new\n"), std::string::npos);
  EXPECT_EQ(r.out.find("WZ_RUN_CHANGED=old"), std::string::npos);
  EXPECT_NE(r.out.find("\nWZ_RUN_NEW=a=b\n"), std::string::npos);
}

// A program that stops reading its input early: the rest is dropped and
// the test process is not hurt by SIGPIPE.
TEST(ProgramRunTest, ProgramThatStopsReading) {
  ProgramResult r = run_program({.program = "head", .args = {"-c", "3"}, .input = std::string(1 << 20, 'x')});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "xxx");
}

TEST(ProgramRunTest, EndedBySignal) {
  // kill signals its own process group, which is the program's alone.
  ProgramResult r = run_program({.program = "kill", .args = {"-s", "TERM", "0"}});
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(r.status, -1);
  EXPECT_FALSE(r.timed_out);
}

TEST(ProgramRunTest, KilledAtTheTimeLimit) {
  ProgramResult r = run_program({.program = "sleep", .args = {"60"}, .time_limit_seconds = 1});
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.status, -1);
}

TEST(ProgramRunTest, ProgramThatCannotStart) {
  EXPECT_THROW(run_program({.program = "wz-no-such-program"}), std::runtime_error);
  EXPECT_THROW(run_program({.program = "/nonexistent/program"}), std::runtime_error);
}

}  // namespace

// The streams named are terminals, the others pipes; bytes pass as written
// (a line feed gets no carriage return); argument 0 and the status come
// through, a signal as 128 + its number.
TEST(ProgramRunTest, OnTerminal) {
  const std::string script =
      "for fd in 1 2; do if [ -t $fd ]; then echo \"$0 $fd tty\" >&$fd; "
      "else echo \"$0 $fd pipe\" >&$fd; fi; done; printf 'a\\033b\\n' >&2; exit 3";
  struct Case {
    std::string streams, out, err;
  };
  const Case cases[] = {
      {"out", "name 1 tty\n", "name 2 pipe\na\x1b" "b\n"},
      {"err", "name 1 pipe\n", "name 2 tty\na\x1b" "b\n"},
      {"out,err", "name 1 tty\n", "name 2 tty\na\x1b" "b\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.streams);
    ProgramResult r = run_program(
        wz_test::on_terminal({.program = "sh", .args = {"-c", script, "name"}}, c.streams));
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 3);
  }
  ProgramResult r = run_program(
      wz_test::on_terminal({.program = "sh", .args = {"-c", "kill -TERM $$"}}, "out"));
  EXPECT_EQ(r.status, 128 + SIGTERM);
}

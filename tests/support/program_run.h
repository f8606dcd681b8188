// Runs a built program as a real process: its arguments, standard input and
// environment given, its standard output, standard error and status kept
// apart.  The program is started directly (posix_spawn), never through a
// shell, in a process group of its own; a run that outlives its time limit
// is killed with its whole group.
//
// Built by: tests/support/program_run.cc.  Tested by:
// tests/support/program_run_test.cc.
#pragma once

#include <string>
#include <vector>

namespace wz_test {

struct ProgramRun {
  std::string program{};          // a path, or a name looked up in PATH
  std::vector<std::string> args{};  // the arguments after argument 0
  std::string input{};            // standard input, then end of file
  // Changes to this process's environment: "NAME=value" sets NAME, "NAME"
  // alone removes it; the rest is inherited.
  std::vector<std::string> env{};
  std::string argv0{};            // argument 0; empty: program as given
  int time_limit_seconds = 60;
};

// How a run ended and what it wrote.
struct ProgramResult {
  std::string out;         // all it wrote to standard output
  std::string err;         // all it wrote to standard error
  int status = -1;         // its exit status, or -1 when a signal ended it
  int signal = 0;          // the signal that ended it, or 0 when it exited
  bool timed_out = false;  // killed (SIGKILL) at the time limit
};

// Runs it and waits for its end.  A program that cannot be started
// (not found, not executable) throws std::runtime_error.
ProgramResult run_program(const ProgramRun& run);

// The path of a program of this build from the path under the build
// folder ("programs/torvane/torvane").
std::string built_program(const std::string& path);

// The same run as the other user of the tests (kOtherUser of
// tests/support/test_support.h, through setpriv; see
// other_user_unavailable): its argument 0 is then the program's path.
ProgramRun as_other_user(ProgramRun run);

// The same run with the streams named ("out", "err" or "out,err") each on
// a pseudo-terminal of its own (tests/support/on_terminal.py, Python's pty,
// raw mode), the others on pipes: a program that asks whether its output
// is a terminal is told yes.  The result holds what the program wrote, as
// it wrote it; a program ended by a signal gives the status 128 + signal.
ProgramRun on_terminal(ProgramRun run, const std::string& streams);

}  // namespace wz_test

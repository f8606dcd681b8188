// What torvane's end-to-end tests share: running the built program.
//
// Built by: header only.  Used by: tests/torvane/options_test.cc,
// tests/torvane/driver_test.cc, tests/torvane/describe_test.cc.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tests/support/program_run.h"

namespace torvane_test {

// Runs the built torvane as "torvane" with the arguments, in the home
// folder given (so that no user's options file is read unless a test
// writes one there), with further environment settings.
inline wz_test::ProgramResult run_torvane(std::vector<std::string> args, const std::string& home,
                                          std::vector<std::string> env = {}) {
  wz_test::ProgramRun run;
  run.program = wz_test::built_program("programs/torvane/torvane");
  run.argv0 = "torvane";
  run.args = std::move(args);
  run.env = std::move(env);
  run.env.push_back("HOME=" + home);
  return wz_test::run_program(run);
}

}  // namespace torvane_test

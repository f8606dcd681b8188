// What torvane's end-to-end tests share: running the built program, and
// formatting the texts it is expected to print.
//
// Built by: header only.  Used by: tests/torvane/options_test.cc,
// tests/torvane/driver_test.cc, tests/torvane/describe_test.cc,
// tests/torvane/check_fixture.h.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/program_run.h"

namespace torvane_test {

// printf into a string (texts of up to 1023 bytes).
inline std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline std::string format(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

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

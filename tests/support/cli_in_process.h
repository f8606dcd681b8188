// Runs a program's logic (its cli_entry, programs/cli/cli.h) inside the test
// process, as the program's main would: the run's streams are standard
// output and standard error, and descriptors 1 and 2 are captured around
// the call, so the result holds what the program printed and what the
// runtime printed for it, each in the order written.  The run sets up the
// runtime and ends it, as a program does: a test program that runs
// programs in-process keeps no runtime set up of its own across the run.
//
// Built by: tests/support/cli_in_process.cc.  Tested by:
// tests/cli/cli_test.cc.
#pragma once

#include <string>
#include <vector>

#include "programs/cli/cli.h"
#include "tests/support/program_run.h"

namespace wz_test {

// args[0] is the program name; the entry gets a writable copy of the words
// that stays alive until the next run_in_process (wz_progname points into
// it).  The result's signal is 0 and timed_out false.
ProgramResult run_in_process(cli_entry entry, const std::vector<std::string>& args);

}  // namespace wz_test

// dremont: makes a new random password for a user of the instance-manager
// daemon, writes the password file (programs/dremont/password_file.h) and
// prints the password on standard output, its only other copy.
//
// Exit status: 0 when the file is written and the password printed; 1
// after a message on standard error (no output file named, a user name
// holding ":" or a line break, no random bytes, a symbolic link on the way
// to the name that may not be followed, a name that is not the running
// user's own regular file with one link, the new file not created,
// written, closed or renamed into place, the password not printed); the
// parser's result for a bad option.
//
// Built by: programs/dremont/run.cc, programs/dremont/options.cc,
// programs/dremont/main.cc.  Tested by: tests/dremont/dremont_test.cc.
#pragma once

#include <cstdio>

#include "programs/cli/help_version.h"

struct cli_run;

// The program's logic on the frame (programs/cli/cli.h): the exit status.
int dremont_main(cli_run* run, int argc, char** argv);

// The options of a run.
struct dremont_options {
  const char* outfile = nullptr;  // --output-file; null: none given
  const char* user = "root";
  // The first of --help and --version given: it is answered, and nothing
  // else is done, once the options are parsed.
  cli_help_version help_version;
};

// Starts the run (cli_start) with the command line parsed into *options:
// the parser's status, 0 when the run goes on.
int get_options(cli_run* run, int argc, char** argv, dremont_options* options);
// The help on out, the run's standard output (the runtime prints the
// option help and the variables on the process's, the same stream in a
// real run).
void usage(FILE* out);

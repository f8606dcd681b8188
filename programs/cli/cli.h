// The frame every program stands on: the start of a run, its end, and the
// two output streams it writes to.
//
// A program's logic is one entry function
//
//     int <program>_main(cli_run* run, int argc, char** argv);
//
// that returns the process's exit status; the program's main.cc is only
// `return cli_main(<program>_main, argc, argv);`.  The entry calls
// cli_start first and ends every path with `return cli_finish(...)`:
//
//     int status = cli_start(run, argc, argv, groups, options, get_one_option);
//     if (status == 0) status = <the program's work on run->argc, run->argv>;
//     return cli_finish(run, status, end_flags);
//
// Contract of the program's logic, so that a test can run it in-process,
// many times in one process, with its streams captured:
//   * It prints its reports through run->out and its warnings and errors
//     through run->err, never through stdout or stderr by name.
//   * It never calls exit(): help, usage and fatal errors return their
//     status up to the entry, which returns cli_finish's result.
//   * It sets its own globals afresh at the start of each run: the parser
//     resets numeric and boolean option variables to their defaults, but
//     not text variables, which the program resets itself with everything
//     else.
//
// The runtime's own output (its numbered messages, the option parser's
// errors, the help and variables listings, wz_end's warnings and usage
// report) goes to the process's standard output and standard error, which
// are run->out and run->err in a real run.  A test that wants those too
// runs the logic with stdout and stderr while descriptors 1 and 2 are
// captured (tests/support/cli_in_process.h); one that wants only what the
// program printed hands it streams of its own.  What the runtime does
// outside the run's control is not made in-process safe: load_defaults
// ends the process after "--print-defaults" or a fatal error of an options
// file, so such runs are tested as real processes.
//
// Names and bytes a run prints that it does not control (table names, a
// log's names, keys) are shown by the terminal rule of programs/cli/shown.h
// (escaped on a terminal, byte for byte elsewhere).  For the runtime's
// numbered messages, cli_start puts shown_message in place of the
// runtime's default printer for the run, and cli_finish puts the default
// back; a printer that a test set up itself is left alone.
//
// Invariants:
//   * After cli_start returned 0, run->argv holds the words left after the
//     options, without the program name, ended by a null pointer, and
//     run->argc is their number.
//   * cli_finish is called exactly once after cli_start, whatever cli_start
//     returned, and releases all cli_start took (the options files' vector,
//     the runtime).
//
// Built by: programs/cli/cli.cc.  Tested by: tests/cli/cli_test.cc,
// tests/cli/shown_test.cc.
#pragma once

#include <cstdio>

#include "runtime/wz_getopt.h"

struct cli_run {
  FILE* out;              // the run's standard output
  FILE* err;              // the run's standard error
  int argc;               // the words left after the options ...
  char** argv;            // ... without the program name, null-terminated
  char** defaults_alloc;  // the vector built by load_defaults, or null
};

// A program's logic: returns the exit status.
using cli_entry = int (*)(cli_run* run, int argc, char** argv);

// Runs entry with the process's standard output and standard error as the
// run's streams and returns its status: the whole of a program's main().
int cli_main(cli_entry entry, int argc, char** argv);

// Starts a run: wz_progname := argv[0] (the empty name when there is none),
// wz_init; with groups (ended by a null entry), the options files for those
// groups are put before the command line (load_defaults, base name "wz");
// with options, the words are parsed by handle_options with get_one_option.
// Without options no word is parsed and all words after the program name
// are left in run->argv (a program that scans its own letters).  Returns 0,
// 1 when the runtime could not be set up, or the parser's result (2 to 12)
// for an option error, which the parser has reported on standard error; the
// program passes it on as its exit status.  run->out and run->err are the
// caller's and are not touched.
int cli_start(cli_run* run, int argc, char** argv, const char** groups, const wz_option* options,
              wz_get_one_option get_one_option);

// Ends a run: flushes run->out and run->err, frees the options files'
// vector, calls wz_end(end_flags) (WZ_CHECK_OPEN_FILES, WZ_SHOW_USAGE) and
// returns the exit status: the low 8 bits of status (so -1 gives 255).  A
// run of status 0 whose output could not all be written (run->out's
// error flag, or its flush failing) ends with status 1 after the runtime's
// message 3 naming "stdout".
int cli_finish(cli_run* run, int status, int end_flags);

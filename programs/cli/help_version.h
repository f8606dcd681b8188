// --help and --version: which of them a run was asked for first, when its
// text is printed, and the frame of the help text.
//
// On a command line parsed by the option parser (programs/cli/cli.h),
// only the first of --help ('?') and --version ('V') is answered; the run
// then does nothing else and ends with status 0, whatever else the line
// holds.  A program answers in one of two manners:
//   * at once (cli_answer::kAtOnce): the text is printed while the parser
//     is still at that option, and the parser's error messages are off for
//     the rest of the line (a word the parser cannot take after --help
//     says nothing);
//   * after the parse (cli_answer::kAfterParse): the text is printed once
//     the parse is over, after any message the parser printed.
//
// The run keeps a cli_help_version record; its option callback hands every
// option id to cli_note_help_version, and once cli_start returned the run
// asks cli_help_version_answered whether it is done:
//
//     // in get_options, before cli_start:
//     record->help_version = {run->out, usage, print_version, cli_answer::kAtOnce};
//     // in get_one_option:
//     case '?':
//     case 'V':
//       cli_note_help_version(&record->help_version, optid);
//       break;
//     // after cli_start:
//     if (cli_help_version_answered(record->help_version, &status)) return <the run's end>;
//
// The option callback gets no context: the record lives where the
// callback writes the other options (the program's options record).
//
// Who uses which manner:
//   * torvane and pellund answer at once: the record sits in the options
//     record their option rows write, and their usage texts print through
//     cli_print_usage.
//   * dremont, kovrin and hasvel_standin answer after the parse.
//   * jastrel scans its own letters, which follow another rule ("-?" and
//     "-V" print each time they come and the scan goes on; "--help" and
//     "--version" end it at once); it shares the version line and prints
//     its own help.
//
// Built by: programs/cli/help_version.cc.  Tested by:
// tests/cli/help_version_test.cc.
#pragma once

#include <cstdio>

#include "runtime/wz_getopt.h"

// Prints a text on the stream given.
using cli_printer = void (*)(FILE* out);

enum class cli_answer { kAtOnce, kAfterParse };

// The first of --help and --version of a run.
struct cli_help_version {
  FILE* out = nullptr;            // the run's standard output (run->out)
  cli_printer help = nullptr;     // prints the help
  cli_printer version = nullptr;  // prints the version line; null: no --version
  cli_answer when = cli_answer::kAfterParse;
  int asked = 0;             // '?' or 'V', the first asked; 0: neither yet
  bool print_errors = true;  // kAtOnce: the parser's setting before its text
};

// For the option callback: notes optid when it is the first '?' or 'V' of
// the run and, when answering at once, prints its text and turns the
// parser's error messages off.  True when optid is '?' or 'V' (first or
// not), false for any other option.
bool cli_note_help_version(cli_help_version* record, int optid);

// After cli_start: false when neither was asked (*status untouched).
// Else the text of the one asked is printed if it is not yet (after the
// parse), the parser's messages are as before the parse, *status is 0
// and the result true: the run does nothing else.
bool cli_help_version_answered(const cli_help_version& record, int* status);

// "<program>  Ver <version> for <system> at <processor>\n" on out,
// <program> being wz_progname, <system> and <processor> those the build is
// for ("Linux", "x86_64"): the version line of torvane and jastrel.
void cli_version_line(FILE* out, const char* version);

// The frame of a help text.
struct cli_usage {
  cli_printer version = nullptr;        // the version line, first; null: none
  const char* about = "";               // what the program does, as it is printed
  const char* arguments = "";           // the usage line's text after the program's name
  const wz_option* options = nullptr;   // the option table listed by the runtime
  const char* after_options = nullptr;  // a text after the option list; null: none
  const char** groups = nullptr;        // options files' groups to list; null: not listed
};

// On out: the version line, `about`, "Usage: <program> <arguments>\n";
// then the runtime's option help (on the process's standard output, the
// same stream as out in a real run), `after_options` on out, the options
// files read for `groups` ("wz" files) and the option variables.
void cli_print_usage(FILE* out, const cli_usage& usage);

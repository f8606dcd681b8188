// kovrin: the command-line client of the instance-manager daemon.  It
// connects (host, port, user and password from the options files, group
// "kovrin", and the command line), sends each line of standard input as a
// command and prints it as "<<line" and every reply line as ">>line\n",
// until standard input ends.
//
// A line longer than 4095 bytes goes as several commands, cut where fgets
// cuts it.  A reply line is printed in pieces of at most 4095 bytes, each
// as ">>piece\n"; no reply line may be longer than 65536 bytes, and no
// reply longer than 16 MiB (its lines with their "\n"s), so it holds at
// most 16,777,216 lines (manager/wz_manager.h).  In what it prints of a
// reply (and of the daemon's error texts) every control character but the
// tab is written as "\xNN" (a NUL as "\x00"; one of U+0080 to U+009F in
// UTF-8 as "\xc2\xNN"), and so is every byte 0x80 to 0x9f that is not part
// of a well-formed UTF-8 character, so that nothing the daemon sends
// steers the terminal or cuts a line unseen; a backslash the daemon sent
// stays as it is, as do well-formed UTF-8 characters and the other bytes
// from 0xa0 on.  What is a character is decided on the whole reply line,
// not on the pieces it arrives in: the bytes of a character cut by a
// piece's end are printed once the next piece tells what they make.
// After the exchange a message says how many control characters and NUL
// bytes were so printed.
//
// --timeout=N (30 by default, 0: none) bounds in seconds each exchange
// with the daemon as a whole: the connection, the login, and each command
// with all of its reply, the time spent printing it included
// (manager/wz_manager.h).  The password given on the command line is
// overwritten with "x"s in the process's own argument vector, so process
// listings do not show it; the copy kept before is what logs in, and the
// login never sends it in the clear (manager/wz_manager.h).  With
// --print-defaults a password's value is shown masked.
//
// Exit status: 0 when standard input ended and every reply was printed as
// the daemon sent it; 1 after a failure of the manager calls (a timeout, a
// reply line or a whole reply over its bound; its message on standard
// error) or when control characters, stray bytes 0x80 to 0x9f or NUL bytes
// were printed escaped; the parser's
// result for a bad option.
//
// The run (run.cc) makes a kovrin_options record, which get_options fills
// and nothing changes afterwards, and a session of the exchange with the
// daemon.
//
// Built by: programs/kovrin/run.cc, programs/kovrin/options.cc,
// programs/kovrin/main.cc.  Tested by: tests/kovrin/kovrin_test.cc.
#pragma once

#include <cstdint>
#include <cstdio>

#include "manager/wz_manager.h"
#include "programs/cli/help_version.h"

struct cli_run;

// The program's logic on the frame (programs/cli/cli.h): the exit status.
int kovrin_main(cli_run* run, int argc, char** argv);

// The options of a run.
struct kovrin_options {
  const char* host = WZM_DEFAULT_HOST;
  const char* user = "root";
  char* pass = nullptr;  // the kept copy of the password; null: none
  uint32_t port = WZM_DEFAULT_PORT;
  uint8_t quiet = 0;
  uint32_t timeout = WZM_DEFAULT_TIMEOUT;  // seconds of each exchange with the daemon; 0: none
  // The first of --help and --version given: it is answered, and nothing
  // else is done, once the options are parsed.
  cli_help_version help_version;
};

// Starts the run (cli_start) with the options files of group "kovrin" and
// the command line parsed into *options, a password given on the command
// line first overwritten with "x"s (for --print-defaults too).  The
// parser's status: 0 when the run goes on.  options->pass is the caller's
// to free.
int get_options(cli_run* run, int argc, char** argv, kovrin_options* options);
// The help on out, the run's standard output (the runtime prints the
// option help and the variables on the process's, the same stream in a
// real run).
void usage(FILE* out);

// kovrin: the command-line client of the instance-manager daemon.  It
// connects (host, port, user and password from the options files, group
// "kovrin", and the command line), sends each line of standard input as a
// command and prints it as "<<line" and every reply line as ">>line\n",
// until standard input ends.
//
// A line longer than 4095 bytes goes as several commands, cut where fgets
// cuts it.  The password given on the command line is overwritten with
// "x"s in the process's own argument vector, so process listings do not
// show it; the copy kept before is what logs in, and the login never sends
// it in the clear (manager/wz_manager.h).  With --print-defaults a
// password's value is shown masked.
//
// Exit status: 0 when standard input ended; 1 after a failure of the
// manager calls (its message on standard error); the parser's result for
// a bad option.
//
// Built by: programs/kovrin/kovrin.cc, programs/kovrin/main.cc.  Tested by:
// tests/kovrin/kovrin_test.cc.
#pragma once

struct cli_run;

// The program's logic on the frame (programs/cli/cli.h): the exit status.
int kovrin_main(cli_run* run, int argc, char** argv);

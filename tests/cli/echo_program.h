// A program on the frame for the frame's own tests: it prints its option
// values and its words to its output, one line to its errors, and exits
// with the value of --status.  echo_main reads the options files of the
// group "cli_echo" and parses its options; letters_main (a program that
// scans its own letters) reads no options file and parses nothing.
//
// Built by: tests/cli/echo_program.cc (and tests/cli/echo_main.cc, the
// program cli_echo).  Used by: tests/cli/cli_test.cc.
#pragma once

#include "programs/cli/cli.h"

int echo_main(cli_run* run, int argc, char** argv);
int letters_main(cli_run* run, int argc, char** argv);

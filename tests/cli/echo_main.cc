/*
 * Runs echo_main as a standalone process, with cli_main supplying the run.
 */
#include "tests/cli/echo_program.h"

int main(int argc, char** argv) { return cli_main(echo_main, argc, argv); }

/*
 * Hands dremont_main to cli_main, whose result becomes the exit status.
 */
#include "programs/cli/cli.h"
#include "programs/dremont/dremont.h"

int main(int argc, char** argv) { return cli_main(dremont_main, argc, argv); }

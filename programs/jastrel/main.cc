/*
 * Passes the program's logic to cli_main, whose return value becomes the process's exit status.
 */
#include "programs/jastrel/jastrel.h"

int main(int argc, char** argv) { return cli_main(jastrel_main, argc, argv); }

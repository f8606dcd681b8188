/*
 * Runs torvane_main through cli_main, whose return value becomes the process's exit status.
 */
#include "programs/torvane/torvane.h"

int main(int argc, char** argv) { return cli_main(torvane_main, argc, argv); }

/*
 * Runs kovrin_main through cli_main, whose result becomes the exit status.
 */
#include "programs/cli/cli.h"
#include "programs/kovrin/kovrin.h"

int main(int argc, char** argv) { return cli_main(kovrin_main, argc, argv); }

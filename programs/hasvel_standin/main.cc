/*
 * Runs the program's logic inside the frame that cli_main provides.
 */
#include "programs/cli/cli.h"
#include "programs/hasvel_standin/hasvel_standin.h"

int main(int argc, char** argv) { return cli_main(hasvel_standin_main, argc, argv); }

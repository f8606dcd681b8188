/*
 * Runs pellund_main through cli_main, whose result becomes the exit status.
 */
#include "programs/pellund/pellund.h"

int main(int argc, char** argv) { return cli_main(pellund_main, argc, argv); }

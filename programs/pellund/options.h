// pellund's options: the record a run's command line is parsed into, once,
// and the help and version texts.
//
// get_options fills a pellund_options that nothing changes afterwards; the
// steps read the switches they need from it.  The option parser's rows and
// callback take no context, so the record they write lives in options.cc
// for the length of the parse and is copied out.  --help and --version are
// answered at once (programs/cli/help_version.h).
//
// Built by: programs/pellund/options.cc.  Tested by:
// tests/pellund/options_test.cc, tests/pellund/pellund_e2e_test.cc.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <cstdio>

#include "runtime/wz_base.h"

struct cli_run;

// The options of a run.
struct pellund_options {
  uint8_t backup = 0;        // --backup: keep the old data file as ".OLD" (never with --join)
  uint8_t wait = 0;          // --wait: wait while a table is locked
  uint32_t packlength = 0;   // --packlength: 1 to 3 forces the rows' prefix width, 0 chooses
  bool force = false;        // --force: also compressed or small tables, loose join types
  // Creation flags of the new files: with --force a regular file left
  // under a new file's name is replaced.
  int create_flags = O_RDWR | O_TRUNC | O_EXCL;
  const char* join_table = nullptr;  // --join: the name of the new table, or null
  bool silent = false;     // no reminder, no progress
  bool verbose = false;    // reports of progress and of the results
  bool test_only = false;  // --test: compute everything, write nothing
  bool progress = false;   // progress counts: on a terminal, unless --silent
  char tmp_dir[WZ_NAME_LEN] = "";  // --tmpdir ending in "/" (never with --join), or empty
};

// Starts the run (cli_start, options files of group "pellund") and parses
// its options into *options.  False when the run ends here, with *status
// its exit status (0 after help or version, 1 without a table name, the
// parser's status for its errors and 9 for a --tmpdir too long).
bool get_options(cli_run* run, int argc, char** argv, pellund_options* options, int* status);
// The help, and the version line, on `out`.
void usage(FILE* out);
void print_version(FILE* out);

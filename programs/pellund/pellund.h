// pellund: compresses tables into the compressed, read-only data-file
// format, each table named on its own or, with --join, all of them into
// one new table.  Keys are not rebuilt: the new table has none in use and
// the program reminds the user to run torvane -rq on it.
//
// The program's shape:
//
//   pellund_main (run.cc)  options (get_options, options.h), then per
//                        name open_isam_file and compress of a group of
//                        one handle, or with --join open_isam_files and
//                        one compress into the new table; the reminder;
//                        exit status 0, 2 when any table failed, 1 without
//                        a table name, the parser's status for an option
//                        error.
//   open_isam_file       open, the lock (a write lock; read-only inputs of
//   (table_open.h)       a join a read lock), the refusals (blobs, already
//                        compressed, too small).
//   compress             statistics, trees, codes, the new data file under
//   (compress.h)         a temporary name, the new index (the old header
//                        with the compressed state), then both put in place
//                        by table_swap.h.  Nothing under the table's names
//                        changes before both new files are complete on
//                        disk; -t writes nothing at all.
//
// The run's state is in two records that pellund_main makes afresh for
// each run: the options (pellund_options, options.h), parsed once and
// read-only afterwards, and the compression session (pack_session,
// pack_session.h): the run's streams and report switches, the queue,
// checksum and file buffer of the compression at hand, and whether a
// table compressed has keys to rebuild.  Every report goes through the
// run's streams (run->out, run->err) held in the session; the library's
// own reports (statistics, choice, trees, encoder) go to the streams
// compress passes them, which are those two.
//
// Built by: programs/pellund/run.cc, programs/pellund/main.cc.  Tested by:
// tests/pellund/options_test.cc, tests/pellund/pellund_e2e_test.cc,
// tests/pellund/table_swap_test.cc, tests/pellund/crash_test.cc.
// Measured by: bench/pellund_bench.cc.
#pragma once

#include "programs/cli/cli.h"

// The program's logic (main.cc: cli_main(pellund_main, ...)).
int pellund_main(cli_run* run, int argc, char** argv);

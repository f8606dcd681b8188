// pellund: compresses tables into the compressed, read-only data-file
// format, each table named on its own or, with --join, all of them into
// one new table.  Keys are not rebuilt: the new table has none in use and
// the program reminds the user to run torvane -rq on it.
//
// The program's shape:
//
//   main (pellund_main)  options (get_options), then per name
//                        open_isam_file and compress of a group of one
//                        handle, or with --join open_isam_files and one
//                        compress into the new table; the reminder; exit
//                        status 0, 2 when any table failed, 1 without a
//                        table name, the parser's status for an option
//                        error.
//   open_isam_file       open, the lock (a write lock; read-only inputs of
//                        a join a read lock), the refusals (blobs, already
//                        compressed, too small).
//   compress             statistics, trees, codes, the new data file under
//                        a temporary name, the new index (the old header
//                        with the compressed state), then both put in place
//                        by table_swap.h.  Nothing under the table's names
//                        changes before both new files are complete on
//                        disk; -t writes nothing at all.
//
// Every report goes through pellund_out() (standard output) and
// pellund_err() (standard error) of the run; the library's own reports
// (statistics, choice, trees, encoder) go to the streams compress passes
// them, which are those two.
//
// Built by: programs/pellund/options.cc, programs/pellund/driver.cc,
// programs/pellund/compress.cc.  Tested by: tests/pellund/options_test.cc,
// tests/pellund/pellund_e2e_test.cc, tests/pellund/table_swap_test.cc,
// tests/pellund/crash_test.cc.  Measured by: bench/pellund_bench.cc.
#pragma once

#include <cstdint>
#include <cstdio>

#include "engine/nisam.h"
#include "programs/cli/cli.h"
#include "programs/pellund/table_group.h"
#include "runtime/wz_base.h"
#include "runtime/wz_getopt.h"

// The options' variables (defaults in options.cc; set afresh each run).
extern uint8_t backup;              // keep the old data file as ".OLD"
extern uint32_t force_pack;         // also compressed or small tables; loose join types
extern int tmpfile_createflag;      // creation flags of the new files
extern const char* join_table;      // name of a join's new table, or null
extern uint32_t silent;             // no reminder, no progress
extern char tmp_dir[WZ_NAME_LEN];   // directory of the new data file, ending in "/", or empty
extern uint8_t opt_wait;            // wait while a table is locked
extern uint32_t verbose;            // reports of progress and results
extern uint32_t write_loop;         // progress counts
extern uint32_t test_only;          // compute everything, write nothing
extern uint32_t force_pack_ref_length;  // --packlength: 1 to 3, or 0
extern uint32_t keys_to_rebuild;    // a table compressed has keys: the reminder

extern const wz_option wz_long_options[];
extern const char* load_default_groups[];

// The run's output streams (the process's outside a run).
FILE* pellund_out();
FILE* pellund_err();

// The program's logic (main.cc: cli_main(pellund_main, ...)).
int pellund_main(cli_run* run, int argc, char** argv);

// Parses the options into the variables above.  False when the run ends
// here, with *status its exit status (0 after help or version, 1 without a
// table name, the parser's status for its errors and 9 for a --tmpdir too
// long).
bool get_options(cli_run* run, int argc, char** argv, int* status);
int get_one_option(int optid, const wz_option* option, char* argument);
void usage();
void print_version();

// Opens, locks and checks one table (mode ISAM_MODE_READ_WRITE for a table
// compressed in place, ISAM_MODE_READ_ONLY for a join's input): the handle,
// or null after a message on standard error.
isam_info* open_isam_file(const char* name, int mode);
// Opens the join's inputs into group (tables allocated here, freed by
// close_group): 0 with all open and alike, 1 after a message (all closed).
int open_isam_files(table_group* group, char** names, uint32_t count);
// Closes the group's tables and frees its array: 0, or non-zero when a
// close failed.
int close_group(table_group* group);

// Compresses the group into the table itself (join_name null) or into the
// new table join_name: 0, or -1 after "Aborted: ..." or "Aborting: ...".
// The group's tables are closed in every case.
int compress(table_group* group, const char* join_name);

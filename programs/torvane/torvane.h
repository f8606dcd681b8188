// torvane: checks tables, repairs them (by sorting keys or by re-inserting
// them), sorts their rows or index pages, describes them and unpacks
// compressed ones.
//
// The program's shape, which every step below relies on:
//
//   main (torvane_main)  options (get_options), then ntorvane for every
//                        table named, with one automatic re-run in
//                        safe-repair mode after a check that printed
//                        something under --force; the exit status is the
//                        or of the tables' results, low 8 bits.
//   ntorvane (name)      open; describe, or lock (index file through the
//                        engine, data file with lock_file); re-create the
//                        index when its header asks for it; then one of
//                          repair and sort:  [chk_del under --quick]
//                                            rep_by_sort or rep,
//                                            sort_records, sort_index
//                          check:            chk_size | chk_del | chk_key,
//                                            chk_data_link, flush_blocks
//                        write the state back (update_state_info), put new
//                        files in place (change_to_newfile), unlock,
//                        close, print the verdict.
//
// Every step prints through print_info (standard output), print_warning
// and print_error (standard error); those set warning_printed and
// error_printed, which decide the verdict and the re-run.  A step's result
// is 0 for success; the driver counts any other value as one failure
// (positive 1, negative -1) before or-ing it into the table's result.
//
// What the driver hands a step (repair, sort and check modes): a handle
// opened read-write whose share's read count is 0 and whose base options
// lack ISAM_OPT_READ_ONLY_DATA; the index file locked by _nisam_readinfo
// (write lock in repair and sort modes and under --analyze, which writes
// the key statistics; read lock when checking) with the share's write
// count raised by one and the handle's lock type
// ISAM_LOCK_EXTERNAL (panic_lock_type the type taken), so the engine
// neither locks nor unlocks per call; the data file locked with the same
// type through lock_file on the handle's data descriptor.  A step that
// changes the table's state sets ISAM_UPD_CHANGED_SOMETIME or
// ISAM_UPD_WRITTEN in the handle's update flags: the driver then writes
// the state back with update_state_info.  A step that writes a new data
// or index file leaves it under the temporary name (".TMD", ".TMM" beside
// the index file's name) and sets NEW_DATA_FILE or NEW_INDEX_FILE in
// out_flag; the driver puts it in place only when every step succeeded.
//
// A repair that rewrites the data file (or whose index file is a link's
// target not to be followed) rebuilds a copy of the index file that the
// driver hands it (detach_index), so that the table's files stay as they
// were until the new ones go in place.
//
// Locks come first: a table is locked before its index is re-created, and
// recreate_database hands back a handle that holds the same locks.  New
// files are put in place while the table is still locked, right after its
// state is written back (both readied and their names checked first; then
// the data file; the index file only when the data file's swap
// succeeded), so that a process waiting to open the table finds the new
// files.  The table's files are those set_table_files names: with links
// followed their targets, each in its own folder, else the names
// themselves (programs/cli/table_files.h); a table with a link that may
// not be followed is not opened, and a repair or sort that could not give
// the new files the old ones' owner is refused before anything changes.
//
// lock_file and test_if_almost_full are built (table_files.cc), the checks
// (check.cc, check_data.cc), update_state_info (state_info.cc), rep and
// change_to_newfile (rep.cc, repair_files.cc), rep_by_sort and lock_memory
// (rep_by_sort.cc), sort_records, sort_index and recreate_database
// (sort_records.cc, sort_index.cc, recreate.cc).  A sort that gives the
// handle a new index file keeps the table's own one open, and so locked, in
// replaced_index_fd until the driver has put the new one in place and
// unlocked the table.  Every step is built.
//
// Built by: programs/torvane/run.cc, programs/torvane/options.cc,
// programs/torvane/driver.cc, programs/torvane/describe.cc,
// programs/torvane/table_files.cc, programs/torvane/check.cc,
// programs/torvane/check_data.cc, programs/torvane/state_info.cc,
// programs/torvane/repair_files.cc, programs/torvane/rep.cc,
// programs/torvane/rep_by_sort.cc, programs/torvane/sort_records.cc,
// programs/torvane/sort_index.cc, programs/torvane/recreate.cc.  Tested by:
// tests/torvane/options_test.cc, tests/torvane/dispatch_test.cc,
// tests/torvane/driver_test.cc, tests/torvane/describe_test.cc,
// tests/torvane/check_test.cc, tests/torvane/check_data_test.cc,
// tests/torvane/rep_by_sort_test.cc, tests/torvane/sort_records_test.cc,
// tests/torvane/sort_index_test.cc, tests/torvane/recreate_test.cc.
#pragma once

#include <cstdint>
#include <cstdio>

#include "engine/nisam.h"
#include "programs/cli/cli.h"
#include "runtime/wz_base.h"
#include "runtime/wz_getopt.h"
#include "runtime/wz_iocache.h"

// ---------------------------------------------------------------------------
// Modes: the bits of testflag.  0x40 is never set.

inline constexpr uint32_t TEST_VERBOSE = 0x1;        // --verbose: chains, counters; row errors go on
inline constexpr uint32_t TEST_SILENT = 0x2;         // --silent: only warnings and errors
inline constexpr uint32_t TEST_DESCRIBE = 0x4;       // --description: read-only, no locks
inline constexpr uint32_t TEST_EXTEND = 0x8;         // --extend-check: every row's keys looked up
inline constexpr uint32_t TEST_INFO = 0x10;          // --information: statistics; lifts --silent for headings
inline constexpr uint32_t TEST_SAFE_REPAIR = 0x20;   // --safe-recover: repair by re-inserting keys
inline constexpr uint32_t TEST_FORCE = 0x80;         // --force: overwrite temporary files; re-run damaged tables
inline constexpr uint32_t TEST_PROGRESS = 0x100;     // standard output is a terminal: "%lu\r" counts
inline constexpr uint32_t TEST_UNPACK = 0x200;       // --unpack: compressed tables back to their own format
inline constexpr uint32_t TEST_ANALYZE = 0x400;      // --analyze: count distinct keys, store rows per key
inline constexpr uint32_t TEST_VERY_SILENT = 0x800;  // second --silent: no "almost full" warnings
inline constexpr uint32_t TEST_SORT_RECORDS = 0x1000;  // --sort-records: rows in the order of a key
inline constexpr uint32_t TEST_SORT_INDEX = 0x2000;    // --sort-index: pages in depth-first order
inline constexpr uint32_t TEST_WAIT = 0x4000;        // --wait: wait for locks instead of failing
inline constexpr uint32_t TEST_REPAIR = 0x8000;      // --recover, --unpack: repair by sorting keys

// The modes that change the table (locked for writing, no check run).
inline constexpr uint32_t TEST_CHANGES_TABLE =
    TEST_REPAIR | TEST_SAFE_REPAIR | TEST_SORT_RECORDS | TEST_SORT_INDEX;

// out_flag: the new files this table's steps wrote.
inline constexpr uint32_t NEW_INDEX_FILE = 1;  // ".TMM" beside the index file
inline constexpr uint32_t NEW_DATA_FILE = 2;   // ".TMD" beside the index file

// The bits of update_state_info's `what`.
inline constexpr uint32_t UPDATE_TIME = 1;  // check time (and a missing creation time)
inline constexpr uint32_t UPDATE_STAT = 2;  // rows per key of the keys in use
inline constexpr uint32_t UPDATE_SORT = 4;  // the sort key

// ---------------------------------------------------------------------------
// Options (set once, before the first table; reset at the start of every
// run of torvane_main).  Numbers given by the user are clamped and rounded
// by their option row; defaults stand as they are.

extern uint32_t testflag;            // TEST_* bits
extern uint8_t rep_quick;            // --quick: keep the data file, repair only the index
extern uint32_t verbose;             // number of --verbose; descript lists fields from 2 on
extern uint32_t max_key;             // --keys-used (16): keys checked and repaired
extern uint32_t opt_sort_key;        // --sort-records: 0-based key index, at most 15
extern uint32_t opt_follow_links;    // 1; --no-symlinks: 0 (repairs keep symbolic links)
extern uint32_t search_after_block;  // --block-search: data position the row scanner reports
extern uint32_t use_buffers;         // --key_buffer_size: key cache bytes (520192)
extern uint32_t read_buffer_length;  // --read_buffer_size: read cache bytes (262136)
extern uint32_t write_buffer_length; // --write_buffer_size: write cache bytes (262136)
extern uint32_t sort_buffer_length;  // --sort_buffer_size: key sort bytes (2097144)
extern uint32_t sort_key_blocks;     // --sort_key_blocks: page builder levels (16)
extern uint32_t decode_bits;         // --decode_bits: nisam_quick_table_bits (9)
extern int tmpfile_createflag;       // open flags of new ".TMD"/".TMM" files: O_RDWR | O_TRUNC,
                                     // | O_EXCL unless --force
extern const char* default_charset;  // --default-character-set, or null
// --character-sets-dir sets the character sets' own charsets_dir; the
// options files' vector lives in the frame's cli_run::defaults_alloc.

// The option table (28 rows and a row with a null name) and the options
// file groups ("torvane", then null).
extern const wz_option wz_long_options[];
extern const char* load_default_groups[];

// Sets the option globals to their state before any option (the parser
// resets only the numbers and switches of the table).
void reset_options();
// The options parser's callback: carries out the mode bits and actions of
// the options; always 0.  The first --help or --version prints its text
// and ends the run with status 0 (the rest of the command line is parsed
// without messages and not acted on).
int get_one_option(int optid, const wz_option* option, char* argument);
// Starts the run on the frame with the options files of the group
// "torvane" and the command line, setting the globals above; then
// run->argv holds the table names.  True when the run goes on to the
// tables; false with the run's exit status in *status: the parser's result
// for a bad option, 0 after --help or --version, 255 after the usage text
// when no table is named, 1 for --unpack with --quick or --sort-records, 1
// for an unknown --default-character-set.
bool get_options(cli_run* run, int argc, char** argv, int* status);
// The usage text: version line, two lines about the program, the usage
// line, the option help, the options files and the variables' values.
void usage();
// "%s  Ver 6.01 for %s at %s\n": program name, system and machine type.
void print_version();

// ---------------------------------------------------------------------------
// The driver and its messages.

// Per table, reset by ntorvane at its start.
extern int error_printed;            // bit 1 by print_error; 2 alone after a lock failure
                                     // (lock_file): the verdict then names no damage
extern int warning_printed;          // 1 once print_warning ran
extern uint32_t out_flag;            // NEW_INDEX_FILE, NEW_DATA_FILE
extern const char* isam_file_name;   // the table as named, for the silent-mode header

// Run-wide.
extern uint32_t total_files;         // describe mode: tables described
extern uint32_t total_records;       //   and their rows
extern uint32_t total_deleted;       //   and deleted rows or blocks
extern char temp_filename[WZ_NAME_LEN];  // name of the temporary file being written
extern io_cache read_cache;          // over the old data file: checks, scanner, row sort
// The table's index file after a sort gave the handle a new one: kept open,
// and so locked, until the driver has put the new file in place (or given
// it up) and unlocked the table; the driver then closes it.  -1 when none.
extern int replaced_index_fd;

// The program's logic on the frame (programs/cli/cli.h): options, every
// table named, the describe mode's totals; returns the exit status
// (0..255).  main.cc only hands it to cli_main.
int torvane_main(cli_run* run, int argc, char** argv);
// Runs ntorvane on every table named (with the re-run under --force),
// prints the describe mode's totals; the or of the tables' results.
int run_tables(int count, char** names);
// One table (see the shape above): 0 when every step succeeded; 1 when it
// could not be opened, locked or closed; -1 when re-creating its index
// failed; else the or of the steps' results, each counted as 1 or -1.
int ntorvane(const char* name);

// The run's standard output and standard error (the process's own
// outside a run).
FILE* torvane_out();
FILE* torvane_err();

// The formatted message and a newline on standard output.
void print_info(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "%s: warning: " (program name), the message and a newline on standard
// error.  The table's first warning or error flushes standard output first
// and, under TEST_SILENT, names the table ("%s: ISAM file %s\n").
void print_warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
// As print_warning with "%s: error: "; error_printed |= 1.
void print_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes the index file's changed pages out of dflt_key_cache and ends the
// cache: 0; 1 after print_error("%d when trying to write bufferts"), the
// cache then left set up.
int flush_blocks(int file);

// ---------------------------------------------------------------------------
// The table description (describe.cc).

// Type names by key-segment type (16) and by field type (10).
extern const char* const type_names[16];
extern const char* const field_pack[10];
// Prints the description of an open table on standard output: counts,
// pointer widths and limits, record format, the keys with their segments
// and, from two --verbose on, the fields.
void descript(isam_info* info, const char* name);

// ---------------------------------------------------------------------------
// The steps of the checks, repairs and sorts, as the driver calls them.
// Each returns 0 for success and reports its failures itself.

// Checks (check mode; each prints its heading unless TEST_SILENT).
// File sizes against the state; a data length that differs is corrected
// in memory.  0 or 1.
int chk_size(isam_info* info);
// The free-page chain of every key in use and the deleted-row chain; flags
// is a testflag value (TEST_SILENT: no heading, TEST_VERBOSE: the chain).
// 0 or 1.  Also run before a quick repair.
int chk_del(isam_info* info, uint32_t flags);
// Every key tree in use: order, page fill, row references, key counts.
// 0, -1, or under TEST_ANALYZE the result of update_state_info(info, 2).
int chk_key(isam_info* info);
// Every row of the data file (fixed rows only when extend is set), read
// through read_cache, which the driver set up at the start of the rows.
// 0; the number of errors; 1 when the walk stopped; -1 without memory.
int chk_data_link(isam_info* info, int extend);

// Repairs and sorts (name: the index file's name composed by the driver;
// temporary files are named from it).
// By sorting keys (TEST_REPAIR): 0 or 1.
int rep_by_sort(isam_info* info, const char* name);
// By re-inserting keys (TEST_SAFE_REPAIR): 0 or non-zero.
int rep(isam_info* info, const char* name);
// Rows in the order of key index `key` into a new data file, the keys
// re-pointed in a copy of the index file: both new files (NEW_DATA_FILE,
// NEW_INDEX_FILE), the handle on them, the table's own files untouched;
// show_counts prints the row counts.  0, non-zero on failure, the handle
// then back on the table's own files as they were (-1 for a key not in
// use, with error_printed reset to 0).
int sort_records(isam_info* info, const char* name, uint32_t key, int show_counts);
// Pages in depth-first order, with no free pages, into a new index file
// (NEW_INDEX_FILE), the handle on it.  0 or -1 (the handle's files as they
// were).
int sort_index(isam_info* info, const char* name);

// Rebuilds the index file from the table's own definitions and puts a new
// handle, opened read-write, in *info.  Called with the table locked as a
// step is (see above); the new handle comes back in the same state, with
// the locks held throughout: the new index file is written under ".TMM",
// locked, given the old state's counts and put in place before the old
// handle is closed.  0; 1 after the message with *info still the old
// handle, open and locked, and the old index file untouched, when the
// re-creation, the re-open or the swap failed.
int recreate_database(isam_info** info, const char* name);
// 1 when the index or the data file is nearly full (90% of what its
// pointers address; a compressed data file 100%), else 0.
int test_if_almost_full(isam_info* info);
// Writes back the times (UPDATE_TIME), rows per key (UPDATE_STAT) and the
// sort key (UPDATE_SORT) into the base, then the state block, keeping the
// index file's lock.  0 or 1.
int update_state_info(isam_info* info, uint32_t what);
// Puts the temporary file (new_ext, ".TMD" or ".TMM") in place of the
// table's file (old_ext, ".ISD" or ".ISM"), both beside the table's file
// of that kind (the data file's as set_table_files named it, the index
// file `name`), with the old file's owner and mode, durably
// (programs/cli/file_swap.h: status given and synced through the file's
// own descriptor, its name checked, one rename, the directory synced).
// 0, or 1 after the message: the runtime's, or print_error "'%s' is no
// longer the file torvane created; nothing was put in its place" (the new
// name), or "Can't give '%s' the owner and mode of '%s', error %d; run
// torvane as the table's owner".
int change_to_newfile(const char* name, const char* old_ext, const char* new_ext);
// change_to_newfile, and *moved tells whether the new file is in place.
// With `forward` a new file that could be given its status but not forced
// to disk goes in place all the same (for a file the table's other file
// already describes); the failure is reported and returned either way.
int put_new_file(const char* name, const char* old_ext, const char* new_ext, bool forward,
                 bool* moved);
// The first part of put_new_file, for a new file that goes in place after
// another: its status given and forced to disk, its name checked.  0, or 1
// after the message.
int ready_new_file(const char* name, const char* old_ext, const char* new_ext);
// The table's two files the repairs and sorts work on, named by the driver
// before the first step: with links followed their targets, each in its
// own folder, else the names themselves.  New data files (".TMD") are made
// and put in place beside the data file, the others beside the index file.
void set_table_files(const char* index, const char* data);
// The index and the data file named by set_table_files (empty before).
const char* table_index_file();
const char* table_data_file();
// Gives up the table's files and closes what was kept of its new files:
// called once the table is closed.
void forget_new_files();
// For a repair that must not rebuild the index file it has open (it
// writes a new data file, or the index file is a link's target that is
// not to be followed): the handle's index file is replaced by a copy
// under ".TMM" beside the index file's name `name` (NEW_INDEX_FILE; the
// table's own file kept open in replaced_index_fd), which the repair
// rebuilds and the driver puts in place.  0, or 1 after the message with
// nothing changed.
int detach_index(isam_info* info, const char* name);
// After a failed repair: the handle back on the table's own index file,
// the copy removed, NEW_INDEX_FILE cleared.
void reattach_index(isam_info* info, const char* name);
// Locks (ISAM_LOCK_READ, ISAM_LOCK_WRITE) or unlocks (ISAM_LOCK_NONE) a whole
// file from `start`, waiting only under TEST_WAIT (else a bounded wait).  0;
// 1 after print_error(" %d when locking|unlocking <what> '<name>'") with
// error_printed set to 2.
int lock_file(int fd, wz_off_t start, int lock_type, const char* what, const char* name);
// Keeps the sort's memory from being swapped out; does nothing.
void lock_memory();

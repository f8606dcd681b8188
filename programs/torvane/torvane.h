// torvane: checks tables, repairs them (by sorting keys or by re-inserting
// them), sorts their rows or index pages, describes them and unpacks
// compressed ones.
//
// The program's shape, which every step below relies on:
//
//   main (torvane_main)  options (get_options) into the run's record, then
//                        ntorvane for every table named, with one
//                        automatic re-run in safe-repair mode after a
//                        check that printed something under --force; the
//                        exit status is the or of the tables' results,
//                        low 8 bits.
//   ntorvane (name)      a job for the table; open; describe, or lock
//                        (index file through the engine, data file with
//                        lock_file); re-create the index when its header
//                        asks for it; then one of
//                          repair and sort:  [chk_del under --quick]
//                                            rep_by_sort or rep,
//                                            sort_records, sort_index
//                                            (on one repair_session)
//                          check:            chk_size | chk_del | chk_key,
//                                            chk_data_link, flush_blocks
//                                            (on one torvane_check)
//                        write the state back (update_state_info), put new
//                        files in place (change_to_newfile), unlock,
//                        close, print the verdict.
//
// State lives in records, never in globals, so a test can run the logic
// in-process again and again:
//   torvane_run      the run: its streams, the options (parsed once by
//                    get_options, read-only afterwards) and the describe
//                    mode's totals.
//   torvane_job      one table: its modes (the run's, changed only by the
//                    driver before the first step), the name it was given,
//                    its index and data files (their folders held), the
//                    new files its steps made (out_flag, their names and
//                    descriptors), the descriptors it keeps, the index
//                    file a sort replaced, and what was printed.
//   torvane_check    what the checks of one table leave for each other.
//   repair_session   what the repairs and sorts of one table share
//                    (repair_session.h): the caches, the new data file,
//                    the row scanner's state (sort_info).
// The layers call downwards only: run.cc and options.cc; driver.cc; the
// steps (check.cc, check_data.cc, rep.cc, rep_by_sort.cc, sort_records.cc,
// sort_index.cc, recreate.cc, describe.cc); the repair's session, scanner
// and writer (repair_session.cc, repair_rows.cc, packed_scan.cc,
// repair_write.cc, sort_keys.cc); the new files (repair_files.cc), the
// table's locks and state (table_files.cc, state_info.cc); the messages
// (messages.cc).
//
// Every step prints through print_info (standard output), print_warning
// and print_error (standard error), on the job's streams; those set the
// job's warning_printed and error_printed, which decide the verdict and
// the re-run.  Their texts, and the table names and keys printed
// elsewhere, are shown by the terminal rule (programs/cli/shown.h):
// escaped on a terminal, byte for byte otherwise.  A step's result is 0
// for success; the driver counts any other value as one failure (positive
// 1, negative -1) before or-ing it into the table's result.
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
// or index file leaves it under the temporary name (".TMD" beside the
// data file, ".TMM" beside the index file) and sets NEW_DATA_FILE or
// NEW_INDEX_FILE in out_flag; the driver puts it in place only when every
// step succeeded.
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
// files.  The table's files are those the driver resolved before the
// open and names in the job: with links followed their targets, each in
// its own folder, else the names themselves (programs/cli/table_files.h).
// A table with a link that may not be followed is not opened; one whose
// opened files are not those resolved is closed before anything is
// written; a repair or sort that could not give the new files the old
// ones' owner is refused before anything changes.  From the open on,
// torvane works in the folders it resolved, held open for the job: a
// folder on the way swapped afterwards changes nothing it does, and a new
// file goes in place only while the old name still leads to the file
// opened.
//
// lock_file, flush_blocks and test_if_almost_full are built
// (table_files.cc), the messages and start_job (messages.cc), the checks
// (check.cc, check_data.cc), update_state_info (state_info.cc), rep and
// change_to_newfile (rep.cc, repair_files.cc), rep_by_sort and lock_memory
// (rep_by_sort.cc), sort_records, sort_index and recreate_database
// (sort_records.cc, sort_index.cc, recreate.cc).  A sort that gives the
// handle a new index file keeps the table's own one open, and so locked, in
// the job's replaced_index_fd until the driver has put the new one in place
// and unlocked the table.  Every step is built.
//
// Built by: programs/torvane/run.cc, programs/torvane/options.cc,
// programs/torvane/driver.cc, programs/torvane/messages.cc,
// programs/torvane/describe.cc,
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

#include <fcntl.h>

#include <cstdint>
#include <cstdio>

#include "engine/nisam.h"
#include "programs/cli/cli.h"
#include "programs/cli/table_files.h"
#include "runtime/wz_base.h"
#include "runtime/wz_getopt.h"
#include "runtime/wz_iocache.h"

struct repair_session;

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
// The records a run works with.  torvane_main makes a torvane_run for each
// run; get_options fills its options, which nothing changes afterwards.
// ntorvane makes a torvane_job for each table, and the repairs and sorts of
// that table share one repair_session (repair_session.h).  No step keeps
// state of its own between calls.

// The options of a run.  Numbers given by the user are clamped and rounded
// by their option row; defaults stand as they are.
struct torvane_options {
  uint32_t testflag = 0;                  // TEST_* bits
  uint8_t rep_quick = 0;                  // --quick: keep the data file, repair only the index
  uint32_t verbose = 0;                   // number of --verbose; descript lists fields from 2 on
  uint32_t max_key = 16;                  // --keys-used: keys checked and repaired
  uint32_t opt_sort_key = 0;              // --sort-records: 0-based key index, at most 15
  uint32_t opt_follow_links = 1;          // --no-symlinks: 0 (repairs keep symbolic links)
  uint32_t search_after_block = ~0u;      // --block-search: data position the row scanner reports
  uint32_t use_buffers = 520192;          // --key_buffer_size: key cache bytes
  uint32_t read_buffer_length = 262136;   // --read_buffer_size: read cache bytes
  uint32_t write_buffer_length = 262136;  // --write_buffer_size: write cache bytes
  uint32_t sort_buffer_length = 2097144;  // --sort_buffer_size: key sort bytes
  uint32_t sort_key_blocks = 16;          // --sort_key_blocks: page builder levels
  uint32_t decode_bits = 9;               // --decode_bits: nisam_quick_table_bits
  // Open flags of new ".TMD"/".TMM" files: O_EXCL unless --force.
  int tmpfile_createflag = O_RDWR | O_TRUNC | O_EXCL;
  const char* default_charset = nullptr;  // --default-character-set, or null
};
// --character-sets-dir sets the character sets' own charsets_dir; the
// options files' vector lives in the frame's cli_run::defaults_alloc.

// One run of the program.
struct torvane_run {
  FILE* out;                   // the run's standard output
  FILE* err;                   // and standard error
  torvane_options options;     // as parsed; read-only afterwards
  uint32_t total_files = 0;    // describe mode: tables described
  uint32_t total_records = 0;  //   and their rows
  uint32_t total_deleted = 0;  //   and deleted rows or blocks
};

// The two files of a table.
enum class table_part { kIndex, kData };

// One of the table's two files, as the driver resolved it before the
// table was opened (programs/cli/table_files.h): with links followed the
// file they lead to, in its own folder, else the name itself.  Its work
// folder stays held for the whole job: every new file is made, checked,
// put in place, removed and synced relative to it, never through a path
// looked up again.
struct torvane_table_file {
  cli_table_file file;  // .work names it in messages; .folder and .base: where it stands
  // The file under the work name now: a descriptor the job keeps of the
  // file the engine opened, or, once a new file went in place of it, of
  // that one.  A new file takes its status (never by name), and the work
  // name must still lead to it when a new file goes in place.  -1 before
  // the driver names the files.
  int fd;
  // The new file that replaces it (".TMM" beside the index file, ".TMD"
  // beside the data file; programs/cli/table_names.h): its whole name, for
  // messages, and its name in the held folder.  Empty when such a name
  // does not fit.
  char new_name[WZ_NAME_LEN];
  char new_base[WZ_NAME_LEN];
};

// A descriptor the job keeps (repair_files.cc): of a table file the engine
// opened, or of a new file of the table's steps.  Kept until the table is
// closed, because closing any descriptor of a file drops the process's
// locks on it.
struct torvane_kept_file {
  int fd;           // a duplicate, the job's own; -1 for a free slot
  table_part part;  // the table file it is, or the new file of which
  bool made;        // a new file of this job not (yet) in place: the part's new file
  bool ready;       // (made) its status is given and it is forced to disk
};

// One table of the run.  The driver fills it before the first step and
// decides the table's modes (a re-created index turns repair on for its
// own table only); the steps read the modes and record what they made.
struct torvane_job {
  FILE* out;  // the run's streams
  FILE* err;
  torvane_options opt;  // the table's modes: the run's, with the driver's changes
  const char* name;     // the table as named, for the silent-mode header
  // The table's two files the repairs and sorts work on (see above); no
  // folder held before the driver names them.
  torvane_table_file index;
  torvane_table_file data;
  uint32_t out_flag;  // NEW_INDEX_FILE, NEW_DATA_FILE
  // The table's index file after a sort or a repair gave the handle a new
  // one: kept open, and so locked, until the driver has put the new file
  // in place (or given it up) and unlocked the table; the driver then
  // closes it.  -1 when none.
  int replaced_index_fd;
  // What was printed for this table; they decide the verdict and the
  // re-run.  lock_failed: the last error was a lock that failed
  // (lock_file), so the verdict names no damage.
  bool warning_printed;
  bool error_printed;
  bool lock_failed;
  // The table's two files as opened, and the new files of its steps: at
  // most a data and an index file at a time, one of each again after a
  // repair's files went in place before a sort, and a re-created index.
  torvane_kept_file kept[8];
};

// A job for the table `name` of the run, with the modes given.
void start_job(torvane_job* job, const torvane_run* run, const char* name,
               const torvane_options& modes);

// ---------------------------------------------------------------------------
// Options (options.cc).

// The option table (28 rows and a row with a null name).  The options
// files' group is "torvane".
extern const wz_option wz_long_options[];

// The options parser's callback: carries out the mode bits and actions of
// the options; always 0.  The first --help or --version prints its text
// and ends the run with status 0 (the rest of the command line is parsed
// without messages and not acted on).
int get_one_option(int optid, const wz_option* option, char* argument);
// Starts the run on the frame with the options files of the group
// "torvane" and the command line, parsed into *options; then run->argv
// holds the table names.  True when the run goes on to the tables; false
// with the run's exit status in *status: the parser's result for a bad
// option, 0 after --help or --version, 255 after the usage text when no
// table is named, 1 for --unpack with --quick or --sort-records, 1 for an
// unknown --default-character-set.
bool get_options(cli_run* run, int argc, char** argv, torvane_options* options, int* status);
// The usage text on `out`: version line, two lines about the program, the
// usage line, the option help, the options files and the variables'
// values (those three through the runtime, on standard output).
void usage(FILE* out);
// "%s  Ver 6.01 for %s at %s\n": program name, system and machine type.
void print_version(FILE* out);

// ---------------------------------------------------------------------------
// The driver (run.cc, driver.cc) and the messages (messages.cc).

// The program's logic on the frame (programs/cli/cli.h): options, every
// table named, the describe mode's totals; returns the exit status
// (0..255).  main.cc only hands it to cli_main.
int torvane_main(cli_run* run, int argc, char** argv);
// Runs ntorvane on every table named (with the re-run under --force),
// prints the describe mode's totals; the or of the tables' results.
int run_tables(torvane_run* run, int count, char** names);
// One table (see the shape above) with the modes given (the run's, or the
// re-run's): 0 when every step succeeded; 1 when it could not be opened,
// locked or closed; -1 when re-creating its index failed; else the or of
// the steps' results, each counted as 1 or -1.  *job is left as the table
// ended (its warnings and errors decide the re-run).
int ntorvane(torvane_run* run, const char* name, const torvane_options& modes, torvane_job* job);

// The formatted message and a newline on the job's standard output.
void print_info(const torvane_job* job, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// A duplicate key's line (_nisam_print_key) on the job's standard output.
void print_key(const torvane_job* job, const isam_keyseg* keyseg, const uchar* key);
// "%s: warning: " (program name), the message and a newline on standard
// error.  The table's first warning or error flushes standard output first
// and, under TEST_SILENT, names the table ("%s: ISAM file %s\n").
void print_warning(torvane_job* job, const char* format, ...) __attribute__((format(printf, 2, 3)));
// As print_warning with "%s: error: "; sets error_printed.
void print_error(torvane_job* job, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Whether anything of the table was reported as an error (a failed lock
// included).
inline bool any_error(const torvane_job* job) { return job->error_printed || job->lock_failed; }
// Marks the table as failed without a message (a message printed
// otherwise, or none wanted): error_printed set, lock_failed cleared.
inline void mark_error(torvane_job* job) {
  job->error_printed = true;
  job->lock_failed = false;
}
// Forgets the table's errors: the verdict names none.
inline void clear_errors(torvane_job* job) { job->error_printed = job->lock_failed = false; }

// Writes the index file's changed pages out of dflt_key_cache and ends the
// cache: 0; 1 after print_error("%d when trying to write bufferts"), the
// cache then left set up.
int flush_blocks(torvane_job* job, int file);

// ---------------------------------------------------------------------------
// The table description (describe.cc).

// Type names by key-segment type (16) and by field type (10).
extern const char* const type_names[16];
extern const char* const field_pack[10];
// Prints the description of an open table on `out`: counts, pointer widths
// and limits, record format, the keys with their segments and, from two
// --verbose on, the fields.
void descript(FILE* out, const torvane_options& opt, isam_info* info, const char* name);

// ---------------------------------------------------------------------------
// The steps of the checks, repairs and sorts, as the driver calls them.
// Each returns 0 for success and reports its failures itself, through the
// job.

// What the checks leave for each other (see check.h), made afresh by the
// driver for each table.
struct torvane_check {
  uint32_t record_checksum = 0;  // sum of row positions
  uint64_t key_file_blocks = 0;  // index-file bytes accounted for
  uint32_t unique_count = 0;     // distinct values of the key checked (TEST_ANALYZE)
  // Per key: used bytes and capacity of its pages, its pages, its deepest
  // level (the root is 1).
  uint64_t keydata = 0, totaldata = 0;
  uint32_t key_blocks = 0, max_level = 0;
  uint32_t crc = 0;  // the exclusive or of a compressed table's row checksums
};

// Checks (check mode; each prints its heading unless TEST_SILENT).
// File sizes against the state; a data length that differs is corrected
// in memory.  0 or 1.
int chk_size(torvane_job* job, isam_info* info);
// The free-page chain of every key in use and the deleted-row chain; flags
// is a testflag value (TEST_SILENT: no heading, TEST_VERBOSE: the chain).
// 0 or 1.  Also run before a quick repair.
int chk_del(torvane_job* job, torvane_check* check, isam_info* info, uint32_t flags);
// Every key tree in use: order, page fill, row references, key counts.
// 0, -1, or under TEST_ANALYZE the result of update_state_info(info, 2).
int chk_key(torvane_job* job, torvane_check* check, isam_info* info);
// Every row of the data file (fixed rows only when extend is set), read
// through `rows`, which the driver set up at the start of the rows.
// 0; the number of errors; 1 when the walk stopped; -1 without memory.
int chk_data_link(torvane_job* job, torvane_check* check, isam_info* info, io_cache* rows,
                  int extend);

// Repairs and sorts, on the table's session (repair_session.h: the job,
// the handle, and the index file's name composed by the driver, which
// temporary files are named from).
// By sorting keys (TEST_REPAIR): 0 or 1.
int rep_by_sort(repair_session* session);
// By re-inserting keys (TEST_SAFE_REPAIR): 0 or non-zero.
int rep(repair_session* session);
// Rows in the order of key index `key` into a new data file, the keys
// re-pointed in a copy of the index file: both new files (NEW_DATA_FILE,
// NEW_INDEX_FILE), the handle on them, the table's own files untouched;
// show_counts prints the row counts.  0, non-zero on failure, the handle
// then back on the table's own files as they were (-1 for a key not in
// use, with the table's errors forgotten).
int sort_records(repair_session* session, uint32_t key, int show_counts);
// Pages in depth-first order, with no free pages, into a new index file
// (NEW_INDEX_FILE), the handle on it.  0 or -1 (the handle's files as they
// were).
int sort_index(repair_session* session);

// Rebuilds the index file from the table's own definitions and puts a new
// handle, opened read-write, in *info.  Called with the table locked as a
// step is (see above); the new handle comes back in the same state, with
// the locks held throughout: the new index file is written under ".TMM",
// locked, given the old state's counts and put in place before the old
// handle is closed.  0; 1 after the message with *info still the old
// handle, open and locked, and the old index file untouched, when the
// re-creation, the re-open or the swap failed.
int recreate_database(torvane_job* job, isam_info** info, const char* name);
// 1 when the index or the data file is nearly full (90% of what its
// pointers address; a compressed data file 100%), else 0.
int test_if_almost_full(isam_info* info);
// Writes back the times (UPDATE_TIME), rows per key (UPDATE_STAT) and the
// sort key (UPDATE_SORT) into the base, then the state block, keeping the
// index file's lock.  0 or 1.
int update_state_info(torvane_job* job, isam_info* info, uint32_t what);
// Puts the new file of the part (the job's index or data new_name) in
// place of the table's file (its work name), with the status of the file
// the job has under that name (never read by name), durably, in the file's
// held folder (programs/cli/file_swap.h: status given and synced through
// the descriptors, the new name checked to hold the new file and the old
// name to lead still to the file the job opened, one rename, the folder
// synced).  0, or 1 after the message: the runtime's, or print_error "'%s'
// is no longer the file torvane created; nothing was put in its place"
// (the new name), "'%s' changed while torvane worked on it; nothing was
// put in its place" (the table file's work name), or "Can't give '%s' the
// owner and mode of '%s', error %d; run torvane as the table's owner".
int change_to_newfile(torvane_job* job, table_part part);
// change_to_newfile, and *moved tells whether the new file is in place
// (from then on it is the part's file; its folder's sync may have failed).
int put_new_file(torvane_job* job, table_part part, bool* moved);
// The first part of put_new_file, for a new file that goes in place after
// another: its status given and forced to disk, its name checked.  0, or 1
// after the message.
int ready_new_file(torvane_job* job, table_part part);
// Takes the table's files as the driver resolved them (*index and *data
// are moved into the job, their folders held from now on), names the new
// files beside them, and keeps a descriptor of each file the engine opened
// (index_fd, data_fd): before the first step.  False, with wz_errno set,
// when no descriptor could be had.
bool take_table_files(torvane_job* job, cli_table_file* index, cli_table_file* data, int index_fd,
                      int data_fd);
// Gives up the table's files and closes every descriptor the job kept:
// called once the table is closed.
void forget_new_files(torvane_job* job);
// For a repair that must not rebuild the index file it has open (it
// writes a new data file, or the index file is a link's target that is
// not to be followed): the handle's index file is replaced by a copy
// under the index file's new_name (NEW_INDEX_FILE; the table's own file
// kept open in replaced_index_fd), which the repair rebuilds and the
// driver puts in place.  0, or 1 after the message with nothing changed.
int detach_index(torvane_job* job, isam_info* info);
// After a failed repair: the handle back on the table's own index file,
// the copy removed, NEW_INDEX_FILE cleared.
void reattach_index(torvane_job* job, isam_info* info);
// Locks (ISAM_LOCK_READ, ISAM_LOCK_WRITE) or unlocks (ISAM_LOCK_NONE) a whole
// file from `start`, waiting only under TEST_WAIT (else a bounded wait).  0;
// 1 after print_error(" %d when locking|unlocking <what> '<name>'") with
// lock_failed set and error_printed cleared.
int lock_file(torvane_job* job, int fd, wz_off_t start, int lock_type, const char* what,
              const char* name);
// Keeps the sort's memory from being swapped out; does nothing.
void lock_memory();

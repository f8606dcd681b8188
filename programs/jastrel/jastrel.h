// jastrel: prints the engine's operations log and replays it on the tables
// it names.
//
// The program's shape:
//
//   main (jastrel_main)  its own scan of option letters (get_options;
//                        "--help" and "--version" are the only words, and
//                        anything else unknown ends the run before the log
//                        is read), the number of tables kept open at once
//                        (from the process's open-file limit), examine_log,
//                        the statistics, nisam_panic, the exit status.
//   examine_log          reads the log entry by entry from start_offset:
//                        the head and arguments through the engine's entry
//                        reader (engine/log_format.h), names and rows with
//                        read_string; counts, prints, copies rows to the
//                        -w file and, in update mode, replays each entry.
//   the table of open    one log_file_info per logged open, keyed by
//   tables               (process, file id) in an rb_tree, with indexes of
//                        instances and of the open tables by last access;
//                        in update mode it holds each table's handle,
//                        write-locked while open, closes the least recently
//                        used one when max_files are open and re-opens it
//                        when a later entry needs it.
//   table names          (table_names.h) what a logged name is shown as,
//                        the name a replay opens it by: only under the
//                        working directory or -F's, and the open itself,
//                        which checks that the engine opened the files
//                        found there.
//
// Every byte of the log is untrusted: a head that is cut ends the log
// normally; cut arguments, a name or row longer than what is left of the
// log, or (replaying) a row shorter than its table's record and blobs are
// the body read error (status 1); a command above 6 is refused (status 1).
// A read of the log that fails (a log that is a folder, an I/O error) is
// that read error too, wherever it happens: only a clean end of the file
// ends the log normally.  The replay's reports name the table of the entry
// they are about, on a line of their own before them ("In table %s:").
// Names are printed by the terminal rule of programs/cli/shown.h.
// Nothing is allocated for a length before the log is known to hold it.
//
// The run's options and state are records (jastrel_options,
// jastrel_state) that jastrel_main makes afresh for each run and hands to
// the steps; the table of open tables is examine_log's.  Output goes
// through the run's streams, which the state carries; the runtime's own
// messages (a log that cannot be opened) go to the process's standard
// error.
//
// Built by: programs/jastrel/run.cc, programs/jastrel/options.cc,
// programs/jastrel/open_tables.cc, programs/jastrel/examine.cc,
// programs/jastrel/log_messages.cc, programs/jastrel/replay.cc,
// programs/jastrel/table_names.cc.  Tested by:
// tests/jastrel/options_test.cc, tests/jastrel/print_test.cc,
// tests/jastrel/replay_test.cc, tests/jastrel/recover_test.cc,
// tests/jastrel/names_test.cc, fuzz/jastrel_log_fuzz.cc.  Measured by:
// bench/jastrel_replay_bench.cc.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "engine/nisam.h"
#include "programs/cli/cli.h"
#include "runtime/wz_base.h"
#include "runtime/wz_iocache.h"
#include "runtime/wz_rb_tree.h"

// ---------------------------------------------------------------------------
// The run: its options and its state.

// The options of a run: a fresh record per run of jastrel_main, filled by
// get_options, then max_files turned into the number of tables kept open
// at once; read-only while the log is read.
struct jastrel_options {
  uint32_t verbose = 0;                        // number of -v
  uint32_t update = 0;                         // -u or -r: replay the log
  uint32_t recover = 0;                        // number of -r: 1 count differences,
                                               // 2 also find rows by key
  uint32_t test_info = 0;                      // -i: resource-usage report at the end
  int32_t max_files = 0;                       // -f, then the tables kept open at once (>= 1)
  int32_t prefix_remove = 0;                   // -p: leading path components dropped
  uint32_t opt_processes = 0;                  // -P: tables keyed by process id and file id
  const char* filepath = nullptr;              // -F: directory put in front of logged names
  const char* write_filename = nullptr;        // -w: file that receives the selected rows
  const char* record_pos_file = nullptr;       // -R: logged table name of the position filter
  int64_t record_pos = -1;                     // -R's position; -1: any position
  uint64_t number_of_commands = ~uint64_t{0};  // -c: entries to handle; all ones: no limit
  uint64_t start_offset = 0;                   // -o: log position to start reading at
  const char* log_filename = nisam_log_filename;  // the log
};

// Rows of com_count: used, errors (logged result not 0), recover errors.
inline constexpr int kCommandRows = 10;
struct command_count {
  uint32_t used;
  uint32_t errors;
  uint32_t recover_errors;
};

// What one run works with besides its options: the streams it prints
// through (the run's, programs/cli/cli.h), the statistics it ends with and
// the entry being read.  jastrel_main makes it; examine_log and the steps
// under it read the options through it and write the rest.
struct jastrel_state {
  const jastrel_options* options;
  FILE* out;  // the run's standard output
  FILE* err;  // the run's standard error
  command_count com_count[kCommandRows] = {};
  uint32_t re_open_count = 0;  // re-opens done by the least-recently-used rule
  // The current entry: the position of its head in the log and its logged
  // process or thread id.
  uint32_t jastrel_filepos = 0;
  uint32_t jastrel_process = 0;
  // Whether out is a terminal, asked once per run: the lines of printf_log
  // are then shown by the terminal rule (programs/cli/shown.h).
  bool out_on_terminal = false;
};

// Scans the option letters of run->argv (the words after the program
// name) into *options and leaves the table names in run->argv / run->argc.
// True when the run goes on to the log; false with the exit status in
// *status: 0 after the help when nothing follows the options, and after
// "--help" or "--version"; 1 for an option whose value is missing, a
// letter that is no option, or any other word beginning with "--" (after
// its message on the run's standard error).
bool get_options(cli_run* run, jastrel_options* options, int* status);
// The version line ("%s  Ver 3.3 for %s at %s\n") and the help text (which
// names log_filename), on out.
void print_version(FILE* out);
void usage(FILE* out, const char* log_filename);
// Raises the soft open-file limit to the hard one (and the hard one to
// `wanted`, capped at 64, when that is larger); returns the soft limit
// afterwards.  "Warning: Error from setrlimit: ..." on err when the limit
// stays below `wanted`.
uint32_t set_maximum_open_files(uint32_t wanted, FILE* err);
// The number of tables kept open at once: (the soft limit after
// set_maximum_open_files(min(requested, 8)) - 6) / 2, computed signed and
// at least 1 (two descriptors per table, six kept for other files).
int32_t tables_open_at_once(int32_t requested, FILE* err);

// The program's logic on the frame (programs/cli/cli.h); returns the exit
// status.  main.cc only hands it to cli_main.
int jastrel_main(cli_run* run, int argc, char** argv);

// ---------------------------------------------------------------------------
// The log and its statistics.

// "open", "write", "update", "delete", "close", "extra", "lock", "re-open"
// (used only in the message of a failed re-open), then null.
extern const char* const command_name[];

// Reads the log file_name from the start_offset of the state's options to
// its end, or to number_of_commands entries; tables: the null-ended list
// of table names that restricts counting, printing and replay (empty:
// every table).  Sets the state's com_count and re_open_count afresh.  0
// when the log was read without a fatal error; 1 otherwise (after its
// message).
int examine_log(jastrel_state* state, const char* file_name, char** tables);
// Reads `length` bytes of the log into *text, NUL-ended: into the text
// as it is when its *size bytes hold them, else into a new one (the old
// one freed; *size becomes length + 1), so that a run of rows allocates
// only when a row is longer than all before it.  0; 1 with *text null and
// *size 0 when the log holds fewer than `length` bytes from its position
// (nothing new is allocated then; wz_errno -1), when no memory can be had
// (reported) or the read fails.
int read_string(io_cache* file, uchar** text, size_t* size, size_t length);
// One line on the run's standard output: with verbose >= 3 "%9s:" and the
// entry's position, with verbose >= 2 "%5ld " and its process, then the
// text and a newline.  The text names tables: on a terminal it is shown
// escaped (programs/cli/shown.h).
void printf_log(const jastrel_state* state, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// ---------------------------------------------------------------------------
// The table of open tables.

struct isam_share;    // engine/nisam_records.h
struct table_folder;  // programs/jastrel/table_names.h

// One logged open, copied whole into its tree element.
struct log_file_info {
  uint32_t process;       // the entries' process or thread id; 0 without -P
  uint32_t file_id;       // the logged file id
  int32_t instance;       // 1 + the highest instance of the same log_name at its open
  char* log_name;         // the name as logged, backslashes turned into slashes (owned)
  char* show_name;        // the table's name, with "<%d>" of instance above 1 (owned)
  char* open_name;        // update mode: the name the table is opened by (owned)
  uchar* record_buffer;   // update mode: a row of record_length bytes (owned)
  isam_info* handle;      // update mode: the open table
  uint8_t closed;         // 1 while the table is not open
  uint8_t used;           // passes the table-name filter
  uint8_t held;           // the replay holds the table's write lock (below)
  uint32_t last_access;   // number of the last log entry that referred to it
};

// The open entries, least recently used first: by last_access (as the
// log's entry numbers, unsigned), then by key.
struct least_used_first {
  bool operator()(const log_file_info* a, const log_file_info* b) const;
};

// The table of open tables: the entries by key in an rb_tree, and two
// indexes over them that keep every step of a log's open or entry in
// O(log n) of the entries: the instances of each log_name (a new entry
// takes the highest plus one) and the open entries by their last access
// (the least recently used one is closed for room).
//
// The replay's lock (update mode): each table is write-locked with the
// engine's table lock when the replay opens it and stays so until the
// replay closes it, so that its entries do not each lock the index file,
// read the state, write it and unlock.  Outcomes stay those of a replay
// whose handles hold no lock of their own: the lock stands aside (is let
// go, and taken again when the handle has none) around what depends on
// the handle's lock or its siblings' (the log's lock entries; the extras
// that start record caches, drop the keys or mark the handle locked from
// outside), and a share on which the log holds a lock of its own keeps
// none of the replay's.  Once the log forbids share reuse (extra 21 or
// 29), two shares of one index file may meet, whose states a lock held
// across entries would keep apart: the replay then holds no lock for the
// rest of the run.  The table's pages and state reach its files when the
// lock goes (at the latest at its close): a close that fails is a replay
// error.
struct log_file_table {
  rb_tree tree;  // log_file_info by (process, file id)
  std::map<std::string, std::set<int32_t>, std::less<>> instances;
  std::set<log_file_info*, least_used_first> open;  // the entries with closed 0
  std::map<const isam_share*, uint32_t> holds;      // handles of a share the replay holds
  bool may_hold = true;
  uint32_t re_open_count = 0;  // re-opens done by open_closed_file
  // Update mode: the run and its folder, which every re-open checks the
  // table's files against (programs/jastrel/table_names.h).
  const jastrel_state* state = nullptr;
  table_folder* folder = nullptr;
};

// open_closed_file, reopen_closed_file: the table was refused by the
// checks of its open (after its message); it stays closed, and the entry
// is no longer used.
inline constexpr int kOpenRefused = 2;

// Sets the table up empty: per-element allocation, element size
// sizeof(log_file_info), file_info_compare, file_info_free.
void init_file_tree(log_file_table* files);
// Orders by process (-1, 1), then by file id.
int file_info_compare(void* arg, const void* a, const void* b);
// Free action (arg: the table, or null for an entry that is not in it):
// closes the table unless closed and frees the row buffer (an entry holds
// them only in update mode); always frees the names.
void file_info_free(void* key, int mode, void* arg);
// The entry of a key, or null.
log_file_info* find_file(log_file_table* files, uint32_t process, uint32_t file_id);
// 1 + the highest instance of the entries with this log_name.
int32_t next_instance(const log_file_table* files, const char* log_name);
// Inserts a copy of the entry (tree_insert): the stored entry, with the
// indexes and, when it is open, the replay's lock taken; or the entry
// already under its key (whose count goes up; the caller frees the copy
// given); null when no memory is left.
log_file_info* add_file(log_file_table* files, const log_file_info* file_info);
// The entry was referred to by entry number `number`.
void touch_file(log_file_table* files, log_file_info* file_info, uint32_t number);
// Closes the entry's table unless closed (0, or 1 when its close failed,
// with *failed its show_name) and removes the entry (tree_delete).
int remove_file(log_file_table* files, log_file_info* file_info, std::string* failed);
// Closes every open table: 0, or 1 when a close failed, with wz_errno the
// first failure's and *failed (when given) its table's show_name; then
// deletes the tree.
int delete_file_tree(log_file_table* files, std::string* failed = nullptr);
// Closes the least recently accessed open table: 0, or 1 when none is open
// or its close fails.  The engine lets a handle go even when its close
// fails, so the entry is closed afterwards in either case.
int close_some_file(log_file_table* files);
// Closes the least recently accessed open table, then opens the entry's:
// 0, 1 when either fails (the entry stays closed), or kOpenRefused.
int reopen_closed_file(log_file_table* files, log_file_info* file_info);
// Opens the entry's table again (its open_name, with the checks of the
// table's files of open_replay_table against the table's state and
// folder) and counts the re-open in re_open_count: 0, 1 when the open
// fails (the entry stays closed), or kOpenRefused.
int open_closed_file(log_file_table* files, log_file_info* file_info);
// 0 when the entry exists and its log_name equals name, else 1.
int cmp_filename(const log_file_info* file_info, const char* name);

// The replay's lock.  Takes it on an open entry when it may (above); a
// failure leaves the entry without it (its entries then lock one by one).
void hold_file(log_file_table* files, log_file_info* file_info);
// Lets it go; 0 or the unlock's error number.
int release_file(log_file_table* files, log_file_info* file_info);
// Lets go the replay's locks on every open handle of the share, or (share
// null) on every table.
void release_share(log_file_table* files, const isam_share* share);
// Takes the replay's lock on every open handle of the share that may have
// it.
void hold_share(log_file_table* files, const isam_share* share);

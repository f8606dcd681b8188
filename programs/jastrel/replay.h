// Internal to programs/jastrel: the replay of one log entry on its open
// table, through the engine's public operations.
//
// Each replay compares the operation's outcome O (0 for success) with the
// result R the log recorded: they differ when O is 0 while R is not, or O
// is not 0 while wz_errno is not R.  Without recover mode a difference is
// fatal; with it, it counts a recover error in com_count and the log goes
// on.  Each returns 0 to go on, 1 when the run ends with status 1 (after
// its message).  The run's state gives the options, the streams, the
// counts and the entry's position.
//
// Built by: programs/jastrel/replay.cc.  Tested by:
// tests/jastrel/replay_test.cc, tests/jastrel/recover_test.cc.  Measured
// by: bench/jastrel_replay_bench.cc.
#pragma once

#include <cstdint>
#include <cstdio>

#include "programs/jastrel/jastrel.h"

// The replay's reports name the table they happened on: "In table %s:\n"
// with the table's show_name (shown by the terminal rule) on the stream
// of the report, on the line before it.  table null: no such line.
void name_table(FILE* stream, const char* table);

// "Got error %d, expected %d on command %s at %s\n" (wz_errno, expected,
// the command's name, the entry's position) on the run's standard error
// after its standard output is flushed, after the table's line when table
// is not null; returns 1.
int replay_fatal(const jastrel_state* state, int expected, int command, const char* table);

// Points each blob slot of a logged row at the blob bytes that follow its
// record, by references registered on the handle (a slot whose reference
// cannot be had holds 0, which the engine refuses).  The row must be whole
// (isam_log_row_is_whole).
void fix_blob_pointers(isam_info* info, uchar* row);
// Reads into the entry's record_buffer the row whose first unique key in
// use has the logged row's value: 0 found; non-zero when no index in use
// is unique or no row has the value.
int find_record_with_key(log_file_info* file_info, const uchar* row);

// Write (command 1) or update (2) of the logged row (length bytes) at pos.
int replay_row(jastrel_state* state, log_file_info* file_info, int command, uint32_t pos,
               uchar* row, uint64_t length, int result);
int replay_delete(jastrel_state* state, log_file_info* file_info, uint32_t pos, int result);
// Extras and locks replayed as on a handle without the replay's lock
// (jastrel.h): it stands aside around them where the outcome depends on it.
int replay_extra(const jastrel_state* state, log_file_table* files, log_file_info* file_info,
                 uint32_t code, int result);
int replay_lock(const jastrel_state* state, log_file_table* files, log_file_info* file_info,
                uint32_t lock_type, int result);

// Opening the tables a run compresses: each table opened, locked and
// checked before anything of it is read, and the inputs of a join opened
// together as one group.
//
// A table is refused (after its message on the run's standard error) when
// a symbolic link among its files may not be followed
// (programs/cli/table_files.h), when it changed between that look and its
// open, when it has blobs, when it is already compressed (unless --force,
// or it is a join's input) and when it is too small to gain (unless
// --force or --join).  An opened table is locked until it is closed (a
// write lock; a join's read-only input a read lock), without waiting for
// another holder unless --wait, so that no row changes between the two
// passes.
//
// Right after the open, when the engine's descriptors are seen to be the
// files the names were resolved to, the program duplicates them and keeps
// the duplicates (kept_fds, programs/pellund/table_group.h) until the
// table is closed: the new files take their status from them, and the
// table's names must still lead to them when the new files go in place.
// They are closed only after the table, since closing any descriptor of a
// file drops the process's locks on it.
//
// Built by: programs/pellund/table_open.cc.  Tested by:
// tests/pellund/pellund_e2e_test.cc, tests/pellund/table_swap_test.cc.
#pragma once

#include <cstdint>
#include <cstdio>

#include "engine/nisam.h"
#include "programs/pellund/pack_session.h"
#include "programs/pellund/table_group.h"
#include "programs/pellund/table_job.h"

// "<program>: The symbolic link '<link>' belongs neither to the owner of
// its target nor to you; <name> is not used" on `err`: the table (or a
// join's new table) `name` is not used because of `link`
// (programs/cli/table_files.h).
void report_link_refused(FILE* err, const char* link, const char* name);

// An earlier run killed between the replacement of a table's two files
// left the table without its index: that replacement is finished before
// the table is opened (it reads nothing behind a link that may not be
// followed).  finish_pending_swap's result (programs/pellund/table_swap.h)
// for the table of `job`; 0 when its names do not all fit.
int finish_pending(const pack_session& session, const table_job& job);
// Opens, locks and checks the table of `job` (its pending replacement
// finished before; mode ISAM_MODE_READ_WRITE for a table compressed in
// place, ISAM_MODE_READ_ONLY for a join's input): the handle, with the
// duplicates of its descriptors in *kept, or null after a message.
isam_info* open_isam_file(const pack_session& session, const table_job& job, int mode,
                          kept_fds* kept);
// A group of `count` tables to be opened into (its arrays allocated here,
// freed by close_group; none open yet).  0, or 1 after the runtime's
// message.
int new_group(table_group* group, uint32_t count);
// Opens the table of `job` into the group's next slot (open_isam_file).
// False after a message.
bool add_to_group(const pack_session& session, table_group* group, const table_job& job,
                  int mode);
// Opens the join's inputs into group, each one's pending replacement
// finished first: 0 with all open and alike, 1 after a message (all
// closed).
int open_isam_files(const pack_session& session, table_group* group, char** names,
                    uint32_t count);
// Closes the group's tables, then the descriptors kept of them, and frees
// its arrays: 0, or non-zero when a close failed.
int close_group(table_group* group);

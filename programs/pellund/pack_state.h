// The state that makes a table a compressed one, written into a new index
// file.
//
// The new state, from the first table's: no deleted rows or bytes, no
// delete chain, the table options compressed and read-only data, the new
// data file's length, `split` the rows compressed, a new creation stamp,
// no key in use and the key file ending at the header (the key pages are
// not carried over: torvane -rq rebuilds them), the row checksum as the
// writer's stamp.  A single table keeps its row count; a joined one gets
// the rows of the whole group.  The writer's process id and count stay
// those of the first table.
//
// The live index file is never changed: a single table's compressed state
// goes into a new index file (its header copied, the new state over it,
// synced), which the program puts in place with the new data file.
//
// Built by: programs/pellund/pack_state.cc.  Tested by:
// tests/pellund/pack_state_test.cc.
#pragma once

#include <cstdint>

#include "engine/nisam.h"
#include "programs/pellund/table_group.h"

// Copies the first base.key_start bytes of the table's index file (its
// header) to offset 0 of fd.  0, or 1 after a reported failure.
int copy_index_header(isam_info* info, int fd);
// Writes into index_fd (a new, empty file) the header of the table's
// index file with the compressed state of the table, and syncs it.  0, or
// 1 after a reported failure.
int save_state(isam_info* info, const table_group* group, uint32_t data_length, uint32_t checksum,
               int index_fd);
// Writes the compressed state of a joined table (from the group's first
// table) at offset 0 of index_fd, whose header was copied before.  0, or
// 1 after a reported failure.
int save_state_mrg(int index_fd, const table_group* group, uint32_t data_length, uint32_t checksum);

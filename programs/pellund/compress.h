// The compression of one group of open tables into the table itself or,
// with --join, into a new table: statistics, trees, codes, the new data
// file under a temporary name (in --tmpdir when that is another folder),
// the new index (the old header with the compressed state), then both put
// in place by programs/pellund/table_swap.h.  Nothing under the table's
// names changes before both new files are complete on disk; --test writes
// nothing at all.
//
// Built by: programs/pellund/compress.cc.  Tested by:
// tests/pellund/pellund_e2e_test.cc, tests/pellund/table_swap_test.cc,
// tests/pellund/crash_test.cc, tests/pellund/io_fault_test.cc.
#pragma once

#include "programs/pellund/pack_session.h"
#include "programs/pellund/table_group.h"
#include "programs/pellund/table_job.h"

// Compresses the group into the table of `target` (the group's one table,
// its names derived by programs/pellund/table_job.h) or, with `join`, into
// the new table `target` names, with the session's queue, checksum and
// file buffer (freed again on return): 0, or -1 after "Aborted: ..." or
// "Aborting: ...".  The group's tables are closed in every case.
int compress(pack_session* session, table_group* group, const table_job& target, bool join);

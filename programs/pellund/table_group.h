// One or several open tables read as one stream of rows, in the order of
// their handles: both passes of pellund (statistics and encoding) read a
// group from its first row to the end of its last table, each pass
// starting over with mrg_reset.
//
// Rows are read in file order through each table's record read cache; a
// table's cache is ended before the next table's starts, and the position
// restarts at each table's first row.  Deleted rows come back as a result
// above 0 (wz_errno 134) for the caller to skip.  The handles must hold a
// lock (pellund write-locks them after the open), since a dynamic-row
// table grants its read cache only under one.
//
// Built by: programs/pellund/table_group.cc.  Tested by:
// tests/pellund/table_group_test.cc.
#pragma once

#include <cstdint>

#include "engine/nisam.h"

// Duplicates of an open table's index and data file descriptors (-1:
// none), kept by whoever opened the table for as long as it is open
// (programs/pellund/table_open.h): the files it read, whatever their
// names lead to by then.
struct kept_fds {
  int index_fd;
  int data_fd;
};

struct table_group {
  isam_info** tables;          // the open handles, in argument order
  isam_info** current;         // the slot being read; null before the first read and after a reset
  isam_info** end;             // past the last slot
  uint32_t count;              // tables
  uint32_t min_packed_length;  // shortest packed row written, 0 without rows
  uint32_t max_packed_length;  // longest packed row written
  uint32_t prefix_bytes;       // width of every row's length prefix, 1 to 3
  uint32_t records;            // the tables' rows: their states' sum, then the rows read
  kept_fds* kept;              // per table, its kept descriptors; null when none are kept
};

// Ends reading: the current table's record cache is ended and the next
// read starts again at the first table's first row.
void mrg_reset(table_group* group);
// Reads the next row of the group into buffer (the first table's
// record_length bytes): 0 a row; above 0 a row to skip (wz_errno 134 for a
// deleted one); -1 with wz_errno, 137 after the last table.
int mrg_rrnd(table_group* group, uchar* buffer);
// Closes every table; 0, or non-zero when any close failed.
int mrg_close(table_group* group);
// The sum of the tables' state.records into *records: 0, or 1 when it
// passes 2^32 - 1 rows (a group this large is refused).
int group_records(const table_group* group, uint32_t* records);

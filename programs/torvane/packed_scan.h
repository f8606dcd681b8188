// The repair's scanner of compressed rows, kept apart from the other row
// scanners (repair_rows.cc) for its size.  Only sort_get_next_record calls
// it, under the contract repair_rows.h describes.
#pragma once

struct repair_session;

// The next row of a compressed data file in the pass the session's
// sort_info describes: 0 with the row in sort_info.record, -1 at the end
// of the data, 1 when the pass fails.
int packed_next_row(repair_session* session);

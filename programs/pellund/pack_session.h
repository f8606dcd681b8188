// A run's compression session: what the opening and the compression of
// its tables share besides the options.
//
// pellund_main makes one session per run, over the run's options
// (read-only) and streams, and hands it to every step that opens or
// compresses a table.  The queue, checksum and file buffer are each
// compression's own: compress sets them up and frees them again before it
// returns, so that they hold nothing between two tables.
//
// Built by: this header alone (records and their maker).  Tested
// by: tests/pellund/pellund_e2e_test.cc.
#pragma once

#include <cstdint>
#include <cstdio>

#include "programs/pellund/options.h"
#include "programs/pellund/pack_stats.h"
#include "programs/pellund/pack_writer.h"
#include "runtime/wz_sort.h"

struct pack_session {
  const pellund_options* options;
  // The run's streams, and the switches of the steps' reports
  // (options->progress and options->verbose).
  pack_report report;
  wz_queue queue;          // the compression's priority queue of counts
  uint32_t checksum;       // the rows' checksum, from the statistics pass
  bit_buffer file_buffer;  // the new data file's writer
  // Set once a table with keys gets its compressed state: the run reminds
  // the user to rebuild the keys.
  bool keys_to_rebuild;
};

// A session over the run's options and streams, nothing compressed yet.
inline pack_session make_session(const pellund_options* options, FILE* out, FILE* err) {
  pack_session session{};
  session.options = options;
  session.report = {out, err, options->progress, options->verbose};
  return session;
}

// An independent reader of dynamic-row data files, written from the block
// layout alone (it shares no code with the engine's decoder): it walks the
// file block by block from its start, follows the delete chain, checks that
// the blocks tile the file, that the chain holds exactly the deleted blocks
// and that the counters match, and reassembles every row from its chain.
//
// Block layout: byte 0 is the type; 0 deleted (u3 whole length, u4 next
// deleted block); 1..8 begin a row, 9..16 continue one; within each group
// of four: exact (u length), one spare byte (u length), rest with zeros (u
// length, u block) and linked (first: u row length, u data, u4 next;
// continuation: u data, u4 next); u is 2 bytes in 1..4 and 9..12, 3 bytes
// in 5..8 and 13..16.
//
// Built by: tests/support/CMakeLists.txt (wztablebuilder).  Tested by:
// tests/engine/dyn_rows_test.cc, tests/engine/row_write_test.cc.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace wz_test {

struct DynBlock {
  uint64_t pos = 0;
  uint64_t length = 0;  // bytes of the file the block takes
  uint64_t header = 0;  // where its data begins
  int type = 0;
  uint64_t row_length = 0;  // first blocks
  uint64_t data_length = 0;
  uint64_t next = 0xFFFFFFFF;  // link of linked and deleted blocks
};

// The counters of the state that the walk checks.
struct DynCounters {
  uint64_t data_file_length = 0;
  uint64_t delete_link = 0xFFFFFFFF;
  uint64_t deleted = 0;
  uint64_t empty_bytes = 0;
};

struct DynWalk {
  std::vector<DynBlock> blocks;         // in file order
  std::vector<uint64_t> delete_chain;   // positions, from the head
  std::map<uint64_t, std::string> rows; // first block position -> packed row
  std::vector<std::string> problems;    // empty when the file is sound
};

// Walks `image` (the data file's bytes) against the state's counters.
DynWalk walk_dynamic_file(const std::string& image, const DynCounters& counters);

}  // namespace wz_test

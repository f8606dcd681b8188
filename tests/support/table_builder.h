// Tables for tests, made through nisam_create from a compact description.
//
// A description is a list of clauses separated by ";":
//
//   fields <field> ...     the columns in record order; a field is a letter
//                          and a length: n normal, e end-space, p pre-space,
//                          z skip-zero, c constant, v value list, 0 always
//                          zero (n10 = a 10-byte normal field); b blob, whose
//                          number is the width of its length bytes (b2 = a
//                          blob taking 2 + 4 record bytes)
//   key [unique] [packed] <segment> ...
//                          one index; "packed" asks for a prefix-packed
//                          first segment.  A segment is <type>@<where>
//                          followed by flag letters s (space-packed), p
//                          (prefix-packed), d (descending); <type> is the
//                          key-segment type number (1 text, 4 i32, ...) and
//                          <where> is <start>:<length> in the record or f<i>,
//                          the bytes of field i
//   rows <n>               row estimate (default 0)
//   reserve <n>            reserve estimate (default 0)
//   index-only             create only the index file
//   options <n>            options of a table being re-created (0x.. allowed)
//   data-length <n>        data-file length of a compressed table
//
// Example: "fields n4 e20 b2; key unique 4@f0; key packed 1@f1s; rows 1000".
//
// Built by: tests/support/CMakeLists.txt (wztablebuilder).  Tested by:
// tests/engine/create_test.cc, tests/engine/open_close_test.cc.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/nisam.h"

namespace wz_test {

struct TableSpec {
  std::vector<isam_recinfo> fields;  // ended by an FT_END element
  std::vector<isam_keydef> keys;
  uint32_t records = 0;
  uint32_t reserve = 0;
  uint32_t create_flags = 0;
  uint32_t options = 0;
  wz_off_t data_length = 0;
};

// Parses a description; throws std::invalid_argument naming the clause
// that cannot be read.
TableSpec parse_table_spec(const std::string& description);

// Creates the table `path` (a name without extension) with nisam_create.
// Returns its result (0, or -1 with wz_errno); the spec's definitions are
// left as nisam_create adjusted them.
int create_table(const std::string& path, TableSpec& spec);
int create_table(const std::string& path, const std::string& description);

}  // namespace wz_test

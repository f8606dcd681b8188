// Seeded random records for any table, and the content of a record in a
// form that compares across reads: for the engine's row tests, the block
// walker's users and the sample-table generator.
//
// Field values: normal fields random bytes (the record's first byte never
// 0, which would mark a fixed row deleted); end-space and pre-space fields
// letters padded with spaces at the end or the front; skip-zero fields all
// zeros now and then; blobs of 0 to max_blob bytes (mostly short); always-
// zero fields zeros.  Blob data is registered on the handle, so a made
// record must be written or updated before the handle's next read.
//
// Built by: tests/support/CMakeLists.txt (wztablebuilder).  Tested by:
// tests/engine/row_write_test.cc.
#pragma once

#include <cstdint>
#include <deque>
#include <random>
#include <string>

#include "engine/nisam.h"


namespace wz_test {

class RowMaker {
 public:
  RowMaker(isam_info* info, uint32_t seed, uint32_t max_blob = 70000)
      : info_(info), gen_(seed), max_blob_(max_blob) {}

  // A random record of the table.
  std::string make();
  // Every field's bytes, with a blob's data in place of its 4-byte slot
  // (resolved through the handle); "?" when a slot cannot be resolved.
  std::string content(const std::string& record) const;
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(gen_() % n); }

 private:
  isam_info* info_;
  std::mt19937 gen_;
  uint32_t max_blob_;
  std::deque<std::string> blobs_;  // the data of the last record's blobs
};

}  // namespace wz_test

// Finished tables of the three row formats and seeded damaged copies of
// their files, for tests that must hold on damaged tables (the engine's
// reads and writes, the programs' checks and repairs).
//
// The finished tables: a fixed-row and a dynamic-row table of 500 rows
// written, about half of them updated (dynamic rows outgrow their first
// blocks) and a fifth deleted, with a unique u32 id, a space-packed text
// index and a prefix-packed text index; and a compressed table of 400 rows
// written by the independent encoder, with indexes built by key insertion.
// Each keeps both files' bytes and what reads of them must give.
//
// A damaged copy is one file of a finished table with seeded damage: bit
// flips, a zeroed range, a truncation, or links bent to lead elsewhere
// (child pointers, next-block links, row length prefixes).  A copy is
// named "<format>, <file>, <damage>, seed <n>"; the same name gives the
// same bytes on every run.
//
// The environment steers which copies are made:
//   WZ_DAMAGE_VARIANTS=<n>   seeds 1 to n of each file and damage (default 4)
//   WZ_DAMAGE_ONLY=<name>    only the copy of that name (a failure's replay)
//
// Built by: tests/support/damage.cc.  Used by:
// tests/engine/engine_damage_test.cc.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/nisam_records.h"
#include "tests/support/dyn_walker.h"
#include "tests/support/key_tree.h"

namespace wz_test {

enum class RowFormat { kFixed, kDynamic, kPacked };

// A finished table: both files' bytes and what reads of them must give.
struct FinishedTable {
  RowFormat format = RowFormat::kFixed;
  std::string index, data;
  std::map<wz_off_t, std::string> rows;        // position -> record
  std::map<wz_off_t, std::string> contents;    // position -> fields, blobs resolved
  std::vector<std::vector<uint32_t>> orders;   // per index: data pointers in index order
  std::vector<KeyLayout> layouts;
  uint32_t key_start = 0;
  uint32_t id_start = 0;     // where a row holds its unique u32 id (uncompressed formats)
  uint32_t data_header = 0;  // a compressed data file's header length (its trees)
  // Where links lie, for damage that bends them: the node pages of the
  // indexes (child 0 behind the used length), the linked blocks of a
  // dynamic file, the rows (length prefixes) of a compressed one.
  std::vector<uint64_t> node_pages;
  uint32_t child_width = 0;
  std::vector<DynBlock> linked_blocks;
  uint32_t prefix_bytes = 0;
};

// The finished table of a format, built on the first call (the runtime
// must be set up) and kept for the process.  A build that fails is a fatal
// failure of the calling test: check HasFatalFailure() after the call.
const FinishedTable& finished_table(RowFormat format);

// The data pointer an index keeps for a row: the row number of fixed
// rows, the position otherwise.
uint32_t data_pointer(RowFormat format, const isam_share* share, wz_off_t pos);

enum class Damage { kFlip, kZero, kTruncate, kRelink };
enum class DamageTarget { kIndex, kData };

const char* name_of(RowFormat format);
const char* name_of(Damage damage);
const char* name_of(DamageTarget target);

// The damaged copy of the table's index or data file.
std::string damaged(const FinishedTable& t, Damage damage, DamageTarget target, uint32_t seed);

struct DamagedCopy {
  std::string name;
  std::string index, data;  // one of them damaged, the other as finished
};

// Calls `use` with every damaged copy of the target file of the table that
// the environment chooses: each kind of damage that applies (a fixed data
// file has no links to bend), seeds 1 to WZ_DAMAGE_VARIANTS.
void for_each_damaged_copy(const FinishedTable& t, DamageTarget target,
                           const std::function<void(const DamagedCopy&)>& use);

// Seconds a copy's whole sequence may take, sanitizers and a loaded
// machine included; a copy takes well under one.
inline constexpr unsigned kCopySeconds = 30;

// From now on, the program names the copy under way on standard error
// when it stops: at the alarm of a CopyUnderWay, at a sanitizer's report
// or at a fatal signal.  `program` (a literal) begins the line.
void name_the_copy_when_stopped(const char* program);

// While it lives the named copy is under way, bounded by an alarm after
// kCopySeconds that ends the program; between copies the name says so.
class CopyUnderWay {
 public:
  explicit CopyUnderWay(const std::string& name);
  ~CopyUnderWay();
  CopyUnderWay(const CopyUnderWay&) = delete;
  CopyUnderWay& operator=(const CopyUnderWay&) = delete;
};

}  // namespace wz_test

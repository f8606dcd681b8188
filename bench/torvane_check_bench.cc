// torvane's check against SQLite's integrity check on one workload, run
// interleaved, with the ratios of the medians printed against their goal.
//
// Workload W1 (bench/workload.h): N fixed 64-byte rows (default 1,000,000)
// with a unique u32 id and a 24-byte name, loaded once into a table
// through the engine (fixed rows; a unique index on the id, a text index on
// the name) and into SQLite (columns name TEXT, id INTEGER, city TEXT, n
// INTEGER, digits TEXT; a unique index on id and an index on name;
// 4096-byte pages, journal and synchronous off, one transaction).
//
// Each run, in turn:
//   torvane      the built program checking the table (sizes, chains, both
//                key trees): `torvane --key_buffer_size=64M <table>`;
//   torvane -e   the extended check, which also reads every row and looks
//                each of its keys up, through a 64 MiB key cache;
//   SQLite       `PRAGMA integrity_check` on a connection with a 64 MiB
//                page cache, open to close.
// Each torvane run must end with status 0 and nothing on standard error,
// and SQLite's answer must be "ok", or the program stops with status 1.
// Runs repeat (3 by default); each figure is the median of its runs; the
// ratios torvane / SQLite are printed with the goal (at most 0.25), and the
// load average at the start, after every run and at the end.
//
// Usage: torvane_check_bench [--runs=N] [--rows=N]
// Files live in a fresh directory under /tmp, removed at the end.
//
// Built by: bench/CMakeLists.txt (release preset, when SQLite is
// installed).  Never run as a test.
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/compare.h"
#include "bench/program_runs.h"
#include "bench/workload.h"
#include "engine/nisam.h"
#include "runtime/wz_keycache.h"
#include "runtime/wz_sys.h"

namespace {

namespace w1 = bench::w1;

constexpr uint32_t kDefaultRows = 1000000;
constexpr size_t kCacheBytes = size_t{64} << 20;
constexpr double kGoal = 0.25;

// ---------------------------------------------------------------------------
// Loading.

std::string table() { return bench::bench_file("w1"); }
using bench::fail;

void engine_check(int result, const char* what) {
  if (result) fail("engine: %s failed, error %d", what, wz_errno);
}

void load_engine(const std::vector<uchar>& rows, uint32_t n) {
  if (init_key_cache(dflt_key_cache, nisam_block_size, kCacheBytes, 0, 0) <= 0)
    fail("key cache set-up failed");
  bench::create_w1_table(table(), n);
  isam_info* info = nisam_open(table().c_str(), ISAM_MODE_READ_WRITE, 0);
  if (!info) fail("engine: open failed, error %d", wz_errno);
  engine_check(nisam_lock_database(info, ISAM_LOCK_WRITE), "write lock");
  engine_check(nisam_extra(info, ISAM_EXTRA_WRITE_CACHE), "write cache");
  for (uint32_t i = 0; i < n; i++)
    engine_check(nisam_write(info, rows.data() + size_t{i} * w1::kRowLength), "write");
  engine_check(nisam_lock_database(info, ISAM_LOCK_NONE), "unlock");
  engine_check(nisam_close(info), "close");
  end_key_cache(dflt_key_cache, true);
}

// ---------------------------------------------------------------------------
// The measured runs.

// The built torvane on the table with the options, through a 64 MiB key
// cache.
void run_torvane(const std::vector<std::string>& options) {
  std::vector<std::string> args = {"--key_buffer_size=67108864"};
  args.insert(args.end(), options.begin(), options.end());
  bench::run_torvane(WZ_TORVANE_PROGRAM, table(), args);
}

void run_check() { run_torvane({}); }
void run_extended_check() { run_torvane({"-e"}); }

void run_integrity_check() {
  sqlite3* db = bench::sqlite_open(kCacheBytes);
  sqlite3_stmt* check = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr) != SQLITE_OK)
    fail("sqlite: prepare: %s", sqlite3_errmsg(db));
  if (sqlite3_step(check) != SQLITE_ROW ||
      strcmp(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok") != 0)
    fail("sqlite: integrity_check did not answer ok");
  sqlite3_finalize(check);
  if (sqlite3_close(db) != SQLITE_OK) fail("sqlite: close failed");
}

const std::vector<bench::measure> kMeasures = {
    {"torvane", run_check},
    {"torvane -e", run_extended_check},
    {"SQLite", run_integrity_check},
};
constexpr int kSqlite = 2;

}  // namespace

int main(int argc, char** argv) {
  uint32_t runs = 3, rows = kDefaultRows;
  for (int a = 1; a < argc; a++) {
    if (!strncmp(argv[a], "--runs=", 7)) {
      if (!bench::parse_count(argv[a] + 7, &runs)) fail("bad value for --runs: %s", argv[a] + 7);
    } else if (!strncmp(argv[a], "--rows=", 7)) {
      if (!bench::parse_count(argv[a] + 7, &rows)) fail("bad value for --rows: %s", argv[a] + 7);
    } else {
      fprintf(stderr, "usage: %s [--runs=N] [--rows=N]\n", argv[0]);
      return 2;
    }
  }
  wz_progname = "torvane_check_bench";
  if (wz_init()) fail("runtime set-up failed");
  if (!bench::make_bench_dir("torvane_check_bench", "wz_check_bench",
                              {"w1.ISM", "w1.ISD", "sqlite.db"}))
    fail("cannot make a temporary directory");

  printf("workload W1: %u rows of %u bytes, %u runs; SQLite %s\n", rows, w1::kRowLength, runs,
         sqlite3_libversion());
  const std::vector<uchar> data = w1::rows(rows);
  double from = bench::now();
  load_engine(data, rows);
  printf("engine load %.3f s", bench::now() - from);
  from = bench::now();
  bench::load_w1_sqlite(data, rows, kCacheBytes, true);
  printf(", SQLite load %.3f s\n", bench::now() - from);
  printf("load average at start: %s\n\n", bench::load_average().c_str());

  const std::vector<std::vector<double>> times = bench::run_interleaved(kMeasures, runs);
  printf("\nratios (torvane / SQLite integrity_check, medians)\n");
  for (int m = 0; m < kSqlite; m++) {
    const double ratio = bench::median(times[m]) / bench::median(times[kSqlite]);
    printf("%-12s %6.3f   goal <= %.2f: %s\n", kMeasures[m].name, ratio, kGoal,
           ratio <= kGoal ? "met" : "MISSED");
  }
  printf("load average at end: %s\n", bench::load_average().c_str());
  bench::clean_up();
  wz_end(0);
  return 0;
}

// torvane's repair by sorting keys against SQLite's index builds and
// against a floor, run interleaved, with the ratios of the medians printed
// against their goals; then, when asked for, a scale run on a large table.
//
// Workload W1 (bench/workload.h): N fixed 64-byte rows (default 1,000,000)
// with a unique u32 id and a 24-byte name.  The engine's table (fixed rows;
// a unique index on the id, a text index on the name) is made empty
// through the engine, its data file is given the rows back to back (the
// format of fixed rows; the bench checks the table's row length and
// format first) and one untimed `torvane -rq` builds both indexes.  SQLite
// holds the same rows in a table without indexes (columns name TEXT, id
// INTEGER, city TEXT, n INTEGER, digits TEXT; 4096-byte pages, journal and
// synchronous off).
//
// Each run, in turn:
//   torvane -rq  the built program rebuilding both indexes from the rows,
//                the data file kept, at the default sort buffer (2 MiB);
//   SQLite       `CREATE UNIQUE INDEX` on id and `CREATE INDEX` on name on
//                a connection with a 2 MiB page cache, open to close (the
//                indexes are dropped again after the timing);
//   floor        in this process, the least any such repair does: read the
//                data file (1 MiB reads), both key sets (id and row number;
//                name and row number) sorted with std::sort, written as
//                1024-byte pages of packed entries, level by level up to a
//                root, each page written once.
// Each torvane run must end with status 0 and nothing on standard error.
// Runs repeat (3 by default); each figure is the median of its runs; the
// ratios torvane / SQLite (goal at most 0.5) and torvane / floor (goal at
// most 2) are printed, with the load average and torvane's peak resident
// size (GNU time's, /usr/bin/time).
//
// --scale-rows=N adds one `torvane -rq` on a table of N rows at the default
// sort buffer (60,000,000 rows make a data file of 3.84 GB, near 4 GiB; it
// needs about 10 GB of disk under /tmp and the sort's TMPDIR): its time and
// peak resident size beside W1's, which stays flat since the sort's memory
// is its buffer, whatever the table's size.
//
// Usage: rep_by_sort_bench [--runs=N] [--rows=N] [--scale-rows=N]
// Files live in a fresh directory under /tmp, removed at the end.
//
// Built by: bench/CMakeLists.txt (release preset, when SQLite is
// installed).  Never run as a test.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/compare.h"
#include "bench/program_runs.h"
#include "bench/workload.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "runtime/wz_byteorder.h"
#include "runtime/wz_sys.h"

namespace {

namespace w1 = bench::w1;
using bench::fail;

constexpr uint32_t kDefaultRows = 1000000;
constexpr size_t kSqliteCache = size_t{2} << 20;
constexpr double kSqliteGoal = 0.5;
constexpr double kFloorGoal = 2.0;
constexpr size_t kReadChunk = size_t{1} << 20;  // a multiple of the row length
constexpr uint32_t kPage = 1024;

std::string table() { return bench::bench_file("w1"); }

// W1's table with n rows: made empty by the engine, its data file given
// the rows (drawn in chunks, so that no copy of a large table is held).
void load_engine(uint32_t n) {
  bench::create_w1_table(table(), n);
  isam_info* info = nisam_open(table().c_str(), ISAM_MODE_READ_ONLY, 0);
  if (!info) fail("engine: open failed, error %d", wz_errno);
  const bool fixed = info->share->data_type == ISAM_DATA_FIXED &&
                     info->share->base.record_length == w1::kRowLength;
  nisam_close(info);
  if (!fixed) fail("engine: W1's table does not hold fixed rows of %u bytes", w1::kRowLength);

  const int fd = open((table() + ".ISD").c_str(), O_WRONLY | O_APPEND);
  if (fd < 0) fail("cannot open the data file");
  bench::Generator gen(w1::kSeed);
  const std::vector<uint32_t> ids = bench::random_permutation(gen, n);
  std::vector<uchar> chunk(kReadChunk);
  for (uint32_t i = 0; i < n;) {
    size_t used = 0;
    for (; i < n && used < chunk.size(); i++, used += w1::kRowLength)
      w1::row(gen, ids[i], chunk.data() + used);
    if (write(fd, chunk.data(), used) != static_cast<ssize_t>(used))
      fail("cannot write the data file");
  }
  close(fd);
}

// ---------------------------------------------------------------------------
// The floor.

// Writes `count` sorted entries of `size` bytes as pages of kPage bytes
// (a 2-byte used length, then entries back to back), then, level by level,
// each page's last entry and the page's number, until one page is left.
void write_levels(int fd, std::vector<uchar> entries, uint32_t size, uint64_t* at) {
  std::vector<uchar> page(kPage);
  for (;;) {
    const uint32_t per_page = (kPage - 2) / size;
    const size_t count = entries.size() / size;
    std::vector<uchar> up;
    for (size_t first = 0; first < count; first += per_page) {
      const size_t n = std::min<size_t>(per_page, count - first);
      memset(page.data(), 0, kPage);
      wz_store_le2(page.data(), static_cast<uint32_t>(2 + n * size));
      memcpy(page.data() + 2, entries.data() + first * size, n * size);
      if (pwrite(fd, page.data(), kPage, static_cast<off_t>(*at)) != kPage)
        fail("floor: page write failed");
      const uchar* last = entries.data() + (first + n - 1) * size;
      up.insert(up.end(), last, last + size - 4);
      uchar number[4];
      wz_store_le4(number, static_cast<uint32_t>(*at / kPage));
      up.insert(up.end(), number, number + 4);
      *at += kPage;
    }
    if (count <= per_page) return;
    entries.swap(up);
  }
}

void run_floor() {
  const int data = open((table() + ".ISD").c_str(), O_RDONLY);
  if (data < 0) fail("floor: cannot open the data file");
  struct name_key {
    uchar name[w1::kNameLength];
    uint32_t row;
  };
  std::vector<uint64_t> ids;
  std::vector<name_key> names;
  std::vector<uchar> chunk(kReadChunk);
  uint32_t row = 0;
  for (ssize_t got; (got = read(data, chunk.data(), chunk.size())) > 0;) {
    for (ssize_t at = 0; at + w1::kRowLength <= got; at += w1::kRowLength, row++) {
      const uchar* r = chunk.data() + at;
      ids.push_back(uint64_t{wz_load_le4(r + w1::kIdOffset)} << 32 | row);
      name_key key;
      memcpy(key.name, r, w1::kNameLength);
      key.row = row;
      names.push_back(key);
    }
  }
  close(data);
  std::sort(ids.begin(), ids.end());
  std::sort(names.begin(), names.end(), [](const name_key& a, const name_key& b) {
    const int cmp = memcmp(a.name, b.name, w1::kNameLength);
    return cmp ? cmp < 0 : a.row < b.row;
  });

  std::vector<uchar> entries(ids.size() * 8);
  for (size_t i = 0; i < ids.size(); i++) {
    wz_store_le4(entries.data() + i * 8, static_cast<uint32_t>(ids[i] >> 32));
    wz_store_le4(entries.data() + i * 8 + 4, static_cast<uint32_t>(ids[i]));
  }
  const int out = open(bench::bench_file("floor").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (out < 0) fail("floor: cannot create its file");
  uint64_t at = 0;
  write_levels(out, std::move(entries), 8, &at);
  constexpr uint32_t kNameEntry = w1::kNameLength + 4;
  entries.assign(names.size() * kNameEntry, 0);
  for (size_t i = 0; i < names.size(); i++) {
    memcpy(entries.data() + i * kNameEntry, names[i].name, w1::kNameLength);
    wz_store_le4(entries.data() + i * kNameEntry + w1::kNameLength, names[i].row);
  }
  write_levels(out, std::move(entries), kNameEntry, &at);
  close(out);
}

// ---------------------------------------------------------------------------
// torvane and SQLite.

long g_peak_kib = 0;

void run_repair() {
  long peak = 0;
  bench::run_torvane(WZ_TORVANE_PROGRAM, table(), {"-rq"}, &peak);
  g_peak_kib = std::max(g_peak_kib, peak);
}

void run_sqlite() {
  sqlite3* db = bench::sqlite_open(kSqliteCache);
  bench::sqlite_exec(db, "CREATE UNIQUE INDEX t_id ON t (id)");
  bench::sqlite_exec(db, "CREATE INDEX t_name ON t (name)");
  if (sqlite3_close(db) != SQLITE_OK) fail("sqlite: close failed");
}

void drop_sqlite_indexes() {
  sqlite3* db = bench::sqlite_open(kSqliteCache);
  bench::sqlite_exec(db, "DROP INDEX t_id");
  bench::sqlite_exec(db, "DROP INDEX t_name");
  if (sqlite3_close(db) != SQLITE_OK) fail("sqlite: close failed");
}

const std::vector<bench::measure> kMeasures = {
    {"torvane -rq", run_repair},
    {"SQLite", run_sqlite},
    {"floor", run_floor},
};
constexpr int kSqlite = 1;
constexpr int kFloor = 2;

void scale_run(uint32_t rows) {
  printf("\nscale run: %u rows, a data file of %.2f GB\n", rows,
         static_cast<double>(rows) * w1::kRowLength / 1e9);
  fflush(stdout);
  for (const char* ext : {".ISM", ".ISD"}) unlink((table() + ext).c_str());
  double from = bench::now();
  load_engine(rows);
  printf("load %.1f s\n", bench::now() - from);
  fflush(stdout);
  long peak = 0;
  from = bench::now();
  bench::run_torvane(WZ_TORVANE_PROGRAM, table(), {"-rq"}, &peak);
  const double took = bench::now() - from;
  printf("torvane -rq %.1f s, peak resident %ld KiB (W1: %ld KiB, ratio %.2f)\n", took, peak,
         g_peak_kib, static_cast<double>(peak) / static_cast<double>(g_peak_kib));
  printf("load average: %s\n", bench::load_average().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t runs = 3, rows = kDefaultRows, scale_rows = 0;
  for (int a = 1; a < argc; a++) {
    if (!strncmp(argv[a], "--runs=", 7)) {
      if (!bench::parse_count(argv[a] + 7, &runs)) fail("bad value for --runs: %s", argv[a] + 7);
    } else if (!strncmp(argv[a], "--rows=", 7)) {
      if (!bench::parse_count(argv[a] + 7, &rows)) fail("bad value for --rows: %s", argv[a] + 7);
    } else if (!strncmp(argv[a], "--scale-rows=", 13)) {
      if (!bench::parse_count(argv[a] + 13, &scale_rows))
        fail("bad value for --scale-rows: %s", argv[a] + 13);
    } else {
      fprintf(stderr, "usage: %s [--runs=N] [--rows=N] [--scale-rows=N]\n", argv[0]);
      return 2;
    }
  }
  wz_progname = "rep_by_sort_bench";
  if (wz_init()) fail("runtime set-up failed");
  if (!bench::make_bench_dir("rep_by_sort_bench", "wz_rep_by_sort_bench",
                             {"w1.ISM", "w1.ISD", "sqlite.db", "floor"}))
    fail("cannot make a temporary directory");

  printf("workload W1: %u rows of %u bytes, %u runs; SQLite %s\n", rows, w1::kRowLength, runs,
         sqlite3_libversion());
  double from = bench::now();
  load_engine(rows);
  bench::run_torvane(WZ_TORVANE_PROGRAM, table(), {"-rq"});
  printf("engine load and first -rq %.3f s", bench::now() - from);
  from = bench::now();
  bench::load_w1_sqlite(w1::rows(rows), rows, kSqliteCache, false);
  printf(", SQLite load %.3f s\n", bench::now() - from);
  printf("load average at start: %s\n\n", bench::load_average().c_str());

  const std::vector<std::vector<double>> times =
      bench::run_interleaved(kMeasures, runs, drop_sqlite_indexes);
  const double repair = bench::median(times[0]);
  const double to_sqlite = repair / bench::median(times[kSqlite]);
  const double to_floor = repair / bench::median(times[kFloor]);
  printf("\nratios (medians)\n");
  printf("torvane -rq / SQLite CREATE INDEX x2  %6.3f   goal <= %.2f: %s\n", to_sqlite,
         kSqliteGoal, to_sqlite <= kSqliteGoal ? "met" : "MISSED");
  printf("torvane -rq / floor                   %6.3f   goal <= %.2f: %s\n", to_floor, kFloorGoal,
         to_floor <= kFloorGoal ? "met" : "MISSED");
  printf("torvane -rq peak resident: %ld KiB\n", g_peak_kib);
  printf("load average at end: %s\n", bench::load_average().c_str());
  if (scale_rows) scale_run(scale_rows);
  bench::clean_up();
  wz_end(0);
  return 0;
}

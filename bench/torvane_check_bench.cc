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
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/compare.h"
#include "bench/w1_stores.h"
#include "bench/workload.h"
#include "engine/nisam.h"
#include "runtime/wz_byteorder.h"
#include "runtime/wz_keycache.h"
#include "runtime/wz_sys.h"

extern char** environ;

namespace {

namespace w1 = bench::w1;
using bench::engine_check;
using bench::fail;
using bench::read_file;
using bench::w1_create_table;
using bench::w1_sqlite_load;
using bench::w1_sqlite_open;

constexpr uint32_t kDefaultRows = 1000000;
constexpr size_t kCacheBytes = size_t{64} << 20;
constexpr double kGoal = 0.25;

std::string g_dir;  // the temporary directory, removed by clean_up

void clean_up() {
  if (g_dir.empty()) return;
  for (const char* name : {"w1.ISM", "w1.ISD", "sqlite.db", "out", "err"})
    unlink((g_dir + "/" + name).c_str());
  rmdir(g_dir.c_str());
  g_dir.clear();
}

// ---------------------------------------------------------------------------
// Loading.

std::string table() { return g_dir + "/w1"; }

void load_engine(const std::vector<uchar>& rows, uint32_t n) {
  if (init_key_cache(dflt_key_cache, nisam_block_size, kCacheBytes, 0, 0) <= 0)
    fail("key cache set-up failed");
  w1_create_table(table(), n);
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

// The built torvane on the table with the options; it must say nothing
// on standard error and end with status 0.
void run_torvane(const std::vector<std::string>& options) {
  std::vector<std::string> args = {"torvane", "--key_buffer_size=67108864"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(table());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // No user's options file: HOME is the temporary directory.
  std::vector<std::string> env_text = {"HOME=" + g_dir};
  for (char** e = environ; *e; e++)
    if (strncmp(*e, "HOME=", 5)) env_text.push_back(*e);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, (g_dir + "/out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (g_dir + "/err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  if (posix_spawn(&pid, WZ_TORVANE_PROGRAM, &actions, nullptr, argv.data(), envp.data()))
    fail("cannot start %s", WZ_TORVANE_PROGRAM);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) fail("waitpid failed");
  const std::string err = read_file(g_dir + "/err");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !err.empty())
    fail("torvane %s: status %d: %s", options.empty() ? "" : options[0].c_str(), status,
         err.c_str());
}

void run_check() { run_torvane({}); }
void run_extended_check() { run_torvane({"-e"}); }

void run_integrity_check() {
  sqlite3* db = w1_sqlite_open(g_dir + "/sqlite.db", kCacheBytes);
  sqlite3_stmt* check = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr) != SQLITE_OK)
    fail("sqlite: prepare: %s", sqlite3_errmsg(db));
  if (sqlite3_step(check) != SQLITE_ROW ||
      strcmp(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok") != 0)
    fail("sqlite: integrity_check did not answer ok");
  sqlite3_finalize(check);
  if (sqlite3_close(db) != SQLITE_OK) fail("sqlite: close failed");
}

struct Measure {
  const char* name;
  void (*run)();
};
const Measure kMeasures[] = {
    {"torvane", run_check},
    {"torvane -e", run_extended_check},
    {"SQLite", run_integrity_check},
};
constexpr int kSqlite = 2;

}  // namespace

int main(int argc, char** argv) {
  bench::fail_program = "torvane_check_bench";
  bench::fail_clean_up = clean_up;
  uint32_t runs = 3, rows = kDefaultRows;
  bench::parse_runs_and_rows(argc, argv, &runs, &rows);
  wz_progname = "torvane_check_bench";
  if (wz_init()) fail("runtime set-up failed");
  char dir[] = "/tmp/wz_check_bench.XXXXXX";
  if (!mkdtemp(dir)) fail("cannot make a temporary directory");
  g_dir = dir;

  printf("workload W1: %u rows of %u bytes, %u runs; SQLite %s\n", rows, w1::kRowLength, runs,
         sqlite3_libversion());
  const std::vector<uchar> data = w1::rows(rows);
  double from = bench::now();
  load_engine(data, rows);
  printf("engine load %.3f s", bench::now() - from);
  from = bench::now();
  w1_sqlite_load(g_dir + "/sqlite.db", kCacheBytes, data, rows);
  printf(", SQLite load %.3f s\n", bench::now() - from);
  printf("load average at start: %s\n\n", bench::load_average().c_str());

  std::vector<double> times[3];
  for (uint32_t run = 1; run <= runs; run++) {
    printf("run %u", run);
    for (int m = 0; m < 3; m++) {
      from = bench::now();
      kMeasures[m].run();
      times[m].push_back(bench::now() - from);
      printf("  %s %.3f s", kMeasures[m].name, times[m].back());
    }
    printf("   [load average %s]\n", bench::load_average().c_str());
    fflush(stdout);
  }

  printf("\nmedians of %u runs (seconds)\n", runs);
  for (int m = 0; m < 3; m++)
    printf("%-12s %8.3f\n", kMeasures[m].name, bench::median(times[m]));
  printf("\nratios (torvane / SQLite integrity_check, medians)\n");
  for (int m = 0; m < kSqlite; m++) {
    const double ratio = bench::median(times[m]) / bench::median(times[kSqlite]);
    printf("%-12s %6.3f   goal <= %.2f: %s\n", kMeasures[m].name, ratio, kGoal,
           ratio <= kGoal ? "met" : "MISSED");
  }
  printf("load average at end: %s\n", bench::load_average().c_str());
  clean_up();
  wz_end(0);
  return 0;
}

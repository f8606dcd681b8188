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
#include "bench/workload.h"
#include "engine/nisam.h"
#include "runtime/wz_byteorder.h"
#include "runtime/wz_keycache.h"
#include "runtime/wz_sys.h"

extern char** environ;

namespace {

namespace w1 = bench::w1;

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

[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
void fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fflush(stdout);
  fputs("\ntorvane_check_bench: ", stderr);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
  clean_up();
  exit(1);
}

std::string read_file(const std::string& name) {
  std::string text;
  if (FILE* f = fopen(name.c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
    fclose(f);
  }
  return text;
}

// ---------------------------------------------------------------------------
// Loading.

std::string table() { return g_dir + "/w1"; }

void engine_check(int result, const char* what) {
  if (result) fail("engine: %s failed, error %d", what, wz_errno);
}

void load_engine(const std::vector<uchar>& rows, uint32_t n) {
  isam_recinfo fields[6] = {};
  const uint16_t lengths[] = {w1::kNameLength, 4, w1::kCityLength, 4, w1::kDigitsLength};
  for (int f = 0; f < 5; f++) fields[f].length = lengths[f];
  fields[5].type = FT_END;
  isam_keydef keys[2] = {};
  keys[0].flag = ISAM_KEY_UNIQUE;
  keys[0].seg[0] = isam_keyseg{ISAM_KT_UINT32, 0, w1::kIdOffset, 4};
  keys[1].seg[0] = isam_keyseg{ISAM_KT_TEXT, 0, 0, w1::kNameLength};
  if (init_key_cache(dflt_key_cache, nisam_block_size, kCacheBytes, 0, 0) <= 0)
    fail("key cache set-up failed");
  engine_check(nisam_create(table().c_str(), 2, keys, fields, n, 0, 0, 0, 0), "create");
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

void sqlite_exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK)
    fail("sqlite: %s: %s", sql, message ? message : "?");
}

sqlite3* sqlite_open() {
  sqlite3* db = nullptr;
  if (sqlite3_open((g_dir + "/sqlite.db").c_str(), &db) != SQLITE_OK) fail("sqlite: open failed");
  sqlite_exec(db, "PRAGMA page_size=4096");
  char pragma[64];
  snprintf(pragma, sizeof pragma, "PRAGMA cache_size=-%zu", kCacheBytes >> 10);
  sqlite_exec(db, pragma);
  sqlite_exec(db, "PRAGMA synchronous=OFF");
  sqlite_exec(db, "PRAGMA journal_mode=OFF");
  return db;
}

void load_sqlite(const std::vector<uchar>& rows, uint32_t n) {
  sqlite3* db = sqlite_open();
  sqlite_exec(db, "CREATE TABLE t (name TEXT, id INTEGER, city TEXT, n INTEGER, digits TEXT)");
  sqlite_exec(db, "CREATE UNIQUE INDEX t_id ON t (id)");
  sqlite_exec(db, "CREATE INDEX t_name ON t (name)");
  sqlite_exec(db, "BEGIN");
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)", -1, &insert, nullptr) !=
      SQLITE_OK)
    fail("sqlite: prepare: %s", sqlite3_errmsg(db));
  for (uint32_t i = 0; i < n; i++) {
    const uchar* row = rows.data() + size_t{i} * w1::kRowLength;
    auto text = [](const uchar* at) { return reinterpret_cast<const char*>(at); };
    sqlite3_bind_text(insert, 1, text(row), w1::kNameLength, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 2, wz_load_le4(row + w1::kIdOffset));
    sqlite3_bind_text(insert, 3, text(row + w1::kCityOffset), w1::kCityLength, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 4, static_cast<int32_t>(wz_load_le4(row + w1::kNumberOffset)));
    sqlite3_bind_text(insert, 5, text(row + w1::kDigitsOffset), w1::kDigitsLength, SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) fail("sqlite: insert: %s", sqlite3_errmsg(db));
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite_exec(db, "COMMIT");
  if (sqlite3_close(db) != SQLITE_OK) fail("sqlite: close failed");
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
  sqlite3* db = sqlite_open();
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
  load_sqlite(data, rows);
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

// What the benchmarks that run a built program share: a fresh directory
// under /tmp that holds their files and is removed at the end, a failure
// that says what went wrong and cleans up, workload W1's table
// (bench/workload.h) made through the engine and loaded into SQLite on a
// file there, and runs of the built torvane on a table there, which must
// end with status 0 and say nothing on standard error.
//
// Built by: header only.  Used by: bench/torvane_check_bench.cc,
// bench/rep_by_sort_bench.cc, bench/jastrel_replay_bench.cc.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/compare.h"
#include "bench/workload.h"
#include "engine/nisam.h"
#include "runtime/wz_byteorder.h"
#include "runtime/wz_sys.h"

extern char** environ;

namespace bench {

// The directory of one benchmark run and the program's name for messages.
struct torvane_bench_state {
  const char* program = "bench";
  std::string dir;
  std::vector<std::string> files;  // names in dir removed at the end
};
inline torvane_bench_state g_bench;

inline std::string bench_file(const std::string& name) { return g_bench.dir + "/" + name; }

inline void clean_up() {
  if (g_bench.dir.empty()) return;
  for (const std::string& name : g_bench.files) unlink(bench_file(name).c_str());
  rmdir(g_bench.dir.c_str());
  g_bench.dir.clear();
}

// Makes the directory (prefix: /tmp/<prefix>.XXXXXX); files: the names the
// benchmark leaves there.
inline bool make_bench_dir(const char* program, const char* prefix,
                           std::vector<std::string> files) {
  g_bench.program = program;
  std::string name = std::string("/tmp/") + prefix + ".XXXXXX";
  if (!mkdtemp(name.data())) return false;
  g_bench.dir = name;
  g_bench.files = std::move(files);
  for (const char* name : {"out", "err", "peak"}) g_bench.files.push_back(name);
  return true;
}

[[noreturn]] inline void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fflush(stdout);
  fprintf(stderr, "\n%s: ", g_bench.program);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
  clean_up();
  exit(1);
}

// Stops the program when an engine call failed.
inline void engine_check(int result, const char* what) {
  if (result) fail("engine: %s failed, error %d", what, wz_errno);
}

inline std::string read_text_file(const std::string& name) {
  std::string text;
  if (FILE* f = fopen(name.c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
    fclose(f);
  }
  return text;
}

inline void sqlite_exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK)
    fail("sqlite: %s: %s", sql, message ? message : "?");
}

// A connection on dir/sqlite.db with 4096-byte pages, a page cache of
// cache_bytes, journal and synchronous off.
inline sqlite3* sqlite_open(size_t cache_bytes) {
  sqlite3* db = nullptr;
  if (sqlite3_open(bench_file("sqlite.db").c_str(), &db) != SQLITE_OK)
    fail("sqlite: open failed");
  sqlite_exec(db, "PRAGMA page_size=4096");
  char pragma[64];
  snprintf(pragma, sizeof pragma, "PRAGMA cache_size=-%zu", cache_bytes >> 10);
  sqlite_exec(db, pragma);
  sqlite_exec(db, "PRAGMA synchronous=OFF");
  sqlite_exec(db, "PRAGMA journal_mode=OFF");
  return db;
}

// W1's table, empty: fixed rows, a unique index on the id, a text index on
// the name; sized for max_rows rows.
inline void create_w1_table(const std::string& table, uint32_t max_rows) {
  isam_recinfo fields[6] = {};
  const uint16_t lengths[] = {w1::kNameLength, 4, w1::kCityLength, 4, w1::kDigitsLength};
  for (int f = 0; f < 5; f++) fields[f].length = lengths[f];
  fields[5].type = FT_END;
  isam_keydef keys[2] = {};
  keys[0].flag = ISAM_KEY_UNIQUE;
  keys[0].seg[0] = isam_keyseg{ISAM_KT_UINT32, 0, w1::kIdOffset, 4};
  keys[1].seg[0] = isam_keyseg{ISAM_KT_TEXT, 0, 0, w1::kNameLength};
  if (nisam_create(table.c_str(), 2, keys, fields, max_rows, 0, 0, 0, 0))
    fail("engine: create failed, error %d", wz_errno);
}

// W1's n rows into dir/sqlite.db (columns name TEXT, id INTEGER, city
// TEXT, n INTEGER, digits TEXT) in one transaction; with_indexes: a unique
// index on id and an index on name made before the rows.
inline void load_w1_sqlite(const std::vector<uchar>& rows, uint32_t n, size_t cache_bytes,
                           bool with_indexes) {
  sqlite3* db = sqlite_open(cache_bytes);
  sqlite_exec(db, "CREATE TABLE t (name TEXT, id INTEGER, city TEXT, n INTEGER, digits TEXT)");
  if (with_indexes) {
    sqlite_exec(db, "CREATE UNIQUE INDEX t_id ON t (id)");
    sqlite_exec(db, "CREATE INDEX t_name ON t (name)");
  }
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

// GNU time, which reports the peak resident size of the program it runs.
inline constexpr const char* kGnuTime = "/usr/bin/time";

// The built torvane (program) on `table` with the options, in a home of
// its own (no user's options file), its output in dir/out and dir/err.  It
// must end with status 0 and an empty standard error.  When peak_kib is
// given, torvane runs under GNU time and its peak resident size in KiB
// goes there (the size a child reports of itself would count the pages of
// this process, from which it was spawned).
inline void run_torvane(const char* program, const std::string& table,
                        const std::vector<std::string>& options, long* peak_kib = nullptr) {
  std::vector<std::string> args;
  if (peak_kib) args = {"time", "-f", "%M", "-o", bench_file("peak"), program};
  else args = {"torvane"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(table);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = {"HOME=" + g_bench.dir};
  for (char** e = environ; *e; e++)
    if (strncmp(*e, "HOME=", 5)) env_text.push_back(*e);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, bench_file("out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, bench_file("err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  const char* run = peak_kib ? kGnuTime : program;
  if (posix_spawn(&pid, run, &actions, nullptr, argv.data(), envp.data()))
    fail("cannot start %s", run);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) fail("waitpid failed");
  if (peak_kib) *peak_kib = atol(read_text_file(bench_file("peak")).c_str());
  const std::string err = read_text_file(bench_file("err"));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !err.empty())
    fail("torvane %s: status %d: %s", options.empty() ? "" : options[0].c_str(), status,
         err.c_str());
}

// One measured step of a comparison.
struct measure {
  const char* name;
  void (*run)();
};

// Runs every measure once per run, in turn, printing each time and the load
// average after the run (between_runs, when given, runs then, untimed).
// The times of each measure, in run order.
inline std::vector<std::vector<double>> run_interleaved(const std::vector<measure>& measures,
                                                        uint32_t runs,
                                                        void (*between_runs)() = nullptr) {
  std::vector<std::vector<double>> times(measures.size());
  for (uint32_t run = 1; run <= runs; run++) {
    printf("run %u", run);
    for (size_t m = 0; m < measures.size(); m++) {
      const double from = now();
      measures[m].run();
      times[m].push_back(now() - from);
      printf("  %s %.3f s", measures[m].name, times[m].back());
    }
    if (between_runs) between_runs();
    printf("   [load average %s]\n", load_average().c_str());
    fflush(stdout);
  }
  printf("\nmedians of %u runs (seconds)\n", runs);
  for (size_t m = 0; m < measures.size(); m++)
    printf("%-12s %8.3f\n", measures[m].name, median(times[m]));
  return times;
}

}  // namespace bench

// jastrel's replay of a log of inserts against SQLite loading the same
// rows, run interleaved, with the ratio of the medians printed against its
// goal.
//
// Workload W1 (bench/workload.h): N fixed 64-byte rows (default 1,000,000)
// with a unique u32 id and a 24-byte name.  Once, before the runs, the
// engine writes every row into an empty table (fixed rows; a unique index
// on the id, a text index on the name) with its operations log on: the
// log then holds the table's open entry, N write entries and its close.
//
// Each run, in turn:
//   jastrel  the table made empty again (not timed), then the built
//            program replaying the log on it: `jastrel -u <log>` (its key
//            cache of 8 MiB, the engine's own locking per row);
//   SQLite   a fresh database (columns name TEXT, id INTEGER, city TEXT, n
//            INTEGER, digits TEXT; a unique index on id and an index on
//            name; 4096-byte pages, a 64 MiB page cache, journal and
//            synchronous off) loaded with the rows in one transaction,
//            open to close.
// jastrel must end with status 0, print "Tables updated successfully" and
// nothing on standard error, and leave N rows in the table, or the program
// stops with status 1.  Runs repeat (3 by default); each figure is the
// median of its runs; the ratio jastrel / SQLite is printed with the goal
// (at most 1), and the load average at the start, after every run and at
// the end.
//
// Usage: jastrel_replay_bench [--runs=N] [--rows=N]
// Files live in a fresh directory under /tmp, removed at the end.
//
// Built by: bench/CMakeLists.txt (release preset, when SQLite is
// installed).  Never run as a test.
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "runtime/wz_sys.h"

namespace {

namespace w1 = bench::w1;
using bench::bench_file;
using bench::engine_check;
using bench::fail;

constexpr uint32_t kDefaultRows = 1000000;
constexpr size_t kCacheBytes = size_t{64} << 20;
constexpr double kGoal = 1.0;

std::string path(const char* name) { return bench_file(name); }

// ---------------------------------------------------------------------------
// The engine's side: the table and the log.

std::string table() { return path("w1"); }

// An empty W1 table, in place of any table of that name.
void create_table(uint32_t n) {
  for (const char* name : {"w1.ISM", "w1.ISD"}) unlink(path(name).c_str());
  bench::create_w1_table(table(), n);
}

// The log of N inserts: the rows written one by one with logging on.
void write_log(const std::vector<uchar>& rows, uint32_t n) {
  create_table(n);
  const std::string log = path("isam.log");
  nisam_log_filename = log.c_str();
  if (nisam_log(1)) fail("engine: the log cannot be started, error %d", wz_errno);
  isam_info* info = nisam_open(table().c_str(), ISAM_MODE_READ_WRITE, 0);
  if (!info) fail("engine: open failed, error %d", wz_errno);
  for (uint32_t i = 0; i < n; i++)
    engine_check(nisam_write(info, rows.data() + size_t{i} * w1::kRowLength), "write");
  engine_check(nisam_close(info), "close");
  engine_check(nisam_log(0), "end of the log");
  nisam_log_filename = "isam.log";
}

uint32_t rows_in_table() {
  isam_info* info = nisam_open(table().c_str(), ISAM_MODE_READ_ONLY, 0);
  if (!info) fail("engine: open failed, error %d", wz_errno);
  const uint32_t records = static_cast<uint32_t>(info->share->state.records);
  engine_check(nisam_close(info), "close");
  return records;
}

// ---------------------------------------------------------------------------
// The measured replay.

// The built jastrel replaying the log; standard output and error go to
// files of the directory.
void run_jastrel() {
  std::string args[] = {"jastrel", "-u", path("isam.log")};
  char* argv[] = {args[0].data(), args[1].data(), args[2].data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, path("out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, path("err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  if (posix_spawn(&pid, WZ_JASTREL_PROGRAM, &actions, nullptr, argv, environ))
    fail("cannot start %s", WZ_JASTREL_PROGRAM);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) fail("waitpid failed");
  const std::string err = bench::read_text_file(path("err"));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !err.empty() ||
      bench::read_text_file(path("out")).find("Tables updated successfully\n") == std::string::npos)
    fail("jastrel -u: status %d: %s", status, err.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t runs = 3, rows = kDefaultRows;
  if (!bench::parse_count_options(argc, argv, {{"runs", &runs}, {"rows", &rows}})) {
    fprintf(stderr, "usage: %s [--runs=N] [--rows=N]\n", argv[0]);
    return 2;
  }
  wz_progname = "jastrel_replay_bench";
  if (wz_init()) fail("runtime set-up failed");
  if (!bench::make_bench_dir("jastrel_replay_bench", "wz_replay_bench",
                             {"w1.ISM", "w1.ISD", "isam.log", "sqlite.db"}))
    fail("cannot make a temporary directory");

  printf("workload W1: a log of %u inserts of %u-byte rows, %u runs; SQLite %s\n", rows,
         w1::kRowLength, runs, sqlite3_libversion());
  const std::vector<uchar> data = w1::rows(rows);
  double from = bench::now();
  write_log(data, rows);
  printf("the logged load through the engine %.3f s\n", bench::now() - from);
  printf("load average at start: %s\n\n", bench::load_average().c_str());

  std::vector<double> replay, sqlite;
  for (uint32_t run = 1; run <= runs; run++) {
    create_table(rows);
    from = bench::now();
    run_jastrel();
    replay.push_back(bench::now() - from);
    if (rows_in_table() != rows) fail("jastrel -u left %u rows, not %u", rows_in_table(), rows);
    from = bench::now();
    unlink(path("sqlite.db").c_str());
    bench::load_w1_sqlite(data, rows, kCacheBytes, true);
    sqlite.push_back(bench::now() - from);
    printf("run %u  jastrel -u %.3f s  SQLite %.3f s   [load average %s]\n", run, replay.back(),
           sqlite.back(), bench::load_average().c_str());
    fflush(stdout);
  }

  const double ratio = bench::median(replay) / bench::median(sqlite);
  printf("\nmedians of %u runs (seconds)\njastrel -u   %8.3f\nSQLite       %8.3f\n", runs,
         bench::median(replay), bench::median(sqlite));
  printf("\nratio (jastrel -u / SQLite load, medians) %6.3f   goal <= %.2f: %s\n", ratio, kGoal,
         ratio <= kGoal ? "met" : "MISSED");
  printf("load average at end: %s\n", bench::load_average().c_str());
  bench::clean_up();
  wz_end(0);
  return 0;
}

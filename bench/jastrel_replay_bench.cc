// jastrel's replay of a log of inserts against SQLite loading the same
// rows, and of logs of many opens against each other, each run
// interleaved, with the ratios of the medians printed against their goals.
//
// Workload W1 (bench/workload.h): N fixed 64-byte rows (default 1,000,000)
// with a unique u32 id and a 24-byte name.  Once, before the runs, the
// engine writes every row into an empty table (fixed rows; a unique index
// on the id, a text index on the name) with its operations log on: the
// log then holds the table's open entry, N write entries and its close,
// the table under its absolute name.
//
// Each run of the inserts, in turn:
//   jastrel  the table made empty again (not timed), then the built
//            program replaying the log on it from / (where the log's
//            absolute names lead to the table): `jastrel -u <log>` (its
//            key cache of 8 MiB, each table write-locked while open);
//   SQLite   a fresh database (columns name TEXT, id INTEGER, city TEXT, n
//            INTEGER, digits TEXT; a unique index on id and an index on
//            name; 4096-byte pages, a 64 MiB page cache, journal and
//            synchronous off) loaded with the rows in one transaction,
//            open to close.
// jastrel must end with status 0, print "Tables updated successfully",
// say on standard error only that it removes the leading "/" of the names,
// and leave N rows in the table, or the program stops with status 1.
//
// The opens: logs of K and 4K opens (default K 10,000) of the W1 table
// under as many file ids, named relative to its folder, each open followed
// by one write of a W1 row through it, then every close.  Each run replays
// both, in turn, on the table made empty again: `jastrel -u <log>` in the
// table's folder, under an open-file limit of 1024 (509 tables open at
// once, the least recently used closed for room and opened again by its
// close entry).  Both must end as above (nothing on standard error) with
// K or 4K rows.  The ratio 4K / K of the medians shows how the table of
// open tables scales: linear is 4, the goal at most 5.
//
// Runs repeat (3 by default); each figure is the median of its runs; the
// load average is printed at the start, after every run and at the end.
//
// Usage: jastrel_replay_bench [--runs=N] [--rows=N] [--opens=K]
// Files live in a fresh directory under /tmp, removed at the end.
//
// Built by: bench/CMakeLists.txt (release preset, when SQLite is
// installed).  Never run as a test.
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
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
#include "engine/log_format.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "runtime/wz_sys.h"

namespace {

namespace w1 = bench::w1;
using bench::bench_file;
using bench::engine_check;
using bench::fail;

constexpr uint32_t kDefaultRows = 1000000;
constexpr uint32_t kDefaultOpens = 10000;
constexpr size_t kCacheBytes = size_t{64} << 20;
constexpr double kGoal = 1.0;
constexpr double kOpensGoal = 5.0;
constexpr rlim_t kOpenFiles = 1024;
// What jastrel says of a log's absolute names.
constexpr char kNotice[] =
    "Notice: removing leading '/' from table names; to replay them where they were, run from /\n";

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

// A log of `opens` opens of the table under file ids 1 to opens, named
// relative to its folder, each followed by a write of row i (which lands at
// i x kRowLength in the empty table), then every close.
void write_opens_log(const std::string& log, const std::vector<uchar>& rows, uint32_t opens) {
  std::vector<uchar> bytes;
  auto entry = [&](int command, uint32_t file_id, isam_log_args args, const uchar* body,
                   size_t body_length) {
    uchar head[ISAM_LOG_HEAD_LENGTH + ISAM_LOG_MAX_ARGS_LENGTH];
    isam_log_head_encode(isam_log_head{static_cast<uint8_t>(command),
                                       static_cast<uint16_t>(file_id), 0, 0},
                         head);
    isam_log_args_encode(command, args, head + ISAM_LOG_HEAD_LENGTH);
    bytes.insert(bytes.end(), head, head + ISAM_LOG_HEAD_LENGTH + isam_log_args_length(command));
    bytes.insert(bytes.end(), body, body + body_length);
  };
  const std::string name = "w1.ISM";
  const auto* name_bytes = reinterpret_cast<const uchar*>(name.data());
  for (uint32_t i = 0; i < opens; i++) {
    entry(ISAM_LOG_OPEN, i + 1, {0, static_cast<uint32_t>(name.size())}, name_bytes, name.size());
    entry(ISAM_LOG_WRITE, i + 1, {i * w1::kRowLength, w1::kRowLength},
          rows.data() + size_t{i} * w1::kRowLength, w1::kRowLength);
  }
  for (uint32_t i = 0; i < opens; i++) entry(ISAM_LOG_CLOSE, i + 1, {0, 0}, nullptr, 0);
  FILE* file = fopen(log.c_str(), "wb");
  if (!file || fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || fclose(file))
    fail("cannot write %s", log.c_str());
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

// The built jastrel replaying the log in the folder; standard output and
// error go to files of the directory, and standard error must say
// `expected_err`.
void run_jastrel(const std::string& log, const std::string& folder, const char* expected_err) {
  std::string args[] = {"jastrel", "-u", log};
  char* argv[] = {args[0].data(), args[1].data(), args[2].data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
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
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || err != expected_err ||
      bench::read_text_file(path("out")).find("Tables updated successfully\n") == std::string::npos)
    fail("jastrel -u: status %d: %s", status, err.c_str());
}

// Replays of the logs of opens, K and 4K in turn each run; the ratio of the
// medians.
void opens_runs(const std::vector<uchar>& data, uint32_t runs, uint32_t opens) {
  // A usual limit of open files, which jastrel cannot raise: at most 509
  // tables open at once, the least recently used closed for room (without
  // it a large limit would keep every handle open).
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_max > kOpenFiles) {
    limit.rlim_cur = limit.rlim_max = kOpenFiles;
    if (setrlimit(RLIMIT_NOFILE, &limit)) fail("cannot lower the open-file limit");
  }
  const uint32_t counts[] = {opens, 4 * opens};
  const std::string logs[] = {path("opens_small.log"), path("opens_large.log")};
  for (int i = 0; i < 2; i++) write_opens_log(logs[i], data, counts[i]);
  printf("\nopens: logs of %u and %u opens of the table, each with a write; open files at most "
         "%u; %u runs\n",
         counts[0], counts[1], static_cast<unsigned>(kOpenFiles), runs);
  std::vector<double> times[2];
  for (uint32_t run = 1; run <= runs; run++) {
    for (int i = 0; i < 2; i++) {
      create_table(counts[1]);
      const double from = bench::now();
      run_jastrel(logs[i], bench::g_bench.dir, "");
      times[i].push_back(bench::now() - from);
      if (rows_in_table() != counts[i])
        fail("jastrel -u left %u rows, not %u", rows_in_table(), counts[i]);
    }
    printf("run %u  %u opens %.3f s  %u opens %.3f s   [load average %s]\n", run, counts[0],
           times[0].back(), counts[1], times[1].back(), bench::load_average().c_str());
    fflush(stdout);
  }
  const double ratio = bench::median(times[1]) / bench::median(times[0]);
  printf("\nmedians of %u runs (seconds)\n%6u opens  %8.3f\n%6u opens  %8.3f\n", runs, counts[0],
         bench::median(times[0]), counts[1], bench::median(times[1]));
  printf("\nratio (%u opens / %u opens, medians) %6.3f   goal <= %.2f: %s\n", counts[1], counts[0],
         ratio, kOpensGoal, ratio <= kOpensGoal ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t runs = 3, rows = kDefaultRows, opens = kDefaultOpens;
  if (!bench::parse_count_options(argc, argv, {{"runs", &runs}, {"rows", &rows}, {"opens", &opens}}) ||
      opens == 0 || 4 * uint64_t{opens} > 0xFFFF || 4 * opens > rows) {
    fprintf(stderr, "usage: %s [--runs=N] [--rows=N] [--opens=K]  (4K file ids: at most 65535, "
                    "at most N)\n",
            argv[0]);
    return 2;
  }
  wz_progname = "jastrel_replay_bench";
  if (wz_init()) fail("runtime set-up failed");
  if (!bench::make_bench_dir("jastrel_replay_bench", "wz_replay_bench",
                             {"w1.ISM", "w1.ISD", "isam.log", "sqlite.db", "opens_small.log",
                              "opens_large.log"}))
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
    run_jastrel(path("isam.log"), "/", kNotice);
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

  opens_runs(data, runs, opens);
  printf("load average at end: %s\n", bench::load_average().c_str());
  bench::clean_up();
  wz_end(0);
  return 0;
}

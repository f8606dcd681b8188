// pellund against gzip -6 and zstd -3 on the same data file, run
// interleaved, with the ratios of the medians printed against their goals;
// then random reads of rows by position from the compressed table.
//
// Workload W1 (bench/workload.h): N fixed 64-byte rows (default 1,000,000:
// a 64 MB data file), written once into a table through the engine (fixed
// rows, no keys: pellund reads the rows in file order and keeps no key).
//
// Each run, in turn, on a fresh copy of the table's files:
//   pellund   the built program compressing the table: `pellund -s <table>`
//             (status 0 and nothing on standard error, or the program stops
//             with status 1);
//   gzip -6   `gzip -6 -c <data file>` into a file;
//   zstd -3   `zstd -3 -q -c <data file>` into a file.
// Each figure is the median of its runs (3 by default).  Printed: the
// compressed sizes, size of pellund's data file over zstd's output (goal at
// most 1), pellund's speed over gzip's (gzip's time over pellund's; goal at
// least 1), the load average beside every run; then the rows per second of
// reads by position in a random order from the compressed table.
//
// Usage: pellund_bench [--runs=N] [--rows=N] [--reads=N]
// Files live in a fresh directory under /tmp, removed at the end.
//
// Built by: bench/CMakeLists.txt (release preset).  Never run as a test.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/compare.h"
#include "bench/workload.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "runtime/wz_sys.h"

extern char** environ;

namespace {

namespace w1 = bench::w1;

constexpr uint32_t kDefaultRows = 1000000;
constexpr uint32_t kDefaultReads = 1000000;

std::string g_dir;  // the temporary directory, removed by clean_up

std::string file(const char* name) { return g_dir + "/" + name; }

// The temporary directory goes with whatever a run left in it.
void clean_up() {
  std::error_code ignored;
  if (!g_dir.empty()) std::filesystem::remove_all(g_dir, ignored);
  g_dir.clear();
}

[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
void fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  bench::stop("pellund_bench", clean_up, format, args);
}

uint64_t size_of(const std::string& name) {
  struct stat st;
  if (stat(name.c_str(), &st)) fail("cannot stat %s", name.c_str());
  return static_cast<uint64_t>(st.st_size);
}

// Runs a program (looked up in PATH unless it has a "/") with its standard
// output into `out` (or /dev/null) and its standard error into g_dir/err;
// fails unless it ends with status 0 and, when asked, writes no error.
void run(const std::vector<std::string>& words, const std::string& out, bool quiet_err) {
  std::vector<char*> argv;
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.empty() ? "/dev/null" : out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ))
    fail("cannot start %s", argv[0]);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    fail("%s ended with status %d", argv[0], WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  if (quiet_err && size_of(file("err")) != 0) fail("%s wrote to standard error", argv[0]);
}

void copy(const std::string& from, const std::string& to) { run({"cp", from, to}, "", true); }

void load_table(const std::vector<uchar>& rows, uint32_t n) {
  isam_recinfo fields[6] = {};
  const uint16_t lengths[] = {w1::kNameLength, 4, w1::kCityLength, 4, w1::kDigitsLength};
  for (int f = 0; f < 5; f++) fields[f].length = lengths[f];
  fields[5].type = FT_END;
  const std::string name = file("w1");
  if (nisam_create(name.c_str(), 0, nullptr, fields, n, 0, 0, 0, 0))
    fail("engine: create failed, error %d", wz_errno);
  isam_info* info = nisam_open(name.c_str(), ISAM_MODE_READ_WRITE, 0);
  if (!info) fail("engine: open failed, error %d", wz_errno);
  if (nisam_lock_database(info, ISAM_LOCK_WRITE) || nisam_extra(info, ISAM_EXTRA_WRITE_CACHE))
    fail("engine: lock or write cache failed, error %d", wz_errno);
  for (uint32_t i = 0; i < n; i++)
    if (nisam_write(info, rows.data() + size_t{i} * w1::kRowLength))
      fail("engine: write failed, error %d", wz_errno);
  if (nisam_lock_database(info, ISAM_LOCK_NONE) || nisam_close(info))
    fail("engine: close failed, error %d", wz_errno);
}

// Reads `reads` rows by position in a random order from the compressed
// table t: rows per second.
double random_reads(uint32_t reads, uint32_t rows) {
  isam_info* info = nisam_open(file("t").c_str(), ISAM_MODE_READ_ONLY, 0);
  if (!info) fail("engine: open of the compressed table failed, error %d", wz_errno);
  std::vector<wz_off_t> positions;
  positions.reserve(rows);
  uchar record[w1::kRowLength];
  while (nisam_rrnd(info, record, ISAM_NO_POS) == 0) positions.push_back(info->last_pos);
  if (positions.size() != rows) fail("the compressed table gave %zu rows", positions.size());
  bench::Generator gen(w1::kSeed + 1);
  std::vector<wz_off_t> order(reads);
  for (wz_off_t& p : order) p = positions[gen.below(rows)];
  const double from = bench::now();
  for (wz_off_t p : order)
    if (nisam_rrnd(info, record, p)) fail("engine: read at %lld failed", static_cast<long long>(p));
  const double seconds = bench::now() - from;
  nisam_close(info);
  return reads / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t runs = 3, rows = kDefaultRows, reads = kDefaultReads;
  if (!bench::parse_count_options(argc, argv, {{"runs", &runs}, {"rows", &rows}, {"reads", &reads}})) {
    fprintf(stderr, "usage: %s [--runs=N] [--rows=N] [--reads=N]\n", argv[0]);
    return 2;
  }
  wz_progname = "pellund_bench";
  if (wz_init()) fail("runtime set-up failed");
  char dir[] = "/tmp/wz_pellund_bench.XXXXXX";
  if (!mkdtemp(dir)) fail("cannot make a temporary directory");
  g_dir = dir;

  load_table(w1::rows(rows), rows);
  const uint64_t data_size = size_of(file("w1.ISD"));
  printf("workload W1: %u rows of %u bytes, data file %llu bytes, %u runs\n", rows,
         w1::kRowLength, static_cast<unsigned long long>(data_size), runs);
  printf("load average at start: %s\n\n", bench::load_average().c_str());

  enum { kPellund, kGzip, kZstd, kMeasures };
  const char* const names[kMeasures] = {"pellund", "gzip -6", "zstd -3"};
  std::vector<double> times[kMeasures];
  uint64_t sizes[kMeasures] = {};
  for (uint32_t run_number = 1; run_number <= runs; run_number++) {
    copy(file("w1.ISM"), file("t.ISM"));
    copy(file("w1.ISD"), file("t.ISD"));
    printf("run %u", run_number);
    for (int m = 0; m < kMeasures; m++) {
      const double from = bench::now();
      if (m == kPellund) run({WZ_PELLUND_PROGRAM, "-s", file("t")}, "", true);
      if (m == kGzip) run({"gzip", "-6", "-c", file("w1.ISD")}, file("gz"), true);
      if (m == kZstd) run({"zstd", "-3", "-q", "-c", file("w1.ISD")}, file("zst"), true);
      times[m].push_back(bench::now() - from);
      printf("  %s %.3f s", names[m], times[m].back());
    }
    printf("   [load average %s]\n", bench::load_average().c_str());
    fflush(stdout);
  }
  sizes[kPellund] = size_of(file("t.ISD"));
  sizes[kGzip] = size_of(file("gz"));
  sizes[kZstd] = size_of(file("zst"));

  printf("\nmedians of %u runs (seconds) and sizes (bytes)\n", runs);
  for (int m = 0; m < kMeasures; m++)
    printf("%-8s %8.3f s %12llu bytes (%.1f%% of the data file)\n", names[m],
           bench::median(times[m]), static_cast<unsigned long long>(sizes[m]),
           100.0 * static_cast<double>(sizes[m]) / static_cast<double>(data_size));
  const double size_ratio =
      static_cast<double>(sizes[kPellund]) / static_cast<double>(sizes[kZstd]);
  const double speed_ratio = bench::median(times[kGzip]) / bench::median(times[kPellund]);
  printf("\nsize of pellund's data file / zstd -3's   %6.3f   goal <= 1: %s\n", size_ratio,
         size_ratio <= 1 ? "met" : "MISSED");
  printf("speed of pellund / gzip -6's              %6.3f   goal >= 1: %s\n", speed_ratio,
         speed_ratio >= 1 ? "met" : "MISSED");
  printf("random reads by position of the compressed table: %.0f rows/s (%u reads)\n",
         random_reads(reads, rows), reads);
  printf("load average at end: %s\n", bench::load_average().c_str());
  clean_up();
  wz_end(0);
  return 0;
}

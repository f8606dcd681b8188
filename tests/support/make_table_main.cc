// wz_make_table: creates a table from a compact description (the language
// of tests/support/table_builder.h) and fills it with seeded random rows,
// then changes some of them: for the checker's tests and the README demo.
//
//   wz_make_table <table> <description> <rows> [<seed> [<updates> [<deletes>]]]
//
// <table> is the name without extension, in a folder that exists; neither
// file may exist.  The rows come from tests/support/row_maker.h with the
// seed (default 1); updates and deletes (default 0) pick live rows at
// random.  A row whose key repeats a row's unique key is made again (at
// most kTries times), so that small unique keys and big tables still get
// every row asked for.  Prints one line:
// "<table>: <n> rows, <u> updated, <d> deleted, data file <bytes> bytes".
// Exit status 0, or 1 with a message on standard error.
//
// Built by: tests/support/CMakeLists.txt.  Tested by:
// tests/support/make_table_test.cc, tests/engine/row_write_test.cc.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "runtime/wz_sys.h"
#include "tests/support/row_maker.h"
#include "tests/support/table_builder.h"

namespace {

// How many rows are made for one row of the table before a repeated
// unique key fails the run (a key too narrow for the rows asked for).
constexpr int kTries = 1000;

int fail(const std::string& what) {
  fprintf(stderr, "wz_make_table: %s (error %d)\n", what.c_str(), wz_errno);
  return 1;
}

// The folder a table name puts its files in.
std::string folder_of(const std::string& table) {
  size_t slash = table.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : table.substr(0, slash);
}

// Why the table could not be created: the engine's refusal of the
// definitions, or the system's reason.
std::string create_failure(int error) {
  switch (error) {
    case ISAM_E_BAD_ARGUMENT:
      return "the engine refused the description's definitions";
    case ISAM_E_KEY_TOO_LONG:
      return "a key is too long";
    default:
      return strerror(error);
  }
}

bool number(const char* text, uint32_t* value) {
  char* end = nullptr;
  unsigned long v = strtoul(text, &end, 10);
  if (!*text || *end || v > 0xFFFFFFFFul) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

int run(int argc, char** argv) {
  uint32_t rows = 0, seed = 1, updates = 0, deletes = 0;
  if (argc < 4 || argc > 7 || !number(argv[3], &rows) || (argc > 4 && !number(argv[4], &seed)) ||
      (argc > 5 && !number(argv[5], &updates)) || (argc > 6 && !number(argv[6], &deletes))) {
    fprintf(stderr,
            "usage: wz_make_table <table> <description> <rows> [<seed> [<updates> "
            "[<deletes>]]]\n");
    return 1;
  }
  const std::string table = argv[1];
  const std::string folder = folder_of(table);
  struct stat st;
  if (stat(folder.c_str(), &st) || !S_ISDIR(st.st_mode)) {
    fprintf(stderr, "wz_make_table: no folder '%s' for the table '%s'\n", folder.c_str(), table.c_str());
    return 1;
  }
  try {
    if (wz_test::create_table(table, argv[2])) {
      const int error = wz_errno;
      return fail("cannot create " + table + ": " + create_failure(error));
    }
  } catch (const std::invalid_argument& e) {
    fprintf(stderr, "wz_make_table: %s\n", e.what());
    return 1;
  }
  isam_info* info = nisam_open(table.c_str(), ISAM_MODE_READ_WRITE, 0);
  if (!info) return fail("cannot open " + table);
  if (nisam_lock_database(info, ISAM_LOCK_WRITE)) return fail("cannot lock " + table);
  wz_test::RowMaker maker(info, seed);
  std::vector<wz_off_t> live;
  int status = 0;
  for (uint32_t i = 0; i < rows && !status; i++) {
    int written = -1;
    for (int tries = 0; tries < kTries && written; tries++) {
      std::string row = maker.make();
      written = nisam_write(info, reinterpret_cast<uchar*>(row.data()));
      if (written && wz_errno != ISAM_E_DUPLICATE_KEY) break;
    }
    if (written)
      status = fail("row " + std::to_string(i) + " not written");
    else
      live.push_back(info->last_pos);
  }
  std::string read(info->share->base.record_length, '\0');
  auto take = [&](bool remove) {
    size_t i = maker.below(static_cast<uint32_t>(live.size()));
    if (nisam_rrnd(info, reinterpret_cast<uchar*>(read.data()), live[i]))
      return fail("row at " + std::to_string(live[i]) + " not read");
    if (remove) {
      if (nisam_delete(info, reinterpret_cast<uchar*>(read.data())))
        return fail("row at " + std::to_string(live[i]) + " not deleted");
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
      return 0;
    }
    for (int tries = 0; tries < kTries; tries++) {
      std::string row = maker.make();
      if (!nisam_update(info, reinterpret_cast<uchar*>(read.data()),
                        reinterpret_cast<uchar*>(row.data())))
        return 0;
      if (wz_errno != ISAM_E_DUPLICATE_KEY) break;
    }
    return fail("row at " + std::to_string(live[i]) + " not updated");
  };
  uint32_t updated = 0, deleted = 0;
  for (; updated < updates && !status && !live.empty(); updated++) status = take(false);
  for (; deleted < deletes && !status && !live.empty(); deleted++) status = take(true);
  if (!status)
    printf("%s: %zu rows, %u updated, %u deleted, data file %u bytes\n", table.c_str(),
           live.size(), updated, deleted, info->share->state.data_file_length);
  if (nisam_lock_database(info, ISAM_LOCK_NONE) && !status) status = fail("cannot unlock");
  if (nisam_close(info) && !status) status = fail("cannot close");
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (wz_init()) return 1;
  wz_progname = "wz_make_table";
  int status = run(argc, argv);
  wz_end(0);
  return status;
}

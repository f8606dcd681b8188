// What the programs that measure a built program on workload W1 against
// SQLite share: their options, stopping with a message, reading a file
// whole, W1's table in the engine, and W1 in SQLite.
//
//   engine  fixed 64-byte rows; a unique u32 index on the id and a text
//           index on the 24-byte name;
//   SQLite  columns name TEXT, id INTEGER, city TEXT, n INTEGER, digits
//           TEXT; a unique index on id and an index on name; 4096-byte
//           pages, the page cache given, journal and synchronous off; the
//           rows loaded in one transaction through a prepared statement.
//
// Built by: header only.  Used by: bench/torvane_check_bench.cc,
// bench/jastrel_replay_bench.cc.
#pragma once

#include <sqlite3.h>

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
#include "runtime/wz_sys.h"

namespace bench {

// The program's name in its failure messages, and what it removes before
// it stops (null: nothing).
inline const char* fail_program = "bench";
inline void (*fail_clean_up)() = nullptr;

// "\n<program>: <message>" on standard error after standard output is
// flushed; removes the program's files and ends it with status 1.
[[noreturn]] inline void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fflush(stdout);
  fprintf(stderr, "\n%s: ", fail_program);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
  if (fail_clean_up) fail_clean_up();
  exit(1);
}

// The options [--runs=N] [--rows=N]: a bad value stops the program; any
// other word prints the usage and ends it with status 2.
inline void parse_runs_and_rows(int argc, char** argv, uint32_t* runs, uint32_t* rows) {
  for (int a = 1; a < argc; a++) {
    if (!strncmp(argv[a], "--runs=", 7)) {
      if (!parse_count(argv[a] + 7, runs)) fail("bad value for --runs: %s", argv[a] + 7);
    } else if (!strncmp(argv[a], "--rows=", 7)) {
      if (!parse_count(argv[a] + 7, rows)) fail("bad value for --rows: %s", argv[a] + 7);
    } else {
      fprintf(stderr, "usage: %s [--runs=N] [--rows=N]\n", argv[0]);
      exit(2);
    }
  }
}

// The file's bytes; empty when it cannot be read.
inline std::string read_file(const std::string& name) {
  std::string text;
  if (FILE* f = fopen(name.c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
    fclose(f);
  }
  return text;
}

inline void engine_check(int result, const char* what) {
  if (result) fail("engine: %s failed, error %d", what, wz_errno);
}

// Creates W1's empty table (its index and data files must not exist).
inline void w1_create_table(const std::string& table, uint32_t n) {
  isam_recinfo fields[6] = {};
  const uint16_t lengths[] = {w1::kNameLength, 4, w1::kCityLength, 4, w1::kDigitsLength};
  for (int f = 0; f < 5; f++) fields[f].length = lengths[f];
  fields[5].type = FT_END;
  isam_keydef keys[2] = {};
  keys[0].flag = ISAM_KEY_UNIQUE;
  keys[0].seg[0] = isam_keyseg{ISAM_KT_UINT32, 0, w1::kIdOffset, 4};
  keys[1].seg[0] = isam_keyseg{ISAM_KT_TEXT, 0, 0, w1::kNameLength};
  engine_check(nisam_create(table.c_str(), 2, keys, fields, n, 0, 0, 0, 0), "create");
}

inline void sqlite_exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK)
    fail("sqlite: %s: %s", sql, message ? message : "?");
}

// A connection to the database file with W1's settings.
inline sqlite3* w1_sqlite_open(const std::string& file, size_t cache_bytes) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) fail("sqlite: open failed");
  sqlite_exec(db, "PRAGMA page_size=4096");
  char pragma[64];
  snprintf(pragma, sizeof pragma, "PRAGMA cache_size=-%zu", cache_bytes >> 10);
  sqlite_exec(db, pragma);
  sqlite_exec(db, "PRAGMA synchronous=OFF");
  sqlite_exec(db, "PRAGMA journal_mode=OFF");
  return db;
}

// Creates W1's table and indexes in a new database file and loads the n
// rows, open to close.
inline void w1_sqlite_load(const std::string& file, size_t cache_bytes,
                           const std::vector<uchar>& rows, uint32_t n) {
  sqlite3* db = w1_sqlite_open(file, cache_bytes);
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

}  // namespace bench

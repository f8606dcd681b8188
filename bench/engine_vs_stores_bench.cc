// The engine against SQLite and LMDB on one workload, run interleaved, with
// the ratios of the medians printed against their targets.
//
// Workload: N rows (default 1,000,000) of 64 bytes from the benchmarks'
// seeded generator (bench/workload.h):
//   0  24  text: 1-24 random lowercase letters, padded with spaces (never
//          starts with byte 0, which marks a deleted fixed row)
//  24   4  id, u32 little-endian: a random permutation of 1..N
//  28  36  filler: random bytes
// and N probe ids drawn uniformly from 1..N, with repeats.
//
// Each run, for each store in turn (engine, SQLite, LMDB):
//   load    create the table with its indexes and write every row in
//           generated order (LMDB holds only the id key: a reference);
//   points  read the row of each probe id;
//   scan    read every row in the store's own order.
// and, besides the stores, the page search alone:
//   search  the engine: the descent of the id index for each probe id
//           (_nisam_search, no row read), on the table of the last load;
//           the floor: the same ids in a tree of 1 KiB pages in memory
//           (127 keys a leaf, their pages in a random order), searched in
//           place, a binary search a level.
// Runs repeat (3 by default); each figure is the median of its runs.  Every
// row read is hashed; the sums must equal the ones computed from the
// generated rows, for every store and run, or the program stops with exit
// status 1.
//
// Like for like:
//   engine  fixed rows as above, a unique u32 index on the id and a
//           non-unique text index on the 24 text bytes, a 64 MiB key cache
//           of 1 KiB blocks; reads under one read lock (the scan by
//           nisam_rrnd through the record read cache); the load under one
//           write lock with the record write cache;
//   SQLite  columns (txt TEXT of the 24 bytes, id INTEGER, filler BLOB), a
//           unique index on id and an index on txt, 4096-byte pages, a 64 MiB
//           page cache, synchronous and journal off, prepared statements,
//           each measurement in one transaction;
//   LMDB    key the id (4 bytes big-endian), value the other 60 bytes, no
//           sync, each measurement in one transaction.
// Nothing is synced to disk by any store.  Timings run from opening the
// store to closing it, open and close included; the load also creates.
//
// The targets printed depend on the size: at 4,000,000 rows and more those
// of the large table (where the index outgrows the key cache), else those
// of 1,000,000.  The engine's point reads also print the key cache's block
// requests and hits a probe.
//
// Usage: engine_vs_stores_bench [--runs=N] [--rows=N] [--only=engine|sqlite|lmdb]
// (--only runs one store, for profiling it with strace or perf; no ratios,
// but each measurement's window on the monotonic clock).
// Files live in a fresh directory under /tmp, removed at the end.
//
// Built by: bench/CMakeLists.txt (release preset, when SQLite and LMDB are
// installed).  Never run as a test.
#include <lmdb.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/compare.h"
#include "bench/workload.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "engine/read_key.h"
#include "engine/search.h"
#include "runtime/wz_byteorder.h"
#include "runtime/wz_keycache.h"
#include "runtime/wz_sys.h"

namespace {

constexpr uint32_t kRowLength = 64;
constexpr uint32_t kTextLength = 24;
constexpr uint32_t kIdOffset = 24;
constexpr uint32_t kFillerOffset = 28;
constexpr uint32_t kFillerLength = 36;
constexpr uint64_t kSeed = 0x5EED2026;
constexpr uint32_t kDefaultRows = 1000000;
// The checksums of the default workload, computed once by a separate
// rendition of the generator in Python's arbitrary-precision integers: a
// build that made other bytes stops the program.
constexpr uint64_t kDefaultRowsSum = 0x3A37979349C8569Bu;
constexpr uint64_t kDefaultProbesSum = 0xEFDFBA9DF148580Bu;
constexpr size_t kKeyCacheMemory = size_t{64} << 20;
constexpr int kSqliteCacheKiB = 64 * 1024;
constexpr size_t kLmdbMapSize = size_t{4} << 30;

std::string g_dir;  // the temporary directory, removed by clean_up

// "name N MiB" for a file of the temporary directory.
std::string file_size(const char* label, const char* name) {
  struct stat st;
  if (stat((g_dir + "/" + name).c_str(), &st)) return std::string(label) + " ?";
  char text[96];
  snprintf(text, sizeof text, "%s %.1f MiB", label, static_cast<double>(st.st_size) / (1 << 20));
  return text;
}

void remove_files() {
  if (g_dir.empty()) return;
  for (const char* name : {"engine.ISM", "engine.ISD", "sqlite.db", "sqlite.db-journal",
                           "lmdb.mdb", "lmdb.mdb-lock"})
    unlink((g_dir + "/" + name).c_str());
}

void clean_up() {
  remove_files();
  if (!g_dir.empty()) rmdir(g_dir.c_str());
  g_dir.clear();
}

[[noreturn]] void fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fflush(stdout);
  fputs("\nengine_vs_stores_bench: ", stderr);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
  clean_up();
  exit(1);
}

// FNV-1a over one 64-byte row; a checksum is the sum of the rows' hashes,
// so that it does not depend on the order rows come in.
uint64_t row_hash(const uchar* row) {
  uint64_t h = 0xCBF29CE484222325u;
  for (uint32_t i = 0; i < kRowLength; i++) h = (h ^ row[i]) * 0x100000001B3u;
  return h;
}

struct Workload {
  uint32_t rows = 0;
  std::vector<uchar> data;         // rows x 64 bytes, in load order
  std::vector<uint32_t> slot;      // slot[id]: the row holding id
  std::vector<uint32_t> probes;    // ids to read
  uint64_t scan_sum = 0;           // checksum of every row
  uint64_t probe_sum = 0;          // checksum of the probed rows
  uint64_t probe_rows_sum = 0;     // sum of the probed rows' numbers
  const uchar* row(uint32_t i) const { return data.data() + size_t{i} * kRowLength; }
};

Workload make_workload(uint32_t rows) {
  Workload w;
  w.rows = rows;
  bench::Generator gen(kSeed);
  const std::vector<uint32_t> ids = bench::random_permutation(gen, rows);
  w.data.resize(size_t{rows} * kRowLength);
  w.slot.resize(size_t{rows} + 1);
  for (uint32_t i = 0; i < rows; i++) {
    uchar* row = w.data.data() + size_t{i} * kRowLength;
    uint32_t letters = 1 + gen.below(kTextLength);
    for (uint32_t c = 0; c < kTextLength; c++)
      row[c] = c < letters ? static_cast<uchar>('a' + gen.below(26)) : ' ';
    wz_store_le4(row + kIdOffset, ids[i]);
    for (uint32_t c = 0; c < kFillerLength; c++) row[kFillerOffset + c] = static_cast<uchar>(gen.next());
    w.slot[ids[i]] = i;
    w.scan_sum += row_hash(row);
  }
  w.probes.resize(rows);
  for (uint32_t i = 0; i < rows; i++) {
    w.probes[i] = 1 + gen.below(rows);
    w.probe_sum += row_hash(w.row(w.slot[w.probes[i]]));
    w.probe_rows_sum += w.slot[w.probes[i]];
  }
  return w;
}

// What a measurement read; its time is taken around the call, from opening
// the store to closing it.
struct Result {
  uint64_t rows = 0;
  uint64_t sum = 0;
  std::string note;  // what the store counted on the way (cache figures, file sizes)
};

// ---------------------------------------------------------------------------
// The engine.

std::string engine_table() { return g_dir + "/engine"; }

void engine_check(int result, const char* what) {
  if (result) fail("engine: %s failed, error %d", what, wz_errno);
}

isam_info* engine_open(int mode) {
  isam_info* info = nisam_open(engine_table().c_str(), mode, 0);
  if (!info) fail("engine: open failed, error %d", wz_errno);
  return info;
}

std::string key_cache_note() {
  char text[160];
  snprintf(text, sizeof text, "key cache: %u block reads asked, %u missed, %u block writes",
           dflt_key_cache->read_requests, dflt_key_cache->reads, dflt_key_cache->writes);
  return text;
}

Result engine_load(const Workload& w) {
  isam_recinfo fields[4] = {};
  fields[0].length = kTextLength;
  fields[1].length = 4;
  fields[2].length = kFillerLength;
  fields[3].type = FT_END;
  isam_keydef keys[2] = {};
  keys[0].flag = ISAM_KEY_UNIQUE;
  keys[0].seg[0] = isam_keyseg{ISAM_KT_UINT32, 0, kIdOffset, 4};
  keys[1].seg[0] = isam_keyseg{ISAM_KT_TEXT, 0, 0, kTextLength};
  reset_key_cache_counters("default", dflt_key_cache);
  Result r;
  engine_check(nisam_create(engine_table().c_str(), 2, keys, fields, w.rows, 0, 0, 0, 0), "create");
  isam_info* info = engine_open(ISAM_MODE_READ_WRITE);
  engine_check(nisam_lock_database(info, ISAM_LOCK_WRITE), "write lock");
  engine_check(nisam_extra(info, ISAM_EXTRA_WRITE_CACHE), "write cache");
  for (uint32_t i = 0; i < w.rows; i++) engine_check(nisam_write(info, w.row(i)), "write");
  engine_check(nisam_lock_database(info, ISAM_LOCK_NONE), "unlock");
  engine_check(nisam_close(info), "close");
  r.rows = w.rows;
  r.note = key_cache_note() + "; " + file_size("index", "engine.ISM") + ", " +
           file_size("data", "engine.ISD");
  return r;
}

// The key cache's requests and hits for each of `count` operations.
std::string per_operation_note(uint64_t count, const char* what) {
  const double requests = dflt_key_cache->read_requests;
  const double hits = requests - dflt_key_cache->reads;
  char text[160];
  snprintf(text, sizeof text, "; a %s: %.2f block reads asked, %.2f hits", what,
           requests / static_cast<double>(count), hits / static_cast<double>(count));
  return text;
}

Result engine_points(const Workload& w) {
  reset_key_cache_counters("default", dflt_key_cache);
  Result r;
  uchar row[kRowLength];
  uchar key[4];
  isam_info* info = engine_open(ISAM_MODE_READ_ONLY);
  engine_check(nisam_lock_database(info, ISAM_LOCK_READ), "read lock");
  for (uint32_t id : w.probes) {
    wz_store_le4(key, id);
    engine_check(nisam_rkey(info, row, 0, key, 0, ISAM_RKEY_EQUAL), "read by id");
    r.sum += row_hash(row);
    r.rows++;
  }
  engine_check(nisam_lock_database(info, ISAM_LOCK_NONE), "unlock");
  engine_check(nisam_close(info), "close");
  r.note = key_cache_note() + per_operation_note(w.probes.size(), "probe");
  return r;
}

// The descent of the id index alone for each probe: the page searches and
// the key cache, no row read.  The sum is of the rows' positions, which
// the floor's tree holds too.
Result engine_searches(const Workload& w) {
  Result r;
  uchar key[4];
  isam_info* info = engine_open(ISAM_MODE_READ_ONLY);
  engine_check(nisam_lock_database(info, ISAM_LOCK_READ), "read lock");
  isam_keydef* keydef = &info->share->keydefs[0];
  const wz_off_t root = isam_link_pos(info->share->state.key_root[0]);
  const wz_off_t row_length = static_cast<wz_off_t>(info->share->base.record_length);
  for (uint32_t id : w.probes) {
    wz_store_le4(key, id);
    if (_nisam_search(info, keydef, key, 0, nisam_read_vec[ISAM_RKEY_EQUAL], root))
      fail("engine: search for id %u failed, error %d", id, wz_errno);
    r.sum += static_cast<uint64_t>(info->last_pos / row_length);
    r.rows++;
  }
  engine_check(nisam_lock_database(info, ISAM_LOCK_NONE), "unlock");
  engine_check(nisam_close(info), "close");
  return r;
}

// The floor of a page search: the ids in a tree of 1 KiB pages in memory,
// each page a count (4 bytes) and sorted entries of a key and a value (4
// bytes each, little-endian): on a leaf the row, above it a child page.
// Leaves lie in a random order in the arena, as the index's pages lie in
// the key cache's blocks.
class FloorTree {
 public:
  static constexpr uint32_t kPage = 1024;
  static constexpr uint32_t kEntries = (kPage - 4) / 8;  // 127

  explicit FloorTree(const Workload& w) {
    std::vector<std::pair<uint32_t, uint32_t>> level;  // (first key, page) of the level built
    const uint32_t leaves = (w.rows + kEntries - 1) / kEntries;
    bench::Generator gen(kSeed ^ 0xF100F);
    const std::vector<uint32_t> place = bench::random_permutation(gen, leaves);  // 1-based
    arena_.resize(size_t{leaves} * kPage);
    for (uint32_t leaf = 0; leaf < leaves; leaf++) {
      const uint32_t page = place[leaf] - 1;
      uint32_t count = 0;
      for (uint32_t id = 1 + leaf * kEntries; id <= w.rows && count < kEntries; id++, count++)
        put_entry(page, count, id, w.slot[id]);
      wz_store_le4(at(page), count);
      level.emplace_back(1 + leaf * kEntries, page);
    }
    while (level.size() > 1) {
      std::vector<std::pair<uint32_t, uint32_t>> above;
      for (size_t i = 0; i < level.size(); i += kEntries) {
        const uint32_t page = static_cast<uint32_t>(arena_.size() / kPage);
        arena_.resize(arena_.size() + kPage);
        const uint32_t count = static_cast<uint32_t>(std::min<size_t>(kEntries, level.size() - i));
        for (uint32_t e = 0; e < count; e++) put_entry(page, e, level[i + e].first, level[i + e].second);
        wz_store_le4(at(page), count);
        above.emplace_back(level[i].first, page);
      }
      level.swap(above);
    }
    root_ = level[0].second;
    leaf_pages_ = leaves;
  }

  // The row of id, or UINT32_MAX.
  uint32_t find(uint32_t id) const {
    uint32_t page = root_;
    for (;;) {
      const uchar* p = arena_.data() + size_t{page} * kPage;
      const uint32_t count = wz_load_le4(p);
      // The last entry whose key is at most id.
      uint32_t lo = 0, hi = count;
      while (hi - lo > 1) {
        const uint32_t mid = (lo + hi) / 2;
        if (wz_load_le4(p + 4 + mid * 8) <= id)
          lo = mid;
        else
          hi = mid;
      }
      const uint32_t value = wz_load_le4(p + 8 + lo * 8);
      if (page < leaf_pages_) return wz_load_le4(p + 4 + lo * 8) == id ? value : UINT32_MAX;
      page = value;
    }
  }

 private:
  uchar* at(uint32_t page) { return arena_.data() + size_t{page} * kPage; }
  void put_entry(uint32_t page, uint32_t entry, uint32_t key, uint32_t value) {
    wz_store_le4(at(page) + 4 + entry * 8, key);
    wz_store_le4(at(page) + 8 + entry * 8, value);
  }
  std::vector<uchar> arena_;
  uint32_t root_ = 0;
  uint32_t leaf_pages_ = 0;
};

const FloorTree* g_floor = nullptr;

Result floor_searches(const Workload& w) {
  Result r;
  for (uint32_t id : w.probes) {
    const uint32_t row = g_floor->find(id);
    if (row == UINT32_MAX) fail("floor: id %u not found", id);
    r.sum += row;
    r.rows++;
  }
  return r;
}

Result engine_scan(const Workload&) {
  Result r;
  uchar row[kRowLength];
  isam_info* info = engine_open(ISAM_MODE_READ_ONLY);
  engine_check(nisam_lock_database(info, ISAM_LOCK_READ), "read lock");
  engine_check(nisam_extra(info, ISAM_EXTRA_READ_CACHE), "read cache");
  for (;;) {
    int result = nisam_rrnd(info, row, ISAM_NO_POS);
    if (result == 1) continue;  // a deleted slot (none in this table)
    if (result) {
      if (wz_errno == ISAM_E_END_OF_FILE) break;
      fail("engine: sequential read failed, error %d", wz_errno);
    }
    r.sum += row_hash(row);
    r.rows++;
  }
  engine_check(nisam_lock_database(info, ISAM_LOCK_NONE), "unlock");
  engine_check(nisam_close(info), "close");
  return r;
}

// ---------------------------------------------------------------------------
// SQLite.

std::string sqlite_file() { return g_dir + "/sqlite.db"; }

void sqlite_exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK)
    fail("sqlite: %s: %s", sql, message ? message : "?");
}

sqlite3* sqlite_open() {
  sqlite3* db = nullptr;
  if (sqlite3_open(sqlite_file().c_str(), &db) != SQLITE_OK) fail("sqlite: open failed");
  sqlite_exec(db, "PRAGMA page_size=4096");
  char pragma[64];
  snprintf(pragma, sizeof pragma, "PRAGMA cache_size=-%d", kSqliteCacheKiB);
  sqlite_exec(db, pragma);
  sqlite_exec(db, "PRAGMA synchronous=OFF");
  sqlite_exec(db, "PRAGMA journal_mode=OFF");
  return db;
}

sqlite3_stmt* sqlite_prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK)
    fail("sqlite: %s: %s", sql, sqlite3_errmsg(db));
  return statement;
}

// A measurement's connection: opened, in one transaction until
// sqlite_end commits it and closes.
sqlite3* sqlite_begin() {
  sqlite3* db = sqlite_open();
  sqlite_exec(db, "BEGIN");
  return db;
}

void sqlite_end(sqlite3* db) {
  sqlite_exec(db, "COMMIT");
  if (sqlite3_close(db) != SQLITE_OK) fail("sqlite: close failed");
}

// The row from a result of (txt, id, filler).
void sqlite_row(sqlite3_stmt* statement, uchar* row) {
  if (sqlite3_column_bytes(statement, 0) != static_cast<int>(kTextLength) ||
      sqlite3_column_bytes(statement, 2) != static_cast<int>(kFillerLength))
    fail("sqlite: a row of the wrong shape");
  memcpy(row, sqlite3_column_text(statement, 0), kTextLength);
  wz_store_le4(row + kIdOffset, static_cast<uint32_t>(sqlite3_column_int64(statement, 1)));
  memcpy(row + kFillerOffset, sqlite3_column_blob(statement, 2), kFillerLength);
}

Result sqlite_load(const Workload& w) {
  Result r;
  sqlite3* db = sqlite_open();
  sqlite_exec(db, "CREATE TABLE t (txt TEXT, id INTEGER, filler BLOB)");
  sqlite_exec(db, "CREATE UNIQUE INDEX t_id ON t (id)");
  sqlite_exec(db, "CREATE INDEX t_txt ON t (txt)");
  sqlite_exec(db, "BEGIN");
  sqlite3_stmt* insert = sqlite_prepare(db, "INSERT INTO t (txt, id, filler) VALUES (?1, ?2, ?3)");
  for (uint32_t i = 0; i < w.rows; i++) {
    const uchar* row = w.row(i);
    sqlite3_bind_text(insert, 1, reinterpret_cast<const char*>(row), kTextLength, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 2, wz_load_le4(row + kIdOffset));
    sqlite3_bind_blob(insert, 3, row + kFillerOffset, kFillerLength, SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) fail("sqlite: insert: %s", sqlite3_errmsg(db));
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite_end(db);
  r.rows = w.rows;
  r.note = file_size("file", "sqlite.db");
  return r;
}

Result sqlite_points(const Workload& w) {
  Result r;
  uchar row[kRowLength];
  sqlite3* db = sqlite_begin();
  sqlite3_stmt* select = sqlite_prepare(db, "SELECT txt, id, filler FROM t WHERE id = ?1");
  for (uint32_t id : w.probes) {
    sqlite3_bind_int64(select, 1, id);
    if (sqlite3_step(select) != SQLITE_ROW) fail("sqlite: id %u not found", id);
    sqlite_row(select, row);
    sqlite3_reset(select);
    r.sum += row_hash(row);
    r.rows++;
  }
  sqlite3_finalize(select);
  sqlite_end(db);
  return r;
}

Result sqlite_scan(const Workload&) {
  Result r;
  uchar row[kRowLength];
  sqlite3* db = sqlite_begin();
  sqlite3_stmt* select = sqlite_prepare(db, "SELECT txt, id, filler FROM t");
  int step;
  while ((step = sqlite3_step(select)) == SQLITE_ROW) {
    sqlite_row(select, row);
    r.sum += row_hash(row);
    r.rows++;
  }
  if (step != SQLITE_DONE) fail("sqlite: scan: %s", sqlite3_errmsg(db));
  sqlite3_finalize(select);
  sqlite_end(db);
  return r;
}

// ---------------------------------------------------------------------------
// LMDB.

void lmdb_check(int result, const char* what) {
  if (result != MDB_SUCCESS) fail("lmdb: %s: %s", what, mdb_strerror(result));
}

MDB_env* lmdb_open(unsigned int flags) {
  MDB_env* env = nullptr;
  lmdb_check(mdb_env_create(&env), "env create");
  lmdb_check(mdb_env_set_mapsize(env, kLmdbMapSize), "map size");
  lmdb_check(mdb_env_open(env, (g_dir + "/lmdb.mdb").c_str(), MDB_NOSUBDIR | MDB_NOSYNC | flags, 0600),
             "env open");
  return env;
}

// The row from an LMDB pair: id big-endian, then text and filler.
void lmdb_row(const MDB_val& key, const MDB_val& value, uchar* row) {
  if (key.mv_size != 4 || value.mv_size != kRowLength - 4) fail("lmdb: a pair of the wrong shape");
  const uchar* k = static_cast<const uchar*>(key.mv_data);
  const uchar* v = static_cast<const uchar*>(value.mv_data);
  memcpy(row, v, kTextLength);
  wz_store_le4(row + kIdOffset, wz_load_be4(k));
  memcpy(row + kFillerOffset, v + kTextLength, kFillerLength);
}

void lmdb_key(uint32_t id, uchar* key) {
  key[0] = static_cast<uchar>(id >> 24);
  key[1] = static_cast<uchar>(id >> 16);
  key[2] = static_cast<uchar>(id >> 8);
  key[3] = static_cast<uchar>(id);
}

// A measurement's environment, opened with `flags` (0 or MDB_RDONLY) and
// in one transaction of the same flags until commit() or abort() ends it
// and closes.
struct LmdbTxn {
  MDB_env* env;
  MDB_txn* txn = nullptr;
  MDB_dbi dbi = 0;
  explicit LmdbTxn(unsigned int flags) : env(lmdb_open(flags)) {
    lmdb_check(mdb_txn_begin(env, nullptr, flags, &txn), "begin");
    lmdb_check(mdb_dbi_open(txn, nullptr, 0, &dbi), "dbi open");
  }
  void commit() {
    lmdb_check(mdb_txn_commit(txn), "commit");
    mdb_env_close(env);
  }
  void abort() {
    mdb_txn_abort(txn);
    mdb_env_close(env);
  }
};

Result lmdb_load(const Workload& w) {
  Result r;
  uchar key_bytes[4];
  uchar value_bytes[kRowLength - 4];
  LmdbTxn write(0);
  for (uint32_t i = 0; i < w.rows; i++) {
    const uchar* row = w.row(i);
    lmdb_key(wz_load_le4(row + kIdOffset), key_bytes);
    memcpy(value_bytes, row, kTextLength);
    memcpy(value_bytes + kTextLength, row + kFillerOffset, kFillerLength);
    MDB_val key{sizeof key_bytes, key_bytes};
    MDB_val value{sizeof value_bytes, value_bytes};
    lmdb_check(mdb_put(write.txn, write.dbi, &key, &value, MDB_NOOVERWRITE), "put");
  }
  write.commit();
  r.rows = w.rows;
  r.note = file_size("file", "lmdb.mdb");
  return r;
}

Result lmdb_points(const Workload& w) {
  Result r;
  uchar row[kRowLength];
  uchar key_bytes[4];
  LmdbTxn read(MDB_RDONLY);
  for (uint32_t id : w.probes) {
    lmdb_key(id, key_bytes);
    MDB_val key{sizeof key_bytes, key_bytes};
    MDB_val value;
    lmdb_check(mdb_get(read.txn, read.dbi, &key, &value), "get");
    lmdb_row(key, value, row);
    r.sum += row_hash(row);
    r.rows++;
  }
  read.abort();
  return r;
}

Result lmdb_scan(const Workload&) {
  Result r;
  uchar row[kRowLength];
  LmdbTxn read(MDB_RDONLY);
  MDB_cursor* cursor = nullptr;
  lmdb_check(mdb_cursor_open(read.txn, read.dbi, &cursor), "cursor");
  MDB_val key, value;
  int step;
  while ((step = mdb_cursor_get(cursor, &key, &value, MDB_NEXT)) == MDB_SUCCESS) {
    lmdb_row(key, value, row);
    r.sum += row_hash(row);
    r.rows++;
  }
  if (step != MDB_NOTFOUND) lmdb_check(step, "cursor next");
  mdb_cursor_close(cursor);
  read.abort();
  return r;
}

// ---------------------------------------------------------------------------
// Runs, checks and the report.

enum Store { kEngine, kSqlite, kLmdb, kStores };
enum Measure { kLoad, kPoints, kScan, kMeasures };
const char* const kStoreNames[kStores] = {"engine", "SQLite", "LMDB"};
const char* const kMeasureNames[kMeasures] = {"load", "point reads", "scan"};

using MeasureFn = Result (*)(const Workload&);
const MeasureFn kMeasureFns[kMeasures][kStores] = {
    {engine_load, sqlite_load, lmdb_load},
    {engine_points, sqlite_points, lmdb_points},
    {engine_scan, sqlite_scan, lmdb_scan},
};

// A target: the engine's median time at most `ratio` times the other
// store's at 1M rows, `large_ratio` times from kLargeRows rows on (where
// the index outgrows the key cache); 0 prints the ratio only.
struct Target {
  Measure measure;
  Store other;
  double ratio;
  double large_ratio;
  const char* remark;
};
constexpr uint32_t kLargeRows = 4000000;
const Target kTargets[] = {
    {kPoints, kSqlite, 0.5, 0.5, ""},
    {kPoints, kLmdb, 2.0, 0, ""},
    {kLoad, kSqlite, 0.35, 0.5, ""},
    {kLoad, kLmdb, 0, 0, "reference: LMDB keeps only the id key"},
    {kScan, kSqlite, 0, 0, ""},
    {kScan, kLmdb, 0, 0, ""},
};
// The engine's page search against the floor's.
constexpr double kSearchTarget = 1.5;

void check_result(const Workload& w, Measure measure, Store store, const Result& r) {
  if (measure == kLoad) return;
  uint64_t rows = measure == kPoints ? w.probes.size() : w.rows;
  uint64_t sum = measure == kPoints ? w.probe_sum : w.scan_sum;
  if (r.rows != rows || r.sum != sum)
    fail("%s %s: %llu rows with checksum %016llx, expected %llu rows with %016llx",
         kStoreNames[store], kMeasureNames[measure], static_cast<unsigned long long>(r.rows),
         static_cast<unsigned long long>(r.sum), static_cast<unsigned long long>(rows),
         static_cast<unsigned long long>(sum));
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t runs = 3;
  uint32_t rows = kDefaultRows;
  int only = -1;
  for (int a = 1; a < argc; a++) {
    const char* arg = argv[a];
    if (!strncmp(arg, "--runs=", 7)) {
      if (!bench::parse_count(arg + 7, &runs)) fail("bad value for --runs: %s", arg + 7);
    } else if (!strncmp(arg, "--rows=", 7)) {
      if (!bench::parse_count(arg + 7, &rows)) fail("bad value for --rows: %s", arg + 7);
    } else if (!strncmp(arg, "--only=", 7)) {
      for (int s = 0; s < kStores; s++)
        if (!strcasecmp(arg + 7, kStoreNames[s])) only = s;
      if (only < 0) fail("unknown store %s", arg + 7);
    } else {
      fprintf(stderr, "usage: %s [--runs=N] [--rows=N] [--only=engine|sqlite|lmdb]\n", argv[0]);
      return 2;
    }
  }

  wz_progname = "engine_vs_stores_bench";
  if (wz_init()) fail("runtime set-up failed");
  if (init_key_cache(dflt_key_cache, nisam_block_size, kKeyCacheMemory, 0, 0) <= 0)
    fail("key cache set-up failed");
  char dir[] = "/tmp/wz_stores_bench.XXXXXX";
  if (!mkdtemp(dir)) fail("cannot make a temporary directory");
  g_dir = dir;

  printf("workload: %u rows of %u bytes, %u probe ids, %u runs; SQLite %s, LMDB %d.%d.%d\n", rows,
         kRowLength, rows, runs, sqlite3_libversion(), MDB_VERSION_MAJOR, MDB_VERSION_MINOR,
         MDB_VERSION_PATCH);
  Workload w = make_workload(rows);
  printf("checksums: rows %016llx, probed rows %016llx\n",
         static_cast<unsigned long long>(w.scan_sum), static_cast<unsigned long long>(w.probe_sum));
  if (rows == kDefaultRows && (w.scan_sum != kDefaultRowsSum || w.probe_sum != kDefaultProbesSum))
    fail("the generated workload differs from the reference (%016llx, %016llx)",
         static_cast<unsigned long long>(kDefaultRowsSum),
         static_cast<unsigned long long>(kDefaultProbesSum));
  printf("load average at start: %s\n\n", bench::load_average().c_str());

  std::vector<double> times[kMeasures][kStores];
  std::vector<double> search_times[2];  // engine, floor
  const FloorTree floor(w);
  g_floor = &floor;
  for (uint32_t run = 1; run <= runs; run++) {
    for (int m = 0; m < kMeasures; m++) {
      printf("run %u %-12s", run, kMeasureNames[m]);
      for (int s = 0; s < kStores; s++) {
        if (only >= 0 && s != only) continue;
        double from = bench::now();
        Result r = kMeasureFns[m][s](w);
        double to = bench::now();
        check_result(w, static_cast<Measure>(m), static_cast<Store>(s), r);
        times[m][s].push_back(to - from);
        printf("  %s %.3f s", kStoreNames[s], to - from);
        if (!r.note.empty()) printf(" (%s)", r.note.c_str());
        // The window on the monotonic clock, to cut a profile to it
        // (perf record -k CLOCK_MONOTONIC, perf report --time FROM,TO).
        if (only >= 0) printf(" [clock %.6f,%.6f]", from, to);
      }
      printf("   [load average %s]\n", bench::load_average().c_str());
      fflush(stdout);
    }
    if (only < 0 || only == kEngine) {
      // The page search alone, on the table the run loaded, and its floor.
      printf("run %u %-12s", run, "search");
      for (int side = 0; side < 2; side++) {
        double from = bench::now();
        Result r = side == 0 ? engine_searches(w) : floor_searches(w);
        double to = bench::now();
        if (r.rows != w.probes.size() || r.sum != w.probe_rows_sum)
          fail("%s search: %llu rows with sum %llu, expected %zu with %llu",
               side == 0 ? "engine" : "floor", static_cast<unsigned long long>(r.rows),
               static_cast<unsigned long long>(r.sum), w.probes.size(),
               static_cast<unsigned long long>(w.probe_rows_sum));
        search_times[side].push_back(to - from);
        printf("  %s %.3f s", side == 0 ? "engine" : "floor", to - from);
        if (only >= 0) printf(" [clock %.6f,%.6f]", from, to);
      }
      printf("   [load average %s]\n", bench::load_average().c_str());
      fflush(stdout);
    }
    remove_files();
  }

  printf("\nmedians of %u runs (seconds; per row in microseconds)\n", runs);
  printf("%-12s", "");
  for (int s = 0; s < kStores; s++) printf(" %20s", kStoreNames[s]);
  printf("\n");
  for (int m = 0; m < kMeasures; m++) {
    printf("%-12s", kMeasureNames[m]);
    uint64_t count = m == kPoints ? w.probes.size() : w.rows;
    for (int s = 0; s < kStores; s++) {
      if (times[m][s].empty()) {
        printf(" %20s", "-");
        continue;
      }
      double t = bench::median(times[m][s]);
      printf(" %9.3f (%6.3f us)", t, t * 1e6 / static_cast<double>(count));
    }
    printf("\n");
  }
  if (!search_times[0].empty()) {
    const double engine = bench::median(search_times[0]), floor_time = bench::median(search_times[1]);
    printf("%-12s engine %9.3f (%6.3f us)   floor %9.3f (%6.3f us)\n", "search", engine,
           engine * 1e6 / static_cast<double>(w.probes.size()), floor_time,
           floor_time * 1e6 / static_cast<double>(w.probes.size()));
  }
  if (only < 0) {
    printf("\nratios at %u rows (engine / other store, medians)\n", rows);
    const bool large = rows >= kLargeRows;
    for (const Target& t : kTargets) {
      const double target = large ? t.large_ratio : t.ratio;
      double ratio =
          bench::median(times[t.measure][kEngine]) / bench::median(times[t.measure][t.other]);
      printf("%-12s engine/%-7s %6.3f", kMeasureNames[t.measure], kStoreNames[t.other], ratio);
      if (target > 0) printf("   target <= %.2f: %s", target, ratio <= target ? "met" : "MISSED");
      if (*t.remark) printf("   (%s)", t.remark);
      printf("\n");
    }
    const double ratio = bench::median(search_times[0]) / bench::median(search_times[1]);
    printf("%-12s engine/%-7s %6.3f   target <= %.2f: %s\n", "search", "floor", ratio,
           kSearchTarget, ratio <= kSearchTarget ? "met" : "MISSED");
  }
  printf("load average at end: %s\n", bench::load_average().c_str());
  clean_up();
  end_key_cache(dflt_key_cache, true);
  wz_end(0);
  return 0;
}

// wz_make_table: creates a table from a compact description (the language
// of tests/support/table_builder.h) and fills it with seeded random rows,
// then changes some of them: for the checker's tests, the main job and the
// README demo.
//
//   wz_make_table [--log=<file>] <table> <description> <rows> [<seed> [<updates> [<deletes>]]]
//
// <table> is the name without extension, in a folder that exists; neither
// file may exist.  The rows come from tests/support/row_maker.h with the
// seed (default 1); updates and deletes (default 0) pick live rows at
// random.  Prints one line:
// "<table>: <n> rows, <u> updated, <d> deleted, data file <bytes> bytes".
// Exit status 0, or 1 with a message on standard error.
//
// Unique keys: the first segment of a unique index that is a binary or
// integer segment (not space-packed) inside one normal field gets its
// bytes from a seeded permutation of its values (UniqueKeys), so that no
// two rows, and no row and an update, ever share them.  A unique index
// without such a segment, or one whose values are used up, keeps the
// random bytes: a row whose key is taken is made again (at most kTries
// times), so that small unique keys still get every row they have values
// for.
//
// Speed: the run holds one write lock (each operation then skips its own
// lock and state refresh; the state is written once, at the unlock) and a
// key cache sized for the index the rows make; without a log, also the
// record write cache while the rows are written, and no read check (a row
// read again and compared before its update or delete: no other writer
// can change it under the lock).
//
// --log=<file> starts the engine's operations log in <file> (".log" added
// to a name without an extension; the file must not exist): an open entry
// naming the table as given (with ".ISM"), so that a log made with a
// relative name replays elsewhere; every write (also those refused for a
// taken key), update and delete; a close entry.  The engine writes it
// through a descriptor of the file made, never opening the name again.  A
// run whose table is not made, or cannot be opened or locked, leaves no
// log.
//
// Built by: tests/support/CMakeLists.txt.  Tested by:
// tests/support/make_table_test.cc, tests/engine/row_write_test.cc,
// tests/main_job/main_job_test.cc.  Measured by: bench/make_table_speed.sh.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/log.h"
#include "engine/log_format.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "programs/cli/file_swap.h"
#include "programs/cli/path_walk.h"
#include "runtime/wz_error.h"
#include "runtime/wz_file.h"
#include "runtime/wz_filename.h"
#include "runtime/wz_keycache.h"
#include "runtime/wz_sys.h"
#include "tests/support/row_maker.h"
#include "tests/support/table_builder.h"

namespace {

// How many rows are made for one row of the table before a repeated
// unique key fails the run (a key too narrow for the rows asked for).
constexpr int kTries = 1000;
// The key cache: twice the longest keys of every row the run writes (a
// page is half to wholly full), within these bounds.
constexpr uint64_t kKeyCacheLeast = uint64_t{1} << 20;
constexpr uint64_t kKeyCacheMost = uint64_t{256} << 20;

constexpr char kUsage[] =
    "usage: wz_make_table [--log=<file>] <table> <description> <rows> [<seed> [<updates> "
    "[<deletes>]]]\n";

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

// Unique key values by construction.  Each constructed segment draws the
// values of a counter through a seeded bijection of its value space (the
// low 8 bytes of a longer binary segment), so values never repeat until
// the counter has been through the whole space.  A segment that starts the
// record never takes a value whose first byte is 0 (the mark of a deleted
// fixed row).
class UniqueKeys {
 public:
  UniqueKeys(const isam_share* share, uint32_t seed) : salt_(seed * 0x9E3779B97F4A7C15ull) {
    // Where each normal field lies in the record.
    std::vector<std::pair<uint32_t, uint32_t>> normal;
    uint32_t at = 0;
    for (const isam_recinfo* f = share->fields; f->type != FT_END; f++) {
      uint32_t width = f->length + (f->type == FT_BLOB ? ISAM_BLOB_SLOT : 0);
      if (f->type == FT_NORMAL) normal.push_back({at, at + width});
      at += width;
    }
    for (uint32_t k = 0; k < share->base.keys; k++) {
      const isam_keydef& key = share->keydefs[k];
      if (!(key.flag & ISAM_KEY_UNIQUE)) continue;
      const isam_keyseg* chosen = nullptr;
      for (uint32_t s = 0; s < key.segment_count && !chosen; s++) {
        const isam_keyseg& seg = key.seg[s];
        if (covered(seg)) break;  // an earlier index's values make this one unique too
        if (eligible(seg, normal)) chosen = &seg;
      }
      if (chosen) add(*chosen);
    }
  }

  // Puts the next unused value of each constructed segment into the row.
  void fill(std::string* row) const {
    for (const Segment& s : segments_) {
      if (s.used_up) continue;
      uint64_t value = permute(s, s.next);
      for (uint32_t i = 0; i < std::min<uint32_t>(s.length, 8); i++, value >>= 8)
        (*row)[s.start + i] = static_cast<char>(value & 0xFF);
    }
  }
  // The values fill put in are now a row's.
  void taken() {
    for (Segment& s : segments_)
      if (!s.used_up) advance(&s, s.next + 1);
  }

 private:
  struct Segment {
    uint32_t start, length;
    uint64_t mask;   // the value space: 0 .. mask
    uint32_t shift;  // half the value's bits, rounded up
    uint64_t next;   // the counter of the next value
    bool used_up;    // the counter went through the whole space
  };

  bool covered(const isam_keyseg& seg) const {
    return std::any_of(segments_.begin(), segments_.end(), [&](const Segment& s) {
      return s.start == seg.start && s.length == seg.length;
    });
  }

  bool eligible(const isam_keyseg& seg,
                const std::vector<std::pair<uint32_t, uint32_t>>& normal) const {
    switch (seg.type) {
      case ISAM_KT_BINARY:
      case ISAM_KT_INT8:
      case ISAM_KT_INT16:
      case ISAM_KT_UINT16:
      case ISAM_KT_INT24:
      case ISAM_KT_UINT24:
      case ISAM_KT_INT32:
      case ISAM_KT_UINT32:
      case ISAM_KT_INT64:
      case ISAM_KT_UINT64:
        break;
      default:
        return false;  // text, numeric text and floats compare unlike their bytes
    }
    if ((seg.flag & ISAM_SEG_SPACE_PACKED) || seg.length == 0) return false;
    const uint32_t begin = seg.start, end = begin + seg.length;
    for (const Segment& s : segments_)
      if (begin < s.start + s.length && s.start < end) return false;
    return std::any_of(normal.begin(), normal.end(),
                       [&](const auto& field) { return field.first <= begin && end <= field.second; });
  }

  void add(const isam_keyseg& seg) {
    const uint32_t bits = 8 * std::min<uint32_t>(seg.length, 8);
    Segment s{seg.start, seg.length, bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1,
              (bits + 1) / 2, 0, false};
    advance(&s, 0);
    segments_.push_back(s);
  }

  // A bijection of 0 .. mask: multiplications by odd numbers and xors with
  // the value shifted right, each invertible modulo the space.
  uint64_t permute(const Segment& s, uint64_t x) const {
    x = (x * 0xD6E8FEB86659FD93ull + salt_) & s.mask;
    x ^= x >> s.shift;
    x = (x * 0xA0761D6478BD642Full) & s.mask;
    x ^= x >> s.shift;
    return x;
  }

  // The first usable counter from `from` on.
  void advance(Segment* s, uint64_t from) const {
    for (uint64_t c = from;; c++) {
      if (c > s->mask || (c == 0 && from != 0)) {  // past the space (or wrapped at 2^64)
        s->used_up = true;
        return;
      }
      if (s->start != 0 || (permute(*s, c) & 0xFF) != 0) {
        s->next = c;
        return;
      }
    }
  }

  uint64_t salt_;
  std::vector<Segment> segments_;
};

// The rows written, in write order, less the deleted ones: the k-th live
// row is found in log time (a Fenwick tree of live counts over the write
// order), so deletes pick the same rows as removing from a list would.
class LiveRows {
 public:
  void push(wz_off_t pos) {
    pos_.push_back(pos);
    const size_t n = pos_.size();
    counts_.push_back(1 + prefix(n - 1) - prefix(n - low_bit(n)));
    live_++;
  }
  uint32_t size() const { return live_; }
  // The slot (in write order, from 0) of the k-th live row, k < size().
  size_t slot(uint32_t k) const {
    size_t at = 0;
    for (size_t step = std::bit_floor(pos_.size()); step; step >>= 1) {
      if (at + step <= pos_.size() && counts_[at + step] <= k) {
        at += step;
        k -= counts_[at];
      }
    }
    return at;
  }
  wz_off_t pos(size_t slot) const { return pos_[slot]; }
  void remove(size_t slot) {
    for (size_t i = slot + 1; i <= pos_.size(); i += low_bit(i)) counts_[i]--;
    live_--;
  }

 private:
  static size_t low_bit(size_t i) { return i & (~i + 1); }
  // Live rows among the first i slots.
  uint32_t prefix(size_t i) const {
    uint32_t sum = 0;
    for (; i; i -= low_bit(i)) sum += counts_[i];
    return sum;
  }

  std::vector<wz_off_t> pos_;
  std::vector<uint32_t> counts_{0};  // from 1: node i counts slots (i - low_bit(i), i]
  uint32_t live_ = 0;
};

// The operations log of --log: made new, so that it holds this run alone.
// Its folder is found once and held, and the file is made and removed
// only there (programs/cli/file_swap.h); the descriptor of the file made
// is kept to the end, so that only that very file is ever removed.
class OpsLog {
 public:
  OpsLog() = default;
  OpsLog(const OpsLog&) = delete;
  OpsLog& operator=(const OpsLog&) = delete;
  ~OpsLog() {
    if (fd_ >= 0) wz_close(fd_, 0);
  }

  // Creates the file (never through a link, nor through a link on the way
  // that may not be followed: EACCES); false with wz_errno set.
  bool create(const char* given) {
    if (!fn_format(name_, given, "", ".log", FNF_UNPACK_DIR | FNF_SAFE)) {
      wz_errno = ENAMETOOLONG;
      return false;
    }
    cli_walk walk;
    const int walked = cli_walk_name(AT_FDCWD, name_, false, &walk);
    if (walked == CLI_LINK_REFUSED) wz_errno = EACCES;
    if (walked) return false;
    folder_ = std::move(walk.folder);
    strcpy(base_, walk.base);
    const int fd = cli_create_new_file(place(), O_RDWR | O_EXCL, 0);
    if (fd == CLI_NEW_FILE_TAKEN) wz_errno = EEXIST;
    if (fd < 0) return false;
    fd_ = fd;
    return true;
  }
  const char* name() const { return name_; }

  // Starts the engine's log in the file made, and writes the open entry of
  // the handle under the table's name as given.  The engine gets a
  // descriptor of that file, as nisam_log(1) would set it up: its name is
  // never opened again, so whatever stands under it (or under a folder on
  // its way) by now is neither created nor written.
  bool start(isam_info* info, const std::string& table) {
    char logged[WZ_NAME_LEN];
    if (!fn_format(logged, table.c_str(), "", ".ISM", FNF_SAFE)) {
      wz_errno = ENAMETOOLONG;
      return false;
    }
    const int fd = wz_register_filename(fcntl(fd_, F_DUPFD_CLOEXEC, 3), name_, FILE_BY_OPEN,
                                        WZE_FILE_NOT_FOUND, 0);
    if (fd < 0) return false;
    log_type = 1;
    nisam_log_file = fd;
    _nisam_log(ISAM_LOG_OPEN, info, logged, static_cast<uint32_t>(strlen(logged)));
    return true;
  }
  // Stops the engine's log when it was started and removes the file made,
  // only while its name still holds it: a run that made no table, or
  // could not open or lock it, leaves no log.
  void forget() {
    if (nisam_log_file >= 0) nisam_log(0);
    if (fd_ < 0) return;
    cli_remove_new_file(place(), fd_, 0);
    wz_close(fd_, 0);
    fd_ = -1;
  }

 private:
  cli_place place() const { return {folder_.fd(), base_, name_}; }

  char name_[WZ_NAME_LEN] = {};
  cli_folder folder_;
  char base_[WZ_NAME_LEN] = {};
  int fd_ = -1;  // the file made
};

// Sets up the key cache for `operations` row writes and updates.
void start_key_cache(const isam_share* share, uint64_t operations) {
  uint64_t key_bytes = 0;
  for (uint32_t k = 0; k < share->base.keys; k++) key_bytes += share->keydefs[k].key_length;
  if (!key_bytes) return;
  uint64_t memory = std::clamp(2 * operations * key_bytes, kKeyCacheLeast, kKeyCacheMost);
  // Without it (no memory) every key page goes to the file: slower, the
  // same table.
  init_key_cache(dflt_key_cache, nisam_block_size, memory, 0, 0);
}

int run(int argc, char** argv) {
  const char* log = nullptr;
  if (argc > 1 && strncmp(argv[1], "--log=", 6) == 0) {
    log = argv[1] + 6;
    argc--;
    argv++;
  }
  uint32_t rows = 0, seed = 1, updates = 0, deletes = 0;
  // Any other option (such as "--log" without its "=") is refused rather
  // than taken for a table's name.
  if (argc < 4 || argc > 7 || (log && !*log) || strncmp(argv[1], "--", 2) == 0 ||
      !number(argv[3], &rows) ||
      (argc > 4 && !number(argv[4], &seed)) || (argc > 5 && !number(argv[5], &updates)) ||
      (argc > 6 && !number(argv[6], &deletes))) {
    fputs(kUsage, stderr);
    return 1;
  }
  const std::string table = argv[1];
  const std::string folder = folder_of(table);
  struct stat st;
  if (stat(folder.c_str(), &st) || !S_ISDIR(st.st_mode)) {
    fprintf(stderr, "wz_make_table: no folder '%s' for the table '%s'\n", folder.c_str(), table.c_str());
    return 1;
  }
  OpsLog ops;
  if (log && !ops.create(log)) {
    const int error = wz_errno;
    return fail(std::string("cannot create the log ") + (*ops.name() ? ops.name() : log) + ": " +
                strerror(error));
  }
  try {
    if (wz_test::create_table(table, argv[2])) {
      const int error = wz_errno;
      ops.forget();
      return fail("cannot create " + table + ": " + create_failure(error));
    }
  } catch (const std::invalid_argument& e) {
    ops.forget();
    fprintf(stderr, "wz_make_table: %s\n", e.what());
    return 1;
  }
  isam_info* info = nisam_open(table.c_str(), ISAM_MODE_READ_WRITE, 0);
  if (!info) {
    const int status = fail("cannot open " + table);
    ops.forget();
    return status;
  }
  if (log && !ops.start(info, table)) {
    const int error = wz_errno;
    nisam_close(info);
    ops.forget();
    return fail(std::string("cannot start the log ") + ops.name() + ": " + strerror(error));
  }
  start_key_cache(info->share, uint64_t{rows} + updates);
  if (nisam_lock_database(info, ISAM_LOCK_WRITE)) {
    const int status = fail("cannot lock " + table);
    nisam_close(info);
    ops.forget();
    return status;
  }
  // Both would be logged, and the log's reader holds no lock, which the
  // write cache needs: a log keeps to the rows' own operations.
  const bool write_cache = !log && nisam_extra(info, ISAM_EXTRA_WRITE_CACHE) == 0;
  if (!log) nisam_extra(info, ISAM_EXTRA_NO_READ_CHECK);
  wz_test::RowMaker maker(info, seed);
  UniqueKeys keys(info->share, seed);
  LiveRows live;
  int status = 0;
  for (uint32_t i = 0; i < rows && !status; i++) {
    int written = -1;
    for (int tries = 0; tries < kTries && written; tries++) {
      std::string row = maker.make();
      keys.fill(&row);
      written = nisam_write(info, reinterpret_cast<uchar*>(row.data()));
      if (written && wz_errno != ISAM_E_DUPLICATE_KEY) break;
    }
    if (written) {
      status = fail("row " + std::to_string(i) + " not written");
    } else {
      keys.taken();
      live.push(info->last_pos);
    }
  }
  if (write_cache && nisam_extra(info, ISAM_EXTRA_NO_CACHE) && !status)
    status = fail("the rows written could not be flushed");
  std::string read(info->share->base.record_length, '\0');
  auto take = [&](bool remove) {
    const size_t slot = live.slot(maker.below(live.size()));
    const wz_off_t pos = live.pos(slot);
    if (nisam_rrnd(info, reinterpret_cast<uchar*>(read.data()), pos))
      return fail("row at " + std::to_string(pos) + " not read");
    if (remove) {
      if (nisam_delete(info, reinterpret_cast<uchar*>(read.data())))
        return fail("row at " + std::to_string(pos) + " not deleted");
      live.remove(slot);
      return 0;
    }
    for (int tries = 0; tries < kTries; tries++) {
      std::string row = maker.make();
      keys.fill(&row);
      if (!nisam_update(info, reinterpret_cast<uchar*>(read.data()),
                        reinterpret_cast<uchar*>(row.data()))) {
        keys.taken();
        return 0;
      }
      if (wz_errno != ISAM_E_DUPLICATE_KEY) break;
    }
    return fail("row at " + std::to_string(pos) + " not updated");
  };
  uint32_t updated = 0, deleted = 0;
  for (; updated < updates && !status && live.size(); updated++) status = take(false);
  for (; deleted < deletes && !status && live.size(); deleted++) status = take(true);
  if (!status)
    printf("%s: %u rows, %u updated, %u deleted, data file %u bytes\n", table.c_str(), live.size(),
           updated, deleted, info->share->state.data_file_length);
  if (nisam_lock_database(info, ISAM_LOCK_NONE) && !status) status = fail("cannot unlock");
  if (nisam_close(info) && !status) status = fail("cannot close");
  if (log && nisam_log(0) && !status) status = fail(std::string("cannot close the log ") + ops.name());
  end_key_cache(dflt_key_cache, true);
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

// Row changes on tables with indexes in use, where keys are deleted as
// well as inserted: a change failing part-way (a duplicate key, a failing
// row operation) leaves every index as it was, an update changes only the
// indexes whose keys differ, and a delete takes all of its row's keys.
// The indexes are read back from the file's bytes by the test-side walker
// (tests/support/key_tree.h) and compared with a model of the rows.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "runtime/wz_sys.h"
#include "tests/engine/insert_fixture.h"
#include "tests/engine/key_model.h"
#include "tests/support/dyn_walker.h"
#include "tests/support/key_tree.h"
#include "tests/support/test_support.h"

namespace {

using engine_test::le_bytes;

uchar* bytes(std::string& s) { return reinterpret_cast<uchar*>(s.data()); }

// Three unique 32-bit keys, one per field.
constexpr const char* kThreeKeys =
    "fields n4 n4 n4; key unique 4@f0; key unique 4@f1; key unique 4@f2";
constexpr uint32_t kIndexes = 3;

std::string row_of(uint32_t a, uint32_t b, uint32_t c) {
  return le_bytes(a, 4) + le_bytes(b, 4) + le_bytes(c, 4);
}
// The rows written by fill(): row i holds i + 1, 1000 + i, 2000 + i.
std::string nth_row(uint32_t i) { return row_of(i + 1, 1000 + i, 2000 + i); }

class RowUndo : public engine_test::InsertTable {
 protected:
  // Writes n rows through nisam_write; the model maps row number to row.
  void fill(uint32_t n) {
    for (uint32_t i = 0; i < n; i++) {
      std::string row = nth_row(i);
      ASSERT_EQ(nisam_write(info_, bytes(row)), 0) << i << ": " << wz_errno;
      ASSERT_EQ(info_->last_pos, position(i));
      model_[i] = row;
    }
  }
  // The keys index k should hold for the model's rows, in index order.
  std::vector<wz_test::TreeKey> expected_keys(uint32_t k) const {
    engine_test::KeyModel keys(&layouts_[k]);
    for (const auto& [row, record] : model_) keys.add(tree_key(k, record, row).segments, row);
    return keys.in_order();
  }
  // The whole index file is sound and every index holds the model's keys.
  void expect_indexes_match_the_model() {
    wz_test::IndexFileCheck check = check_file();
    ASSERT_EQ(check.error, "");
    for (uint32_t k = 0; k < kIndexes; k++)
      EXPECT_EQ(check.trees[k].keys, expected_keys(k)) << "index " << k;
    EXPECT_EQ(share_->state.records, model_.size());
  }
  // Makes row `row` the current row.
  std::string read_row(uint32_t row) {
    std::string rec(share_->base.record_length, '\0');
    EXPECT_EQ(nisam_rrnd(info_, bytes(rec), position(row)), 0) << wz_errno;
    return rec;
  }

  std::map<uint32_t, std::string> model_;
};

// A duplicate on the second index: the first index's key of the new row is
// taken out again, the failure names index 1 and the row holding the key,
// and it is logged with its result.
TEST_F(RowUndo, ADuplicateOnTheSecondIndexTakesTheFirstKeyBack) {
  make(kThreeKeys);
  fill(10);
  const char* saved_log_name = nisam_log_filename;
  const std::string log_name = dir_.file("isam");
  nisam_log_filename = log_name.c_str();
  ASSERT_EQ(nisam_log(1), 0);
  std::string row = row_of(50, 1003, 2050);
  wz_errno = 0;
  EXPECT_EQ(nisam_write(info_, bytes(row)), -1);
  const int error = wz_errno;
  ASSERT_EQ(nisam_log(0), 0);
  nisam_log_filename = saved_log_name;
  EXPECT_EQ(error, ISAM_E_DUPLICATE_KEY);
  EXPECT_EQ(info_->error_key, 1);
  EXPECT_EQ(info_->duplicate_pos, position(3));
  expect_indexes_match_the_model();
  // One write entry: command 1, result 121 at offset 7.
  std::string log = wz_test::read_file(dir_.file("isam.log"));
  ASSERT_EQ(log.size(), 9 + 8 + share_->base.record_length);
  EXPECT_EQ(log[0], 1);
  EXPECT_EQ(engine_test::get_le(log, 7, 2), uint64_t{ISAM_E_DUPLICATE_KEY});

  // The first key is really gone: the same first key with a free second
  // one is written.
  row = row_of(50, 1050, 2050);
  ASSERT_EQ(nisam_write(info_, bytes(row)), 0) << wz_errno;
  model_[10] = row;
  expect_indexes_match_the_model();
}

// An update that changes only the second index's key leaves the pages of
// the other indexes byte for byte as they were.
TEST_F(RowUndo, AnUpdateChangesOnlyTheIndexesWhoseKeysDiffer) {
  make(kThreeKeys);
  fill(20);
  wz_test::IndexFileCheck before = check_file();
  ASSERT_EQ(before.error, "");
  const std::string image_before = image();
  std::string rec = read_row(5);
  std::string row = row_of(6, 1500, 2005);
  ASSERT_EQ(nisam_update(info_, bytes(rec), bytes(row)), 0) << wz_errno;
  model_[5] = row;
  expect_indexes_match_the_model();
  wz_test::IndexFileCheck after = check_file();
  const std::string image_after = image();
  for (uint32_t k : {0u, 2u}) {
    SCOPED_TRACE(testing::Message() << "index " << k);
    ASSERT_EQ(after.trees[k].pages, before.trees[k].pages);
    for (uint64_t page : after.trees[k].pages)
      EXPECT_EQ(image_after.substr(page, keydef_length(k)),
                image_before.substr(page, keydef_length(k)));
  }
  EXPECT_NE(after.trees[1].keys, before.trees[1].keys);
  // The new key reads the row; the old one finds nothing.
  ASSERT_EQ(nisam_rkey(info_, bytes(rec), 1, bytes(row) + 4, 0, ISAM_RKEY_EQUAL), 0);
  EXPECT_EQ(info_->last_pos, position(5));
  EXPECT_EQ(rec, row);
  std::string old_key = le_bytes(1005, 4);
  EXPECT_NE(nisam_rkey(info_, bytes(rec), 1, bytes(old_key), 0, ISAM_RKEY_EQUAL), 0);
  EXPECT_EQ(wz_errno, ISAM_E_KEY_NOT_FOUND);
}

// An update whose new key collides on some index puts back the old keys of
// every index it changed before, and the row stays as it was.
TEST_F(RowUndo, ACollidingUpdateRestoresTheOldKeys) {
  struct {
    const char* what;
    uint32_t a, b, c;  // the new row of row 5
    int32_t error_key;
    uint32_t holder;  // the row holding the colliding key
  } cases[] = {
      {"first index", 4, 1500, 2500, 0, 3},
      {"second index", 600, 1007, 2500, 1, 7},
      {"third index, two changed before", 600, 1500, 2009, 2, 9},
      {"third index, the second unchanged", 600, 1005, 2001, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make(kThreeKeys);
    model_.clear();
    fill(12);
    std::string rec = read_row(5);
    std::string row = row_of(c.a, c.b, c.c);
    wz_errno = 0;
    EXPECT_EQ(nisam_update(info_, bytes(rec), bytes(row)), -1);
    EXPECT_EQ(wz_errno, ISAM_E_DUPLICATE_KEY);
    EXPECT_EQ(info_->error_key, c.error_key);
    EXPECT_EQ(info_->duplicate_pos, position(c.holder));
    expect_indexes_match_the_model();
    EXPECT_EQ(read_row(5), model_[5]);
  }
}

// Without a current row (after a delete) update and delete give 120 and
// change nothing.
TEST_F(RowUndo, ChangesAfterADeleteFindNoCurrentRow) {
  make(kThreeKeys);
  fill(5);
  std::string rec = read_row(2);
  ASSERT_EQ(nisam_delete(info_, bytes(rec)), 0) << wz_errno;
  model_.erase(2);
  std::string row = row_of(70, 1070, 2070);
  wz_errno = 0;
  EXPECT_EQ(nisam_update(info_, bytes(rec), bytes(row)), -1);
  EXPECT_EQ(wz_errno, ISAM_E_KEY_NOT_FOUND);
  wz_errno = 0;
  EXPECT_EQ(nisam_delete(info_, bytes(rec)), -1);
  EXPECT_EQ(wz_errno, ISAM_E_KEY_NOT_FOUND);
  expect_indexes_match_the_model();
}

// Deletes take every key of their rows, through page merges and root
// collapses, and the index file stays sound.
TEST_F(RowUndo, DeletesTakeTheirRowsKeys) {
  make(kThreeKeys);
  fill(400);
  for (uint32_t i = 0; i < 400; i++) {
    if (i % 5 == 0) continue;
    SCOPED_TRACE(testing::Message() << "row " << i);
    std::string rec = read_row(i);
    ASSERT_EQ(nisam_delete(info_, bytes(rec)), 0) << wz_errno;
    model_.erase(i);
    if (i % 97 == 0) expect_indexes_match_the_model();
  }
  expect_indexes_match_the_model();
  // What another open finds.
  open();
  expect_indexes_match_the_model();
}

// A row operation that fails after the keys were changed: the keys are put
// back as they were, whichever change it was.
int failing_write(isam_info*, const uchar*) {
  wz_errno = ISAM_E_DATA_CRASHED;
  return -1;
}
int failing_update(isam_info*, wz_off_t, const uchar*) {
  wz_errno = ISAM_E_DATA_CRASHED;
  return -1;
}
int failing_delete(isam_info*) {
  wz_errno = ISAM_E_DATA_CRASHED;
  return -1;
}

TEST_F(RowUndo, AFailingRowOperationLeavesNoStrayKey) {
  enum class Change { kWrite, kUpdate, kDelete };
  for (Change change : {Change::kWrite, Change::kUpdate, Change::kDelete}) {
    SCOPED_TRACE(static_cast<int>(change));
    make(kThreeKeys);
    model_.clear();
    fill(300);
    std::string rec = read_row(150);
    std::string row = row_of(900, 1900, 2900);
    wz_errno = 0;
    int result = 0;
    switch (change) {
      case Change::kWrite:
        share_->write_record = failing_write;
        result = nisam_write(info_, bytes(row));
        break;
      case Change::kUpdate:
        share_->update_record = failing_update;
        result = nisam_update(info_, bytes(rec), bytes(row));
        break;
      case Change::kDelete:
        share_->delete_record = failing_delete;
        result = nisam_delete(info_, bytes(rec));
        break;
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(wz_errno, ISAM_E_DATA_CRASHED);
    expect_indexes_match_the_model();
    // Reopening puts the row operations back.
    open();
    expect_indexes_match_the_model();
  }
}

// ---------------------------------------------------------------------------
// Every heap request and every file write of a change failing in turn (the
// program's malloc and pwrite are wrapped, tests/CMakeLists.txt), the heap
// running dry at each request in turn, and each write that lengthens a
// file cut short in turn, as the file-size limit cuts it: a change that fails leaves the
// table as it was for every key (each index holds the keys it held, each
// row reads back as it was, the row count stays), with at most blocks of
// the data file that no row reaches, which the block walker reports; from
// the same start the change then succeeds.  The changes run under a write
// lock of the caller: the state is written at its unlock, not by each
// change.  The keys are 60 bytes wide, so that a page holds few of them
// and changes split, balance and merge pages.

// Heap requests that succeed before one fails (-1: none fails); with
// `heap_stays_dry`, every later one fails too.
int failing_request = -1;
bool heap_stays_dry = false;
int requests_refused = 0;
// File writes that succeed before one fails; -1 none.
int failing_pwrite = -1;
int writes_refused = 0;
// Writes to this descriptor (the index file's) are counted.
int counted_fd = -1;
int counted_writes = 0;

extern "C" void* __real_malloc(size_t size);
extern "C" void* __wrap_malloc(size_t size) {
  if (failing_request == 0) {
    if (!heap_stays_dry) failing_request = -1;
    requests_refused++;
    errno = ENOMEM;
    return nullptr;
  }
  if (failing_request > 0) failing_request--;
  return __real_malloc(size);
}
// Writes to `stop_fd` stop part-way: the write `stop_at` from now (0: the
// next one) moves half its bytes and returns that count, as a write does
// that the system cuts short; the runtime's write of the rest then gets 0
// (`stop_error` 0: a short write, which the runtime takes as the file-size
// limit) or fails with `stop_error`.  With `stop_for_good` every write to
// the descriptor after that fails too (EIO, nothing written).
int stop_fd = -1;
int stop_at = -1;
int stop_error = 0;
bool stop_for_good = false;
bool stop_rest_pending = false;
int writes_stopped = 0;

extern "C" ssize_t __real_pwrite(int fd, const void* data, size_t length, off_t pos);
// With `cut_short` only writes that make their file longer count, and the
// failing one makes it half as much longer first, as a write meeting the
// file-size limit does.
bool cut_short = false;
extern "C" ssize_t __wrap_pwrite(int fd, const void* data, size_t length, off_t pos) {
  if (fd == counted_fd) counted_writes++;
  if (fd == stop_fd) {
    if (stop_rest_pending) {
      stop_rest_pending = false;
      errno = stop_error;
      return stop_error ? -1 : 0;
    }
    if (stop_at == 0) {
      stop_at = -1;
      writes_stopped++;
      stop_rest_pending = true;
      return __real_pwrite(fd, data, length / 2, pos);
    }
    if (stop_at > 0) {
      stop_at--;
    } else if (writes_stopped && stop_for_good) {
      errno = EIO;
      return -1;
    }
  }
  off_t end = 0;
  if (cut_short) {
    struct stat status;
    if (fstat(fd, &status) != 0) return -1;
    end = std::max(status.st_size, pos);
    if (pos + static_cast<off_t>(length) <= end) return __real_pwrite(fd, data, length, pos);
  }
  if (failing_pwrite == 0) {
    failing_pwrite = -1;
    writes_refused++;
    if (cut_short) {
      const off_t limit = end + (pos + static_cast<off_t>(length) - end) / 2;
      if (__real_pwrite(fd, data, static_cast<size_t>(limit - pos), pos) < 0) return -1;
      errno = EFBIG;
    } else {
      errno = EIO;
    }
    return -1;
  }
  if (failing_pwrite > 0) failing_pwrite--;
  return __real_pwrite(fd, data, length, pos);
}

// One way of failing, armed at the n-th heap request or file write.
struct Injection {
  const char* what;
  int error;
  bool heap;         // else a file write
  bool dry;          // heap: every later request fails too
  bool short_write;  // write: cut short (see cut_short)

  void arm(int n) const {
    requests_refused = writes_refused = 0;
    if (heap) {
      heap_stays_dry = dry;
      failing_request = n;
    } else {
      cut_short = short_write;
      failing_pwrite = n;
    }
  }
  // True when it refused something.
  bool disarm() const {
    failing_request = failing_pwrite = -1;
    heap_stays_dry = cut_short = false;
    return requests_refused + writes_refused > 0;
  }
};
const Injection kInjections[] = {
    {"heap request", ENOMEM, true, false, false},
    {"heap dry from request", ENOMEM, true, true, false},
    {"write", EIO, false, false, false},
    {"write cut short", EFBIG, false, false, true},
};

struct FailingCase {
  const char* name;
  const char* description;  // three unique 32-bit keys, then a text
  bool dynamic;
};

class FailingChanges : public RowUndo, public ::testing::WithParamInterface<FailingCase> {
 protected:
  // A row of keys k + 1, 1000 + k, 2000 + k (each in a field of
  // kKeyField bytes) and a text of `length` letters (the rest spaces).
  std::string row(uint32_t k, size_t length) const {
    const size_t text = share_->base.record_length - kIndexes * kKeyField;
    std::string t(std::min(length, text), static_cast<char>('a' + (k + length) % 26));
    t.resize(text, ' ');
    return key_field(k + 1) + key_field(1000 + k) + key_field(2000 + k) + t;
  }
  static std::string key_field(uint32_t value) {
    std::string field = le_bytes(value, 4);
    field.resize(kKeyField, '-');
    return field;
  }
  static constexpr size_t kKeyField = 60;
  wz_off_t pos_of(uint32_t row) const { return rows_.at(row); }
  // Fixed rows: the row's number in the data file; dynamic rows: its
  // position.
  uint32_t data_pointer(uint32_t row) const {
    const wz_off_t pos = pos_of(row);
    return static_cast<uint32_t>(GetParam().dynamic ? pos : pos / share_->base.record_length);
  }

  // The table as the model has it: every index, every row read back by
  // position, the row count; dynamic rows: the block walker finds the
  // counters right and every row's chain, and nothing wrong but blocks no
  // row reaches.
  void expect_the_model() {
    wz_test::IndexFileCheck check = check_file();
    ASSERT_EQ(check.error, "");
    for (uint32_t k = 0; k < kIndexes; k++) {
      engine_test::KeyModel keys(&layouts_[k]);
      for (const auto& [row, record] : model_)
        keys.add(tree_key(k, record, row).segments, data_pointer(row));
      EXPECT_TRUE(check.trees[k].keys == keys.in_order()) << "index " << k;
    }
    EXPECT_EQ(share_->state.records, model_.size());
    for (const auto& [row, record] : model_) {
      std::string got(record.size(), '\0');
      ASSERT_EQ(nisam_rrnd(info_, bytes(got), pos_of(row)), 0) << "row " << row << ": " << wz_errno;
      EXPECT_EQ(got, record) << "row " << row;
    }
    if (!GetParam().dynamic) return;
    const isam_state& s = share_->state;
    wz_test::DynWalk walk = wz_test::walk_dynamic_file(
        wz_test::read_file(data_file()),
        wz_test::DynCounters{s.data_file_length, s.delete_link, s.deleted, s.empty_bytes});
    for (const std::string& problem : walk.problems)
      EXPECT_NE(problem.find("continues no row"), std::string::npos) << problem;
    for (const auto& [row, record] : model_)
      EXPECT_EQ(walk.rows.count(static_cast<uint64_t>(pos_of(row))), 1u) << "row " << row;
  }

  std::map<uint32_t, wz_off_t> rows_;  // row -> position
};

TEST_P(FailingChanges, EachRequestAndEachWriteFailingInTurnLeavesTheTableAsItWas) {
  make(GetParam().description);
  ASSERT_EQ(nisam_lock_database(info_, ISAM_LOCK_WRITE), 0);
  uint32_t next = 0;
  for (; next < 120; next++) {
    std::string r = row(next, 10 + (next * 37) % 250);
    ASSERT_EQ(nisam_write(info_, bytes(r)), 0) << wz_errno;
    rows_[next] = info_->last_pos;
    model_[next] = r;
  }
  // Holes in the data file for new rows and longer ones.
  for (uint32_t i : {3u, 17u, 29u}) {
    std::string rec(share_->base.record_length, '\0');
    ASSERT_EQ(nisam_rrnd(info_, bytes(rec), pos_of(i)), 0);
    ASSERT_EQ(nisam_delete(info_, bytes(rec)), 0) << wz_errno;
    model_.erase(i);
    rows_.erase(i);
  }

  enum class Kind { kWrite, kUpdate, kDelete };
  struct Change {
    const char* what;
    Kind kind;
    uint32_t row;   // updates and deletes (each injection the next row)
    uint32_t keys;  // writes and updates: the new row's keys (0: a new row's or the row's own)
    size_t length;  // writes and updates: the new text's letters
    int error;      // what the change gives when nothing is made to fail
  };
  const Change changes[] = {
      {"a short new row", Kind::kWrite, 0, 0, 5, 0},
      {"a long new row", Kind::kWrite, 0, 0, 250, 0},
      {"a row grown", Kind::kUpdate, 5, 0, 250, 0},
      {"a row shrunk", Kind::kUpdate, 8, 0, 3, 0},
      {"a row grown with new keys", Kind::kUpdate, 12, 612, 240, 0},
      {"a row shrunk with new keys", Kind::kUpdate, 20, 620, 1, 0},
      {"a new row whose last key is taken", Kind::kWrite, 0, 0, 100, ISAM_E_DUPLICATE_KEY},
      {"an update whose last key is taken", Kind::kUpdate, 22, 0, 100, ISAM_E_DUPLICATE_KEY},
      {"a row deleted (grown above: several blocks)", Kind::kDelete, 5, 0, 0, 0},
  };
  int failed = 0;
  // Whether some change wrote more pages of the index file than it changed
  // keys (a split, a balance or a merge), so that writes failed in the
  // middle of one key's change.
  bool several_pages = false;
  counted_fd = share_->index_fd;
  for (const Change& change : changes) {
    for (const Injection& inject : kInjections) {
      // A change whose key is taken writes only to take its keys back; a
      // write refused then leaves what was refused (the undo stops).
      if (change.error && inject.error != ENOMEM) continue;
      // Each injection changes a row, and takes keys, of its own.
      Change c = change;
      const auto turn = static_cast<uint32_t>(&inject - kInjections);
      if (c.kind != Kind::kWrite) c.row += turn;
      if (c.keys) c.keys += turn;
      const std::string index_before = image(), data_before = wz_test::read_file(data_file());
      const isam_state state = share_->state;
      const auto model_before = model_;
      const auto rows_before = rows_;
      for (int n = 0;; n++) {
        SCOPED_TRACE(testing::Message() << c.what << ", " << inject.what << " " << n);
        std::string old(share_->base.record_length, '\0');
        if (c.kind != Kind::kWrite) {
          ASSERT_EQ(nisam_rrnd(info_, bytes(old), pos_of(c.row)), 0);
        }
        const uint32_t k = c.keys ? c.keys : c.kind == Kind::kWrite ? next : c.row;
        std::string r = row(k, c.length);
        if (c.error == ISAM_E_DUPLICATE_KEY)  // row 1's last key
          r.replace(2 * kKeyField, kKeyField, key_field(2000 + 1));
        wz_errno = 0;
        counted_writes = 0;
        inject.arm(n);
        int result;
        switch (c.kind) {
          case Kind::kWrite:
            result = nisam_write(info_, bytes(r));
            break;
          case Kind::kUpdate:
            result = nisam_update(info_, bytes(old), bytes(r));
            break;
          default:
            result = nisam_delete(info_, bytes(old));
            break;
        }
        const int error = wz_errno;
        if (!inject.disarm()) {
          ASSERT_EQ(result, c.error ? -1 : 0) << error;
          const int key_changes =
              c.kind != Kind::kUpdate ? int{kIndexes} : c.keys ? 2 * int{kIndexes} : 0;
          if (!c.error && counted_writes > key_changes) several_pages = true;
          if (c.error) {
            EXPECT_EQ(error, c.error);
          } else if (c.kind == Kind::kWrite) {
            rows_[next] = info_->last_pos;
            model_[next++] = r;
          } else if (c.kind == Kind::kUpdate) {
            model_[c.row] = r;
          } else {
            model_.erase(c.row);
            rows_.erase(c.row);
          }
          ASSERT_NO_FATAL_FAILURE(expect_the_model());
          break;
        }
        failed++;
        if (result == 0) {
          // A delete stands once the row's first block is freed; a later
          // block it could not free continues no row.
          ASSERT_TRUE(c.kind == Kind::kDelete && GetParam().dynamic) << error;
          model_.erase(c.row);
          rows_.erase(c.row);
        } else {
          ASSERT_EQ(result, -1);
          EXPECT_TRUE(error == inject.error || error == c.error) << error;
        }
        ASSERT_NO_FATAL_FAILURE(expect_the_model());
        // Back to where the change started.
        wz_test::write_file(index_file(), index_before);
        wz_test::write_file(data_file(), data_before);
        share_->state = state;
        model_ = model_before;
        rows_ = rows_before;
      }
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  counted_fd = -1;
  EXPECT_GT(failed, 0);
  EXPECT_TRUE(several_pages);
  ASSERT_EQ(nisam_lock_database(info_, ISAM_LOCK_NONE), 0);
}

// An update rewrites its row in place: a fixed row's slot, a dynamic row's
// first block (where its keys point).  A write that stops part-way leaves
// the new row's first bytes over the old row's last ones, which read as a
// row (fixed rows carry no checksum).  Whichever write of the update to
// the data file stops, and however (a short write, the file-size limit, an
// I/O error), the old row is put back: the data file is byte for byte as
// it was, every row and key as the model has them, and the update fails
// with the write's error.  When the rewrite of the row stops and the
// writes after it fail too, the update says the row may be damaged (127).
TEST_P(FailingChanges, ARewriteInPlaceStoppedPartWayPutsTheOldRowBack) {
  struct Change {
    const char* what;
    uint32_t row;
    uint32_t keys;  // the new row's keys, 0: the row's own
    size_t length;  // the new text's letters
  };
  const Change changes[] = {
      {"the text shortened", 5, 0, 120},
      {"the text grown (dynamic: past its first block)", 1, 0, 250},
      {"new keys", 8, 608, 60},
      {"the text grown within its block (dynamic: over the block's zero tail)", 12, 0, 25},
  };
  struct Stop {
    const char* what;
    int error;     // of the write of the rest (0: it moves nothing)
    int reported;  // the update's error
  };
  const Stop stops[] = {
      {"a short write", 0, EFBIG},
      {"the file-size limit", EFBIG, EFBIG},
      {"an I/O error", EIO, EIO},
  };
  make(GetParam().description);
  ASSERT_EQ(nisam_lock_database(info_, ISAM_LOCK_WRITE), 0);
  for (uint32_t i = 0; i < 20; i++) {
    std::string r = row(i, 10 + (i * 37) % 250);
    ASSERT_EQ(nisam_write(info_, bytes(r)), 0) << wz_errno;
    rows_[i] = info_->last_pos;
    model_[i] = r;
  }
  // Row 12 shrunk: a dynamic row's first block keeps room behind it.
  std::string old(share_->base.record_length, '\0');
  ASSERT_EQ(nisam_rrnd(info_, bytes(old), pos_of(12)), 0);
  model_[12] = row(12, 5);
  ASSERT_EQ(nisam_update(info_, bytes(old), bytes(model_[12])), 0) << wz_errno;
  const std::string index_before = image(), data_before = wz_test::read_file(data_file());
  const isam_state state = share_->state;
  // The data file's bytes but for the contents of the deleted blocks
  // behind their 8-byte headers (the piece cut off row 12's block), which
  // no one reads: a row's part written into such a block is taken back by
  // its header alone.
  std::vector<wz_test::DynBlock> holes;
  if (GetParam().dynamic) {
    const wz_test::DynWalk walk = wz_test::walk_dynamic_file(
        data_before, wz_test::DynCounters{state.data_file_length, state.delete_link, state.deleted,
                                          state.empty_bytes});
    ASSERT_EQ(walk.problems, std::vector<std::string>{});
    for (const wz_test::DynBlock& block : walk.blocks)
      if (block.type == 0) holes.push_back(block);
  }
  auto data_but_holes = [&](std::string image) {
    for (const wz_test::DynBlock& hole : holes)
      if (hole.pos + hole.length <= image.size())
        image.replace(hole.pos + 8, hole.length - 8, hole.length - 8, '.');
    return image;
  };
  auto back_to_the_start = [&] {
    wz_test::write_file(index_file(), index_before);
    wz_test::write_file(data_file(), data_before);
    share_->state = state;
  };
  for (const Change& c : changes) {
    std::string r = row(c.keys ? c.keys : c.row, c.length);
    // The update's writes to the data file; the row's rewrite is the last
    // (no old row here has later blocks to free after it).
    ASSERT_EQ(nisam_rrnd(info_, bytes(old), pos_of(c.row)), 0);
    counted_fd = info_->data_fd;
    counted_writes = 0;
    ASSERT_EQ(nisam_update(info_, bytes(old), bytes(r)), 0) << wz_errno;
    counted_fd = -1;
    const int writes = counted_writes;
    ASSERT_GT(writes, 0);
    back_to_the_start();
    for (const Stop& stop : stops) {
      for (const bool later_writes_fail : {false, true}) {
        for (int n = later_writes_fail ? writes - 1 : 0; n < writes; n++) {
          SCOPED_TRACE(testing::Message() << c.what << ", " << stop.what << " at write " << n
                                          << (later_writes_fail ? ", later writes failing" : ""));
          ASSERT_EQ(nisam_rrnd(info_, bytes(old), pos_of(c.row)), 0);
          ASSERT_EQ(old, model_[c.row]);
          writes_stopped = 0;
          stop_error = stop.error;
          stop_for_good = later_writes_fail;
          stop_at = n;
          stop_fd = info_->data_fd;
          wz_errno = 0;
          const int result = nisam_update(info_, bytes(old), bytes(r));
          const int error = wz_errno;
          stop_fd = stop_at = -1;
          stop_rest_pending = stop_for_good = false;
          ASSERT_EQ(writes_stopped, 1);
          EXPECT_EQ(result, -1);
          if (later_writes_fail) {
            EXPECT_EQ(error, ISAM_E_DATA_CRASHED);
          } else {
            EXPECT_EQ(error, stop.reported);
            EXPECT_TRUE(data_but_holes(wz_test::read_file(data_file())) ==
                        data_but_holes(data_before));
            EXPECT_EQ(share_->state.data_file_length, state.data_file_length);
            EXPECT_EQ(share_->state.delete_link, state.delete_link);
            EXPECT_EQ(share_->state.deleted, state.deleted);
            EXPECT_EQ(share_->state.empty_bytes, state.empty_bytes);
            ASSERT_NO_FATAL_FAILURE(expect_the_model());
          }
          back_to_the_start();
          if (HasFailure()) return;
        }
      }
    }
  }
  ASSERT_EQ(nisam_lock_database(info_, ISAM_LOCK_NONE), 0);
}

// A new dynamic row whose continuations fill many short holes of the
// delete chain, more than the placement's record of taken blocks holds
// before it grows: its heap request, and each write, failing in turn
// leaves the counters as they were and the data file with the same rows
// and nothing the block walker finds wrong (the holes' contents behind
// their headers may differ).
TEST_F(RowUndo, ARowOverManyHolesGivesThemAllBack) {
  make("fields n4 e200; key unique 4@f0");
  // The state is written at the unlock, not by each change.
  ASSERT_EQ(nisam_lock_database(info_, ISAM_LOCK_WRITE), 0);
  std::vector<wz_off_t> positions;
  for (uint32_t i = 0; i < 60; i++) {
    std::string row = le_bytes(i + 1, 4) + std::string(1, 'a') + std::string(199, ' ');
    ASSERT_EQ(nisam_write(info_, bytes(row)), 0) << wz_errno;
    positions.push_back(info_->last_pos);
  }
  for (uint32_t i = 0; i < 60; i += 2) {
    std::string rec(share_->base.record_length, '\0');
    ASSERT_EQ(nisam_rrnd(info_, bytes(rec), positions[i]), 0);
    ASSERT_EQ(nisam_delete(info_, bytes(rec)), 0) << wz_errno;
  }
  const uint32_t holes = share_->state.deleted;
  std::string row = le_bytes(500, 4) + std::string(200, 'z');
  int failed = 0;
  for (const bool heap : {true, false}) {
    for (int n = 0;; n++) {
      SCOPED_TRACE(testing::Message() << (heap ? "heap request " : "write ") << n);
      const isam_state state = share_->state;
      auto walk = [&] {
        const isam_state& now = share_->state;
        return wz_test::walk_dynamic_file(
            wz_test::read_file(data_file()),
            wz_test::DynCounters{now.data_file_length, now.delete_link, now.deleted,
                                 now.empty_bytes});
      };
      const wz_test::DynWalk before = walk();
      requests_refused = writes_refused = 0;
      (heap ? failing_request : failing_pwrite) = n;
      const int result = nisam_write(info_, bytes(row));
      failing_request = failing_pwrite = -1;
      if (requests_refused + writes_refused == 0) {
        ASSERT_EQ(result, 0) << wz_errno;
        // The row took more holes than the record holds inline.
        EXPECT_LT(share_->state.deleted + 8, holes);
        break;
      }
      failed++;
      ASSERT_EQ(result, -1);
      const wz_test::DynWalk after = walk();
      EXPECT_EQ(after.problems, std::vector<std::string>{});
      EXPECT_TRUE(after.rows == before.rows);
      EXPECT_EQ(share_->state.delete_link, state.delete_link);
      EXPECT_EQ(share_->state.deleted, state.deleted);
      EXPECT_EQ(share_->state.empty_bytes, state.empty_bytes);
      EXPECT_EQ(share_->state.data_file_length, state.data_file_length);
      if (HasFailure()) return;
    }
    if (!heap) break;
    // Again from the holes.
    std::string rec(share_->base.record_length, '\0');
    ASSERT_EQ(nisam_rrnd(info_, bytes(rec), info_->last_pos), 0);
    ASSERT_EQ(nisam_delete(info_, bytes(rec)), 0) << wz_errno;
  }
  EXPECT_GT(failed, 0);
  ASSERT_EQ(nisam_lock_database(info_, ISAM_LOCK_NONE), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, FailingChanges,
    ::testing::Values(FailingCase{"fixed",
                                  "fields n60 n60 n60 n250; key unique 2@f0; key unique 2@f1; "
                                  "key unique 2@f2",
                                  false},
                      FailingCase{"dynamic",
                                  "fields n60 n60 n60 e250; key unique 2@f0; key unique 2@f1; "
                                  "key unique 2@f2",
                                  true}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace

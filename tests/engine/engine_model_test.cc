// The public engine against a model (tests/engine/engine_model.h): seeded,
// replayable runs of writes, updates, deletes, reads by key in every read
// mode (whole values and leading parts), reads by position and in
// sequence, walks in key order both ways, table locks, and close and
// re-open, on fixed-row and dynamic-row tables (stripped, skip-zero and
// blob fields) with indexes of every kind the tests' model orders: unique
// u32, space-packed text, descending i32, i16 + binary, prefix-packed
// text, numeric text, and none.  Some runs alternate between two handles
// of one table; some log every operation, and the log read back by the
// engine's log decoder must list exactly the operations made.
//
// After each step the result (row, error number, error_key, duplicate_pos)
// equals the model's.  Every 250 steps, after each drain and at the end,
// the table's files are checked as a whole: the row count and the other
// state counters (fixed rows exactly, from the model's delete chain;
// dynamic rows against the block walker), the state on disk (read by the
// independent header reader) equal to the state in memory, a sequential
// scan, every index walked both ways and read by the page walker.
//
// The mix forces unique collisions (ids from a small range, ids and keys
// taken from live rows), rows outgrowing their blocks (long text and
// blobs), and twice deletes every row and fills the table again.
//
// WZ_MODEL_STEPS raises the steps per seed, WZ_MODEL_SEED=n runs seed + n
// instead of each case's seed; a failure names seed and step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/key_format.h"
#include "engine/log_format.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "engine/search.h"
#include "runtime/wz_sys.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/engine_model.h"
#include "tests/support/dyn_walker.h"
#include "tests/support/row_maker.h"
#include "tests/support/test_support.h"

namespace {

using engine_model::bytes;
using engine_model::TableModel;

// How the test fills a field (one letter per field of the description):
//   t  short text of a, b, c padded with spaces (many equal keys)
//   P  text with a long common prefix, padded with spaces
//   i  u32 id from 1..600 (unique collisions)
//   N  a whole number -300..300 as text, aligned right
//   4  i32 from -40..40
//   h  i16 from -20..20
//   b  binary of a small alphabet
//   -  the row maker's value
struct ModelCase {
  const char* name;
  const char* description;
  const char* fill;
  uint32_t data_type;
  uint32_t seed;
  bool two_handles;
  bool logging;
};

void PrintTo(const ModelCase& c, std::ostream* out) { *out << c.name; }

uint32_t from_environment(const char* name, uint32_t otherwise) {
  const char* env = std::getenv(name);
  long n = env ? std::strtol(env, nullptr, 10) : 0;
  return n > 0 ? static_cast<uint32_t>(n) : otherwise;
}
uint32_t steps_per_seed() { return from_environment("WZ_MODEL_STEPS", 3000); }
// The seed of a run: the case's own, or WZ_MODEL_SEED added to it.
uint32_t seed_of(const ModelCase& c) { return c.seed + from_environment("WZ_MODEL_SEED", 0); }

using engine_model::LogEntry;

class EngineModel : public engine_test::LoggingEngineTest,
                    public ::testing::WithParamInterface<ModelCase> {
 protected:
  struct Handle {
    isam_info* info = nullptr;
    std::unique_ptr<wz_test::RowMaker> maker;
    int lock = ISAM_LOCK_NONE;
  };

  void SetUp() override {
    LoggingEngineTest::SetUp();
    if (GetParam().logging) {
      ASSERT_EQ(nisam_log(1), 0);
    }
    create(GetParam().description);
    gen_.seed(seed_of(GetParam()));
    handles_.resize(GetParam().two_handles ? 2 : 1);
    for (Handle& h : handles_) ASSERT_NO_FATAL_FAILURE(open(h));
    const isam_share* share = handles_[0].info->share;
    ASSERT_EQ(share->data_type, GetParam().data_type);
    model_ = std::make_unique<TableModel>(share);
    ASSERT_EQ(std::string(GetParam().fill).size(), share->base.fields);
    uint32_t start = 0;
    for (uint32_t i = 0; i < share->base.fields; i++) {
      const uint32_t length =
          share->fields[i].length + (share->fields[i].type == FT_BLOB ? ISAM_BLOB_SLOT : 0);
      fields_.push_back({start, length, GetParam().fill[i]});
      start += length;
    }
    ASSERT_EQ(start, share->base.record_length);
  }
  void TearDown() override {
    for (Handle& h : handles_)
      if (h.info) {
        EXPECT_EQ(nisam_close(h.info), 0);
      }
    LoggingEngineTest::TearDown();
  }

  uint32_t pick(uint32_t n) { return static_cast<uint32_t>(gen_() % n); }
  isam_share* share() { return handles_[0].info->share; }
  bool fixed() const { return GetParam().data_type == ISAM_DATA_FIXED; }
  uint16_t file_id(const Handle& h) const { return static_cast<uint16_t>(h.info->data_fd); }
  void logged(const Handle& h, int command, int result, int64_t value = -1,
              const std::string& record = "") {
    if (GetParam().logging) log_.push_back({command, file_id(h), result, value, record});
  }
  engine_model::RowContent content_of(Handle& h) {
    return [&h](const std::string& rec) { return h.maker->content(rec); };
  }

  void open(Handle& h) {
    h.info = nisam_open(table().c_str(), ISAM_MODE_READ_WRITE, 0);
    ASSERT_NE(h.info, nullptr) << wz_errno;
    h.maker = std::make_unique<wz_test::RowMaker>(h.info, static_cast<uint32_t>(gen_()), 3000);
    h.lock = ISAM_LOCK_NONE;
    logged(h, ISAM_LOG_OPEN, 0);
  }
  void unlock(Handle& h) {
    if (h.lock == ISAM_LOCK_NONE) return;
    ASSERT_EQ(nisam_lock_database(h.info, ISAM_LOCK_NONE), 0);
    h.lock = ISAM_LOCK_NONE;
  }
  void close(Handle& h) {
    ASSERT_NO_FATAL_FAILURE(unlock(h));
    logged(h, ISAM_LOG_CLOSE, -1);
    isam_info* info = h.info;
    h.info = nullptr;
    ASSERT_EQ(nisam_close(info), 0) << wz_errno;
  }
  // Closes one handle, or all of them (the state is then read again from
  // the file), and opens again.
  void reopen(bool all) {
    for (size_t i = 0; i < handles_.size(); i++)
      if (all || i == handles_.size() - 1) {
        ASSERT_NO_FATAL_FAILURE(close(handles_[i]));
      }
    for (Handle& h : handles_)
      if (!h.info) {
        ASSERT_NO_FATAL_FAILURE(open(h));
      }
  }

  static uint32_t id_of(const std::string& rec, uint32_t start) {
    return static_cast<uint32_t>(engine_test::get_le(rec, start, 4));
  }
  const engine_model::ModelRow* some_row() {
    if (model_->size() == 0) return nullptr;
    auto it = model_->rows().begin();
    std::advance(it, pick(static_cast<uint32_t>(model_->size())));
    return &it->second;
  }

  // A new record: the row maker's fields with the key fields chosen from
  // small ranges; 1 in 10 takes one key field of a live row.
  std::string make_record(Handle& h) {
    std::string rec = h.maker->make();
    const engine_model::ModelRow* donor = pick(10) == 0 ? some_row() : nullptr;
    for (const Field& f : fields_) {
      std::string v;
      switch (f.fill) {
        case 't':
          v.assign(f.length, ' ');
          for (uint32_t i = 0, n = pick(5); i < n; i++) v[i] = "abc"[pick(3)];
          break;
        case 'P':
          v = "same-start-" + std::string(pick(4), "xy"[pick(2)]) + "abc"[pick(3)];
          v.resize(f.length, ' ');
          break;
        case 'i':
          v.assign(4, '\0');
          engine_test::put_le(&v, 0, 4, 1 + pick(600));
          break;
        case 'N': {
          std::string n = std::to_string(static_cast<int>(pick(601)) - 300);
          v = std::string(f.length - n.size(), ' ') + n;
          break;
        }
        case '4':
          v.assign(4, '\0');
          engine_test::put_le(&v, 0, 4, static_cast<uint32_t>(static_cast<int>(pick(81)) - 40));
          break;
        case 'h':
          v.assign(2, '\0');
          engine_test::put_le(&v, 0, 2, static_cast<uint16_t>(static_cast<int>(pick(41)) - 20));
          break;
        case 'b':
          v.assign(f.length, '\x55');
          v[0] = "\x00\x7f\xff"[pick(3)];
          v[1] = "\x00\x7f\xff"[pick(3)];
          v[f.length - 1] = "\x01\x02\x03"[pick(3)];
          break;
        default:
          continue;
      }
      rec.replace(f.start, f.length, v);
    }
    std::vector<const Field*> keyed;
    for (const Field& f : fields_)
      if (f.fill != '-') keyed.push_back(&f);
    if (donor && !keyed.empty()) {
      const Field* f = keyed[pick(static_cast<uint32_t>(keyed.size()))];
      rec.replace(f->start, f->length, donor->record, f->start, f->length);
    }
    return rec;
  }

  Handle& some_handle() { return handles_[pick(static_cast<uint32_t>(handles_.size()))]; }
  // A change through h is refused (13, before anything is logged) under
  // its own read lock, and without a lock of its own while its sibling
  // holds only a read lock: the file is then read-locked for the process.
  bool refused(const Handle& h) const {
    if (h.lock == ISAM_LOCK_READ) return true;
    if (h.lock == ISAM_LOCK_WRITE) return false;
    bool read = false, write = false;
    for (const Handle& other : handles_) {
      read |= other.lock == ISAM_LOCK_READ;
      write |= other.lock == ISAM_LOCK_WRITE;
    }
    return read && !write;
  }

  void do_write(Handle& h) {
    if (refused(h)) {
      std::string rec = make_record(h);
      wz_errno = 0;
      ASSERT_EQ(nisam_write(h.info, bytes(rec)), -1);
      ASSERT_EQ(wz_errno, ISAM_E_NOT_ALLOWED);  // refused before anything, not logged
      return;
    }
    std::string rec = make_record(h);
    std::string content = h.maker->content(rec);
    uint32_t index = 0;
    wz_off_t holder = ISAM_NO_POS;
    const bool collides = model_->collision(rec, ISAM_NO_POS, &index, &holder);
    // Fixed rows go into the most recently deleted slot, else at the end.
    const wz_off_t expected =
        free_slots_.empty() ? share()->state.data_file_length : free_slots_.back();
    int result = nisam_write(h.info, bytes(rec));
    if (collides) {
      ASSERT_EQ(result, -1);
      ASSERT_EQ(wz_errno, ISAM_E_DUPLICATE_KEY);
      ASSERT_EQ(h.info->error_key, static_cast<int>(index));
      ASSERT_EQ(h.info->duplicate_pos, holder);
      logged(h, ISAM_LOG_WRITE, ISAM_E_DUPLICATE_KEY, -1, rec);
      collisions_.insert(index);
      return;
    }
    ASSERT_EQ(result, 0) << wz_errno;
    logged(h, ISAM_LOG_WRITE, 0, h.info->last_pos, rec);
    if (fixed()) {
      ASSERT_EQ(h.info->last_pos, expected);
      if (!free_slots_.empty()) free_slots_.pop_back();
    }
    ASSERT_TRUE(model_->add(h.info->last_pos, rec, content)) << "a live row was overwritten";
  }

  // Reads a live row by position; its position.
  wz_off_t read_some(Handle& h, std::string* rec) {
    auto it = model_->rows().begin();
    std::advance(it, pick(static_cast<uint32_t>(model_->size())));
    rec->assign(model_->record_length(), '\0');
    EXPECT_EQ(nisam_rrnd(h.info, bytes(*rec), it->first), 0) << wz_errno;
    EXPECT_EQ(h.maker->content(*rec), it->second.content);
    return it->first;
  }

  void do_update(Handle& h) {
    std::string old;
    const wz_off_t pos = read_some(h, &old);
    ASSERT_FALSE(::testing::Test::HasFailure());
    std::string rec = make_record(h);
    const uint32_t keep = pick(4);
    for (const Field& f : fields_)  // keep one key field, or every one
      if (f.fill != '-' && (keep == 0 || (keep == 1 && f.fill == 'i')))
        rec.replace(f.start, f.length, old, f.start, f.length);
    std::string content = h.maker->content(rec);
    wz_errno = 0;
    int result = nisam_update(h.info, bytes(old), bytes(rec));
    if (refused(h)) {
      ASSERT_EQ(result, -1);
      ASSERT_EQ(wz_errno, ISAM_E_NOT_ALLOWED);
      return;
    }
    uint32_t index = 0;
    wz_off_t holder = ISAM_NO_POS;
    if (model_->collision(rec, pos, &index, &holder)) {
      ASSERT_EQ(result, -1);
      ASSERT_EQ(wz_errno, ISAM_E_DUPLICATE_KEY);
      ASSERT_EQ(h.info->error_key, static_cast<int>(index));
      ASSERT_EQ(h.info->duplicate_pos, holder);
      logged(h, ISAM_LOG_UPDATE, ISAM_E_DUPLICATE_KEY, -1, rec);
      collisions_.insert(index);
      return;
    }
    ASSERT_EQ(result, 0) << wz_errno;
    ASSERT_EQ(h.info->last_pos, pos);
    logged(h, ISAM_LOG_UPDATE, 0, pos, rec);
    ASSERT_TRUE(model_->remove(pos));
    ASSERT_TRUE(model_->add(pos, rec, content));
  }

  void do_delete(Handle& h) {
    std::string old;
    const wz_off_t pos = read_some(h, &old);
    ASSERT_FALSE(::testing::Test::HasFailure());
    wz_errno = 0;
    int result = nisam_delete(h.info, bytes(old));
    if (refused(h)) {
      ASSERT_EQ(result, -1);
      ASSERT_EQ(wz_errno, ISAM_E_NOT_ALLOWED);
      return;
    }
    ASSERT_EQ(result, 0) << wz_errno;
    logged(h, ISAM_LOG_DELETE, 0, pos);
    ASSERT_TRUE(model_->remove(pos));
    if (fixed()) free_slots_.push_back(pos);
    if (pick(4) == 0) {
      // No current row now: both changes refuse at once, unlogged.
      wz_errno = 0;
      ASSERT_EQ(nisam_delete(h.info, bytes(old)), -1);
      ASSERT_EQ(wz_errno, ISAM_E_KEY_NOT_FOUND);
      ASSERT_EQ(nisam_update(h.info, bytes(old), bytes(old)), -1);
      ASSERT_EQ(wz_errno, ISAM_E_KEY_NOT_FOUND);
    }
  }

  // A search value for index k: from a live row or a new record, whole
  // (length 0 or the full width) or a leading part.
  void search_value(Handle& h, uint32_t k, std::string* value, uint32_t* length) {
    const engine_model::ModelRow* row = pick(3) ? some_row() : nullptr;
    const std::string source = row ? row->record : make_record(h);
    const wz_test::KeyLayout& layout = model_->layout(k);
    *value = wz_test::search_value(layout, source);
    const std::vector<uint32_t> parts = engine_test::ReadModel::leading_parts(layout);
    const uint32_t roll = pick(3);
    *length = roll == 0 && !parts.empty() ? parts[pick(static_cast<uint32_t>(parts.size()))]
              : roll == 1                 ? engine_model::value_width(layout)
                                          : 0;
    if (*length) value->resize(*length);
  }

  void do_read_key(Handle& h) {
    if (model_->indexes() == 0) {
      std::string rec(model_->record_length(), '\0');
      wz_errno = 0;
      ASSERT_EQ(nisam_rkey(h.info, bytes(rec), 0, bytes(rec), 0, ISAM_RKEY_EQUAL), -1);
      ASSERT_EQ(wz_errno, ISAM_E_WRONG_INDEX);
      return;
    }
    const uint32_t k = pick(model_->indexes());
    const int mode = static_cast<int>(pick(ISAM_RKEY_MODES));
    std::string value;
    uint32_t length = 0;
    search_value(h, k, &value, &length);
    ASSERT_NO_FATAL_FAILURE(
        engine_model::check_read_key(h.info, *model_, content_of(h), k, value, length, mode));
    reads_.insert(mode * 2 + (h.info->last_pos != ISAM_NO_POS));
  }

  // Every read mode on every index of the emptied table finds nothing.
  void read_empty(Handle& h) {
    for (uint32_t k = 0; k < model_->indexes(); k++)
      for (int mode = 0; mode < ISAM_RKEY_MODES; mode++) {
        std::string value;
        uint32_t length = 0;
        search_value(h, k, &value, &length);
        ASSERT_NO_FATAL_FAILURE(
            engine_model::check_read_key(h.info, *model_, content_of(h), k, value, length, mode));
        reads_.insert(mode * 2);
      }
  }

  // A walk of a few keys both ways from a key found by a read, or from
  // either end, each key the model's neighbour of the one before.
  void do_walk_steps(Handle& h) {
    if (model_->indexes() == 0) return;
    const uint32_t k = pick(model_->indexes());
    const std::vector<wz_test::TreeKey>& order = model_->in_order(k);
    const bool lock = h.lock == ISAM_LOCK_NONE;
    if (lock) {
      ASSERT_EQ(nisam_lock_database(h.info, ISAM_LOCK_READ), 0);
    }
    isam_keydef* keydef = &share()->keydefs[k];
    const wz_off_t root = isam_link_pos(share()->state.key_root[k]);
    int result;
    const uint32_t start = pick(3);
    if (start == 2) {
      std::string value;
      uint32_t length = 0;
      search_value(h, k, &value, &length);
      std::string rec(model_->record_length(), '\0');
      result = nisam_rkey(h.info, bytes(rec), static_cast<int>(k), bytes(value), length,
                          static_cast<int>(pick(ISAM_RKEY_MODES)));
    } else {
      result = start ? _nisam_search_first(h.info, keydef, root)
                     : _nisam_search_last(h.info, keydef, root);
      EXPECT_EQ(result == 0, !order.empty());
    }
    size_t at = order.size();
    for (size_t i = 0; result == 0 && i < order.size(); i++)
      if (model_->position(order[i].data_pointer) == h.info->last_pos) at = i;
    EXPECT_TRUE(result != 0 || at < order.size()) << "no key of the row at " << h.info->last_pos;
    for (uint32_t n = 1 + pick(40); result == 0 && at < order.size() && n > 0; n--) {
      const bool forward = pick(2);
      result = _nisam_search_next(h.info, keydef, h.info->last_key,
                                  forward ? ISAM_SF_BIGGER : ISAM_SF_SMALLER, root);
      const size_t next = forward ? at + 1 : at - 1;  // wraps below 0
      if (next >= order.size()) {
        EXPECT_NE(result, 0) << (forward ? "a key after the last" : "a key before the first");
        EXPECT_EQ(wz_errno, ISAM_E_KEY_NOT_FOUND);
        break;
      }
      EXPECT_EQ(result, 0) << wz_errno;
      EXPECT_EQ(h.info->last_pos, model_->position(order[next].data_pointer));
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.info->last_key),
                            order[next].segments.size()),
                order[next].segments);
      if (::testing::Test::HasFailure()) break;
      at = next;
      walk_steps_++;
    }
    if (lock) {
      EXPECT_EQ(nisam_lock_database(h.info, ISAM_LOCK_NONE), 0);
    }
  }

  // Reads by position: a live row and the rows after it in sequence, a
  // deleted fixed slot, past the end.
  void do_read_position(Handle& h) {
    std::string rec(model_->record_length(), '\0');
    const uint32_t roll = pick(4);
    if (roll == 0) {
      wz_errno = 0;
      ASSERT_EQ(nisam_rrnd(h.info, bytes(rec), share()->state.data_file_length), -1);
      ASSERT_EQ(wz_errno, ISAM_E_END_OF_FILE);
    } else if (roll == 1 && !free_slots_.empty()) {
      wz_errno = 0;
      ASSERT_EQ(nisam_rrnd(h.info, bytes(rec), free_slots_[pick(
                                                    static_cast<uint32_t>(free_slots_.size()))]),
                1);
      ASSERT_EQ(wz_errno, ISAM_E_ROW_DELETED);
    } else if (model_->size() > 0) {
      wz_off_t pos = read_some(h, &rec);
      ASSERT_FALSE(::testing::Test::HasFailure());
      // Then on in sequence: fixed rows slot by slot (a deleted slot gives 1
      // and 134), dynamic rows on to the next row, deleted blocks skipped.
      const wz_off_t end = share()->state.data_file_length;
      for (uint32_t n = pick(6); n > 0; n--) {
        wz_off_t next = end;
        int want = -1;
        if (fixed()) {
          next = pos + model_->record_length();
          want = next >= end ? -1 : model_->holds(next) ? 0 : 1;
        } else if (auto it = model_->rows().upper_bound(pos); it != model_->rows().end()) {
          next = it->first;
          want = 0;
        }
        wz_errno = 0;
        ASSERT_EQ(nisam_rrnd(h.info, bytes(rec), ISAM_NO_POS), want) << "after the row at " << pos;
        if (want < 0) {
          ASSERT_EQ(wz_errno, ISAM_E_END_OF_FILE);
          break;
        }
        if (want == 1) {
          ASSERT_EQ(wz_errno, ISAM_E_ROW_DELETED);
        } else {
          ASSERT_EQ(h.info->last_pos, next);
          ASSERT_EQ(h.maker->content(rec), model_->row(next).content);
        }
        pos = next;
      }
    }
  }

  // A whole scan, half of the time through the record read cache (refused
  // with 13 on a dynamic table through a handle without a lock).
  void do_scan(Handle& h) {
    const bool cache = pick(2);
    if (cache) {
      const bool refuse = !fixed() && h.lock == ISAM_LOCK_NONE;
      wz_errno = 0;
      const int result = nisam_extra(h.info, ISAM_EXTRA_READ_CACHE);
      logged(h, ISAM_LOG_EXTRA, result, ISAM_EXTRA_READ_CACHE);
      ASSERT_EQ(result, refuse ? 1 : 0);
      if (refuse) {
        ASSERT_EQ(wz_errno, ISAM_E_NOT_ALLOWED);
      }
    }
    const bool same = engine_model::scan(h.info, content_of(h)) == model_->contents();
    logged(h, ISAM_LOG_EXTRA, 0, ISAM_EXTRA_RESET_POSITION);
    ASSERT_TRUE(same) << "the scan differs from the model";
    if (cache) {
      ASSERT_EQ(nisam_extra(h.info, ISAM_EXTRA_NO_CACHE), 0);
      logged(h, ISAM_LOG_EXTRA, 0, ISAM_EXTRA_NO_CACHE);
    }
  }

  // Takes a read or write lock on a handle that holds none, else gives it
  // back.  Under a read lock the handle's changes are refused; the other
  // handle goes on changing the table, seen through the shared state.
  void do_lock(Handle& h) {
    if (h.lock != ISAM_LOCK_NONE) {
      ASSERT_NO_FATAL_FAILURE(unlock(h));
      return;
    }
    const int type = pick(2) ? ISAM_LOCK_READ : ISAM_LOCK_WRITE;
    ASSERT_EQ(nisam_lock_database(h.info, type), 0);
    h.lock = type;
    locks_++;
  }

  void check_files();
  void check_log();

  struct Field {
    uint32_t start, length;
    char fill;
  };
  std::mt19937 gen_;
  std::vector<Handle> handles_;
  std::unique_ptr<TableModel> model_;
  std::vector<Field> fields_;
  std::vector<wz_off_t> free_slots_;  // fixed rows: the delete chain, head last
  std::vector<LogEntry> log_;
  std::set<uint32_t> collisions_;     // unique indexes that collided
  std::set<int> reads_;               // read mode x found
  uint32_t walk_steps_ = 0, locks_ = 0;
};

void EngineModel::check_files() {
  for (Handle& h : handles_) ASSERT_NO_FATAL_FAILURE(unlock(h));
  Handle& h = some_handle();
  const isam_state& s = share()->state;
  ASSERT_EQ(s.records, model_->size());
  if (fixed()) {
    const uint32_t length = model_->record_length();
    ASSERT_EQ(s.deleted, free_slots_.size());
    ASSERT_EQ(s.empty_bytes, free_slots_.size() * length);
    ASSERT_EQ(s.data_file_length, (model_->size() + free_slots_.size()) * length);
    ASSERT_EQ(s.split, s.data_file_length / length);
    ASSERT_EQ(s.delete_link, free_slots_.empty() ? ISAM_NO_LINK : free_slots_.back());
  }
  const std::string index_image = wz_test::read_file(index_file());
  const std::string data_image = wz_test::read_file(data_file());
  // No lock is held: the file's state is the one in memory.  The state
  // block from byte 16: records, deleted, delete_link, key_file_length,
  // data_file_length, split, empty_bytes (u32 each), then from byte 56 the
  // roots of the indexes.
  const uint32_t counters[] = {s.records,          s.deleted, s.delete_link, s.key_file_length,
                               s.data_file_length, s.split,   s.empty_bytes};
  for (size_t i = 0; i < std::size(counters); i++)
    ASSERT_EQ(engine_test::get_le(index_image, 16 + 4 * i, 4), counters[i]) << "counter " << i;
  for (uint32_t k = 0; k < model_->indexes(); k++)
    ASSERT_EQ(engine_test::get_le(index_image, 56 + 4 * k, 4), s.key_root[k]) << "root " << k;
  ASSERT_GE(index_image.size(), s.key_file_length);
  ASSERT_GE(data_image.size(), s.data_file_length);

  ASSERT_NO_FATAL_FAILURE(do_scan(h));
  for (uint32_t k = 0; k < model_->indexes(); k++)
    for (bool forward : {true, false})
      ASSERT_NO_FATAL_FAILURE(engine_model::check_walk(h.info, *model_, k, forward));
  ASSERT_NO_FATAL_FAILURE(engine_model::check_index_file(*model_, s, index_image));
  if (fixed()) return;
  wz_test::DynCounters c{s.data_file_length, s.delete_link, s.deleted, s.empty_bytes};
  wz_test::DynWalk w = wz_test::walk_dynamic_file(data_image, c);
  ASSERT_TRUE(w.problems.empty()) << w.problems[0];
  ASSERT_EQ(w.rows.size(), model_->size());
  for (const auto& [pos, packed] : w.rows)
    ASSERT_TRUE(model_->holds(static_cast<wz_off_t>(pos))) << pos;
}

// The log as the engine's decoder reads it equals the operations made.
void EngineModel::check_log() {
  std::vector<LogEntry> got;
  ASSERT_NO_FATAL_FAILURE(
      engine_model::read_log(wz_test::read_file(log_file()), model_->record_length(), &got));
  ASSERT_EQ(got.size(), log_.size());
  for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i], log_[i]) << "log entry " << i;
}

TEST_P(EngineModel, RandomOperationsMatchTheModel) {
  const uint32_t steps = steps_per_seed();
  // Two stretches delete everything: at a third and two thirds of the run.
  const uint32_t drain[] = {steps / 3, 2 * steps / 3};
  uint32_t most = 0, emptied = 0;
  bool draining = false;
  for (uint32_t step = 0; step < steps; step++) {
    SCOPED_TRACE("seed " + std::to_string(seed_of(GetParam())) + ", step " + std::to_string(step));
    if (step == drain[0] || step == drain[1]) draining = true;
    Handle& h = some_handle();
    const uint32_t roll = pick(100);
    if (draining) {
      if (model_->size() == 0) {
        draining = false;
        emptied++;
        ASSERT_NO_FATAL_FAILURE(check_files());
        ASSERT_NO_FATAL_FAILURE(read_empty(h));
        continue;
      }
      ASSERT_NO_FATAL_FAILURE(unlock(h));
      ASSERT_NO_FATAL_FAILURE(do_delete(h));
    } else if (model_->size() == 0 || roll < 32) {
      ASSERT_NO_FATAL_FAILURE(do_write(h));
    } else if (roll < 47) {
      ASSERT_NO_FATAL_FAILURE(do_update(h));
    } else if (roll < 55) {
      ASSERT_NO_FATAL_FAILURE(do_delete(h));
    } else if (roll < 72) {
      ASSERT_NO_FATAL_FAILURE(do_read_key(h));
    } else if (roll < 78) {
      ASSERT_NO_FATAL_FAILURE(do_walk_steps(h));
    } else if (roll < 90) {
      ASSERT_NO_FATAL_FAILURE(do_read_position(h));
    } else if (roll < 91) {
      ASSERT_NO_FATAL_FAILURE(do_scan(h));
    } else if (roll < 98) {
      ASSERT_NO_FATAL_FAILURE(do_lock(h));
    } else {
      ASSERT_NO_FATAL_FAILURE(reopen(pick(2)));
    }
    ASSERT_FALSE(::testing::Test::HasFailure());  // stop at the first difference
    most = std::max(most, static_cast<uint32_t>(model_->size()));
    if (step % 250 == 249) {
      ASSERT_NO_FATAL_FAILURE(check_files());
    }
  }
  ASSERT_NO_FATAL_FAILURE(reopen(true));
  ASSERT_NO_FATAL_FAILURE(check_files());
  // The run did what it is for: every unique index collided, every read
  // mode found rows and missed, the table filled and was emptied.
  for (uint32_t k = 0; k < model_->indexes(); k++)
    if (model_->unique(k)) {
      EXPECT_EQ(collisions_.count(k), 1u) << "index " << k;
    }
  if (model_->indexes() > 0) {
    std::string missing;
    for (int r = 0; r < 2 * ISAM_RKEY_MODES; r++)
      if (!reads_.count(r)) missing += " " + std::to_string(r);
    EXPECT_EQ(missing, "") << "read mode x 2 + found";
    EXPECT_GT(walk_steps_, 100u);
  }
  EXPECT_GT(locks_, 10u);
  EXPECT_EQ(emptied, 2u);
  EXPECT_GT(most, 100u);
  if (GetParam().logging) {
    for (Handle& h : handles_) ASSERT_NO_FATAL_FAILURE(close(h));
    ASSERT_EQ(nisam_log(0), 0);
    ASSERT_NO_FATAL_FAILURE(check_log());
  }
}

// The first two are the first tables of this test, kept as they were.
constexpr const char* kFixed = "fields n12 n4 n20; key unique 9@f1; key 1@f0s";
constexpr const char* kDynamic = "fields e12 n4 z8 b2 e300 n6; key unique 9@f1; key 1@f0s";
// Unique indexes behind others: a collision takes back the keys before it.
constexpr const char* kFixedKeys =
    "fields n12 n4 n4 n2 n6 n10; key 1@f0s; key 4@f2d; key unique 9@f1; key unique 3@f3 2@f4";
constexpr const char* kDynamicKeys =
    "fields e12 n4 p6 e20 z8 b2 e300 n6; key 1@f0s; key packed 1@f3; key 7@f2s; "
    "key unique 9@f1";
constexpr const char* kFixedNoKey = "fields n8 n4 n24";
constexpr const char* kDynamicNoKey = "fields e10 z8 b2 n4";

INSTANTIATE_TEST_SUITE_P(
    Tables, EngineModel,
    ::testing::Values(
        ModelCase{"fixed_1", kFixed, "ti-", ISAM_DATA_FIXED, 1, false, false},
        ModelCase{"fixed_2", kFixed, "ti-", ISAM_DATA_FIXED, 2, true, true},
        ModelCase{"dynamic_1", kDynamic, "ti----", ISAM_DATA_DYNAMIC, 1, false, true},
        ModelCase{"dynamic_2", kDynamic, "ti----", ISAM_DATA_DYNAMIC, 2, true, false},
        ModelCase{"fixed_keys_1", kFixedKeys, "ti4hb-", ISAM_DATA_FIXED, 1, false, true},
        ModelCase{"fixed_keys_2", kFixedKeys, "ti4hb-", ISAM_DATA_FIXED, 2, true, false},
        ModelCase{"dynamic_keys_1", kDynamicKeys, "tiNP----", ISAM_DATA_DYNAMIC, 1, true, true},
        ModelCase{"dynamic_keys_2", kDynamicKeys, "tiNP----", ISAM_DATA_DYNAMIC, 2, false,
                  false},
        ModelCase{"fixed_no_key", kFixedNoKey, "---", ISAM_DATA_FIXED, 3, true, true},
        ModelCase{"dynamic_no_key", kDynamicNoKey, "----", ISAM_DATA_DYNAMIC, 3, false, true}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace

// Compressed tables against a model: seeded, replayable runs of reads on a
// read-only table whose data file the independent encoder wrote from the
// model's rows (tests/support/pack_encoder.h).  The fields take every kind
// of packing the format has (end and pre spaces with and without their
// flag bits, skip-zero, cut zero bytes, an all-space bit, constants, a
// table of distinct values, always-zero fields, long rows with 2-byte
// length prefixes), and the indexes every kind of key: a unique u32, a
// descending i32, space-packed text, prefix- and space-packed text,
// space-packed numeric text, i16 + binary, prefix-packed binary; one table
// has no index.  The indexes are built by the engine's key insertion or by
// the test-side page writer (tests/support/key_tree.h), and both are
// checked by the independent page walker against the model first.
//
// A run mixes reads by key in every mode with whole values and leading
// parts, key-order walks both ways (from either end or from a key just
// read), reads by position and in sequence (with and without the record
// read cache), mappings of the data file, close and re-open (read-only or
// read-write; no read-write open beside a read-only one), a second handle
// on the same table, and writes, updates and deletes, which a compressed
// table refuses.  Each result (row bytes, error number, position found,
// key found) equals the model's: the rows by position and, per index, a
// std::multimap of key images in index order.  Every few hundred steps a
// whole scan returns exactly the model's rows, every index walked both
// ways equals the model, the row count matches, and both files are still
// byte for byte as written.  Logging is on: the log holds exactly the
// opens, closes and extra operations, and no entry of a refused change.
//
// WZ_MODEL_STEPS raises the steps per seed; a failure names seed and step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/key_format.h"
#include "engine/key_insert.h"
#include "engine/nisam.h"
#include "engine/nisam_pack.h"
#include "engine/nisam_records.h"
#include "engine/search.h"
#include "runtime/wz_sys.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/key_model.h"
#include "tests/engine/pack_fixture.h"
#include "tests/engine/pack_model_rows.h"
#include "tests/engine/read_model.h"
#include "tests/support/key_tree.h"
#include "tests/support/pack_encoder.h"
#include "tests/support/test_support.h"

namespace {

namespace isam_layout = wz_test::isam_layout;

using engine_test::Field;
using engine_test::Kind;
using wz_test::KeyLayout;
using wz_test::KeySegmentLayout;
using wz_test::TreeKey;

uchar* bytes(std::string& s) { return reinterpret_cast<uchar*>(s.data()); }
const uchar* bytes(const std::string& s) { return reinterpret_cast<const uchar*>(s.data()); }

// Trees: 0 bytes of numbers and binary, 1 text, 2 digits, 3 the i16
// values, 4 the constant.
const std::vector<Field> kFields = {
    {Kind::kId, {4, 0, 0, 0, 0, 0}},        // f0
    {Kind::kInt32, {4, 3, 0, 0, 0, 0}},     // f1 skip-zero
    {Kind::kText, {16, 1, 0, 5, 0, 1}},     // f2 end spaces counted
    {Kind::kNumber, {8, 2, 1, 4, 1, 2}},    // f3 leading spaces counted above 1
    {Kind::kSmallInt, {2, 6, 0, 0, 0, 3}},  // f4 distinct values
    {Kind::kBinary, {6, 0, 4, 2, 0, 0}},    // f5 two zero bytes cut
    {Kind::kConstant, {3, 5, 0, 0, 0, 4}},  // f6
    {Kind::kZero, {4, 7, 0, 0, 0, 0}},      // f7
    {Kind::kBytes, {5, 0, 2, 0, 0, 0}},     // f8 all-space bit
    {Kind::kZeroTail, {6, 3, 4, 2, 0, 0}},  // f9 all-zero bit, two zeros cut
};

// The same fields with the text's flag bits both set and the number's
// space count always stored, then a long text whose rows need a 2-byte
// length prefix and a text with leading spaces.
std::vector<Field> long_fields() {
  std::vector<Field> fields = kFields;
  fields[2].packed.flags = 3;
  fields[2].packed.threshold = 2;
  fields[3].packed.flags = 0;
  fields.push_back({Kind::kLongText, {300, 1, 3, 9, 5, 1}});  // f10
  fields.push_back({Kind::kText, {12, 2, 3, 4, 1, 1}});       // f11 leading spaces, both bits
  return fields;
}

constexpr const char* kAllKeys =
    "key unique 9@f0; key 4@f1d; key 1@f2s; key packed 1@f2s; key 7@f3s; key 3@f4 2@f5; "
    "key packed 2@f5";

struct PackCase {
  const char* name;
  std::vector<Field> fields;
  const char* keys;
  bool insert;                 // indexes by key insertion, else by the page writer
  uint32_t pointer_bytes;      // the data file's key pointer width; 0: the narrowest
  uint64_t index_data_length;  // the data length the index is made for; 0: the file's
  uint32_t max_rows;
  uint32_t seed;
};

void PrintTo(const PackCase& c, std::ostream* os) { *os << c.name; }

uint32_t steps_per_seed() {
  const char* env = std::getenv("WZ_MODEL_STEPS");
  long n = env ? std::strtol(env, nullptr, 10) : 0;
  return n > 0 ? static_cast<uint32_t>(n) : 2500;
}

// What the model expects a handle to hold between steps.
struct HandleModel {
  isam_info* info = nullptr;
  wz_off_t last_pos = ISAM_NO_POS;
  bool next_known = false;  // next_pos was set by a read by position
  wz_off_t next_pos = 0;
  int last_index = -1;
  int current = 0;   // a current row: 1 yes, 0 no, -1 not known (after a walk)
  int walk_index = -1;  // index and place in index order a walk may go on from
  size_t walk_at = 0;
};

class PackModel : public engine_test::PackTest, public ::testing::WithParamInterface<PackCase> {
 protected:
  void SetUp() override {
    gen_.seed(GetParam().seed);
    make_rows();
    ASSERT_NO_FATAL_FAILURE(make_table());
    index_image_ = wz_test::read_file(index_file());
    data_image_ = wz_test::read_file(data_file());
    ASSERT_NO_FATAL_FAILURE(open_handle(&handles_[0], ISAM_MODE_READ_ONLY));
  }
  void TearDown() override {
    for (HandleModel& h : handles_) {
      if (h.info) {
        EXPECT_EQ(nisam_close(h.info), 0);
      }
    }
    nisam_log(0);
    nisam_log_filename = kLogName;
  }

  uint32_t pick(uint32_t n) { return static_cast<uint32_t>(gen_() % n); }

  // --- The rows -------------------------------------------------------

  std::string make_record(bool row = false) { return rows_.record(GetParam().fields, row); }

  void make_rows() {
    const uint32_t n = 1 + pick(GetParam().max_rows);
    rows_.set_rows(GetParam().max_rows);
    for (uint32_t i = 0; i < n; i++) records_.push_back(make_record(true));
  }

  // --- The table --------------------------------------------------------

  void make_table() {
    wz_test::PackedTable packed;
    for (const Field& f : GetParam().fields) packed.fields.push_back(f.packed);
    packed.pointer_bytes = GetParam().pointer_bytes;
    image_ = wz_test::encode_packed(packed, records_);
    for (size_t i = 0; i < records_.size(); i++) {
      positions_.push_back(static_cast<wz_off_t>(image_.row_position(i)));
      row_at_[positions_.back()] = i;
    }
    data_length_ = static_cast<wz_off_t>(image_.data_length());

    std::string description = "fields";
    for (const Field& f : GetParam().fields)
      description += " n" + std::to_string(f.packed.length);
    if (*GetParam().keys) description += "; " + std::string(GetParam().keys);
    const uint64_t index_length =
        GetParam().index_data_length ? GetParam().index_data_length : image_.data_length();
    create(description + "; index-only; options 4; data-length " + std::to_string(index_length));
    std::string index = wz_test::read_file(index_file());
    engine_test::put_le(&index, isam_layout::kStateRecords, 4, records_.size());
    engine_test::put_le(&index, isam_layout::kStateDataFileLength, 4, image_.data_length());
    wz_test::write_file(index_file(), index);
    wz_test::write_file(data_file(), image_.file());

    // The keys as the open table lays them out (the data file's pointer
    // width), and the model of each index.
    const bool insert = GetParam().insert;
    isam_info* info =
        nisam_open(table().c_str(), insert ? ISAM_MODE_READ_WRITE : ISAM_MODE_READ_ONLY, 0);
    ASSERT_NE(info, nullptr) << wz_errno;
    const uint32_t keys = info->share->base.keys;
    for (uint32_t k = 0; k < keys; k++) layouts_.push_back(wz_test::key_layout(info->share, k));
    for (uint32_t k = 0; k < keys; k++) {
      ASSERT_EQ(layouts_[k].data_pointer_bytes, image_.pointer_bytes);
      uint32_t segments = 0;
      for (const KeySegmentLayout& seg : layouts_[k].segments) segments += seg.length;
      if (!layouts_[k].variable) {
        ASSERT_EQ(layouts_[k].key_length, segments + image_.pointer_bytes) << "index " << k;
      }
      engine_test::KeyModel model(&layouts_[k]);
      for (size_t i = 0; i < records_.size(); i++)
        model.add(key_of(k, records_[i]), static_cast<uint32_t>(positions_[i]));
      reads_.emplace_back(&layouts_[k], model.in_order());
    }
    std::vector<uint32_t> roots(keys, ISAM_NO_LINK);
    uint64_t key_file_length = info->share->state.key_file_length;
    if (insert) {
      for (uint32_t k = 0; k < keys; k++) {
        for (size_t i = 0; i < records_.size(); i++) {
          uchar key[ISAM_MAX_KEY_BUFFER];
          _nisam_make_key(info, k, key, bytes(records_[i]), positions_[i]);
          ASSERT_EQ(_nisam_ck_write(info, k, key), 0) << "index " << k << " row " << i;
        }
        roots[k] = info->share->state.key_root[k];
      }
      key_file_length = info->share->state.key_file_length;
    }
    ASSERT_EQ(nisam_close(info), 0);
    if (insert) {
      // A table with read-only data never writes its state back.
      index = wz_test::read_file(index_file());
      for (uint32_t k = 0; k < keys; k++)
        engine_test::put_le(&index, isam_layout::kStateKeyRoots + 4 * k, 4, roots[k]);
      engine_test::put_le(&index, isam_layout::kStateKeyFileLength, 4, key_file_length);
      wz_test::write_file(index_file(), index);
    } else {
      uint64_t pos = keys ? layouts_[0].key_start : 0;
      for (uint32_t k = 0; k < keys; k++) {
        const wz_test::BuiltTree tree =
            wz_test::build_tree(layouts_[k], reads_[k].order(), 2 + pick(12), pos);
        wz_test::install_tree(index_file(), k, tree);
        roots[k] = tree.root;
        pos = key_file_length = tree.end;
      }
    }
    // The trees hold exactly the model's keys in its order.
    const wz_test::IndexFileCheck check =
        wz_test::check_index_file(layouts_, wz_test::read_file(index_file()), roots,
                                  std::vector<uint32_t>(keys, ISAM_NO_LINK), key_file_length);
    ASSERT_EQ(check.error, "");
    for (uint32_t k = 0; k < keys; k++) {
      SCOPED_TRACE("index " + std::to_string(k));
      ASSERT_EQ(check.trees[k].keys, reads_[k].order());
    }
  }

  std::string key_of(uint32_t k, const std::string& record) const {
    return wz_test::key_from_record(layouts_[k], bytes(record));
  }

  // --- Handles ----------------------------------------------------------

  void open_handle(HandleModel* h, int mode) {
    *h = HandleModel{};
    h->info = nisam_open(table().c_str(), mode, 0);
    ASSERT_NE(h->info, nullptr) << wz_errno;
    ASSERT_EQ(h->info->share->data_type, ISAM_DATA_COMPRESSED);
    log_want_.push_back("command=0 result=0");
  }
  void close_handle(HandleModel* h) {
    ASSERT_EQ(nisam_close(h->info), 0);
    *h = HandleModel{};
    log_want_.push_back("command=4 result=0");
  }
  int extra(HandleModel& h, int function) {
    const int result = nisam_extra(h.info, function);
    log_want_.push_back("command=5 result=" + std::to_string(result) +
                        " value=" + std::to_string(function));
    return result;
  }

  // The operations log, read from its layout: per entry a 9-byte head (u8
  // command, u16 file id, u32 process, u16 result), then by command a u16
  // length and the table's name (open), a u32 position, u32 length and the
  // row (write, update), a u32 value (delete, extra, lock), nothing
  // (close).  Command, result and the extra operations' codes of each.
  std::vector<std::string> logged() {
    const std::string log = wz_test::read_file(log_file());
    std::vector<std::string> entries;
    for (size_t at = 0; at < log.size();) {
      if (log.size() - at < 9) {
        entries.push_back("cut");
        break;
      }
      const unsigned command = static_cast<unsigned char>(log[at]);
      std::string entry = "command=" + std::to_string(command) +
                          " result=" + std::to_string(engine_test::get_le(log, at + 7, 2));
      at += 9;
      size_t body = 0;
      if (command == 0 && log.size() - at >= 2) body = 2 + engine_test::get_le(log, at, 2);
      if ((command == 1 || command == 2) && log.size() - at >= 8)
        body = 8 + engine_test::get_le(log, at + 4, 4);
      if (command == 3 || command == 5 || command == 6) body = 4;
      if (command == 5 && log.size() - at >= 4)
        entry += " value=" + std::to_string(engine_test::get_le(log, at, 4));
      if (log.size() - at < body) {
        entries.push_back("cut");
        break;
      }
      entries.push_back(entry);
      at += body;
    }
    return entries;
  }
  HandleModel& some_handle() { return handles_[handles_[1].info && pick(2) ? 1 : 0]; }
  // A record buffer full of a byte no read may leave behind.
  std::string buffer(const HandleModel& h) const {
    return std::string(h.info->share->base.record_length, '\xA5');
  }
  isam_keydef* keydef(const HandleModel& h, uint32_t k) { return &h.info->share->keydefs[k]; }
  wz_off_t root(const HandleModel& h, uint32_t k) {
    return isam_link_pos(h.info->share->state.key_root[k]);
  }

  // The row after position pos in the file (the data length after the last).
  wz_off_t after(wz_off_t pos) const {
    const size_t i = row_at_.at(pos);
    return i + 1 < positions_.size() ? positions_[i + 1] : data_length_;
  }

  // --- Steps ------------------------------------------------------------

  // A row's bytes read into rec equal the model's row at pos.
  void expect_row(const std::string& rec, wz_off_t pos) {
    ASSERT_EQ(row_at_.count(pos), 1u) << "no row starts at " << pos;
    ASSERT_EQ(rec, records_[row_at_[pos]])
        << "at " << pos << ": " << wz_test::hex(rec) << " where the model has "
        << wz_test::hex(records_[row_at_[pos]]);
  }

  // The handle stands on key `at` of index k's order: its current key and
  // row, and the row read through the handle's row read.
  void expect_current_key(HandleModel& h, uint32_t k, size_t at) {
    const TreeKey& want = reads_[k].order()[at];
    ASSERT_EQ(h.info->last_pos, static_cast<wz_off_t>(want.data_pointer)) << "key " << at;
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(h.info->last_key), want.segments.size()),
              want.segments)
        << "key " << at;
    std::string rec = buffer(h);
    ASSERT_EQ(h.info->read_record(h.info, h.info->last_pos, bytes(rec)), 0) << wz_errno;
    ASSERT_NO_FATAL_FAILURE(expect_row(rec, h.info->last_pos));
  }

  // A read by key: an index (now and then the last one used, or one the
  // table does not have), a mode, a value from a row or made afresh,
  // whole or a leading part.
  void do_read_key(HandleModel& h) {
    const auto keys = static_cast<uint32_t>(layouts_.size());
    const uint32_t roll = pick(40);
    int index = roll == 0 ? -1 : roll == 1 ? static_cast<int>(keys) : keys ? pick(keys) : 0;
    const int mode = static_cast<int>(pick(ISAM_RKEY_MODES));
    const int k = index == -1 ? h.last_index : index;
    if (k < 0 || k >= static_cast<int>(keys)) {
      std::string rec = buffer(h);
      wz_errno = 0;
      ASSERT_EQ(nisam_rkey(h.info, bytes(rec), index, bytes(records_[0]), 0, mode), -1);
      ASSERT_EQ(wz_errno, ISAM_E_WRONG_INDEX);
      return;  // nothing else changes
    }
    const std::string source =
        pick(3) ? records_[pick(static_cast<uint32_t>(records_.size()))] : make_record();
    uint32_t length = 0;
    const std::vector<uint32_t> parts = reads_[k].leading_parts();
    if (!parts.empty() && pick(3) == 0) length = parts[pick(static_cast<uint32_t>(parts.size()))];
    std::string value = wz_test::search_value(layouts_[k], source);
    if (length) value.resize(length);
    SCOPED_TRACE("index " + std::to_string(index) + ", mode " + std::to_string(mode) +
                 ", length " + std::to_string(length) + ", value " + wz_test::hex(value));
    const int64_t want = reads_[k].expected(source, length, mode);
    std::string rec = buffer(h);
    wz_errno = 0;
    const int result = nisam_rkey(h.info, bytes(rec), index, bytes(value), length, mode);
    h.last_index = k;
    h.walk_index = -1;
    if (want < 0) {
      ASSERT_EQ(result, -1) << "found the row at " << h.info->last_pos;
      ASSERT_EQ(wz_errno, ISAM_E_KEY_NOT_FOUND);
      h.last_pos = ISAM_NO_POS;
      h.current = 0;
      return;
    }
    ASSERT_EQ(result, 0) << wz_errno << "; the model finds the row at "
                         << reads_[k].order()[want].data_pointer;
    ASSERT_NO_FATAL_FAILURE(expect_current_key(h, k, static_cast<size_t>(want)));
    ASSERT_NO_FATAL_FAILURE(expect_row(rec, h.info->last_pos));
    modes_found_.insert(mode);
    if (length) parts_found_++;
    h.last_pos = h.info->last_pos;
    h.current = 1;
    h.walk_index = k;
    h.walk_at = static_cast<size_t>(want);
  }

  // A walk in key order: from the first or last key, or on from the key
  // the handle stands on; steps forwards and backwards, each against the
  // model's neighbour, until a step leaves the index.
  void do_walk(HandleModel& h) {
    if (layouts_.empty()) return;
    uint32_t k;
    size_t at;
    if (h.walk_index >= 0 && pick(2)) {
      k = static_cast<uint32_t>(h.walk_index);
      at = h.walk_at;
    } else {
      k = pick(static_cast<uint32_t>(layouts_.size()));
      const bool first = pick(2);
      SCOPED_TRACE(std::string(first ? "first" : "last") + " key of index " + std::to_string(k));
      const int result = first ? _nisam_search_first(h.info, keydef(h, k), root(h, k))
                               : _nisam_search_last(h.info, keydef(h, k), root(h, k));
      ASSERT_EQ(result, 0) << wz_errno;
      at = first ? 0 : reads_[k].order().size() - 1;
      ASSERT_NO_FATAL_FAILURE(expect_current_key(h, k, at));
    }
    h.current = -1;
    h.walk_index = -1;
    for (uint32_t steps = 1 + pick(12); steps > 0; steps--) {
      const bool forward = pick(2);
      SCOPED_TRACE(std::string(forward ? "next" : "previous") + " key of index " +
                   std::to_string(k) + " from key " + std::to_string(at));
      wz_errno = 0;
      const int result =
          _nisam_search_next(h.info, keydef(h, k), h.info->last_key,
                             forward ? ISAM_SF_BIGGER : ISAM_SF_SMALLER, root(h, k));
      if (forward ? at + 1 == reads_[k].order().size() : at == 0) {
        ASSERT_NE(result, 0) << "found the row at " << h.info->last_pos;
        ASSERT_EQ(wz_errno, ISAM_E_KEY_NOT_FOUND);
        walk_ends_++;
        h.last_pos = ISAM_NO_POS;
        h.walk_index = -1;
        return;
      }
      ASSERT_EQ(result, 0) << wz_errno;
      at = forward ? at + 1 : at - 1;
      ASSERT_NO_FATAL_FAILURE(expect_current_key(h, k, at));
      h.last_pos = h.info->last_pos;
      h.walk_index = static_cast<int>(k);
      h.walk_at = at;
    }
  }

  // A read by position: a row, or a position at or past the data length.
  void do_read_position(HandleModel& h) {
    std::string rec = buffer(h);
    h.last_index = -1;
    h.walk_index = -1;
    wz_errno = 0;
    if (pick(5) == 0) {
      static const wz_off_t kPast[] = {0, 1, 7, 100000};
      const wz_off_t pos = data_length_ + kPast[pick(4)];
      ASSERT_EQ(nisam_rrnd(h.info, bytes(rec), pos), -1) << "at " << pos;
      ASSERT_EQ(wz_errno, ISAM_E_END_OF_FILE) << "at " << pos;
      h.current = 0;
      return;
    }
    const wz_off_t pos = positions_[pick(static_cast<uint32_t>(positions_.size()))];
    ASSERT_EQ(nisam_rrnd(h.info, bytes(rec), pos), 0) << "at " << pos << ": " << wz_errno;
    ASSERT_NO_FATAL_FAILURE(expect_row(rec, pos));
    ASSERT_EQ(h.info->last_pos, pos);
    h.last_pos = pos;
    h.next_known = true;
    h.next_pos = after(pos);
    h.current = 1;
  }

  // The next rows in sequence: after the last row read, or from the first
  // row when none was; the data length gives 137.
  void do_read_sequence(HandleModel& h) {
    if (h.last_pos != ISAM_NO_POS && !h.next_known) return;
    for (uint32_t n = 1 + pick(6); n > 0; n--) {
      const wz_off_t pos = h.last_pos == ISAM_NO_POS ? positions_[0] : h.next_pos;
      std::string rec = buffer(h);
      h.last_index = -1;
      h.walk_index = -1;
      wz_errno = 0;
      const int result = nisam_rrnd(h.info, bytes(rec), ISAM_NO_POS);
      SCOPED_TRACE("sequential read at " + std::to_string(pos));
      if (pos == data_length_) {
        ASSERT_EQ(result, -1);
        ASSERT_EQ(wz_errno, ISAM_E_END_OF_FILE);
        sequence_ends_++;
        h.current = 0;
        return;
      }
      ASSERT_EQ(result, 0) << wz_errno;
      ASSERT_EQ(h.info->last_pos, pos);
      ASSERT_NO_FATAL_FAILURE(expect_row(rec, pos));
      h.last_pos = pos;
      h.next_known = true;
      h.next_pos = after(pos);
      h.current = 1;
    }
  }

  // Writes, updates and deletes are refused: 13 on read-only data, 120
  // first when an update or delete has no current row; nothing moves.
  void do_refused_change(HandleModel& h) {
    if (h.current < 0) {
      ASSERT_NO_FATAL_FAILURE(do_read_position(h));
    }
    const std::string& old = records_[pick(static_cast<uint32_t>(records_.size()))];
    std::string changed = make_record();
    const wz_off_t pos = h.info->last_pos;
    const uint32_t what = pick(3);
    SCOPED_TRACE(what == 0 ? "write" : what == 1 ? "update" : "delete");
    wz_errno = 0;
    const int result = what == 0   ? nisam_write(h.info, bytes(changed))
                       : what == 1 ? nisam_update(h.info, bytes(old), bytes(changed))
                                   : nisam_delete(h.info, bytes(old));
    ASSERT_EQ(result, -1);
    ASSERT_EQ(wz_errno, what == 0 || h.current ? ISAM_E_NOT_ALLOWED : ISAM_E_KEY_NOT_FOUND);
    refusals_.insert(wz_errno);
    ASSERT_EQ(h.info->last_pos, pos);
    ASSERT_EQ(h.info->share->state.records, records_.size());
  }

  // The record read cache on or off.
  void do_cache(HandleModel& h) {
    ASSERT_EQ(extra(h, pick(2) ? ISAM_EXTRA_READ_CACHE : ISAM_EXTRA_NO_CACHE), 0);
  }

  // Every row by sequential reads from the start.
  void expect_scan(HandleModel& h) {
    ASSERT_EQ(extra(h, ISAM_EXTRA_RESET_POSITION), 0);
    std::string rec = buffer(h);
    std::vector<std::pair<wz_off_t, std::string>> rows;
    int result;
    while ((result = nisam_rrnd(h.info, bytes(rec), ISAM_NO_POS)) == 0 &&
           rows.size() <= records_.size())
      rows.push_back({h.info->last_pos, rec});
    ASSERT_EQ(result, -1);
    ASSERT_EQ(wz_errno, ISAM_E_END_OF_FILE);
    ASSERT_EQ(rows.size(), records_.size());
    for (size_t i = 0; i < rows.size(); i++) {
      ASSERT_EQ(rows[i].first, positions_[i]) << "row " << i;
      ASSERT_EQ(rows[i].second, records_[i]) << "row " << i;
    }
    h.last_pos = positions_.back();
    h.next_known = true;
    h.next_pos = data_length_;
    h.last_index = -1;
    h.current = 0;
    h.walk_index = -1;
  }

  // Every index walked whole both ways.
  void expect_walks(HandleModel& h) {
    for (uint32_t k = 0; k < layouts_.size(); k++) {
      for (bool forward : {true, false}) {
        SCOPED_TRACE("index " + std::to_string(k) + (forward ? " forwards" : " backwards"));
        const size_t n = reads_[k].order().size();
        int result = forward ? _nisam_search_first(h.info, keydef(h, k), root(h, k))
                             : _nisam_search_last(h.info, keydef(h, k), root(h, k));
        for (size_t i = 0; i < n; i++) {
          ASSERT_EQ(result, 0) << "key " << i << ": " << wz_errno;
          ASSERT_NO_FATAL_FAILURE(expect_current_key(h, k, forward ? i : n - 1 - i));
          result = _nisam_search_next(h.info, keydef(h, k), h.info->last_key,
                                      forward ? ISAM_SF_BIGGER : ISAM_SF_SMALLER, root(h, k));
        }
        ASSERT_NE(result, 0);
        ASSERT_EQ(wz_errno, ISAM_E_KEY_NOT_FOUND);
      }
    }
    if (layouts_.empty()) return;
    h.last_pos = ISAM_NO_POS;
    h.current = -1;
    h.walk_index = -1;
  }

  void check_all(HandleModel& h) {
    ASSERT_EQ(h.info->share->state.records, records_.size());
    ASSERT_NO_FATAL_FAILURE(expect_scan(h));
    ASSERT_NO_FATAL_FAILURE(expect_walks(h));
    ASSERT_TRUE(wz_test::read_file(index_file()) == index_image_) << "the index file changed";
    ASSERT_TRUE(wz_test::read_file(data_file()) == data_image_) << "the data file changed";
  }

  // Closes and opens handles: the other one, or both in a new mode.
  void do_reopen() {
    if (pick(2)) {
      const int mode = handles_[0].info->share->index_mode;
      if (handles_[1].info) {
        ASSERT_NO_FATAL_FAILURE(close_handle(&handles_[1]));
      } else if (mode == ISAM_MODE_READ_ONLY && pick(4) == 0) {
        // A table open read-only is not opened again for writing.
        wz_errno = 0;
        ASSERT_EQ(nisam_open(table().c_str(), ISAM_MODE_READ_WRITE, 0), nullptr);
        ASSERT_EQ(wz_errno, ISAM_E_NOT_ALLOWED);
      } else {
        ASSERT_NO_FATAL_FAILURE(open_handle(&handles_[1], mode));
      }
      return;
    }
    const bool both = handles_[1].info;
    for (HandleModel& h : handles_) {
      if (h.info) {
        ASSERT_NO_FATAL_FAILURE(close_handle(&h));
      }
    }
    const int mode = pick(3) ? ISAM_MODE_READ_ONLY : ISAM_MODE_READ_WRITE;
    ASSERT_NO_FATAL_FAILURE(open_handle(&handles_[0], mode));
    if (both) {
      ASSERT_NO_FATAL_FAILURE(open_handle(&handles_[1], mode));
    }
  }

  std::mt19937 gen_;
  std::vector<std::string> records_;
  engine_test::PackRowMaker rows_{&gen_};
  std::vector<wz_off_t> positions_;
  std::map<wz_off_t, size_t> row_at_;
  wz_off_t data_length_ = 0;
  std::vector<KeyLayout> layouts_;
  std::vector<engine_test::ReadModel> reads_;  // per index: its keys in index order
  std::string index_image_, data_image_;
  HandleModel handles_[2];
  // What the run did: modes that found a row, leading parts that did,
  // walks and sequences that ran off their end, refusals' error numbers.
  std::set<int> modes_found_, refusals_;
  std::vector<std::string> log_want_;  // entries of the operations log, as logged()
  uint32_t parts_found_ = 0, walk_ends_ = 0, sequence_ends_ = 0;

  std::string log_file() const { return dir_.file("isam.log"); }
  const char* const kLogName = nisam_log_filename;  // restored after the test
  std::string log_name_;
};

TEST_P(PackModel, RandomReadsMatchTheModel) {
  const uint32_t steps = steps_per_seed();
  // Logging on: opens, closes and extra operations are logged; refused
  // changes are not.
  log_name_ = dir_.file("isam");
  nisam_log_filename = log_name_.c_str();
  ASSERT_EQ(nisam_log(1), 0);
  log_want_.clear();
  for (uint32_t step = 0; step < steps; step++) {
    SCOPED_TRACE("seed " + std::to_string(GetParam().seed) + ", step " + std::to_string(step));
    HandleModel& h = some_handle();
    const uint32_t roll = pick(100);
    ASSERT_EQ(h.info->last_pos, h.last_pos) << "the handle's current row";
    if (roll < 35) {
      ASSERT_NO_FATAL_FAILURE(do_read_key(h));
    } else if (roll < 50) {
      ASSERT_NO_FATAL_FAILURE(do_walk(h));
    } else if (roll < 65) {
      ASSERT_NO_FATAL_FAILURE(do_read_position(h));
    } else if (roll < 80) {
      ASSERT_NO_FATAL_FAILURE(do_read_sequence(h));
    } else if (roll < 90) {
      ASSERT_NO_FATAL_FAILURE(do_refused_change(h));
    } else if (roll < 93) {
      ASSERT_NO_FATAL_FAILURE(do_cache(h));
    } else if (roll < 95) {
      ASSERT_EQ(_nisam_memmap_file(h.info), 1) << wz_errno;
    } else {
      ASSERT_NO_FATAL_FAILURE(do_reopen());
    }
    if (step % 400 == 399) {
      ASSERT_NO_FATAL_FAILURE(check_all(handles_[0]));
    }
  }
  for (HandleModel& h : handles_) {
    if (h.info) {
      ASSERT_NO_FATAL_FAILURE(close_handle(&h));
    }
  }
  ASSERT_NO_FATAL_FAILURE(open_handle(&handles_[0], ISAM_MODE_READ_ONLY));
  ASSERT_NO_FATAL_FAILURE(check_all(handles_[0]));
  ASSERT_NO_FATAL_FAILURE(close_handle(&handles_[0]));
  EXPECT_EQ(nisam_log(0), 0);
  EXPECT_EQ(logged(), log_want_);
  if (steps < 2000) return;
  EXPECT_EQ(refusals_, (std::set<int>{ISAM_E_NOT_ALLOWED, ISAM_E_KEY_NOT_FOUND}));
  EXPECT_GT(sequence_ends_, 0u);
  if (layouts_.empty()) return;
  EXPECT_EQ(modes_found_.size(), static_cast<size_t>(ISAM_RKEY_MODES));
  EXPECT_GT(parts_found_, 20u);
  EXPECT_GT(walk_ends_, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, PackModel,
    ::testing::Values(
        PackCase{"inserted_1", kFields, kAllKeys, true, 0, 0, 600, 1},
        PackCase{"inserted_2", kFields, kAllKeys, true, 0, 0, 600, 2},
        // The keys' pointers grow from 2 to 4 bytes, rows up to 2-byte lengths.
        PackCase{"written_wide_3", long_fields(), kAllKeys, false, 4, 100, 400, 3},
        // ... and shrink from 4 to 3 bytes; a few rows only.
        PackCase{"written_few_4", kFields, kAllKeys, false, 3, uint64_t{1} << 24, 3, 4},
        PackCase{"no_key_5", long_fields(), "", false, 0, 0, 300, 5},
        PackCase{"inserted_wide_6", long_fields(), kAllKeys, true, 4, 100, 500, 6}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace

// Damaged tables: finished tables of the three row formats (fixed; dynamic
// with stripped, skip-zero and blob fields and rows that outgrew their
// first block; compressed, written by the independent encoder, with
// indexes built by key insertion) are copied with seeded damage (bit
// flips, zeroed ranges, truncations, and links bent to lead elsewhere:
// child pointers, next-block links, row length prefixes) in the index
// file or the data file.
// Each copy is opened and, when it opens, read by key in every mode, read
// by position, scanned, walked in key order both ways and, for the
// uncompressed formats, written, updated and deleted from, then closed.
//
// What must hold on every copy: each call ends with a result or an error
// number (a failure never leaves wz_errno 0), the sanitizers stay silent,
// no handle is left open, and the whole sequence ends within a bound: an
// alarm aborts a copy that hangs, naming its variant, and every loop
// stops after more steps than the file could hold rows or keys (reported
// as a failure).  An undamaged copy reads back exactly the rows and the
// key orders that were written (the control).  Small cases follow: what
// the damaged copies found (key walks over keys out of order), and child
// pointers to sound pages where no page may be read.
//
// WZ_DAMAGE_VARIANTS=<n> runs n seeds of each table, file and kind of
// damage (default 4); a failure names table, file, kind and seed, and
// WZ_DAMAGE_ONLY=<that name> replays just that copy.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/key_format.h"
#include "engine/key_insert.h"
#include "engine/nisam.h"
#include "engine/search.h"
#include "runtime/wz_sys.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/dyn_walker.h"
#include "tests/support/key_tree.h"
#include "tests/support/pack_encoder.h"
#include "tests/support/row_maker.h"
#include "tests/support/table_builder.h"
#include "tests/support/test_support.h"

namespace {

const auto* const kRuntime =
    ::testing::AddGlobalTestEnvironment(new engine_test::RuntimeEnvironment);

uchar* bytes(std::string& s) { return reinterpret_cast<uchar*>(s.data()); }
const uchar* bytes(const std::string& s) { return reinterpret_cast<const uchar*>(s.data()); }

// Seconds a copy's whole sequence may take, sanitizers and a loaded
// machine included; a copy takes well under one.
constexpr unsigned kCopySeconds = 30;

// The copy under way, named when the program stops: by the alarm, by a
// sanitizer's report, or by a fatal signal.
char g_variant[256] = "building the tables";

void say_variant(const char* why) {
  const char* parts[] = {"\nengine_damage_test: ", why, ": ", g_variant, "\n"};
  for (const char* part : parts) {
    ssize_t ignored = write(2, part, strlen(part));
    (void)ignored;
  }
}

extern "C" void on_alarm(int) {
  say_variant("no end within the bound");
  abort();
}

#if defined(__SANITIZE_ADDRESS__)
extern "C" void on_sanitizer_death() { say_variant("stopped by the sanitizer"); }
#else
extern "C" void on_fatal_signal(int signal_number) {
  say_variant("fatal signal");
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}
#endif

void name_the_variant_when_stopped() {
  signal(SIGALRM, on_alarm);
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_set_death_callback(on_sanitizer_death);
#else
  for (int signal_number : {SIGSEGV, SIGBUS, SIGFPE, SIGILL})
    signal(signal_number, on_fatal_signal);
#endif
}

enum class Format { kFixed, kDynamic, kPacked };

// A finished table: both files' bytes and what reads of them must give.
struct Finished {
  std::string index, data;
  std::map<wz_off_t, std::string> rows;        // position -> record
  std::map<wz_off_t, std::string> contents;    // position -> fields, blobs resolved
  std::vector<std::vector<uint32_t>> orders;   // per index: data pointers in index order
  std::vector<wz_test::KeyLayout> layouts;
  uint32_t key_start = 0;
  uint32_t data_header = 0;  // a compressed data file's header length (its trees)
  // Where links lie, for damage that bends them: the node pages of the
  // indexes (child 0 behind the used length), the linked blocks of a
  // dynamic file, the rows (length prefixes) of a compressed one.
  std::vector<uint64_t> node_pages;
  uint32_t child_width = 0;
  std::vector<wz_test::DynBlock> linked_blocks;
  uint32_t prefix_bytes = 0;
};

// Offsets of the state's fields in the index file: the test reads the
// dynamic file's counters from it and writes a compressed table's state
// (a table with read-only data never writes its state).
constexpr size_t kStateRecords = 16, kStateDeleted = 20, kStateDeleteLink = 24,
                 kStateKeyFileLength = 28, kStateDataLength = 32, kStateEmptyBytes = 40,
                 kStateRoots = 56;

// Two uncompressed tables: a unique u32 id, a space-packed text and a
// prefix-packed text index.  The text comes first and never starts with
// byte 0 (a fixed row starting with 0 reads as deleted).
constexpr const char* kFixedTable =
    "fields n12 n4 n20; key unique 9@f1; key 1@f0s; key packed 1@f2s";
constexpr const char* kDynamicTable =
    "fields e12 n4 z8 b2 e300 n6; key unique 9@f1; key 1@f0s; key packed 1@f0s";
constexpr uint32_t kIdStart = 12;
constexpr uint32_t kRows = 500;

// The data pointer the index keeps for a row: the row number of fixed
// rows, the position otherwise.
uint32_t data_pointer(Format format, const isam_share* share, wz_off_t pos) {
  return static_cast<uint32_t>(format == Format::kFixed ? pos / share->base.record_length : pos);
}

// Each index's data pointers in the model's order of keys (equal keys by
// data pointer).
std::vector<std::vector<uint32_t>> model_orders(const Finished& t, Format format,
                                                const isam_share* share) {
  std::vector<std::vector<uint32_t>> orders;
  for (const wz_test::KeyLayout& layout : t.layouts) {
    std::vector<wz_test::TreeKey> keys;
    for (const auto& [pos, rec] : t.rows)
      keys.push_back(
          {wz_test::key_from_record(layout, bytes(rec)), data_pointer(format, share, pos)});
    std::sort(keys.begin(), keys.end(), [&layout](const auto& a, const auto& b) {
      return wz_test::model_key_less(layout, a, b);
    });
    std::vector<uint32_t> order;
    for (const wz_test::TreeKey& key : keys) order.push_back(key.data_pointer);
    orders.push_back(order);
  }
  return orders;
}

// The node pages of every index, from the independent walker.
void find_node_pages(Finished* t) {
  std::vector<uint32_t> roots, frees;
  for (size_t k = 0; k < t->layouts.size(); k++) {
    roots.push_back(static_cast<uint32_t>(engine_test::get_le(t->index, kStateRoots + 4 * k, 4)));
    frees.push_back(static_cast<uint32_t>(engine_test::get_le(t->index, 120 + 4 * k, 4)));
  }
  const wz_test::IndexFileCheck check = wz_test::check_index_file(
      t->layouts, t->index, roots, frees, engine_test::get_le(t->index, kStateKeyFileLength, 4));
  ASSERT_EQ(check.error, "");
  for (const wz_test::TreeWalk& tree : check.trees)
    for (uint64_t page : tree.pages)
      if (static_cast<uint8_t>(t->index[page + 1]) & 0x80) t->node_pages.push_back(page);
  ASSERT_FALSE(t->node_pages.empty());
  t->child_width = t->layouts[0].child_pointer_bytes;
}

// Writes kRows rows with distinct ids, then updates about half of them to
// new random contents (rows of the dynamic table grow past their blocks)
// and deletes a fifth, keeping the model.
void build_uncompressed(Format format, Finished* t) {
  wz_test::TempDir dir;
  const std::string path = dir.file("t");
  ASSERT_EQ(wz_test::create_table(path, format == Format::kFixed ? kFixedTable : kDynamicTable), 0)
      << wz_errno;
  isam_info* info = nisam_open(path.c_str(), ISAM_MODE_READ_WRITE, 0);
  ASSERT_NE(info, nullptr) << wz_errno;
  ASSERT_EQ(nisam_lock_database(info, ISAM_LOCK_WRITE), 0);
  wz_test::RowMaker maker(info, format == Format::kFixed ? 11 : 12, 3000);
  std::mt19937 gen(7);
  auto make = [&](uint32_t id) {
    std::string rec = maker.make();
    engine_test::put_le(&rec, kIdStart, 4, id);
    rec[0] = "abcdefg"[gen() % 7];  // repeated leading bytes: equal and near keys
    return rec;
  };
  for (uint32_t i = 0; i < kRows; i++) {
    std::string rec = make(i * 7919 % 100003 + 1);
    ASSERT_EQ(nisam_write(info, bytes(rec)), 0) << wz_errno;
    t->rows[info->last_pos] = rec;
    t->contents[info->last_pos] = maker.content(rec);
  }
  std::vector<wz_off_t> positions;
  for (const auto& [pos, rec] : t->rows) positions.push_back(pos);
  std::shuffle(positions.begin(), positions.end(), gen);
  std::string old(info->share->base.record_length, '\0');
  for (size_t i = 0; i < positions.size(); i++) {
    const wz_off_t pos = positions[i];
    ASSERT_EQ(nisam_rrnd(info, bytes(old), pos), 0) << wz_errno;
    if (i % 5 == 0) {
      ASSERT_EQ(nisam_delete(info, bytes(old)), 0) << wz_errno;
      t->rows.erase(pos);
      t->contents.erase(pos);
    } else if (i % 5 < 3) {
      std::string rec = make(static_cast<uint32_t>(engine_test::get_le(t->rows[pos], kIdStart, 4)));
      ASSERT_EQ(nisam_update(info, bytes(old), bytes(rec)), 0) << wz_errno;
      ASSERT_EQ(info->last_pos, pos);
      t->rows[pos] = rec;
      t->contents[pos] = maker.content(rec);
    }
  }
  for (uint32_t k = 0; k < info->share->base.keys; k++)
    t->layouts.push_back(wz_test::key_layout(info->share, k));
  t->key_start = info->share->base.key_start;
  t->orders = model_orders(*t, format, info->share);
  ASSERT_EQ(info->share->data_type == ISAM_DATA_DYNAMIC, format == Format::kDynamic);
  ASSERT_EQ(nisam_lock_database(info, ISAM_LOCK_NONE), 0);
  ASSERT_EQ(nisam_close(info), 0);
  t->index = wz_test::read_file(path + ".ISM");
  t->data = wz_test::read_file(path + ".ISD");
  find_node_pages(t);
  if (format != Format::kDynamic) return;
  // The dynamic file holds what damage should meet: rows in several
  // blocks and deleted blocks.
  const wz_test::DynCounters c{engine_test::get_le(t->index, kStateDataLength, 4),
                               engine_test::get_le(t->index, kStateDeleteLink, 4),
                               engine_test::get_le(t->index, kStateDeleted, 4),
                               engine_test::get_le(t->index, kStateEmptyBytes, 4)};
  const wz_test::DynWalk walk = wz_test::walk_dynamic_file(t->data, c);
  ASSERT_TRUE(walk.problems.empty()) << walk.problems[0];
  size_t continued = 0;
  for (const wz_test::DynBlock& b : walk.blocks) {
    continued += b.type >= 9;
    if (b.type > 0 && b.next != 0xFFFFFFFF) t->linked_blocks.push_back(b);
  }
  ASSERT_GT(continued, 20u) << "no row outgrew its first block";
  ASSERT_GT(walk.delete_chain.size(), 20u);
}

// The compressed table: an id, a name with end spaces, one of a few codes,
// a number with cut zeros; keys on the id (unique), the name (space-packed,
// repeated) and the code (mostly repeated).
const wz_test::PackedTable kPackedTable{
    {wz_test::PackedField{6, 0, 0, 0, 0, 0}, wz_test::PackedField{10, 1, 0, 4, 0, 1},
     wz_test::PackedField{4, 6, 0, 0, 0, 2}, wz_test::PackedField{5, 3, 4, 1, 0, 1}}};
constexpr const char* kPackedKeys = "key unique 2@f0; key 1@f1s; key 2@f2";
constexpr uint32_t kPackedRows = 400;

void build_compressed(Finished* t) {
  std::mt19937 gen(21);
  static const char* kNames[] = {"ada", "bob", "carla", "dmitri", "eve", "fay", "gus"};
  static const char* kCodes[] = {"AAAA", "ABCD", "ZZZZ", "MMMM"};
  std::vector<std::string> records;
  for (uint32_t i = 0; i < kPackedRows; i++) {
    char id[8];
    snprintf(id, sizeof id, "%06u", (i * 7919) % 1000003);
    std::string name = kNames[gen() % 7];
    if (gen() % 2) name = (name + kNames[gen() % 7]).substr(0, 10);
    std::string number(4, '\0');
    for (char& c : number) c = static_cast<char>('0' + gen() % 10);
    records.push_back(std::string(id) + name + std::string(10 - name.size(), ' ') +
                      kCodes[gen() % 4] + (gen() % 5 ? number + '\0' : std::string(5, '\0')));
  }
  const wz_test::PackedImage image = wz_test::encode_packed(kPackedTable, records);
  wz_test::TempDir dir;
  const std::string path = dir.file("t");
  ASSERT_EQ(wz_test::create_table(path, "fields n6 n10 n4 n5; " + std::string(kPackedKeys) +
                                            "; index-only; options 4; data-length " +
                                            std::to_string(image.data_length())),
            0)
      << wz_errno;
  std::string index = wz_test::read_file(path + ".ISM");
  engine_test::put_le(&index, kStateRecords, 4, records.size());
  engine_test::put_le(&index, kStateDataLength, 4, image.data_length());
  wz_test::write_file(path + ".ISM", index);
  wz_test::write_file(path + ".ISD", image.file());

  isam_info* info = nisam_open(path.c_str(), ISAM_MODE_READ_WRITE, 0);
  ASSERT_NE(info, nullptr) << wz_errno;
  isam_share* share = info->share;
  for (uint32_t k = 0; k < share->base.keys; k++) {
    t->layouts.push_back(wz_test::key_layout(share, k));
    for (size_t row = 0; row < records.size(); row++) {
      uchar key[ISAM_MAX_KEY_BUFFER];
      _nisam_make_key(info, k, key, bytes(records[row]),
                      static_cast<wz_off_t>(image.row_position(row)));
      ASSERT_EQ(_nisam_ck_write(info, k, key), 0) << wz_errno;
    }
  }
  for (size_t row = 0; row < records.size(); row++) {
    const auto pos = static_cast<wz_off_t>(image.row_position(row));
    t->rows[pos] = t->contents[pos] = records[row];
  }
  std::vector<uint32_t> roots;
  for (uint32_t k = 0; k < share->base.keys; k++) roots.push_back(share->state.key_root[k]);
  const uint32_t key_file_length = share->state.key_file_length;
  t->key_start = share->base.key_start;
  t->orders = model_orders(*t, Format::kPacked, share);
  ASSERT_EQ(nisam_close(info), 0);
  t->index = wz_test::read_file(path + ".ISM");
  for (size_t k = 0; k < roots.size(); k++)
    engine_test::put_le(&t->index, kStateRoots + 4 * k, 4, roots[k]);
  engine_test::put_le(&t->index, kStateKeyFileLength, 4, key_file_length);
  t->data = wz_test::read_file(path + ".ISD");
  t->data_header = image.header_length;
  t->prefix_bytes = image.prefix_bytes;
  find_node_pages(t);
}

enum class Damage { kFlip, kZero, kTruncate, kRelink };
enum class Target { kIndex, kData };

const char* name_of(Format f) {
  return f == Format::kFixed ? "fixed" : f == Format::kDynamic ? "dynamic" : "compressed";
}
const char* name_of(Damage d) {
  return d == Damage::kFlip       ? "bit flips"
         : d == Damage::kZero     ? "zeroed range"
         : d == Damage::kTruncate ? "truncation"
                                  : "bent links";
}
const char* name_of(Target t) { return t == Target::kIndex ? "index file" : "data file"; }

// A place in the file for damage.  In the index file: the state's counters,
// links and roots (16..199), the definitions (512..key_start) or the key
// pages; in a compressed data file often its header (the trees); else
// anywhere.
size_t damage_place(std::mt19937& gen, Target target, const std::string& file,
                    const Finished& t) {
  const size_t size = file.size();
  if (target == Target::kIndex && size > t.key_start) {
    const uint32_t roll = gen() % 10;
    if (roll < 3) return 16 + gen() % 184;
    if (roll < 4) return 512 + gen() % (t.key_start - 512);
    return t.key_start + gen() % (size - t.key_start);
  }
  if (target == Target::kData && t.data_header && t.data_header < size && gen() % 3 == 0)
    return gen() % t.data_header;
  return gen() % size;
}

// Links that lead somewhere else, as damage may leave them:
// child 0 of a node page to the page itself, another node page, off the
// page grid or past the key pages; a linked block's next block to itself
// (its data length 0, or not), back to an earlier block or off the block
// starts; a compressed row's length prefix to a random length.
void bend_links(std::mt19937& gen, Target target, const Finished& t, std::string* file) {
  auto any = [&gen](const auto& list) { return list[gen() % list.size()]; };
  for (uint32_t i = 0, n = 1 + gen() % 3; i < n; i++) {
    if (target == Target::kIndex) {
      const uint64_t page = any(t.node_pages);
      uint64_t to = 0;
      switch (gen() % 4) {
        case 0: to = page; break;
        case 1: to = any(t.node_pages); break;
        case 2: to = t.key_start + 512 + 1024 * (gen() % 8); break;
        default: to = file->size() + 1024 * (gen() % 4); break;
      }
      // A child pointer holds the page's position / 512.
      engine_test::put_le(file, page + 2, t.child_width, to / 512);
    } else if (!t.linked_blocks.empty()) {
      const wz_test::DynBlock& block = any(t.linked_blocks);
      // The link is the last 4 bytes of the header, the data length the
      // field before it (2 or 3 bytes by type).
      const uint64_t link_at = block.pos + block.header - 4;
      const unsigned width = (block.type - 1) / 4 % 2 ? 3 : 2;
      switch (gen() % 4) {
        case 0:
          engine_test::put_le(file, link_at - width, width, 0);
          engine_test::put_le(file, link_at, 4, block.pos);
          break;
        case 1: engine_test::put_le(file, link_at, 4, block.pos); break;
        case 2: {  // back to an earlier block (the list is in file order)
          uint64_t to = any(t.linked_blocks).pos;
          if (to >= block.pos) to = t.linked_blocks.front().pos;
          engine_test::put_le(file, link_at, 4, to);
          break;
        }
        default: engine_test::put_le(file, link_at, 4, block.pos + 1 + gen() % 64); break;
      }
    } else if (t.prefix_bytes) {
      auto row = t.rows.begin();
      std::advance(row, gen() % t.rows.size());
      const uint32_t length = gen() % 2 ? gen() % 256 : gen();
      engine_test::put_le(file, static_cast<size_t>(row->first), t.prefix_bytes,
                          length & ((uint64_t{1} << (8 * t.prefix_bytes)) - 1));
    }
  }
}

// The damaged copy of the table's index or data file.
std::string damaged(const Finished& t, Damage damage, Target target, uint32_t seed) {
  std::string file = target == Target::kIndex ? t.index : t.data;
  std::mt19937 gen(seed * 1000003u + static_cast<uint32_t>(damage) * 31u +
                   static_cast<uint32_t>(target));
  if (file.empty()) return file;
  switch (damage) {
    case Damage::kFlip:
      for (uint32_t i = 0, n = 1 + gen() % 4; i < n; i++)
        file[damage_place(gen, target, file, t)] ^= static_cast<char>(1u << gen() % 8);
      break;
    case Damage::kZero: {
      const size_t from = damage_place(gen, target, file, t);
      const size_t length = gen() % 2 ? 1 + gen() % 16 : 1 + gen() % 1024;
      std::fill(file.begin() + from, file.begin() + std::min(file.size(), from + length), '\0');
      break;
    }
    case Damage::kTruncate:
      file.resize(damage_place(gen, target, file, t));
      break;
    case Damage::kRelink:
      bend_links(gen, target, t, &file);
      break;
  }
  return file;
}

uint32_t variants() {
  const char* env = std::getenv("WZ_DAMAGE_VARIANTS");
  long n = env ? std::strtol(env, nullptr, 10) : 0;
  return n > 0 ? static_cast<uint32_t>(n) : 4;
}

// WZ_DAMAGE_ONLY=<variant> replays one variant as a failure names it.
bool chosen(const std::string& variant) {
  const char* only = std::getenv("WZ_DAMAGE_ONLY");
  return !only || variant == only;
}

// Runs the whole sequence on the table files in a directory and reports
// what broke the protocol: a call's result must be 0 or its failure (-1,
// and 1 for a deleted row or a key the walk may look on from), and a
// failure must leave an error number.
class Exercise {
 public:
  Exercise(const Finished& t, Format format, const std::string& path, bool control)
      : t_(t), format_(format), path_(path), control_(control) {}

  // Whether the copy opened.
  bool run() {
    wz_errno = 0;
    info_ = nisam_open(path_.c_str(),
                       format_ == Format::kPacked ? ISAM_MODE_READ_ONLY : ISAM_MODE_READ_WRITE, 0);
    if (!info_) {
      EXPECT_FALSE(control_) << "the undamaged copy does not open: " << wz_errno;
      EXPECT_NE(wz_errno, 0) << "open failed without an error number";
      return false;
    }
    maker_ = std::make_unique<wz_test::RowMaker>(info_, 5, 3000);
    index_size_ = wz_test::read_file(path_ + ".ISM").size();
    data_size_ = wz_test::read_file(path_ + ".ISD").size();
    read_by_key();
    read_by_position();
    scan(false, control_);
    scan(true, control_);
    for (uint32_t k = 0; k < info_->share->base.keys; k++) {
      walk(k, true);
      walk(k, false);
    }
    if (format_ != Format::kPacked) {
      change();
      scan(false, false);
    }
    wz_errno = 0;
    int result = nisam_close(info_);
    info_ = nullptr;
    EXPECT_TRUE(result == 0 || (result == -1 && wz_errno != 0)) << "close: " << result;
    if (control_) {
      EXPECT_EQ(result, 0) << wz_errno;
    }
    return true;
  }

 private:
  std::string buffer() const { return std::string(info_->share->base.record_length, '\0'); }

  // One call's result: 0, or a listed failure with an error number.
  bool ended(const char* what, int result, bool may_be_one = false) {
    const bool failed = result == -1 || (may_be_one && result == 1);
    if (result != 0 && !failed) {
      ADD_FAILURE() << what << " returned " << result;
      return false;
    }
    if (failed && wz_errno == 0) {
      ADD_FAILURE() << what << " failed without an error number";
    }
    return result == 0;
  }

  // The index's segments back to back, as a row holds them.
  std::string key_value(uint32_t k, const std::string& rec) const {
    return wz_test::search_value(t_.layouts[k], rec);
  }

  // Every mode on every index, with the keys of rows that were written
  // (the first, and some spread over the table) and their leading parts.
  void read_by_key() {
    std::vector<wz_off_t> probes;
    size_t i = 0;
    for (const auto& [pos, rec] : t_.rows)
      if (i++ % 41 == 0) probes.push_back(pos);
    for (uint32_t k = 0; k < t_.layouts.size(); k++) {
      for (wz_off_t probe : probes) {
        const std::string value = key_value(k, t_.rows.at(probe));
        for (int mode = 0; mode < ISAM_RKEY_MODES; mode++) {
          const uint32_t length =
              mode == ISAM_RKEY_LEADING_PART ? t_.layouts[k].segments[0].length / 2 + 1 : 0;
          std::string rec = buffer();
          wz_errno = 0;
          int result =
              nisam_rkey(info_, bytes(rec), static_cast<int>(k), bytes(value), length, mode);
          if (!ended("a read by key", result) || !control_) continue;
          // The control: the row found is one the table holds, and a
          // read for equal finds the probe's own row on the unique index.
          ASSERT_EQ(t_.contents.count(info_->last_pos), 1u) << info_->last_pos;
          EXPECT_EQ(maker_content(rec), t_.contents.at(info_->last_pos));
          if (k == 0 && mode == ISAM_RKEY_EQUAL) {
            EXPECT_EQ(info_->last_pos, probe);
          }
        }
      }
    }
  }

  std::string maker_content(const std::string& rec) const {
    return format_ == Format::kPacked ? rec : maker_->content(rec);
  }

  // Rows that were written, places between them, the data's end and past
  // the file.
  void read_by_position() {
    std::vector<wz_off_t> positions;
    size_t i = 0;
    for (const auto& [pos, rec] : t_.rows)
      if (i++ % 13 == 0) positions.push_back(pos);
    std::mt19937 gen(3);
    for (int n = 0; n < 20; n++)
      positions.push_back(static_cast<wz_off_t>(gen() % (data_size_ + 64)));
    positions.push_back(info_->share->state.data_file_length);
    positions.push_back(static_cast<wz_off_t>(data_size_));
    positions.push_back(0xFFFFFFF0);
    for (wz_off_t pos : positions) {
      std::string rec = buffer();
      wz_errno = 0;
      int result = nisam_rrnd(info_, bytes(rec), pos);
      if (!ended("a read by position", result, true) || !control_ || !t_.contents.count(pos))
        continue;
      EXPECT_EQ(maker_content(rec), t_.contents.at(pos)) << pos;
    }
  }

  // A whole sequential read, through the record read cache or not.  Each
  // step passes at least one byte of the file, so more steps than the
  // file has bytes is a loop.
  void scan(bool cached, bool compare) {
    if (cached && format_ != Format::kPacked) {
      wz_errno = 0;
      if (!ended("a read lock", nisam_lock_database(info_, ISAM_LOCK_READ) ? -1 : 0)) return;
    }
    if (cached) {
      EXPECT_EQ(nisam_extra(info_, ISAM_EXTRA_READ_CACHE), 0);
    }
    EXPECT_EQ(nisam_extra(info_, ISAM_EXTRA_RESET_POSITION), 0);
    std::map<wz_off_t, std::string> rows;
    std::string rec = buffer();
    const uint64_t bound = std::max<uint64_t>(data_size_, info_->share->state.data_file_length) + 2;
    uint64_t steps = 0;
    int result = 0;
    for (; steps <= bound; steps++) {
      wz_errno = 0;
      result = nisam_rrnd(info_, bytes(rec), ISAM_NO_POS);
      if (result == 0 && compare) rows[info_->last_pos] = maker_content(rec);
      if (result != 0 && result != 1) break;
    }
    EXPECT_LE(steps, bound) << "a sequential read did not end";
    ended("a sequential read", result, true);
    if (control_) {
      EXPECT_EQ(wz_errno, ISAM_E_END_OF_FILE);
    }
    if (compare) {
      EXPECT_TRUE(rows == t_.contents) << "the scan differs from the rows written";
    }
    if (cached) {
      EXPECT_EQ(nisam_extra(info_, ISAM_EXTRA_NO_CACHE), 0);
      if (format_ != Format::kPacked) {
        EXPECT_EQ(nisam_lock_database(info_, ISAM_LOCK_NONE), 0);
      }
    }
  }

  // Index k from its first key to its last, or back.  A key takes at
  // least one byte of a page, so more steps than the index file has bytes
  // is a loop.
  void walk(uint32_t k, bool forward) {
    isam_keydef* keydef = &info_->share->keydefs[k];
    const wz_off_t root = info_->share->state.key_root[k] == ISAM_NO_LINK
                              ? ISAM_NO_POS
                              : static_cast<wz_off_t>(info_->share->state.key_root[k]);
    const uint64_t bound = index_size_ + 2;
    std::vector<uint32_t> order;
    wz_errno = 0;
    int result = forward ? _nisam_search_first(info_, keydef, root)
                         : _nisam_search_last(info_, keydef, root);
    uint64_t steps = 0;
    while (result == 0 && steps++ <= bound) {
      order.push_back(data_pointer(format_, info_->share, info_->last_pos));
      wz_errno = 0;
      result = _nisam_search_next(info_, keydef, info_->last_key,
                                  forward ? ISAM_SF_BIGGER : ISAM_SF_SMALLER, root);
    }
    EXPECT_LE(steps, bound) << "the walk of index " << k << (forward ? " forwards" : " backwards")
                            << " did not end";
    ended("a key walk", result, true);
    if (control_) {
      EXPECT_EQ(wz_errno, ISAM_E_KEY_NOT_FOUND);
      std::vector<uint32_t> want = t_.orders[k];
      if (!forward) std::reverse(want.begin(), want.end());
      EXPECT_TRUE(order == want) << "index " << k << (forward ? " forwards" : " backwards");
    }
  }

  // New rows, and rows read by position updated and deleted; the results
  // are whatever the damage allows.
  void change() {
    std::vector<wz_off_t> positions;
    size_t i = 0;
    for (const auto& [pos, rec] : t_.rows)
      if (i++ % 29 == 0) positions.push_back(pos);
    for (size_t n = 0; n < positions.size(); n++) {
      std::string rec = maker_->make();
      rec[0] = 'x';
      engine_test::put_le(&rec, kIdStart, 4, 200000 + n);  // an id nobody holds
      wz_errno = 0;
      const int written = nisam_write(info_, bytes(rec));
      ended("a write", written);
      if (control_) {
        EXPECT_EQ(written, 0) << wz_errno;
      }
      std::string old = buffer();
      wz_errno = 0;
      if (!ended("a read by position", nisam_rrnd(info_, bytes(old), positions[n]), true)) continue;
      wz_errno = 0;
      if (n % 2) {
        ended("a delete", nisam_delete(info_, bytes(old)));
      } else {
        std::string rec2 = maker_->make();
        rec2[0] = 'y';
        rec2.replace(kIdStart, 4, old, kIdStart, 4);
        const int updated = nisam_update(info_, bytes(old), bytes(rec2));
        ended("an update", updated);
        if (control_) {
          EXPECT_EQ(updated, 0) << wz_errno;
        }
      }
    }
  }

  const Finished& t_;
  Format format_;
  std::string path_;
  bool control_;
  isam_info* info_ = nullptr;
  std::unique_ptr<wz_test::RowMaker> maker_;
  uint64_t index_size_ = 0, data_size_ = 0;
};

class EngineDamage : public ::testing::TestWithParam<Format> {
 protected:
  static void SetUpTestSuite() { name_the_variant_when_stopped(); }

  const Finished& finished() {
    static std::map<Format, Finished> tables;
    auto it = tables.find(GetParam());
    if (it != tables.end()) return it->second;
    Finished t;
    if (GetParam() == Format::kPacked) {
      build_compressed(&t);
    } else {
      build_uncompressed(GetParam(), &t);
    }
    return tables[GetParam()] = t;
  }

  // Writes the files, runs the sequence under the alarm, checks that
  // nothing was left open.  Whether the copy opened.
  bool run_copy(const Finished& t, const std::string& index, const std::string& data,
                bool control, const std::string& variant) {
    SCOPED_TRACE(variant);
    snprintf(g_variant, sizeof g_variant, "%s", variant.c_str());
    wz_test::TempDir dir;
    const std::string path = dir.file("t");
    wz_test::write_file(path + ".ISM", index);
    wz_test::write_file(path + ".ISD", data);
    alarm(kCopySeconds);
    const bool opened = Exercise(t, GetParam(), path, control).run();
    alarm(0);
    snprintf(g_variant, sizeof g_variant, "between copies");
    EXPECT_EQ(nisam_open_list, nullptr) << "a handle was left open";
    return opened;
  }
};

TEST_P(EngineDamage, AnUndamagedCopyReadsBackTheRowsWritten) {
  const Finished& t = finished();
  ASSERT_FALSE(HasFatalFailure());
  run_copy(t, t.index, t.data, true, std::string(name_of(GetParam())) + ", undamaged");
}

TEST_P(EngineDamage, DamagedCopiesEndWithAResultOrAnErrorNumber) {
  const Finished& t = finished();
  ASSERT_FALSE(HasFatalFailure());
  for (Target target : {Target::kIndex, Target::kData}) {
    uint32_t copies = 0, opened = 0;
    for (Damage damage : {Damage::kFlip, Damage::kZero, Damage::kTruncate, Damage::kRelink}) {
      // A fixed data file has no links.
      if (damage == Damage::kRelink && target == Target::kData && GetParam() == Format::kFixed)
        continue;
      for (uint32_t seed = 1; seed <= variants(); seed++) {
        const std::string variant = std::string(name_of(GetParam())) + ", " + name_of(target) +
                                    ", " + name_of(damage) + ", seed " + std::to_string(seed);
        if (!chosen(variant)) continue;
        const bool in_index = target == Target::kIndex;
        copies++;
        opened += run_copy(
            t, in_index ? damaged(t, damage, target, seed) : t.index,
            in_index ? t.data : damaged(t, damage, target, seed), false, variant);
      }
    }
    // Most damage leaves a table that opens: the sequence behind the open
    // is what the copies are for.
    printf("%s, %s: %u of %u copies opened\n", name_of(GetParam()), name_of(target), opened,
           copies);
    EXPECT_GE(2 * opened, copies) << name_of(target);
  }
}

// The smallest trees that sent key-order walks round for ever: one page
// whose keys are out of order.  Walking on from the page's last key
// searches for the key after it and finds an earlier one of the same page
// again; each key of a walk must lie beyond the one before it, so the walk
// ends with 126 instead.
class KeyWalks : public engine_test::EngineTest {
 protected:
  // A new empty table of the description; the layout of its index k.
  void fresh_table(const char* description, uint32_t k, wz_test::KeyLayout* layout) {
    std::remove(index_file().c_str());
    std::remove(data_file().c_str());
    create(description);
    isam_info* info = nisam_open(table().c_str(), ISAM_MODE_READ_WRITE, 0);
    ASSERT_NE(info, nullptr) << wz_errno;
    *layout = wz_test::key_layout(info->share, k);
    ASSERT_EQ(nisam_close(info), 0);
  }
};

TEST_F(KeyWalks, KeysOutOfOrderEndTheWalk) {
  struct Case {
    const char* what;
    uint32_t k;
    std::vector<uint32_t> order;  // the keys in page order: ids, or the texts' letters
  };
  const Case cases[] = {
      {"fixed keys, a smaller key last", 0, {10, 20, 5}},
      {"fixed keys, a bigger key first", 0, {20, 5, 10}},
      {"packed keys, a smaller key last", 1, {1, 2, 0}},
      {"packed keys, a bigger key first", 1, {2, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    wz_test::KeyLayout layout;
    ASSERT_NO_FATAL_FAILURE(fresh_table("fields n4 n8; key unique 9@f0; key 1@f1s", c.k, &layout));
    std::vector<wz_test::TreeKey> keys;
    for (uint32_t v : c.order) {
      std::string rec(12, ' ');
      engine_test::put_le(&rec, 0, 4, c.k == 0 ? v : 1);
      if (c.k == 1) rec.replace(4, 2, 2, static_cast<char>('a' + v));
      keys.push_back({wz_test::key_from_record(layout, bytes(rec)),
                      static_cast<uint32_t>(keys.size())});
    }
    wz_test::install_tree(index_file(), c.k,
                          wz_test::build_tree(layout, keys, 1000, layout.key_start));
    isam_info* info = nisam_open(table().c_str(), ISAM_MODE_READ_ONLY, 0);
    ASSERT_NE(info, nullptr) << wz_errno;
    isam_keydef* keydef = &info->share->keydefs[c.k];
    const wz_off_t root = info->share->state.key_root[c.k];
    for (bool forward : {true, false}) {
      SCOPED_TRACE(forward ? "forwards" : "backwards");
      int result = forward ? _nisam_search_first(info, keydef, root)
                           : _nisam_search_last(info, keydef, root);
      int steps = 0;
      while (result == 0 && ++steps < 100) {
        wz_errno = 0;
        result = _nisam_search_next(info, keydef, info->last_key,
                                    forward ? ISAM_SF_BIGGER : ISAM_SF_SMALLER, root);
      }
      EXPECT_LT(steps, 100) << "the walk goes round";
      EXPECT_EQ(result, -1);
      EXPECT_EQ(wz_errno, ISAM_E_INDEX_CRASHED);
      EXPECT_EQ(info->last_pos, ISAM_NO_POS);
    }
    ASSERT_EQ(nisam_close(info), 0);
  }
}

// A NaN compares after every number on either side, and insertion puts it
// before them: walks over such a sound page still give every key.
TEST_F(KeyWalks, ANaNKeyDoesNotStopAWalk) {
  wz_test::KeyLayout layout;
  ASSERT_NO_FATAL_FAILURE(fresh_table("fields n4 n4; key 5@f0", 0, &layout));
  std::vector<wz_test::TreeKey> keys;
  for (float v : {std::numeric_limits<float>::quiet_NaN(), 1.0f, 2.0f}) {
    std::string rec(8, 'x');
    memcpy(rec.data(), &v, sizeof v);
    keys.push_back({wz_test::key_from_record(layout, bytes(rec)),
                    static_cast<uint32_t>(keys.size())});
  }
  wz_test::install_tree(index_file(), 0, wz_test::build_tree(layout, keys, 1000, layout.key_start));
  isam_info* info = nisam_open(table().c_str(), ISAM_MODE_READ_ONLY, 0);
  ASSERT_NE(info, nullptr) << wz_errno;
  isam_keydef* keydef = &info->share->keydefs[0];
  const wz_off_t root = info->share->state.key_root[0];
  for (bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "forwards" : "backwards");
    std::vector<wz_off_t> rows;
    int result = forward ? _nisam_search_first(info, keydef, root)
                         : _nisam_search_last(info, keydef, root);
    while (result == 0 && rows.size() < 10) {
      rows.push_back(info->last_pos / 8);
      result = _nisam_search_next(info, keydef, info->last_key,
                                  forward ? ISAM_SF_BIGGER : ISAM_SF_SMALLER, root);
    }
    EXPECT_EQ(wz_errno, ISAM_E_KEY_NOT_FOUND);
    const std::vector<wz_off_t> want =
        forward ? std::vector<wz_off_t>{0, 1, 2} : std::vector<wz_off_t>{2, 1, 0};
    EXPECT_EQ(rows, want);
  }
  ASSERT_EQ(nisam_close(info), 0);
}

// A child pointer that leads off the page grid, or past the key pages, is
// refused even when the bytes there make a sound page (a copy of the
// child it replaces), so the descent to the first key ends with 126.  The
// same copy on the grid inside the key pages is read.
using KeyPages = KeyWalks;

TEST_F(KeyPages, AChildOffTheGridOrPastTheKeysIsRefused) {
  struct Case {
    const char* what;
    uint64_t offset;      // of the copy, from the end of the key pages
    uint64_t more_pages;  // bytes added to the key file length
    bool sound;
  };
  const Case cases[] = {
      {"a copy on the grid inside the key pages", 0, 2048, true},
      {"a copy off the grid", 512, 2048, false},
      {"a copy past the key pages", 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    wz_test::KeyLayout layout;
    ASSERT_NO_FATAL_FAILURE(fresh_table("fields n4 n8; key unique 9@f0", 0, &layout));
    std::vector<wz_test::TreeKey> keys;
    for (uint32_t id = 1; id <= 30; id++) {
      std::string rec(12, ' ');
      engine_test::put_le(&rec, 0, 4, id);
      keys.push_back({wz_test::key_from_record(layout, bytes(rec)), id});
    }
    const wz_test::BuiltTree tree = wz_test::build_tree(layout, keys, 3, layout.key_start);
    ASSERT_GE(tree.height, 2);
    wz_test::install_tree(index_file(), 0, tree);
    std::string image = wz_test::read_file(index_file());
    ASSERT_EQ(engine_test::get_le(image, kStateKeyFileLength, 4), tree.end);
    // A child pointer holds the page's position / 512; child 0 follows
    // the node page's used length.
    const uint32_t w = layout.child_pointer_bytes;
    const std::string child =
        image.substr(engine_test::get_le(image, tree.root + 2, w) * 512, layout.block_length);
    const uint64_t at = tree.end + c.offset;
    image.resize(tree.end + 2048, '\0');
    image.replace(at, child.size(), child);
    engine_test::put_le(&image, tree.root + 2, w, at / 512);
    engine_test::put_le(&image, kStateKeyFileLength, 4, tree.end + c.more_pages);
    wz_test::write_file(index_file(), image);
    isam_info* info = nisam_open(table().c_str(), ISAM_MODE_READ_ONLY, 0);
    ASSERT_NE(info, nullptr) << wz_errno;
    wz_errno = 0;
    const int result = _nisam_search_first(info, &info->share->keydefs[0], tree.root);
    if (c.sound) {
      EXPECT_EQ(result, 0) << wz_errno;
      EXPECT_EQ(info->last_pos, 12);  // the row of id 1
    } else {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(wz_errno, ISAM_E_INDEX_CRASHED);
    }
    ASSERT_EQ(nisam_close(info), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, EngineDamage,
                         ::testing::Values(Format::kFixed, Format::kDynamic, Format::kPacked),
                         [](const auto& p) { return std::string(name_of(p.param)); });

}  // namespace

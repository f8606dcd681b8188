#include "tests/support/damage.h"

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
#include <random>

#include "engine/key_format.h"
#include "engine/key_insert.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "runtime/wz_sys.h"
#include "tests/support/isam_layout.h"
#include "tests/support/pack_encoder.h"
#include "tests/support/row_maker.h"
#include "tests/support/table_builder.h"
#include "tests/support/test_support.h"

namespace wz_test {

namespace {

uchar* bytes(std::string& s) { return reinterpret_cast<uchar*>(s.data()); }
const uchar* bytes(const std::string& s) { return reinterpret_cast<const uchar*>(s.data()); }

// The copy under way, named when the program stops: by the alarm, by a
// sanitizer's report, or by a fatal signal.
char g_variant[256] = "building the tables";
const char* g_program = "";

void say_variant(const char* why) {
  const char* parts[] = {"\n", g_program, ": ", why, ": ", g_variant, "\n"};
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

// Two uncompressed tables: a unique u32 id, a space-packed text and a
// prefix-packed text index.  The text comes first and never starts with
// byte 0 (a fixed row starting with 0 reads as deleted).
constexpr const char* kFixedTable =
    "fields n12 n4 n20; key unique 9@f1; key 1@f0s; key packed 1@f2s";
constexpr const char* kDynamicTable =
    "fields e12 n4 z8 b2 e300 n6; key unique 9@f1; key 1@f0s; key packed 1@f0s";
constexpr uint32_t kIdStart = 12;
constexpr uint32_t kRows = 500;

// Each index's data pointers in the model's order of keys (equal keys by
// data pointer).
std::vector<std::vector<uint32_t>> model_orders(const FinishedTable& t, RowFormat format,
                                                const isam_share* share) {
  std::vector<std::vector<uint32_t>> orders;
  for (const KeyLayout& layout : t.layouts) {
    std::vector<TreeKey> keys;
    for (const auto& [pos, rec] : t.rows)
      keys.push_back(
          {key_from_record(layout, bytes(rec)), data_pointer(format, share, pos)});
    std::sort(keys.begin(), keys.end(), [&layout](const auto& a, const auto& b) {
      return model_key_less(layout, a, b);
    });
    std::vector<uint32_t> order;
    for (const TreeKey& key : keys) order.push_back(key.data_pointer);
    orders.push_back(order);
  }
  return orders;
}

// The node pages of every index, from the independent walker.
void find_node_pages(FinishedTable* t) {
  std::vector<uint32_t> roots, frees;
  for (size_t k = 0; k < t->layouts.size(); k++) {
    roots.push_back(static_cast<uint32_t>(get_le(t->index, isam_layout::kStateKeyRoots + 4 * k, 4)));
    frees.push_back(static_cast<uint32_t>(get_le(t->index, isam_layout::kStateKeyFree + 4 * k, 4)));
  }
  const IndexFileCheck check = check_index_file(
      t->layouts, t->index, roots, frees, get_le(t->index, isam_layout::kStateKeyFileLength, 4));
  ASSERT_EQ(check.error, "");
  for (const TreeWalk& tree : check.trees)
    for (uint64_t page : tree.pages)
      if (static_cast<uint8_t>(t->index[page + 1]) & 0x80) t->node_pages.push_back(page);
  ASSERT_FALSE(t->node_pages.empty());
  t->child_width = t->layouts[0].child_pointer_bytes;
}

// Writes kRows rows with distinct ids, then updates about half of them to
// new random contents (rows of the dynamic table grow past their blocks)
// and deletes a fifth, keeping the model.
void build_uncompressed(RowFormat format, FinishedTable* t) {
  TempDir dir;
  const std::string path = dir.file("t");
  ASSERT_EQ(create_table(path, format == RowFormat::kFixed ? kFixedTable : kDynamicTable), 0)
      << wz_errno;
  isam_info* info = nisam_open(path.c_str(), ISAM_MODE_READ_WRITE, 0);
  ASSERT_NE(info, nullptr) << wz_errno;
  ASSERT_EQ(nisam_lock_database(info, ISAM_LOCK_WRITE), 0);
  RowMaker maker(info, format == RowFormat::kFixed ? 11 : 12, 3000);
  std::mt19937 gen(7);
  auto make = [&](uint32_t id) {
    std::string rec = maker.make();
    put_le(&rec, kIdStart, 4, id);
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
      std::string rec = make(static_cast<uint32_t>(get_le(t->rows[pos], kIdStart, 4)));
      ASSERT_EQ(nisam_update(info, bytes(old), bytes(rec)), 0) << wz_errno;
      ASSERT_EQ(info->last_pos, pos);
      t->rows[pos] = rec;
      t->contents[pos] = maker.content(rec);
    }
  }
  for (uint32_t k = 0; k < info->share->base.keys; k++)
    t->layouts.push_back(key_layout(info->share, k));
  t->key_start = info->share->base.key_start;
  t->id_start = kIdStart;
  t->orders = model_orders(*t, format, info->share);
  ASSERT_EQ(info->share->data_type == ISAM_DATA_DYNAMIC, format == RowFormat::kDynamic);
  ASSERT_EQ(nisam_lock_database(info, ISAM_LOCK_NONE), 0);
  ASSERT_EQ(nisam_close(info), 0);
  t->index = read_file(path + ".ISM");
  t->data = read_file(path + ".ISD");
  find_node_pages(t);
  if (format != RowFormat::kDynamic) return;
  // The dynamic file holds what damage should meet: rows in several
  // blocks and deleted blocks.
  const DynCounters c{get_le(t->index, isam_layout::kStateDataFileLength, 4),
                               get_le(t->index, isam_layout::kStateDeleteLink, 4),
                               get_le(t->index, isam_layout::kStateDeleted, 4),
                               get_le(t->index, isam_layout::kStateEmptyBytes, 4)};
  const DynWalk walk = walk_dynamic_file(t->data, c);
  ASSERT_TRUE(walk.problems.empty()) << walk.problems[0];
  size_t continued = 0;
  for (const DynBlock& b : walk.blocks) {
    continued += b.type >= 9;
    if (b.type > 0 && b.next != 0xFFFFFFFF) t->linked_blocks.push_back(b);
  }
  ASSERT_GT(continued, 20u) << "no row outgrew its first block";
  ASSERT_GT(walk.delete_chain.size(), 20u);
}

// The compressed table: an id, a name with end spaces, one of a few codes,
// a number with cut zeros; keys on the id (unique), the name (space-packed,
// repeated) and the code (mostly repeated).
const PackedTable kPackedTable{
    {PackedField{6, 0, 0, 0, 0, 0}, PackedField{10, 1, 0, 4, 0, 1},
     PackedField{4, 6, 0, 0, 0, 2}, PackedField{5, 3, 4, 1, 0, 1}}};
constexpr const char* kPackedKeys = "key unique 2@f0; key 1@f1s; key 2@f2";
constexpr uint32_t kPackedRows = 400;

void build_compressed(FinishedTable* t) {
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
  const PackedImage image = encode_packed(kPackedTable, records);
  TempDir dir;
  const std::string path = dir.file("t");
  ASSERT_EQ(create_table(path, "fields n6 n10 n4 n5; " + std::string(kPackedKeys) +
                                            "; index-only; options 4; data-length " +
                                            std::to_string(image.data_length())),
            0)
      << wz_errno;
  std::string index = read_file(path + ".ISM");
  put_le(&index, isam_layout::kStateRecords, 4, records.size());
  put_le(&index, isam_layout::kStateDataFileLength, 4, image.data_length());
  write_file(path + ".ISM", index);
  write_file(path + ".ISD", image.file());

  isam_info* info = nisam_open(path.c_str(), ISAM_MODE_READ_WRITE, 0);
  ASSERT_NE(info, nullptr) << wz_errno;
  isam_share* share = info->share;
  for (uint32_t k = 0; k < share->base.keys; k++) {
    t->layouts.push_back(key_layout(share, k));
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
  t->orders = model_orders(*t, RowFormat::kPacked, share);
  ASSERT_EQ(nisam_close(info), 0);
  t->index = read_file(path + ".ISM");
  for (size_t k = 0; k < roots.size(); k++)
    put_le(&t->index, isam_layout::kStateKeyRoots + 4 * k, 4, roots[k]);
  put_le(&t->index, isam_layout::kStateKeyFileLength, 4, key_file_length);
  t->data = read_file(path + ".ISD");
  t->data_header = image.header_length;
  t->prefix_bytes = image.prefix_bytes;
  find_node_pages(t);
}

// A place in the file for damage.  In the index file: the state's counters,
// links and roots (16..199), the definitions (512..key_start) or the key
// pages; in a compressed data file often its header (the trees); else
// anywhere.
size_t damage_place(std::mt19937& gen, DamageTarget target, const std::string& file,
                    const FinishedTable& t) {
  const size_t size = file.size();
  if (target == DamageTarget::kIndex && size > t.key_start) {
    const uint32_t roll = gen() % 10;
    if (roll < 3) return 16 + gen() % 184;
    if (roll < 4) return 512 + gen() % (t.key_start - 512);
    return t.key_start + gen() % (size - t.key_start);
  }
  if (target == DamageTarget::kData && t.data_header && t.data_header < size && gen() % 3 == 0)
    return gen() % t.data_header;
  return gen() % size;
}

// Links that lead somewhere else, as damage may leave them:
// child 0 of a node page to the page itself, another node page, off the
// page grid or past the key pages; a linked block's next block to itself
// (its data length 0, or not), back to an earlier block or off the block
// starts; a compressed row's length prefix to a random length.
void bend_links(std::mt19937& gen, DamageTarget target, const FinishedTable& t, std::string* file) {
  auto any = [&gen](const auto& list) { return list[gen() % list.size()]; };
  for (uint32_t i = 0, n = 1 + gen() % 3; i < n; i++) {
    if (target == DamageTarget::kIndex) {
      const uint64_t page = any(t.node_pages);
      uint64_t to = 0;
      switch (gen() % 4) {
        case 0: to = page; break;
        case 1: to = any(t.node_pages); break;
        case 2: to = t.key_start + 512 + 1024 * (gen() % 8); break;
        default: to = file->size() + 1024 * (gen() % 4); break;
      }
      // A child pointer holds the page's position / 512.
      put_le(file, page + 2, t.child_width, to / 512);
    } else if (!t.linked_blocks.empty()) {
      const DynBlock& block = any(t.linked_blocks);
      // The link is the last 4 bytes of the header, the data length the
      // field before it (2 or 3 bytes by type).
      const uint64_t link_at = block.pos + block.header - 4;
      const unsigned width = (block.type - 1) / 4 % 2 ? 3 : 2;
      switch (gen() % 4) {
        case 0:
          put_le(file, link_at - width, width, 0);
          put_le(file, link_at, 4, block.pos);
          break;
        case 1: put_le(file, link_at, 4, block.pos); break;
        case 2: {  // back to an earlier block (the list is in file order)
          uint64_t to = any(t.linked_blocks).pos;
          if (to >= block.pos) to = t.linked_blocks.front().pos;
          put_le(file, link_at, 4, to);
          break;
        }
        default: put_le(file, link_at, 4, block.pos + 1 + gen() % 64); break;
      }
    } else if (t.prefix_bytes) {
      auto row = t.rows.begin();
      std::advance(row, gen() % t.rows.size());
      const uint32_t length = gen() % 2 ? gen() % 256 : gen();
      put_le(file, static_cast<size_t>(row->first), t.prefix_bytes,
                          length & ((uint64_t{1} << (8 * t.prefix_bytes)) - 1));
    }
  }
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

}  // namespace

void name_the_copy_when_stopped(const char* program) {
  g_program = program;
  signal(SIGALRM, on_alarm);
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_set_death_callback(on_sanitizer_death);
#else
  for (int signal_number : {SIGSEGV, SIGBUS, SIGFPE, SIGILL})
    signal(signal_number, on_fatal_signal);
#endif
}

CopyUnderWay::CopyUnderWay(const std::string& name) {
  snprintf(g_variant, sizeof g_variant, "%s", name.c_str());
  alarm(kCopySeconds);
}

CopyUnderWay::~CopyUnderWay() {
  alarm(0);
  snprintf(g_variant, sizeof g_variant, "between copies");
}

// The data pointer the index keeps for a row: the row number of fixed
// rows, the position otherwise.
uint32_t data_pointer(RowFormat format, const isam_share* share, wz_off_t pos) {
  return static_cast<uint32_t>(format == RowFormat::kFixed ? pos / share->base.record_length : pos);
}

const FinishedTable& finished_table(RowFormat format) {
  static std::map<RowFormat, FinishedTable> tables;
  auto it = tables.find(format);
  if (it != tables.end()) return it->second;
  FinishedTable t;
  t.format = format;
  if (format == RowFormat::kPacked) {
    build_compressed(&t);
  } else {
    build_uncompressed(format, &t);
  }
  return tables[format] = t;
}

const char* name_of(RowFormat f) {
  return f == RowFormat::kFixed ? "fixed" : f == RowFormat::kDynamic ? "dynamic" : "compressed";
}
const char* name_of(Damage d) {
  return d == Damage::kFlip       ? "bit flips"
         : d == Damage::kZero     ? "zeroed range"
         : d == Damage::kTruncate ? "truncation"
                                  : "bent links";
}
const char* name_of(DamageTarget t) { return t == DamageTarget::kIndex ? "index file" : "data file"; }

// The damaged copy of the table's index or data file.
std::string damaged(const FinishedTable& t, Damage damage, DamageTarget target, uint32_t seed) {
  std::string file = target == DamageTarget::kIndex ? t.index : t.data;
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

void for_each_damaged_copy(const FinishedTable& t, DamageTarget target,
                           const std::function<void(const DamagedCopy&)>& use) {
  for (Damage damage : {Damage::kFlip, Damage::kZero, Damage::kTruncate, Damage::kRelink}) {
    // A fixed data file has no links.
    if (damage == Damage::kRelink && target == DamageTarget::kData && t.format == RowFormat::kFixed)
      continue;
    for (uint32_t seed = 1; seed <= variants(); seed++) {
      DamagedCopy copy;
      copy.name = std::string(name_of(t.format)) + ", " + name_of(target) + ", " + name_of(damage) +
                  ", seed " + std::to_string(seed);
      if (!chosen(copy.name)) continue;
      const bool in_index = target == DamageTarget::kIndex;
      copy.index = in_index ? damaged(t, damage, target, seed) : t.index;
      copy.data = in_index ? t.data : damaged(t, damage, target, seed);
      use(copy);
    }
  }
}

}  // namespace wz_test

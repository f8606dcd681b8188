// Opening and closing tables: the decoded share against the independent
// header reader, share reuse, the handle's starting state, damaged headers
// with their error numbers, the header's read lock, and the operations that
// are not built yet.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/dynamic_row.h"
#include "engine/header_format.h"
#include "engine/key_format.h"
#include "engine/nisam.h"
#include "engine/nisam_pack.h"
#include "engine/nisam_records.h"
#include "engine/search.h"
#include "engine/setup.h"
#include "engine/static_row.h"
#include "runtime/wz_file.h"
#include "runtime/wz_sys.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/table_builder.h"
#include "tests/support/test_support.h"

namespace {

using engine_test::EngineTest;
using engine_test::get_le;
using engine_test::HeaderFields;
using engine_test::put_le;
using engine_test::read_header_oracle;

// Patches of a good header and what open makes of them.
struct Damage {
  const char* what;
  std::function<void(std::string*)> patch;
  int error;  // 0: the open succeeds
};

class Open : public EngineTest {
 protected:
  void TearDown() override {
    EXPECT_EQ(nisam_open_list, nullptr) << "a test left a handle open";
    EXPECT_EQ(wz_file_opened, files_at_start_) << "a descriptor was not given back";
  }
  isam_info* open(int mode = ISAM_MODE_READ_WRITE, int flags = 0) {
    isam_info* info = nisam_open(table().c_str(), mode, flags);
    EXPECT_NE(info, nullptr) << "errno " << wz_errno;
    return info;
  }
  // The error number of a failed open, or 0 (and the handle closed) when
  // the open succeeded.
  int open_error(int mode = ISAM_MODE_READ_WRITE) {
    wz_errno = 0;
    isam_info* info = nisam_open(table().c_str(), mode, 0);
    if (!info) return wz_errno == 0 ? 9999 : wz_errno;
    nisam_close(info);
    return 0;
  }

  // Writes each patch of `good` as the index file and checks what opens in
  // both modes make of it; a failed open leaves nothing open.
  void expect_opens(const std::string& good, const std::vector<Damage>& cases) {
    for (const Damage& c : cases) {
      SCOPED_TRACE(c.what);
      std::string image = good;
      c.patch(&image);
      wz_test::write_file(index_file(), image);
      int32_t files = wz_file_opened;
      EXPECT_EQ(open_error(), c.error);
      EXPECT_EQ(open_error(ISAM_MODE_READ_ONLY), c.error);
      EXPECT_EQ(wz_file_opened, files);
      EXPECT_EQ(nisam_open_list, nullptr);
    }
  }

  int32_t files_at_start_ = wz_file_opened;
};

// The share's decoded header, named as the Python reader names the fields.
HeaderFields decoded(const isam_share* s) {
  HeaderFields d;
  const isam_file_header& h = s->state.header;
  d["header.version"] = h.format_version;
  d["header.options"] = h.options;
  d["header.header_length"] = h.header_length;
  d["header.state_length"] = h.state_length;
  d["header.base_length"] = h.base_length;
  d["header.base_pos"] = h.base_pos;
  const isam_state& st = s->state;
  d["state.records"] = st.records;
  d["state.deleted"] = st.deleted;
  d["state.delete_link"] = st.delete_link;
  d["state.key_file_length"] = st.key_file_length;
  d["state.data_file_length"] = st.data_file_length;
  d["state.split"] = st.split;
  d["state.empty_bytes"] = st.empty_bytes;
  d["state.writer_pid"] = st.writer_pid;
  d["state.writer_count"] = st.writer_count;
  d["state.writer_stamp"] = st.writer_stamp;
  for (int k = 0; k < 16; k++) {
    d["state.key_root." + std::to_string(k)] = st.key_root[k];
    d["state.key_free." + std::to_string(k)] = st.key_free[k];
  }
  d["state.create_version"] = st.create_version;
  d["state.keys_in_use"] = st.keys_in_use;
  const isam_base& b = s->base;
  d["base.key_start"] = b.key_start;
  d["base.max_records"] = b.max_records;
  d["base.reserved_records"] = b.reserved_records;
  d["base.max_packed_length"] = b.max_packed_length;
  d["base.max_data_file_length"] = b.max_data_file_length;
  d["base.max_key_file_length"] = b.max_key_file_length;
  d["base.record_length"] = b.record_length;
  d["base.options"] = b.options;
  d["base.packed_record_length"] = b.packed_record_length;
  d["base.min_packed_length"] = b.min_packed_length;
  d["base.min_block_length"] = b.min_block_length;
  d["base.data_pointer_bytes"] = b.data_pointer_bytes;
  d["base.child_pointer_bytes"] = b.child_pointer_bytes;
  d["base.keys"] = b.keys;
  d["base.blobs"] = b.blobs;
  d["base.max_block_length"] = b.max_block_length;
  d["base.max_key_length"] = b.max_key_length;
  d["base.fields"] = b.fields;
  d["base.flag_bytes_copy"] = b.flag_bytes_copy;
  d["base.flag_bytes"] = b.flag_bytes;
  d["base.create_time"] = b.create_time;
  d["base.check_time"] = b.check_time;
  for (int k = 0; k < 16; k++) d["base.rows_per_key." + std::to_string(k)] = b.rows_per_key[k];
  d["base.sort_key"] = b.sort_key;
  for (uint32_t k = 0; k < b.keys; k++) {
    const isam_keydef& key = s->keydefs[k];
    std::string p = "key." + std::to_string(k) + ".";
    d[p + "flag"] = key.flag;
    d[p + "segments"] = key.segment_count;
    d[p + "block_length"] = key.block_length;
    d[p + "key_length"] = key.key_length;
    d[p + "min_length"] = key.min_length;
    d[p + "max_length"] = key.max_length;
    for (uint32_t g = 0; g <= key.segment_count; g++) {
      std::string q = p + "seg." + std::to_string(g) + ".";
      d[q + "type"] = key.seg[g].type;
      d[q + "flag"] = key.seg[g].flag;
      d[q + "start"] = key.seg[g].start;
      d[q + "length"] = key.seg[g].length;
    }
  }
  for (uint32_t f = 0; f < b.fields; f++) {
    d["field." + std::to_string(f) + ".type"] = s->fields[f].type;
    d["field." + std::to_string(f) + ".length"] = s->fields[f].length;
  }
  return d;
}

TEST_F(Open, DecodedShareMatchesTheHeaderOnDisk) {
  const char* descriptions[] = {
      "fields n10; key unique 1@f0",
      "fields n4 e20 b2 z1 p300 b3; key unique 4@f0d; key packed 1@f1s 2@0:4; rows 5000",
      "fields n30 n8; key 1@f0s 7@f1; key unique 8@30:2 3@32:2 12@34:3 14@37:1; rows 70000",
  };
  for (const char* description : descriptions) {
    SCOPED_TRACE(description);
    wz_test::TempDir dir;
    std::string name = dir.file("t");
    ASSERT_EQ(wz_test::create_table(name, description), 0) << wz_errno;
    HeaderFields disk = read_header_oracle(name + ".ISM");
    isam_info* info = nisam_open(name.c_str(), ISAM_MODE_READ_WRITE, 0);
    ASSERT_NE(info, nullptr) << wz_errno;
    isam_share* share = info->share;
    HeaderFields memory = decoded(share);
    bool dynamic = disk["base.options"] & ISAM_OPT_DYNAMIC_ROWS;
    // Dynamic rows count their flag bytes twice in memory.
    if (dynamic) memory["base.packed_record_length"] -= disk["base.flag_bytes"];
    for (const auto& [field, value] : memory) {
      ASSERT_TRUE(disk.count(field)) << field;
      EXPECT_EQ(value, disk[field]) << field;
    }

    EXPECT_STREQ(share->unique_name, (name + ".ISM").c_str());
    EXPECT_EQ(share->state_length, 200u);
    EXPECT_EQ(share->block_size, 1024u);
    EXPECT_EQ(share->index_mode, ISAM_MODE_READ_WRITE);
    EXPECT_EQ(share->open_count, 1u);
    EXPECT_EQ(share->own_pid, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(share->balance_turn, share->own_pid);
    EXPECT_EQ(share->seen_pid, share->state.writer_pid);
    EXPECT_EQ(share->reuse_version, share->state.create_version);
    EXPECT_EQ(share->active_pointer_bytes, share->base.data_pointer_bytes);
    EXPECT_EQ(share->data_type, dynamic ? ISAM_DATA_DYNAMIC : ISAM_DATA_FIXED);
    EXPECT_EQ(share->fields[share->base.fields].type, FT_END);
    uint32_t offset = 0, blob = 0;
    for (uint32_t f = 0; f < share->base.fields; f++) {
      const isam_recinfo& field = share->fields[f];
      if (field.type == FT_BLOB) {
        EXPECT_EQ(share->blobs[blob].offset, offset);
        EXPECT_EQ(share->blobs[blob].pack_length, field.length);
        EXPECT_EQ(info->blobs[blob].offset, offset);
        blob++;
        offset += field.length + ISAM_BLOB_SLOT;
      } else {
        offset += field.length;
      }
    }
    EXPECT_EQ(blob, share->base.blobs);

    EXPECT_EQ(info->data_fd >= 0, true);
    EXPECT_NE(info->data_fd, share->index_fd);
    EXPECT_EQ(info->options, share->base.options);
    EXPECT_EQ(info->last_pos, ISAM_NO_POS);
    EXPECT_EQ(info->last_index, -1);
    EXPECT_EQ(info->error_key, -1);
    EXPECT_EQ(info->update, 0x30u);
    EXPECT_EQ(info->opt_flag, ISAM_HANDLE_READ_CHECK);
    EXPECT_EQ(info->lock_type, ISAM_LOCK_NONE);
    EXPECT_EQ(info->own_stamp, static_cast<uint32_t>(info->data_fd));
    EXPECT_EQ(info->seen_stamp, share->state.writer_stamp);
    EXPECT_EQ(info->read_record, share->read_record);
    EXPECT_STREQ(info->open_name, name.c_str());
    EXPECT_EQ(info->row_buffer_length, share->base.packed_record_length + 6 + (dynamic ? 70 : 0));
    EXPECT_EQ(info->row_buffer, info->row_alloc + (dynamic ? 16 : 0));
    EXPECT_EQ(nisam_open_list, &info->open_list);
    EXPECT_EQ(nisam_close(info), 0);
  }
}

TEST_F(Open, RowAndKeyOperationsFollowTheFormat) {
  create("fields n10 e8; key unique 1@f0; key 1@f1s");
  isam_info* info = open();
  ASSERT_NE(info, nullptr);
  isam_share* share = info->share;
  EXPECT_EQ(share->read_record, &_nisam_read_dynamic_record);
  EXPECT_EQ(share->write_record, &_nisam_write_dynamic_record);
  EXPECT_EQ(share->update_record, &_nisam_update_dynamic_record);
  EXPECT_EQ(share->delete_record, &_nisam_delete_dynamic_record);
  EXPECT_EQ(share->read_rnd, &_nisam_read_rnd_dynamic_record);
  EXPECT_EQ(share->compare_record, &_nisam_cmp_dynamic_record);
  EXPECT_EQ(share->keydefs[0].search, &_nisam_bin_search);
  EXPECT_EQ(share->keydefs[0].get_key, &_nisam_get_static_key);
  EXPECT_EQ(share->keydefs[1].search, &_nisam_seq_search);
  EXPECT_EQ(share->keydefs[1].get_key, &_nisam_get_key);
  EXPECT_EQ(nisam_close(info), 0);

  isam_share fixed{}, blobs{}, compressed{};
  setup_functions(&fixed);
  EXPECT_EQ(fixed.read_record, &_nisam_read_static_record);
  EXPECT_EQ(fixed.write_record, &_nisam_write_static_record);
  EXPECT_EQ(fixed.read_rnd, &_nisam_read_rnd_static_record);
  EXPECT_EQ(fixed.compare_record, &_nisam_cmp_static_record);
  blobs.base.options = ISAM_OPT_DYNAMIC_ROWS;
  blobs.base.blobs = 1;
  setup_functions(&blobs);
  EXPECT_EQ(blobs.write_record, &_nisam_write_dynamic_record);
  EXPECT_EQ(blobs.update_record, &_nisam_update_dynamic_record);
  compressed.base.options = ISAM_OPT_COMPRESSED | ISAM_OPT_DYNAMIC_ROWS;
  setup_functions(&compressed);
  EXPECT_EQ(compressed.read_record, &_nisam_read_pack_record);
  EXPECT_EQ(compressed.read_rnd, &_nisam_read_rnd_pack_record);
}

// A compressed table's change slots, and the question where a new row
// would go, refuse with 13.
TEST_F(Open, CompressedChangeSlotsRefuse) {
  isam_share compressed{};
  compressed.base.options = ISAM_OPT_COMPRESSED;
  setup_functions(&compressed);
  uchar record[8] = {1};
  wz_errno = 0;
  EXPECT_EQ(compressed.write_record(nullptr, record), -1);
  EXPECT_EQ(wz_errno, ISAM_E_NOT_ALLOWED);
  wz_errno = 0;
  EXPECT_EQ(compressed.update_record(nullptr, 0, record), -1);
  EXPECT_EQ(wz_errno, ISAM_E_NOT_ALLOWED);
  wz_errno = 0;
  EXPECT_EQ(compressed.delete_record(nullptr), -1);
  EXPECT_EQ(wz_errno, ISAM_E_NOT_ALLOWED);
  wz_errno = 0;
  EXPECT_EQ(compressed.compare_record(nullptr, record), -1);
  EXPECT_EQ(wz_errno, ISAM_E_NOT_ALLOWED);
  wz_errno = 0;
  EXPECT_EQ(compressed.write_pos(nullptr, record), ISAM_NO_POS);
  EXPECT_EQ(wz_errno, ISAM_E_NOT_ALLOWED);
}

TEST_F(Open, TwoOpensShareOneIndexDescriptor) {
  create("fields n10; key unique 1@f0");
  int32_t files = wz_file_opened;
  isam_info* first = open();
  // The same index file under another spelling of its name.
  isam_info* second = nisam_open((table() + ".ISM").c_str(), ISAM_MODE_READ_WRITE, 0);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->share, second->share);
  EXPECT_EQ(first->share->open_count, 2u);
  EXPECT_NE(first->data_fd, second->data_fd);
  EXPECT_EQ(wz_file_opened, files + 3);  // one index, two data descriptors
  // Newest first.
  EXPECT_EQ(nisam_open_list, &second->open_list);
  EXPECT_EQ(nisam_open_list->next, &first->open_list);

  // Once reuse is forbidden, the next open builds a share of its own, and
  // the old handles go on.  The file stays open once: closing a second
  // descriptor of it would drop the process's locks on it.
  {
    wz_mutex_guard guard(&THR_LOCK_isam);
    first->share->reuse_version = 0;
  }
  isam_info* third = open();
  ASSERT_NE(third, nullptr);
  EXPECT_NE(third->share, first->share);
  EXPECT_EQ(third->share->index_fd, first->share->index_fd);
  EXPECT_EQ(wz_file_opened, files + 4);  // still one index descriptor
  EXPECT_EQ(third->share->open_count, 1u);
  // A fourth open reuses the new share, not the retired one.
  isam_info* fourth = open(ISAM_MODE_READ_ONLY);
  ASSERT_NE(fourth, nullptr);
  EXPECT_EQ(fourth->share, third->share);
  EXPECT_EQ(fourth->options, third->share->base.options | ISAM_OPT_READ_ONLY_DATA);

  EXPECT_EQ(nisam_close(first), 0);
  EXPECT_EQ(second->share->open_count, 1u);
  EXPECT_EQ(nisam_close(fourth), 0);
  EXPECT_EQ(nisam_close(second), 0);
  EXPECT_EQ(nisam_open_list, &third->open_list);
  EXPECT_EQ(nisam_close(third), 0);
  EXPECT_EQ(wz_file_opened, files);
}

// A share whose index file could only be opened read-only serves read-only
// opens only.
TEST_F(Open, ReadWriteOpenOfAReadOnlyShareIsRefused) {
  create("fields n10");
  isam_info* reader = open(ISAM_MODE_READ_ONLY);
  ASSERT_NE(reader, nullptr);
  reader->share->index_mode = ISAM_MODE_READ_ONLY;  // as on a read-only file system
  wz_errno = 0;
  EXPECT_EQ(nisam_open(table().c_str(), ISAM_MODE_READ_WRITE, 0), nullptr);
  EXPECT_EQ(wz_errno, ISAM_E_NOT_ALLOWED);
  isam_info* second = open(ISAM_MODE_READ_ONLY);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->share, reader->share);
  EXPECT_EQ(nisam_close(second), 0);
  EXPECT_EQ(nisam_close(reader), 0);
}

// Offsets of the table "fields n10; key unique 1@f0", from the layout.
constexpr size_t kBase = 512, kKey = 668, kSeg = 678, kEndSeg = 684, kField = 690;

void base_u32(std::string* image, size_t field, uint32_t v) { put_le(image, kBase + field, 4, v); }

TEST_F(Open, DamagedHeadersFailWithTheirNumbers) {
  create("fields n10; key unique 1@f0");
  const std::string good = wz_test::read_file(index_file());
  ASSERT_EQ(good.size(), 1024u);
  const std::vector<Damage> cases = {
      {"zeroed", [](std::string* s) { s->assign(s->size(), '\0'); }, 126},
      {"version 0", [](std::string* s) { (*s)[3] = 0; }, 126},
      {"version 4", [](std::string* s) { (*s)[3] = 4; }, 126},
      {"version 1", [](std::string* s) { (*s)[3] = 1; }, 0},
      {"version 3", [](std::string* s) { (*s)[3] = 3; }, 0},
      {"bad magic", [](std::string* s) { (*s)[2] = 6; }, 126},
      {"options 0x0008", [](std::string* s) { put_le(s, 4, 2, 0x0008); }, 132},
      {"options 0x2000", [](std::string* s) { put_le(s, 4, 2, 0x2000); }, 132},
      {"options 0x0008 and version 0", [](std::string* s) { put_le(s, 4, 2, 8), (*s)[3] = 0; },
       126},
      {"max_key_length 280", [](std::string* s) { base_u32(s, 64, 280); }, 138},
      {"max_key_length 279", [](std::string* s) { base_u32(s, 64, 279); }, 0},
      {"a 10-byte file", [](std::string* s) { s->resize(10); }, 126},
      {"an empty file", [](std::string* s) { s->clear(); }, 126},
      {"shorter than its header", [](std::string* s) { s->resize(600); }, 126},
      {"keys 17", [](std::string* s) { base_u32(s, 52, 17); }, 126},
      {"17 segments", [](std::string* s) { (*s)[kKey + 1] = 17; }, 126},
      {"definitions past header_length", [](std::string* s) { put_le(s, 6, 2, 690); }, 126},
      {"a header of 100 bytes", [](std::string* s) { put_le(s, 6, 2, 100); }, 126},
      {"base past header_length", [](std::string* s) { put_le(s, 12, 2, 600); }, 126},
      {"fields past header_length", [](std::string* s) { base_u32(s, 68, 2); }, 126},
      {"block_length 0", [](std::string* s) { put_le(s, kKey + 2, 2, 0); }, 126},
      {"block_length 1000", [](std::string* s) { put_le(s, kKey + 2, 2, 1000); }, 126},
      {"block_length above max_block_length", [](std::string* s) { put_le(s, kKey + 2, 2, 2048); },
       126},
      {"block_length 2048 of 2048",
       [](std::string* s) { put_le(s, kKey + 2, 2, 2048), base_u32(s, 60, 2048); }, 0},
      {"block_length 32768",
       [](std::string* s) { put_le(s, kKey + 2, 2, 32768), base_u32(s, 60, 32768); }, 126},
      {"max_block_length 32768", [](std::string* s) { base_u32(s, 60, 32768); }, 126},
      {"key_length above max_key_length", [](std::string* s) { put_le(s, kKey + 4, 2, 25); }, 126},
      {"max_length above max_key_length", [](std::string* s) { put_le(s, kKey + 8, 2, 25); }, 126},
      {"segment past the record", [](std::string* s) { put_le(s, kSeg + 2, 2, 1); }, 126},
      {"segment type 0", [](std::string* s) { (*s)[kSeg] = 0; }, 126},
      {"segment type 15", [](std::string* s) { (*s)[kSeg] = 15; }, 126},
      {"end segment type 1", [](std::string* s) { (*s)[kEndSeg] = 1; }, 126},
      {"end segment width 5", [](std::string* s) { put_le(s, kEndSeg + 4, 2, 5); }, 126},
      {"end segment width 1", [](std::string* s) { put_le(s, kEndSeg + 4, 2, 1); }, 126},
      {"data pointers of 1 byte", [](std::string* s) { base_u32(s, 44, 1); }, 126},
      {"data pointers of 5 bytes", [](std::string* s) { base_u32(s, 44, 5); }, 126},
      {"child pointers of 0 bytes", [](std::string* s) { base_u32(s, 48, 0); }, 126},
      {"child pointers of 4 bytes", [](std::string* s) { base_u32(s, 48, 4); }, 126},
      {"field type 8", [](std::string* s) { put_le(s, kField, 2, 8); }, 126},
      {"field type -2", [](std::string* s) { put_le(s, kField, 2, 0xFFFE); }, 126},
      {"field past the record", [](std::string* s) { put_le(s, kField + 2, 2, 11); }, 126},
      {"fields short of the record", [](std::string* s) { put_le(s, kField + 2, 2, 9); }, 126},
      {"record length 0", [](std::string* s) { base_u32(s, 24, 0); }, 126},
      {"key_start off the block grid", [](std::string* s) { base_u32(s, 0, 1279); }, 126},
      {"key_start 0", [](std::string* s) { base_u32(s, 0, 0); }, 126},
      {"a blob count without blob fields", [](std::string* s) { base_u32(s, 56, 1); }, 126},
      {"keys_in_use 2 of 1 key", [](std::string* s) { put_le(s, 196, 4, 2); }, 0},
      {"packed_record_length 9", [](std::string* s) { base_u32(s, 32, 9); }, 126},
      {"packed_record_length 11", [](std::string* s) { base_u32(s, 32, 11); }, 126},
      {"packed_record_length 0xFFFFFFF0", [](std::string* s) { base_u32(s, 32, 0xFFFFFFF0); }, 126},
      {"flag bytes 2 for 1 field", [](std::string* s) { base_u32(s, 76, 2), base_u32(s, 32, 12); },
       126},
      {"compressed rows with an empty data file",
       [](std::string* s) { put_le(s, 4, 2, 4), base_u32(s, 28, 4); }, 137},
  };
  expect_opens(good, cases);
}

// Every failed open leaves a real error number: a file too short to be a
// table, cut anywhere in its header (at every length), is no table (126),
// whatever its bytes; where a system call failed, its number.
TEST_F(Open, FailuresCarryARealErrorNumber) {
  create("fields n10 n4; key unique 1@f0; key 2@f1");
  const std::string good = wz_test::read_file(index_file());
  const size_t header_length = get_le(good, 6, 2);
  ASSERT_LT(header_length, good.size());
  const std::vector<Damage> cases = {
      {"an empty file", [](std::string* s) { s->clear(); }, ISAM_E_INDEX_CRASHED},
      {"10 bytes of text", [](std::string* s) { *s = "some text\n"; }, ISAM_E_INDEX_CRASHED},
      {"the magic alone", [](std::string* s) { s->resize(3); }, ISAM_E_INDEX_CRASHED},
      {"the file header alone", [](std::string* s) { s->resize(16); }, ISAM_E_INDEX_CRASHED},
      {"cut in the state", [](std::string* s) { s->resize(100); }, ISAM_E_INDEX_CRASHED},
      {"cut before the base", [](std::string* s) { s->resize(512); }, ISAM_E_INDEX_CRASHED},
      {"cut in the key definitions", [](std::string* s) { s->resize(680); }, ISAM_E_INDEX_CRASHED},
      {"cut one byte short", [header_length](std::string* s) { s->resize(header_length - 1); },
       ISAM_E_INDEX_CRASHED},
      {"the header whole, no key pages",
       [header_length](std::string* s) { s->resize(header_length); }, 0},
  };
  expect_opens(good, cases);
  for (size_t length = 0; length < header_length; length++) {
    wz_test::write_file(index_file(), good.substr(0, length));
    ASSERT_EQ(open_error(), ISAM_E_INDEX_CRASHED) << length << " bytes";
  }

  // A directory in the index file's place: its open fails with the
  // system's number.
  ASSERT_EQ(unlink(index_file().c_str()), 0);
  ASSERT_EQ(mkdir(index_file().c_str(), 0700), 0);
  EXPECT_EQ(open_error(), EISDIR);
  EXPECT_EQ(open_error(ISAM_MODE_READ_ONLY), EISDIR);
  EXPECT_EQ(nisam_open_list, nullptr);
}

TEST_F(Open, AnUnreadableIndexFileGivesTheSystemsNumber) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  create("fields n10; key unique 1@f0");
  ASSERT_EQ(chmod(index_file().c_str(), 0), 0);
  EXPECT_EQ(open_error(), EACCES);
  EXPECT_EQ(open_error(ISAM_MODE_READ_ONLY), EACCES);
}

// A damaged keys_in_use (one flipped bit of its high bytes) cannot index
// past the key definitions: the table opens with every key in use, so that
// a repair can still rebuild it.
TEST_F(Open, KeysInUseAboveTheKeysIsTakenAsEveryKey) {
  create("fields n10 n4; key unique 1@f0; key 2@f1");
  std::string image = wz_test::read_file(index_file());
  put_le(&image, 196, 4, 0x01000002);
  wz_test::write_file(index_file(), image);
  isam_info* info = open();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->share->state.keys_in_use, 2u);
  EXPECT_EQ(nisam_close(info), 0);
}

TEST_F(Open, ShortStateAndBaseBlocks) {
  create("fields n10; key unique 1@f0");
  std::string image = wz_test::read_file(index_file());
  put_le(&image, kBase + 152, 4, 3);  // sort key 3
  wz_test::write_file(index_file(), image);
  isam_info* info = open();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->share->base.sort_key, 3u);
  EXPECT_EQ(nisam_close(info), 0);

  // A stored state of 196 bytes has no keys_in_use: all keys are in use.
  std::string short_state = image;
  put_le(&short_state, 8, 2, 196);
  put_le(&short_state, 196, 4, 0);
  wz_test::write_file(index_file(), short_state);
  info = open();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->share->state_length, 196u);
  EXPECT_EQ(info->share->state.keys_in_use, 1u);
  EXPECT_EQ(nisam_close(info), 0);

  // A longer stored state moves 200 bytes only.
  std::string long_state = image;
  put_le(&long_state, 8, 2, 300);
  wz_test::write_file(index_file(), long_state);
  info = open();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->share->state_length, 200u);
  EXPECT_EQ(nisam_close(info), 0);

  // A stored base of 152 bytes has no sort key; the definitions follow it.
  std::string short_base = image;
  short_base.erase(kBase + 152, 4);
  put_le(&short_base, 10, 2, 152);
  put_le(&short_base, 6, 2, 694 - 4);
  wz_test::write_file(index_file(), short_base);
  info = open();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->share->base.sort_key, ISAM_NO_SORT_KEY);
  EXPECT_EQ(info->share->keydefs[0].key_length, 14);
  EXPECT_EQ(info->share->fields[0].length, 10);
  EXPECT_EQ(nisam_close(info), 0);
}

// The parts of the base a checker rewrites in place land where the
// independent reader finds them, and nowhere when the stored base is too
// short to hold them.
TEST_F(Open, BasePartsEncodedInPlace) {
  create("fields n4 n4 n4; key unique 4@f0; key 4@f1; key 4@f2");
  isam_info* info = open();
  ASSERT_NE(info, nullptr);
  isam_share* share = info->share;
  share->base.create_time = 1000000000;
  share->base.check_time = 1000003600;
  for (uint32_t k = 0; k < ISAM_MAX_KEYS; k++) share->base.rows_per_key[k] = 100 + k;
  share->base.sort_key = 2;
  uchar bytes[ISAM_BASE_PART_MAX];
  wz_off_t pos = 0;
  // The rows per key of the first two keys only.
  const std::pair<isam_base_part, size_t> parts[] = {
      {isam_base_part::kTimes, 8}, {isam_base_part::kRowsPerKey, 8}, {isam_base_part::kSortKey, 4}};
  for (const auto& [part, length] : parts) {
    ASSERT_EQ(isam_base_part_encode(share->state.header, share->base, part, 2, bytes, &pos), length);
    ASSERT_EQ(wz_pwrite(share->index_fd, bytes, length, pos, WZ_ALL_OR_ERROR), 0u);
  }
  isam_file_header header = share->state.header;
  EXPECT_EQ(nisam_close(info), 0);
  HeaderFields disk = read_header_oracle(index_file());
  EXPECT_EQ(disk["base.create_time"], 1000000000);
  EXPECT_EQ(disk["base.check_time"], 1000003600);
  EXPECT_EQ(disk["base.rows_per_key.0"], 100);
  EXPECT_EQ(disk["base.rows_per_key.1"], 101);
  EXPECT_EQ(disk["base.rows_per_key.2"], 0);  // as created
  EXPECT_EQ(disk["base.sort_key"], 2);
  EXPECT_EQ(disk["key.0.block_length"], 1024);  // the definitions behind are whole

  // Stored bases that end early hold only the parts before their end.
  const std::pair<uint16_t, std::vector<size_t>> bases[] = {
      {156, {8, 64, 4}}, {152, {8, 64, 0}}, {151, {8, 0, 0}}, {88, {8, 0, 0}}, {87, {0, 0, 0}}};
  for (const auto& [base_length, lengths] : bases) {
    SCOPED_TRACE(base_length);
    header.base_length = base_length;
    std::vector<size_t> got;
    for (isam_base_part part :
         {isam_base_part::kTimes, isam_base_part::kRowsPerKey, isam_base_part::kSortKey})
      got.push_back(isam_base_part_encode(header, isam_base{}, part, ISAM_MAX_KEYS, bytes, &pos));
    EXPECT_EQ(got, lengths);
  }
}

TEST_F(Open, BlobHeaders) {
  create("fields n4 b2");
  const std::string good = wz_test::read_file(index_file());
  constexpr size_t kBlobField = 668 + 4;
  const std::vector<Damage> cases = {
      {"as created", [](std::string*) {}, 0},
      {"blob width 5", [](std::string* s) { put_le(s, kBlobField + 2, 2, 5); }, 126},
      {"blob width 0", [](std::string* s) { put_le(s, kBlobField + 2, 2, 0); }, 126},
      {"blob count 0", [](std::string* s) { base_u32(s, 56, 0); }, 126},
      {"a blob in fixed rows", [](std::string* s) { put_le(s, 4, 2, 0), base_u32(s, 28, 0); }, 126},
  };
  expect_opens(good, cases);
}

// A packed row begins with one flag bit per field of types 1 to 4, in
// base.flag_bytes bytes: a count that differs from those fields' is damage
// (the row packer would write flag bits over the packed fields or past the
// row buffer).
TEST_F(Open, FlagBytesMatchTheFlaggedFields) {
  create("fields n4 e5");
  const std::string good = wz_test::read_file(index_file());
  ASSERT_EQ(get_le(good, kBase + 76, 4), 1u);
  constexpr size_t kFirstField = 668, kSecondField = 672;
  auto flag_bytes = [](uint32_t n) {
    return [n](std::string* s) { base_u32(s, 76, n), base_u32(s, 72, n), base_u32(s, 32, 9 + n); };
  };
  const std::vector<Damage> cases = {
      {"as created", [](std::string*) {}, 0},
      {"a skip-zero field shares the flag byte",
       [](std::string* s) { put_le(s, kFirstField, 2, FT_SKIP_ZERO); }, 0},
      {"no flag byte for a flagged field", flag_bytes(0), 126},
      {"two flag bytes for one flagged field", flag_bytes(2), 126},
      {"a flag byte and no flagged field",
       [](std::string* s) { put_le(s, kSecondField, 2, FT_NORMAL); }, 126},
  };
  expect_opens(good, cases);
}

// Key buffers hold base.max_key_length bytes.  A key as the engine builds
// and expands it (its segments, a length byte per space-packed segment, the
// data pointer, and a child pointer on node pages) must fit there, whatever
// lengths its definition states.  Here: 3-byte data and child pointers,
// max_key_length 24, so segments of 18 bytes at most.
TEST_F(Open, KeysFitTheirBuffers) {
  create("fields n300; key unique 1@0:10");
  const std::string good = wz_test::read_file(index_file());
  ASSERT_EQ(get_le(good, kBase + 64, 4), 24u);
  ASSERT_EQ(get_le(good, kBase + 44, 4), 3u);
  ASSERT_EQ(get_le(good, kBase + 48, 4), 3u);
  // A segment of v bytes in a key whose key_length says so (the segment and
  // the 3-byte data pointer); space-packed ones in a key flagged as such.
  auto segment = [](uint64_t v, bool space_packed = false) {
    return [=](std::string* s) {
      put_le(s, kSeg + 4, 2, v);
      put_le(s, kKey + 4, 2, v + 3);
      if (space_packed) (*s)[kSeg + 1] = 1, (*s)[kKey] |= 4;
    };
  };
  const std::vector<Damage> cases = {
      {"as created", [](std::string*) {}, 0},
      {"a segment of 18 bytes", segment(18), 0},
      {"a segment of 19 bytes", segment(19), 126},
      {"a segment of 250 bytes", segment(250), 126},
      {"17 space-packed bytes and their length byte", segment(17, true), 0},
      {"18 space-packed bytes and their length byte", segment(18, true), 126},
      // Keys carry data pointers of the table's width: an end segment of
      // another width is damage, whether or not the key would still fit.
      {"a 2-byte end segment",
       [](std::string* s) { put_le(s, kEndSeg + 4, 2, 2), put_le(s, kKey + 4, 2, 12); }, 126},
      {"a 4-byte end segment",
       [](std::string* s) { put_le(s, kEndSeg + 4, 2, 4), put_le(s, kKey + 4, 2, 14); }, 126},
      {"max_length 21 and a child pointer", [](std::string* s) { put_le(s, kKey + 8, 2, 21); }, 0},
      {"key_length 22 and a child pointer", [](std::string* s) { put_le(s, kKey + 4, 2, 22); },
       126},
      {"max_length 22 and a child pointer", [](std::string* s) { put_le(s, kKey + 8, 2, 22); },
       126},
  };
  expect_opens(good, cases);
}

// A segment's type decides how many bytes comparisons read and whether its
// stored form can carry a count: numbers shorter than their values, space
// packing on numbers and packed segments longer than a count byte can say
// are damage.  The table: 4-byte data and 3-byte child pointers,
// max_key_length 136, so 128 space-packed bytes would still fit the key
// buffers.
TEST_F(Open, SegmentsSuitTheirTypes) {
  create("fields n200; key 1@0:127");
  const std::string good = wz_test::read_file(index_file());
  ASSERT_EQ(get_le(good, kBase + 64, 4), 136u);
  ASSERT_EQ(get_le(good, kBase + 44, 4), 4u);
  // key_length and the key's flag follow the segment, as creation sets them.
  auto segment = [](uint8_t type, uint8_t flag, uint16_t length) {
    return [=](std::string* s) {
      (*s)[kSeg] = static_cast<char>(type);
      (*s)[kSeg + 1] = static_cast<char>(flag);
      put_le(s, kSeg + 4, 2, length);
      put_le(s, kKey + 4, 2, length + 4u);
      if (flag & 1) (*s)[kKey] |= 4;
    };
  };
  const std::vector<Damage> cases = {
      {"text of 127 bytes, space-packed", segment(1, 1, 127), 0},
      {"text of 127 bytes, prefix-packed", segment(1, 2, 127), 0},
      {"text of 128 bytes", segment(1, 0, 128), 0},
      {"text of 128 bytes, space-packed", segment(1, 1, 128), 126},
      {"binary of 128 bytes, prefix-packed", segment(2, 2, 128), 126},
      {"numeric text, space-packed", segment(7, 1, 20), 0},
      {"an i32 of 4 bytes", segment(4, 0, 4), 0},
      {"an i32 of 3 bytes", segment(4, 0, 3), 126},
      {"an i64 of 100 bytes", segment(10, 0, 100), 0},
      {"a double of 7 bytes", segment(6, 0, 7), 126},
      {"an i24 of 2 bytes", segment(12, 0, 2), 126},
      {"an i8 of 1 byte", segment(14, 0, 1), 0},
      {"a space-packed i16", segment(3, 1, 2), 126},
      {"a prefix-packed i32", segment(4, 2, 4), 0},
  };
  expect_opens(good, cases);
}

// A key definition is what creation derived from its segments: key_length
// the segments and the data pointer, the end segment the table's pointer
// width, flag 4 when a segment is space-packed.  The key operations trust
// those over the segments (a fixed-length key fills key_length bytes of its
// pages), so a definition that disagrees is damage: accepted, its keys
// would be written at one width and read at another, and a repair would
// rebuild an index that the check then refuses.  The table is a shape of
// the corruption campaign, whose case 3731 (seed 20261217) turned the
// 4-byte i32 segment of its unique key into 5 bytes; min_length and
// max_length, which no operation reads once the key fits its buffers, stay
// free, and so do a key flag that only asks for more than the segments use.
TEST_F(Open, KeysMatchTheirSegments) {
  create("fields n4 n12 n3; key unique 4@f0; key packed 1@f1s; key 2@f2");
  const std::string good = wz_test::read_file(index_file());
  // Key k's definition and first segment; every key has one segment.
  constexpr size_t kKeys[] = {668, 690, 712};
  auto key_at = [&](int k) { return kKeys[k]; };
  auto seg_at = [&](int k) { return kKeys[k] + 10; };
  auto end_at = [&](int k) { return kKeys[k] + 16; };
  const uint32_t pointer = static_cast<uint32_t>(get_le(good, kBase + 44, 4));
  ASSERT_EQ(pointer, 4u);
  ASSERT_EQ(get_le(good, key_at(0) + 4, 2), 8u);
  ASSERT_EQ(get_le(good, key_at(1), 1), 6u);
  ASSERT_EQ(get_le(good, seg_at(1) + 1, 1), 3u);
  ASSERT_EQ(get_le(good, key_at(1) + 4, 2), 16u);
  ASSERT_EQ(get_le(good, key_at(2) + 4, 2), 7u);
  auto byte = [](size_t at, uint8_t v) {
    return [=](std::string* s) { (*s)[at] = static_cast<char>(v); };
  };
  auto u16 = [](size_t at, uint16_t v) { return [=](std::string* s) { put_le(s, at, 2, v); }; };
  const std::vector<Damage> cases = {
      {"as created", [](std::string*) {}, 0},
      // Lengths.
      {"case 3731: the i32 segment of 5 bytes", u16(seg_at(0) + 4, 5), 126},
      {"key_length 9 over a 4-byte segment", u16(key_at(0) + 4, 9), 126},
      {"key_length 7 over a 4-byte segment", u16(key_at(0) + 4, 7), 126},
      {"the binary segment of 2 bytes", u16(seg_at(2) + 4, 2), 126},
      {"key_length 8 over a 3-byte segment", u16(key_at(2) + 4, 8), 126},
      {"key_length of the space-packed key 17", u16(key_at(1) + 4, 17), 126},
      {"the space-packed segment of 11 bytes", u16(seg_at(1) + 4, 11), 126},
      {"an i32 of 5 bytes in a key of 9",
       [&](std::string* s) { u16(seg_at(0) + 4, 5)(s), u16(key_at(0) + 4, 9)(s); }, 0},
      {"min_length of the space-packed key 6", u16(key_at(1) + 6, 6), 0},
      {"max_length of the fixed key 9", u16(key_at(2) + 8, 9), 0},
      // The end segments.
      {"an end segment of 3 bytes in a key of 7",
       [&](std::string* s) { u16(end_at(0) + 4, 3)(s), u16(key_at(0) + 4, 7)(s); }, 126},
      {"an end segment of 2 bytes", u16(end_at(2) + 4, 2), 126},
      // Flags.
      {"a space-packed segment in a key without flag 4", byte(key_at(1), 2), 126},
      {"a space-packed segment in a key without flags", byte(key_at(1), 0), 126},
      {"the binary segment space-packed", byte(seg_at(2) + 1, 1), 126},
      {"the binary segment space-packed in a key with flag 4",
       [&](std::string* s) { byte(seg_at(2) + 1, 1)(s), byte(key_at(2), 4)(s); }, 0},
      {"flag 4 on the fixed key", byte(key_at(2), 4), 0},
      {"flag 2 on the fixed key", byte(key_at(2), 2), 0},
      {"the space-packed segment without its prefix flag", byte(seg_at(1) + 1, 1), 0},
  };
  expect_opens(good, cases);
}

// A fixed row of under 5 bytes cannot hold a delete link: such a table
// (which creation refuses) opens with read-only data.
TEST_F(Open, TinyFixedRowsOpenWithReadOnlyData) {
  create("fields n5");
  std::string image = wz_test::read_file(index_file());
  base_u32(&image, 24, 4);
  base_u32(&image, 32, 4);
  put_le(&image, 668 + 2, 2, 4);
  wz_test::write_file(index_file(), image);
  isam_info* first = open();
  isam_info* second = open();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(first->share->base.options & ISAM_OPT_READ_ONLY_DATA);
  EXPECT_EQ(first->lock_type, ISAM_LOCK_READ);
  EXPECT_EQ(first->own_stamp, first->share->state.writer_stamp);
  EXPECT_EQ(first->share->read_locks, 2u);
  EXPECT_EQ(nisam_close(first), 0);
  EXPECT_EQ(second->share->read_locks, 1u);

  // Close gives back what open counted, whatever became of the handle's
  // lock type: a handle whose caller locks the files itself (-1), and a
  // temporary handle, which open counted a write lock for as well.
  isam_info* outside = open();
  isam_info* temporary = open(ISAM_MODE_READ_WRITE, ISAM_OPEN_TEMPORARY);
  ASSERT_NE(outside, nullptr);
  ASSERT_NE(temporary, nullptr);
  EXPECT_EQ(second->share->read_locks, 3u);
  EXPECT_EQ(second->share->write_locks, 1u);
  outside->lock_type = ISAM_LOCK_EXTERNAL;
  EXPECT_EQ(nisam_close(outside), 0);
  EXPECT_EQ(second->share->read_locks, 2u);
  EXPECT_EQ(nisam_close(temporary), 0);
  EXPECT_EQ(second->share->read_locks, 1u);
  EXPECT_EQ(second->share->write_locks, 0u);
  EXPECT_EQ(nisam_close(second), 0);
}

TEST_F(Open, TemporaryTablesStartWriteLocked) {
  create("fields n10");
  isam_info* temporary = open(ISAM_MODE_READ_WRITE, ISAM_OPEN_TEMPORARY);
  ASSERT_NE(temporary, nullptr);
  EXPECT_EQ(temporary->lock_type, ISAM_LOCK_WRITE);
  EXPECT_EQ(temporary->share->write_locks, 1u);
  isam_info* other = open();
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->lock_type, ISAM_LOCK_NONE);
  EXPECT_EQ(nisam_close(temporary), 0);
  EXPECT_EQ(other->share->write_locks, 0u);
  EXPECT_EQ(nisam_close(other), 0);
}

// Another process holds a write lock on the index file: the header's read
// lock cannot be had.
TEST_F(Open, HeaderLockHeldByAnotherProcess) {
  create("fields n10");
  int to_child[2], from_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(from_child), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = ::open(index_file().c_str(), O_RDWR);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    char ok = fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0 ? 'y' : 'n';
    if (write(from_child[1], &ok, 1) != 1) _exit(2);
    char done;
    if (read(to_child[0], &done, 1) != 1) _exit(3);
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(read(from_child[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');

  uint32_t saved_wait = wz_time_to_wait_for_lock;
  wz_time_to_wait_for_lock = 1;
  wz_errno = 0;
  EXPECT_EQ(nisam_open(table().c_str(), ISAM_MODE_READ_WRITE, 0), nullptr);
  EXPECT_EQ(wz_errno, EAGAIN);
  // Going on without the header lock, or a temporary table that takes none.
  for (int flags : {ISAM_OPEN_IGNORE_LOCK, ISAM_OPEN_TEMPORARY}) {
    isam_info* info = nisam_open(table().c_str(), ISAM_MODE_READ_WRITE, flags);
    EXPECT_NE(info, nullptr) << flags << ": " << wz_errno;
    if (info) {
      EXPECT_EQ(nisam_close(info), 0);
    }
  }
  wz_time_to_wait_for_lock = saved_wait;

  char done = 'x';
  ASSERT_EQ(write(to_child[1], &done, 1), 1);
  int status = -1;
  waitpid(child, &status, 0);
  EXPECT_EQ(status, 0);
  for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) close(fd);
}

TEST_F(Open, MissingFilesAndLongNames) {
  wz_errno = 0;
  EXPECT_EQ(nisam_open(table().c_str(), ISAM_MODE_READ_WRITE, 0), nullptr);
  EXPECT_EQ(wz_errno, ENOENT);
  create("fields n10");
  ASSERT_EQ(unlink(data_file().c_str()), 0);
  wz_test::MessageLog log;
  wz_errno = 0;
  EXPECT_EQ(nisam_open(table().c_str(), ISAM_MODE_READ_WRITE, 0), nullptr);
  EXPECT_EQ(wz_errno, ENOENT);
  EXPECT_TRUE(log.messages().empty());  // the engine prints nothing
  wz_errno = 0;
  EXPECT_EQ(nisam_open(dir_.file(std::string(300, 'n')).c_str(), ISAM_MODE_READ_WRITE, 0), nullptr);
  EXPECT_EQ(wz_errno, ENAMETOOLONG);
}

// A FIFO or a device in place of either file is no table, in both modes:
// the open fails at once with 126 (a FIFO opened for reading would wait
// for a writer, /dev/zero would take writes and read as zeros) and leaves
// nothing open.  An alarm ends the test if an open waits.
TEST_F(Open, OnlyRegularFilesAreTables) {
  struct Case {
    const char* what;
    bool index;  // else the data file
    bool fifo;   // else /dev/zero
  };
  const Case cases[] = {
      {"index FIFO", true, true},
      {"index /dev/zero", true, false},
      {"data FIFO", false, true},
      {"data /dev/zero", false, false},
  };
  alarm(30);
  for (const Case& c : cases) {
    for (int mode : {ISAM_MODE_READ_ONLY, ISAM_MODE_READ_WRITE}) {
      SCOPED_TRACE(testing::Message() << c.what << ", mode " << mode);
      unlink(index_file().c_str());
      unlink(data_file().c_str());
      create("fields n10; key 2@f0");
      const std::string path = c.index ? index_file() : data_file();
      ASSERT_EQ(unlink(path.c_str()), 0);
      if (c.fifo) {
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
      } else {
        ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0);
      }
      const int32_t files = wz_file_opened;
      EXPECT_EQ(open_error(mode), ISAM_E_INDEX_CRASHED);
      EXPECT_EQ(wz_file_opened, files);
      EXPECT_EQ(nisam_open_list, nullptr);
    }
  }
  alarm(0);
}

TEST(Checksum, RotatesAndAdds) {
  const uchar abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(_nisam_checksum(abc, 0), 0u);
  EXPECT_EQ(_nisam_checksum(abc, 3), 0x2ABu);
  // A long input carries bits round the top: against Python's integers.
  std::mt19937 gen(13);
  std::string data(2000, '\0');
  for (char& c : data) c = static_cast<char>(gen());
  wz_test::TempDir dir;
  wz_test::write_file(dir.file("in"), data);
  int status = -1;
  std::string out = wz_test::run_command(
      "python3 -c \"import sys\ns=0\nfor b in open(sys.argv[1],'rb').read():\n"
      " s=(((s<<1)|(s>>31))&0xFFFFFFFF)\n s=(s+b)&0xFFFFFFFF\nprint(s)\" '" +
          dir.file("in") + "'",
      &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(_nisam_checksum(reinterpret_cast<const uchar*>(data.data()), data.size()),
            std::stoul(out));
}

}  // namespace

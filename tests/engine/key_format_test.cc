// The key codec: keys built from rows and search values byte for byte,
// fields written back from keys, stored keys of variable-length pages
// expanded in each of their forms, and damaged stored keys refused without
// writing past the key's width.
#include "engine/key_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "charsets/wz_charset.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/key_tree.h"

namespace {

using engine_test::OpenTableTest;

std::string bytes(const uchar* p, size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}
const uchar* u(const std::string& s) { return reinterpret_cast<const uchar*>(s.data()); }
// One byte, for counts, prefix marks and pointers among text.
std::string c(int byte) { return std::string(1, static_cast<char>(byte)); }
// A data pointer of 4 bytes.
std::string pointer4(int v) { return c(v) + std::string(3, '\0'); }

class KeyFormat : public OpenTableTest {
 protected:
  void TearDown() override {
    OpenTableTest::TearDown();
    default_charset_info = &wz_charset_latin1;
  }
  isam_keydef* keydef(uint32_t k = 0) { return &info_->share->keydefs[k]; }
  std::string make_key(uint32_t k, const std::string& record, wz_off_t pos) {
    uchar key[ISAM_MAX_KEY_BUFFER];
    uint32_t length = _nisam_make_key(info_, k, key, u(record), pos);
    EXPECT_EQ(length, _nisam_keylength(keydef(k), key));
    return bytes(key, length);
  }
};

TEST_F(KeyFormat, KeysBuiltFromRows) {
  // Text space-packed (trailing spaces go, the image stays), an i32,
  // numeric text space-packed (leading spaces go), binary as it is.
  open_table("fields n6 n4 n6 n3; key 1@f0s 4@f1 7@f2s 2@f3");
  const std::string number = c(1) + c(2) + c(3) + c(0x84);
  std::string record = "ab c  " + number + "   -12" + "x y";
  ASSERT_EQ(record.size(), info_->share->base.record_length);
  uint32_t row_length = info_->share->base.record_length;
  std::string key = make_key(0, record, 7 * row_length);
  uint32_t pointer = info_->share->active_pointer_bytes;
  ASSERT_EQ(pointer, 4u);
  EXPECT_EQ(key, c(4) + "AB C" + number + c(3) + "-12" + "x y" + pointer4(7));

  // All spaces: a count of 0.
  record.replace(0, 6, "      ");
  record.replace(10, 6, "      ");
  key = make_key(0, record, 0);
  EXPECT_EQ(key.substr(0, 1), std::string(1, '\0'));
  EXPECT_EQ(key.substr(5, 1), std::string(1, '\0'));
  EXPECT_EQ(key.size(), 1 + 4 + 1 + 3 + pointer);

  // A collation that orders by strnncoll keeps the text.
  default_charset_info = &wz_charset_latin1_german2_ci;
  record.replace(0, 6, "ab c  ");
  EXPECT_EQ(make_key(0, record, 0).substr(0, 5), c(4) + "ab c");
}

TEST_F(KeyFormat, KeysOfRandomRowsMatchTheLayout) {
  open_table(
      "fields n10 n4 n8 n2 n5; key 1@f0s 4@f1d; key packed 7@f2s 3@f3; key 2@f4 1@f0; "
      "key 12@0:3 1@3:9s");
  std::mt19937 gen(99);
  for (int i = 0; i < 200; i++) {
    std::string record(info_->share->base.record_length, ' ');
    for (char& c : record) c = gen() % 3 ? "a bC9-"[gen() % 6] : static_cast<char>(gen());
    for (uint32_t k = 0; k < info_->share->base.keys; k++) {
      wz_test::KeyLayout layout = wz_test::key_layout(info_->share, k);
      std::string key = make_key(k, record, 0);
      EXPECT_EQ(key.substr(0, key.size() - info_->share->active_pointer_bytes),
                wz_test::key_from_record(layout, u(record)))
          << k;
    }
  }
}

TEST_F(KeyFormat, SearchKeysFromValues) {
  open_table("fields n6 n4 n5; key 1@f0s 4@f1 2@f2");
  const uint32_t all = 6 + 4 + 5;
  const std::string number = c(1) + c(2) + c(3) + c(4);
  struct {
    std::string value;
    uint32_t length;    // given
    uint32_t result;    // to search with
    std::string built;  // the key's first bytes
  } cases[] = {
      // Every segment: the whole key (0), also for a length of 0.
      {"abc   " + number + "xyz  ", all, 0, c(3) + "ABC" + number + "xyz  "},
      {"abc   " + number + "xyz  ", 0, 0, c(3) + "ABC" + number + "xyz  "},
      {"abc   " + number + "xyz  " + "more", all + 4, 0, c(3) + "ABC" + number + "xyz  "},
      // The first segment only: the rest of the key is zeros.
      {"abc   ", 6, 6, c(3) + "ABC" + std::string(4 + 5, '\0')},
      // Part of the first segment, trimmed; the rest of the segment and
      // the others are zeros.
      {"ab ", 3, 3, c(2) + "AB" + std::string(3 + 4 + 5, '\0')},
      // Into the last segment: its missing bytes are zeros too.
      {"a     " + number + "xy", 12, 12, c(1) + "A" + number + "xy" + std::string(3, '\0')},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.length);
    uchar key[ISAM_MAX_KEY_BUFFER];
    memset(key, 0xEE, sizeof key);
    EXPECT_EQ(_nisam_pack_key(info_, 0, key, u(t.value), t.length), t.result);
    EXPECT_EQ(bytes(key, t.built.size()), t.built);
    // No data pointer follows a search key.
    EXPECT_EQ(key[t.built.size()], 0xEE);
  }
}

// Writing a key back into a row gives the fields as the key holds them:
// text as its sort-key image, space-packed fields padded again.
TEST_F(KeyFormat, FieldsFromTheCurrentKey) {
  open_table("fields n6 n5 n4 n3; key 1@f0s 7@f1s 2@f2; key 7@f1");
  std::string record = std::string("abc   ") + "  -42" + "q  r" + "zzz";
  for (uint32_t k = 0; k < 2; k++) {
    uchar* current = info_->last_key;
    _nisam_make_key(info_, k, current, u(record), 0);
    std::string back(record.size(), '#');
    _nisam_put_key_in_record(info_, k, reinterpret_cast<uchar*>(back.data()));
    if (k == 0)
      EXPECT_EQ(back, std::string("ABC   ") + "  -42" + "q  r" + "###");
    else
      EXPECT_EQ(back, std::string("######") + "  -42" + "#######");
  }
}

// ---------------------------------------------------------------------------
// Stored keys of variable-length pages.

class StoredKeys : public KeyFormat {
 protected:
  // Expands stored keys one after another from the start of `page`, each
  // against the one before; returns each expanded key with its pointer
  // and, at the end, the cursor's offset.
  std::vector<std::string> expand(const std::string& page, uint32_t child_width, size_t* used) {
    std::vector<std::string> keys;
    uchar key[ISAM_MAX_KEY_BUFFER] = {};
    std::vector<uchar> buffer(page.begin(), page.end());
    uchar* cursor = buffer.data();
    const uchar* end = buffer.data() + buffer.size();
    while (cursor < end) {
      uint32_t length = _nisam_get_key(keydef(), child_width, &cursor, end, key);
      if (!length) break;
      keys.push_back(bytes(key, length + child_width));
    }
    *used = static_cast<size_t>(cursor - buffer.data());
    return keys;
  }
};

TEST_F(StoredKeys, EveryFormOfAPrefixPackedSegment) {
  // A prefix-packed, space-packed text segment of 10 bytes, then 2 bytes of
  // binary; 4-byte data pointers.
  open_table("fields n10 n2; key packed 1@f0s 2@f1");
  ASSERT_EQ(info_->share->active_pointer_bytes, 4u);
  const std::string p1 = pointer4(1), p2 = pointer4(2), p3 = pointer4(3), p4 = pointer4(4),
                    p5 = pointer4(5);
  std::string page = c(3) + "ABC" + "xy" + p1 +           // whole
                     c(0x80) + "zz" + p2 +                // as the previous key
                     c(0x82) + c(2) + "XY" + "ww" + p3 +  // "AB" kept, "XY" added
                     c(0x81) + c(0) + "vv" + p4 +         // "A" kept, nothing added
                     c(0x81) + c(11) + "uu" + p5;         // count 11 > 10 reads as 0
  size_t used;
  std::vector<std::string> keys = expand(page, 0, &used);
  ASSERT_EQ(keys.size(), 5u);
  EXPECT_EQ(keys[0], c(3) + "ABC" + "xy" + p1);
  EXPECT_EQ(keys[1], c(3) + "ABC" + "zz" + p2);
  EXPECT_EQ(keys[2], c(4) + "ABXY" + "ww" + p3);
  EXPECT_EQ(keys[3], c(1) + "A" + "vv" + p4);
  EXPECT_EQ(keys[4], c(1) + "A" + "uu" + p5);
  EXPECT_EQ(used, page.size());
}

TEST_F(StoredKeys, PrefixPackedWithoutSpacePacking) {
  // A 4-byte binary segment, prefix-packed only, on a node page: 3-byte
  // child pointers follow the keys.
  open_table("fields n4 n2; key packed 2@f0; rows 100000");
  uint32_t w = info_->share->base.child_pointer_bytes;
  uint32_t pointer = info_->share->active_pointer_bytes;
  std::string ptr(pointer, '\x11'), child(w, '\x22');
  std::string page = c(4) + "abcd" + ptr + child +   // whole: b is the length
                     c(0x82) + "xy" + ptr + child +  // "ab" kept, 2 bytes added
                     c(0x84) + ptr + child;          // all 4 kept
  size_t used;
  std::vector<std::string> keys = expand(page, w, &used);
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0], "abcd" + ptr + child);
  EXPECT_EQ(keys[1], "abxy" + ptr + child);
  EXPECT_EQ(keys[2], "abxy" + ptr + child);
  EXPECT_EQ(used, page.size());
  EXPECT_EQ(_nisam_keylength(keydef(), reinterpret_cast<const uchar*>(keys[1].data())),
            4 + pointer);
}

// A damaged stored key gives 0 with 126, leaves the cursor where it was,
// and writes nothing past the key's expanded width (a space-packed segment
// of 10 bytes with its count, 2 bytes, and the data pointer).
TEST_F(StoredKeys, DamagedKeysAreRefused) {
  open_table("fields n10 n2; key packed 1@f0s 2@f1");
  const size_t width = 1 + 10 + 2 + 4;
  struct {
    const char* what;
    std::string previous;  // what the key buffer holds
    std::string stored;
  } cases[] = {
      {"a count above the segment", "", c(11) + std::string(20, 'a')},
      {"a count past the page", "", c(5) + "ab"},
      {"no room for the data pointer", "", c(1) + "a" + "xy" + c(1)},
      {"a prefix longer than the segment", c(2) + "ab", c(0x8B) + c(0) + "xy" + "0000"},
      {"a prefix and count longer than the segment", c(5) + "abcde",
       c(0x85) + c(6) + "ffffff" + "xy" + "0000"},
      {"a previous count above the segment", c(12) + std::string(12, 'a'), c(0x80) + "xy" + "0000"},
      {"a count byte past the page", "", c(0x82)},
      {"an empty page", "", ""},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    uchar key[ISAM_MAX_KEY_BUFFER + 16];
    memset(key, 0xEE, sizeof key);
    memcpy(key, t.previous.data(), t.previous.size());
    std::vector<uchar> page(t.stored.begin(), t.stored.end());
    uchar* cursor = page.data();
    wz_errno = 0;
    EXPECT_EQ(_nisam_get_key(keydef(), 0, &cursor, page.data() + page.size(), key), 0u);
    EXPECT_EQ(wz_errno, ISAM_E_INDEX_CRASHED);
    EXPECT_EQ(cursor, page.data());
    for (size_t i = std::max(width, t.previous.size()); i < sizeof key; i++)
      ASSERT_EQ(key[i], 0xEE) << i;
  }
  // A whole unspaced prefix-packed segment must state its full length.
  wz_test::TempDir dir;
  ASSERT_EQ(wz_test::create_table(dir.file("t"), "fields n4 n2; key packed 2@f0"), 0);
  isam_info* other = nisam_open(dir.file("t").c_str(), ISAM_MODE_READ_WRITE, 0);
  ASSERT_NE(other, nullptr);
  for (std::string stored : {c(3) + "abc" + pointer4(0), c(5) + "abcde" + pointer4(0)}) {
    uchar key[ISAM_MAX_KEY_BUFFER];
    uchar* cursor = reinterpret_cast<uchar*>(stored.data());
    EXPECT_EQ(_nisam_get_key(&other->share->keydefs[0], 0, &cursor, cursor + stored.size(), key),
              0u);
  }
  EXPECT_EQ(nisam_close(other), 0);
}

TEST_F(StoredKeys, FixedKeysAreCopiedWhole) {
  open_table("fields n6; key 2@f0; rows 100000");
  uint32_t w = info_->share->base.child_pointer_bytes;
  uint32_t length = keydef()->key_length;
  std::string page = std::string(length + w, 'k') + std::string(length + w - 1, 'z');
  uchar key[ISAM_MAX_KEY_BUFFER];
  uchar* cursor = reinterpret_cast<uchar*>(page.data());
  const uchar* end = cursor + page.size();
  EXPECT_EQ(_nisam_get_static_key(keydef(), w, &cursor, end, key), length);
  EXPECT_EQ(bytes(key, length + w), std::string(length + w, 'k'));
  // The next one runs a byte past the page.
  uchar* at = cursor;
  EXPECT_EQ(_nisam_get_static_key(keydef(), w, &cursor, end, key), 0u);
  EXPECT_EQ(wz_errno, ISAM_E_INDEX_CRASHED);
  EXPECT_EQ(cursor, at);
}

TEST_F(StoredKeys, LengthAndCopyOfExpandedKeys) {
  open_table("fields n10 n2 n7; key 1@f0s 2@f1 7@f2s; key 2@f1");
  uint32_t pointer = info_->share->active_pointer_bytes;
  std::string key = c(3) + "ABC" + "xy" + c(2) + "12" + std::string(pointer, '\x09');
  EXPECT_EQ(_nisam_keylength(keydef(), u(key)), key.size());
  uchar to[ISAM_MAX_KEY_BUFFER];
  EXPECT_EQ(_nisam_move_key(keydef(), to, u(key)), to + key.size());
  EXPECT_EQ(bytes(to, key.size()), key);
  // A count above its segment is taken as the segment's length.
  std::string wild = c(0xFF) + std::string(10, 'a') + "xy" + c(0xFF) + std::string(7, '1') +
                     std::string(pointer, 9);
  EXPECT_EQ(_nisam_keylength(keydef(), u(wild)), wild.size());
  // Fixed-length keys: their key_length.
  EXPECT_EQ(_nisam_keylength(keydef(1), u(key)), 2 + pointer);
}

}  // namespace

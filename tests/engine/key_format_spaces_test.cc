// Space-packed text keys drop the collation's own trailing spaces: bytes
// 0x20, or in a UCS-2 collation whole units 00 20.  Under every UCS-2
// collation, and under latin1 (whose keys stay byte for byte as they were),
// rows written, read by key and walked in key order come out as the
// collation orders their fields.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "charsets/wz_charset.h"
#include "engine/key_format.h"
#include "engine/nisam.h"
#include "tests/engine/engine_fixture.h"

namespace {

constexpr uint32_t kFieldLength = 8;
// One unique index on a space-packed text field.  The row starts with a
// byte that is not 0, which marks a deleted row.
constexpr const char* kTable = "fields n1 n8; key unique 1@f1s";
const std::string kRowHead = "#";

const uchar* u(const std::string& s) { return reinterpret_cast<const uchar*>(s.data()); }
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// A field holding the codes in the collation's encoding, then its spaces;
// "" when a code has no encoding there.
std::string field(const charset_descriptor* cs, const std::vector<wz_wc_t>& codes) {
  std::string out(kFieldLength, '\0');
  auto* at = reinterpret_cast<uchar*>(out.data());
  auto* const end = at + kFieldLength;
  for (wz_wc_t code : codes) {
    const int n = cs->cset->wc_mb(cs, code, at, end);
    if (n <= 0) return "";
    at += n;
  }
  cs->cset->fill(cs, reinterpret_cast<char*>(at), static_cast<uint32_t>(end - at), ' ');
  return out;
}

// latin1 and every registered UCS-2 collation.
std::vector<const charset_descriptor*> collations() {
  std::vector<const charset_descriptor*> out = {&wz_charset_latin1};
  for (uint32_t number = 1; number < 255; number++) {
    const charset_descriptor* cs = get_charset(number, 0);
    if (cs != nullptr && strcmp(cs->csname, "ucs2") == 0) out.push_back(cs);
  }
  return out;
}

class SpacePackedKeys : public engine_test::EngineTest {
 protected:
  void TearDown() override {
    close();
    default_charset_info = &wz_charset_latin1;
  }
  // A new table under the collation.
  void open_under(const charset_descriptor* cs) {
    close();
    default_charset_info = const_cast<charset_descriptor*>(cs);
    const std::string name = dir_.file("t" + std::to_string(tables_++));
    ASSERT_EQ(wz_test::create_table(name, kTable), 0) << wz_errno;
    info_ = nisam_open(name.c_str(), ISAM_MODE_READ_WRITE, 0);
    ASSERT_NE(info_, nullptr) << wz_errno;
  }
  void close() {
    if (info_ != nullptr) {
      EXPECT_EQ(nisam_close(info_), 0);
    }
    info_ = nullptr;
  }
  int write(const std::string& f) { return nisam_write(info_, u(kRowHead + f)); }
  // The field of the row a read by key finds, or "" for 120 (none).
  std::string rkey(const std::string& value, uint32_t length, int mode) {
    std::string row(kRowHead.size() + kFieldLength, '?');
    if (nisam_rkey(info_, reinterpret_cast<uchar*>(row.data()), 0, u(value), length, mode) != 0) {
      EXPECT_EQ(wz_errno, ISAM_E_KEY_NOT_FOUND);
      return "";
    }
    return row.substr(kRowHead.size());
  }

  isam_info* info_ = nullptr;
  int tables_ = 0;
};

TEST_F(SpacePackedKeys, RowsOrderAndFindAsTheCollationComparesTheirFields) {
  // U+4120 and U+2020 end in the byte 0x20 (U+2020 is two of them).  No
  // character is below the space, so that no field sorts below its
  // trimmed self.
  const std::vector<std::vector<wz_wc_t>> texts = {
      {'a', 'b', 'c'},        {'a', 'b', 'c', 0x4120}, {'a', 'b', 'c', 0x2020},
      {'a', 'b'},             {'a', 'b', ' ', 'c'},    {'A', 'B', 'C'},
      {0x100},                {},                      {'a', 'b', 0xE9},
      {0x20AC, 'a'},          {'a', 'b', 'c', 'd'},    {'a', 0x2020},
  };
  for (const charset_descriptor* cs : collations()) {
    SCOPED_TRACE(cs->name);
    open_under(cs);
    auto order = [cs](const std::string& a, const std::string& b) {
      return cs->coll->strnncollsp(cs, u(a), kFieldLength, u(b), kFieldLength);
    };
    // Writes: a field equal to one written before is a duplicate.
    std::vector<std::string> written, probes;
    for (const auto& codes : texts) {
      const std::string f = field(cs, codes);
      if (f.empty()) continue;  // not in latin1
      probes.push_back(f);
      const bool duplicate = std::any_of(written.begin(), written.end(),
                                         [&](const std::string& w) { return order(w, f) == 0; });
      const int result = write(f);
      if (duplicate) {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(wz_errno, ISAM_E_DUPLICATE_KEY);
      } else {
        EXPECT_EQ(result, 0) << wz_errno;
        written.push_back(f);
      }
    }
    std::vector<std::string> sorted = written;
    std::sort(sorted.begin(), sorted.end(),
              [&](const std::string& a, const std::string& b) { return order(a, b) < 0; });

    // Reads: the equal row; the first row at or after, and after, each
    // probe.
    for (const std::string& p : probes) {
      SCOPED_TRACE(wz_test::hex(p, true));
      auto first = [&](auto keep) {
        auto it = std::find_if(sorted.begin(), sorted.end(), keep);
        return it == sorted.end() ? std::string() : *it;
      };
      const std::string equal = first([&](const std::string& s) { return order(s, p) == 0; });
      EXPECT_EQ(rkey(p, kFieldLength, ISAM_RKEY_EQUAL), equal);
      EXPECT_EQ(rkey(p, kFieldLength, ISAM_RKEY_EQUAL_OR_GREATER),
                first([&](const std::string& s) { return order(s, p) >= 0; }));
      EXPECT_EQ(rkey(p, kFieldLength, ISAM_RKEY_GREATER),
                first([&](const std::string& s) { return order(s, p) > 0; }));
    }

    // The walk in key order, each step the first row after the last.
    std::vector<std::string> walked;
    for (std::string row = rkey(sorted.front(), kFieldLength, ISAM_RKEY_EQUAL); !row.empty();
         row = rkey(row, kFieldLength, ISAM_RKEY_GREATER))
      walked.push_back(row);
    EXPECT_EQ(walked, sorted);

    // A leading part of the field: "ab" and a space match "ab" and "ab c",
    // the last of which is "ab c".
    const std::string ab_space = field(cs, {'a', 'b', ' '});
    const uint32_t part = 3 * cs->mbminlen;
    EXPECT_EQ(rkey(ab_space, part, ISAM_RKEY_LAST_EQUAL), field(cs, {'a', 'b', ' ', 'c'}));

    // Rows read from the key alone get the field back: the text with the
    // collation's spaces (latin1 keeps its sort-key image).
    ASSERT_EQ(nisam_extra(info_, ISAM_EXTRA_KEY_ONLY), 0);
    for (const std::string& w : written) {
      std::string image(kFieldLength, '\0');
      cs->coll->strnxfrm(cs, reinterpret_cast<uchar*>(image.data()), kFieldLength, u(w),
                         kFieldLength);
      EXPECT_EQ(rkey(w, kFieldLength, ISAM_RKEY_EQUAL), cs == &wz_charset_latin1 ? image : w);
    }
  }
}

TEST_F(SpacePackedKeys, StoredKeysDropWholeSpaces) {
  const auto latin1 = &wz_charset_latin1;
  const charset_descriptor* ucs2_ci = get_charset_by_name("ucs2_general_ci", 0);
  const charset_descriptor* ucs2_bin = get_charset_by_name("ucs2_bin", 0);
  ASSERT_NE(ucs2_ci, nullptr);
  ASSERT_NE(ucs2_bin, nullptr);
  struct {
    const charset_descriptor* cs;
    std::string field, key;  // the key: count and bytes, without the data pointer
  } cases[] = {
      // latin1: trailing 0x20 bytes go, the sort-key image stays.
      {latin1, "ab c    ", bytes({4}) + "AB C"},
      {latin1, "        ", bytes({0})},
      {latin1, "abcdefgh", bytes({8}) + "ABCDEFGH"},
      // UCS-2: whole units 00 20 go; a unit that only ends in 20 stays.
      {ucs2_ci, bytes({0, 'a', 0, 'b', 0, 'c', 0, ' '}), bytes({6, 0, 'a', 0, 'b', 0, 'c'})},
      {ucs2_ci, bytes({0, 'a', 0, 'b', 0, 'c', 0x41, 0x20}),
       bytes({8, 0, 'a', 0, 'b', 0, 'c', 0x41, 0x20})},
      {ucs2_ci, bytes({0, 'a', 0, 'b', 0, 'c', 0x20, 0x20}),
       bytes({8, 0, 'a', 0, 'b', 0, 'c', 0x20, 0x20})},
      {ucs2_ci, bytes({0, 'a', 0, ' ', 0, 'b', 0, ' '}), bytes({6, 0, 'a', 0, ' ', 0, 'b'})},
      {ucs2_ci, bytes({0, ' ', 0, ' ', 0, ' ', 0, ' '}), bytes({0})},
      {ucs2_bin, bytes({0, 'a', 0x20, 0, 0, ' ', 0, ' '}), bytes({4, 0, 'a', 0x20, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cs->name) + ": " + wz_test::hex(c.field, true));
    open_under(c.cs);
    uchar key[ISAM_MAX_KEY_BUFFER];
    const uint32_t length = _nisam_make_key(info_, 0, key, u(kRowHead + c.field), 0);
    const uint32_t pointer = info_->share->active_pointer_bytes;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(key), length - pointer), c.key);
  }
}

}  // namespace

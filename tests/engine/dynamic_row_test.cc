// The packed form of dynamic rows: worked rows byte for byte, damaged rows
// refused, random records of every field type packed as an independent
// packer (written here from the layout) packs them and unpacked back, and
// the check of a record against a packed row.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/blob.h"
#include "engine/dynamic_row_format.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "runtime/wz_sys.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/test_support.h"

namespace {

using engine_test::EngineTest;

using wz_test::hex;
using wz_test::le_bytes;
using wz_test::unhex;

const uchar* bytes(const std::string& s) { return reinterpret_cast<const uchar*>(s.data()); }
uchar* bytes(std::string& s) { return reinterpret_cast<uchar*>(s.data()); }

// One field of a table: its type and its length (a blob: the width of its
// length bytes).
struct Field {
  int16_t type;
  uint32_t length;
};

// The packed form built straight from the layout: flag bits collected in a
// list, bytes appended in field order.  `values` holds one value per field:
// the field's bytes, or a blob's data.
std::string model_pack(const std::vector<Field>& layout, const std::vector<std::string>& values) {
  std::vector<bool> bits;
  std::string body;
  for (size_t i = 0; i < layout.size(); i++) {
    const Field& f = layout[i];
    const std::string& v = values[i];
    switch (f.type) {
      case FT_END_SPACE:
      case FT_PRE_SPACE: {
        size_t first = f.type == FT_PRE_SPACE ? v.find_first_not_of(' ') : 0;
        if (first == std::string::npos) first = v.size();
        size_t last = f.type == FT_END_SPACE ? v.find_last_not_of(' ') : v.size() - 1;
        size_t kept = last == std::string::npos ? 0 : last + 1 - first;
        std::string length_bytes;
        if (f.length >= 256 && kept >= 128)
          length_bytes = std::string{static_cast<char>(0x80 | (kept % 128)),
                                     static_cast<char>(kept / 128)};
        else
          length_bytes = std::string(1, static_cast<char>(kept));
        bool strip = kept <= 32767 && length_bytes.size() + kept < f.length;
        bits.push_back(strip);
        body += strip ? length_bytes + v.substr(first, kept) : v;
        break;
      }
      case FT_SKIP_ZERO: {
        bool zero = v.find_first_not_of('\0') == std::string::npos;
        bits.push_back(zero);
        if (!zero) body += v;
        break;
      }
      case FT_BLOB:
        bits.push_back(v.empty());
        if (!v.empty()) body += le_bytes(v.size(), f.length) + v;
        break;
      case FT_ALWAYS_ZERO:
        break;
      default:
        body += v;
        break;
    }
  }
  std::string flags((bits.size() + 7) / 8, '\0');
  for (size_t i = 0; i < bits.size(); i++)
    if (bits[i]) flags[i / 8] = static_cast<char>(flags[i / 8] | (1 << (i % 8)));
  return flags + body;
}

class DynamicRow : public EngineTest {
 protected:
  void TearDown() override {
    if (info_) {
      info_->row_buffer = saved_row_buffer_;
      EXPECT_EQ(nisam_close(info_), 0);
    }
  }

  void open_table(const std::string& fields) {
    if (info_) {
      info_->row_buffer = saved_row_buffer_;
      ASSERT_EQ(nisam_close(info_), 0);
      info_ = nullptr;
      remove(index_file().c_str());
      remove(data_file().c_str());
    }
    create("fields " + fields);
    info_ = nisam_open(table().c_str(), ISAM_MODE_READ_WRITE, 0);
    ASSERT_NE(info_, nullptr) << wz_errno;
    saved_row_buffer_ = info_->row_buffer;
    layout_.clear();
    for (const isam_recinfo* f = info_->share->fields; f->type != FT_END; f++)
      layout_.push_back(Field{f->type, f->length});
  }

  // The record of one value per field; blob data is registered on the
  // handle (it lives in `values`, which must outlive the record's use).
  std::string record(const std::vector<std::string>& values) {
    std::string rec;
    for (size_t i = 0; i < layout_.size(); i++) {
      const Field& f = layout_[i];
      if (f.type == FT_BLOB) {
        uint32_t ref = 0;
        EXPECT_EQ(nisam_blob_register(info_, bytes(values[i]),
                                      static_cast<uint32_t>(values[i].size()), &ref),
                  0);
        rec += le_bytes(values[i].size(), f.length) + le_bytes(ref, 4);
      } else {
        EXPECT_EQ(values[i].size(), f.length) << "field " << i;
        rec += values[i];
      }
    }
    EXPECT_EQ(rec.size(), info_->share->base.record_length);
    return rec;
  }

  // The engine's packing of a record, or "" when it fails.
  std::string pack(const std::string& rec) {
    uint64_t blobs = _calc_total_blob_length(info_, bytes(rec));
    std::string out(info_->share->base.packed_record_length + blobs, '\xEE');
    size_t length = _nisam_rec_pack(info_, bytes(out), bytes(rec));
    if (length == ISAM_PACK_ERROR) return "";
    EXPECT_LE(length, out.size());
    out.resize(length);
    return out;
  }

  // Unpacks into a record preset with `fill`; the result of the unpacker.
  uint32_t unpack(const std::string& packed, std::string* rec, char fill = '\xA5') {
    rec->assign(info_->share->base.record_length, fill);
    // An exact-size copy, so that a read past the row's end is caught.
    unpack_input_ = std::vector<uchar>(packed.begin(), packed.end());
    return _nisam_rec_unpack(info_, bytes(*rec), unpack_input_.data(),
                             static_cast<uint32_t>(packed.size()));
  }

  // The values of an unpacked record (blob data through the blob slots);
  // a type-7 field gives its record bytes.
  std::vector<std::string> values_of(const std::string& rec) {
    std::vector<std::string> out;
    size_t at = 0;
    for (const Field& f : layout_) {
      if (f.type == FT_BLOB) {
        uint32_t length = static_cast<uint32_t>(engine_test::get_le(rec, at, f.length));
        uint32_t ref = static_cast<uint32_t>(engine_test::get_le(rec, at + f.length, 4));
        const uchar* data = nisam_blob_data(info_, ref, length);
        EXPECT_NE(data, nullptr);
        out.emplace_back(data ? std::string(reinterpret_cast<const char*>(data), length) : "");
        at += f.length + 4;
      } else {
        out.push_back(rec.substr(at, f.length));
        at += f.length;
      }
    }
    return out;
  }

  // _nisam_rec_check of a record against a packed row held in the row buffer.
  int check(const std::string& packed, const std::string& rec) {
    check_row_ = packed;
    info_->row_buffer = bytes(check_row_);
    info_->packed_length = static_cast<uint32_t>(packed.size());
    int result = _nisam_rec_check(info_, bytes(rec));
    info_->row_buffer = saved_row_buffer_;
    return result;
  }

  isam_info* info_ = nullptr;
  uchar* saved_row_buffer_ = nullptr;
  std::vector<Field> layout_;
  std::vector<uchar> unpack_input_;
  std::string check_row_;
};

std::string spaces(size_t n) { return std::string(n, ' '); }
std::string letters(size_t n, char first = 'a') {
  std::string s;
  for (size_t i = 0; i < n; i++) s += static_cast<char>(first + i % 26);
  return s;
}

// Rows worked out by hand from the layout.
TEST_F(DynamicRow, PacksWorkedRowsByteForByte) {
  struct Case {
    const char* what;
    const char* fields;
    std::vector<std::string> values;
    std::string packed;
  } cases[] = {
      {"abc and seven spaces", "e10", {"abc" + spaces(7)}, unhex("01 03 616263")},
      {"ten letters whole", "e10", {letters(10)}, unhex("00") + letters(10)},
      {"eight letters stripped", "e10", {letters(8) + spaces(2)}, unhex("01 08") + letters(8)},
      {"nine letters: no gain", "e10", {letters(9) + " "}, unhex("00") + letters(9) + " "},
      {"300 keeping 200", "e300", {letters(200) + spaces(100)}, unhex("01 c8 01") + letters(200)},
      {"200 keeping 150", "e200", {letters(150) + spaces(50)}, unhex("01 96") + letters(150)},
      {"256 keeping 127", "e256", {letters(127) + spaces(129)}, unhex("01 7f") + letters(127)},
      {"256 keeping 128", "e256", {letters(128) + spaces(128)}, unhex("01 80 01") + letters(128)},
      {"all spaces", "e10", {spaces(10)}, unhex("01 00")},
      {"leading spaces", "p10", {"   abc  de"}, unhex("01 07") + "abc  de"},
      {"pre-space all spaces", "p10", {spaces(10)}, unhex("01 00")},
      {"empty blob", "n2 b2", {"xy", ""}, unhex("01 7879")},
      {"blob", "n2 b2", {"xy", "hello"}, unhex("00 7879 0500") + "hello"},
      {"long all-zero skip-zero", "z40", {std::string(40, '\0')}, unhex("01")},
      {"skip-zero not zero", "z4", {std::string(3, '\0') + "\x01"}, unhex("00 00000001")},
      {"always zero stored nowhere", "n1 05 e3", {"a", "zzzzz", "b  "}, unhex("01 61 01 62")},
      {"9th bit in the 2nd flag byte", "z2 z2 z2 z2 z2 z2 z2 z2 z2",
       {std::string(2, '\0'), std::string(2, '\0'), std::string(2, '\0'), std::string(2, '\0'),
        std::string(2, '\0'), std::string(2, '\0'), std::string(2, '\0'), std::string(2, '\0'),
        "ab"},
       unhex("ff 00 6162")},
      {"only the 9th zero", "z2 z2 z2 z2 z2 z2 z2 z2 z2",
       {"ab", "ab", "ab", "ab", "ab", "ab", "ab", "ab", std::string(2, '\0')},
       unhex("00 01") + "abababababababab"},
      {"40000 keeping 33000 whole", "e40000", {letters(33000) + spaces(7000)},
       unhex("00") + letters(33000) + spaces(7000)},
      {"40000 keeping 32767", "e40000", {letters(32767) + spaces(7233)},
       unhex("01 ff ff") + letters(32767)},
      {"40000 keeping 32768 whole", "p40000", {spaces(7232) + letters(32768)},
       unhex("00") + spaces(7232) + letters(32768)},
      {"constant and value-list fields whole", "c3 v2 e4", {"abc", "de", "f   "},
       unhex("01 616263 6465 01 66")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    open_table(c.fields);
    ASSERT_EQ(hex(model_pack(layout_, c.values)), hex(c.packed)) << "the model disagrees";
    std::string rec = record(c.values);
    std::string packed = pack(rec);
    EXPECT_EQ(hex(packed), hex(c.packed));

    std::string back;
    ASSERT_EQ(unpack(c.packed, &back), c.packed.size()) << wz_errno;
    EXPECT_EQ(info_->packed_length, c.packed.size());
    std::vector<std::string> got = values_of(back);
    for (size_t i = 0; i < layout_.size(); i++) {
      if (layout_[i].type == FT_ALWAYS_ZERO)
        EXPECT_EQ(got[i], std::string(layout_[i].length, '\xA5')) << "left as it was";
      else
        EXPECT_EQ(hex(got[i]), hex(c.values[i])) << "field " << i;
    }
    EXPECT_EQ(check(c.packed, rec), 0);
  }
}

// An empty blob unpacks to zero length bytes and a zero slot; a blob read
// back is reached through the slot until the handle's next unpack.
TEST_F(DynamicRow, BlobSlotsAfterUnpacking) {
  open_table("n2 b2 b3");
  std::string packed = unhex("02 7879 0300") + "abc";  // first blob "abc", second empty
  std::string rec;
  ASSERT_EQ(unpack(packed, &rec), packed.size());
  EXPECT_EQ(hex(rec.substr(8)), std::string(14, '0'));  // 3 length bytes, the slot
  EXPECT_EQ(info_->blobs[0].length, 3u);
  EXPECT_EQ(info_->blobs[1].length, 0u);
  uint32_t ref = static_cast<uint32_t>(engine_test::get_le(rec, 4, 4));
  const uchar* data = nisam_blob_data(info_, ref, 3);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data, unpack_input_.data() + 5) << "not copied: inside the packed row";

  std::string again;
  ASSERT_EQ(unpack(packed, &again), packed.size());
  wz_errno = 0;
  EXPECT_EQ(nisam_blob_data(info_, ref, 3), nullptr) << "the earlier unpack's reference died";
  EXPECT_EQ(wz_errno, ISAM_E_BAD_ARGUMENT);

  // A record whose blob reference the handle no longer knows cannot be
  // packed.
  wz_errno = 0;
  EXPECT_EQ(pack(rec), "");
  EXPECT_EQ(wz_errno, ISAM_E_BAD_ARGUMENT);
}

TEST_F(DynamicRow, RefusesDamagedRows) {
  struct Case {
    const char* what;
    const char* fields;
    std::string packed;
  } cases[] = {
      {"shorter than the least row", "e10", unhex("01")},
      {"stripped length not below the field", "e10", unhex("01 0a") + letters(10)},
      {"kept bytes past the end", "e10", unhex("01 05 616263")},
      {"second length byte outside the row", "e300", unhex("01 c8")},
      {"whole field past the end", "e10", unhex("00 616263")},
      {"whole skip-zero field past the end", "z4", unhex("00 000000")},
      {"blob past the end", "n2 b2", unhex("00 7879 6400 6162")},
      {"4-byte blob length near 4 GiB", "n2 b4", unhex("00 7879 f0ffffff 6162")},
      {"4-byte blob length of all ones", "n2 b4", unhex("00 7879 ffffffff 61")},
      {"one byte too many", "e10", unhex("01 03 616263 00")},
      {"kept bytes leave too little for the fields after", "e10 n2", unhex("01 03 616263 78")},
      {"stray bit in the last flag byte", "z2 z2 z2 z2 z2 z2 z2 z2 z2", unhex("ff 03")},
      {"stray bit beside one field", "e3", unhex("03 01 61")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    open_table(c.fields);
    std::string rec;
    wz_errno = 0;
    EXPECT_EQ(unpack(c.packed, &rec), ISAM_UNPACK_ERROR);
    EXPECT_EQ(wz_errno, ISAM_E_ROW_DELETED);
  }
  // The same rows made sound are read.
  open_table("z2 z2 z2 z2 z2 z2 z2 z2 z2");
  std::string rec;
  EXPECT_EQ(unpack(unhex("ff 01"), &rec), 2u);
  EXPECT_EQ(rec, std::string(18, '\0'));
  open_table("e10 n2");
  EXPECT_EQ(unpack(unhex("01 03 616263 7879"), &rec), 7u);
  EXPECT_EQ(rec, "abc" + spaces(7) + "xy");
}

// Forms that the packer would not make are read all the same; the check
// then tells them from the packer's.
TEST_F(DynamicRow, ChecksARecordAgainstThePackedRow) {
  open_table("e10 z4 n3 b2");
  std::vector<std::string> values = {"abc" + spaces(7), std::string(4, '\0'), "xyz", "blob"};
  std::string rec = record(values);
  std::string packed = pack(rec);
  ASSERT_EQ(hex(packed), hex(unhex("03 03 616263 78797a 0400") + "blob"));
  ASSERT_EQ(check(packed, rec), 0);

  auto with = [&](size_t field, const std::string& value) {
    std::vector<std::string> v = values;
    v[field] = value;
    return v;
  };
  struct Case {
    const char* what;
    std::vector<std::string> values;
    int result;
  } cases[] = {
      {"other kept bytes of the same length", with(0, "xyz" + spaces(7)), 0},
      {"another normal field", with(2, "QQQ"), 0},
      {"other blob bytes of the same length", with(3, "BLOB"), 0},
      {"a longer kept part", with(0, "abcd" + spaces(6)), 1},
      {"a field the packer stores whole", with(0, letters(10)), 1},
      {"skip-zero field not zero", with(1, "\x01\x02\x03\x04"), 1},
      {"empty blob", with(3, ""), 1},
      {"longer blob", with(3, "blobs"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check(packed, record(c.values)), c.result);
  }
  // Rows that differ from what packing gives.
  EXPECT_EQ(check(packed + "x", rec), 1) << "a byte left over";
  EXPECT_EQ(check(packed.substr(0, packed.size() - 1), rec), 1) << "a byte short";
  std::string stray = packed;
  stray[0] = static_cast<char>(stray[0] | 0x10);
  EXPECT_EQ(check(stray, rec), 1) << "a stray flag bit";
  std::string whole = unhex("02") + "abc" + spaces(7) + "xyz" + unhex("0400") + "blob";
  std::string back;
  ASSERT_EQ(unpack(whole, &back), whole.size()) << "a whole field that could be stripped is read";
  EXPECT_EQ(back.substr(0, 10), values[0]);
  EXPECT_EQ(check(whole, rec), 1);
  wz_errno = 4711;
  EXPECT_EQ(check(packed, back), 0);
  EXPECT_EQ(wz_errno, 4711) << "the check leaves wz_errno alone";
}

// Random records of every field type: the engine packs as the model does,
// unpacks what it packed to the same values, and the check accepts the
// row.  Field values favour the edges: all spaces, all zeros, empty blobs,
// kept lengths around 127/128 and 32767/32768.
TEST_F(DynamicRow, RandomRecordsRoundTripAsTheModelPacks) {
  const char* layouts[] = {
      "n3 e10 p12 z4 b1 e300 p260 z20 b2 05 c2 v1 b3 e2 z3",
      "e1 p1 z2 e255 p256 e257 b4 n1",
      "e40000 p33000 z2 b3",
      "b1 b2 b3 b4 e9 e9 e9 e9 e9 e9 e9",
  };
  std::mt19937 gen(20240518);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(gen() % n); };
  for (const char* fields : layouts) {
    SCOPED_TRACE(fields);
    open_table(fields);
    for (int round = 0; round < 150; round++) {
      std::vector<std::string> values;
      for (const Field& f : layout_) {
        std::string v;
        uint32_t len = f.length;
        switch (f.type) {
          case FT_END_SPACE:
          case FT_PRE_SPACE: {
            uint32_t kept;
            switch (pick(5)) {
              case 0: kept = 0; break;
              case 1: kept = len; break;
              case 2: kept = std::min<uint32_t>(len, 126 + pick(4)); break;
              case 3: kept = std::min<uint32_t>(len, 32766 + pick(4)); break;
              default: kept = pick(len + 1); break;
            }
            std::string body = wz_test::random_bytes(kept, gen());
            // Spaces inside the kept part, but not at its cut end.
            for (char& c : body)
              if (pick(4) == 0) c = ' ';
            if (kept) body[f.type == FT_END_SPACE ? kept - 1 : 0] = 'k';
            v = f.type == FT_END_SPACE ? body + spaces(len - kept) : spaces(len - kept) + body;
            break;
          }
          case FT_SKIP_ZERO:
            v = pick(3) == 0 ? wz_test::random_bytes(len, gen()) : std::string(len, '\0');
            break;
          case FT_BLOB: {
            static const uint32_t kMost[] = {0, 255, 2000, 70000, 100000};
            v = pick(3) == 0 ? "" : wz_test::random_bytes(pick(kMost[len] + 1), gen());
            break;
          }
          default:
            v = wz_test::random_bytes(len, gen());
            break;
        }
        values.push_back(v);
      }
      std::string rec = record(values);
      std::string packed = pack(rec);
      std::string model = model_pack(layout_, values);
      ASSERT_EQ(packed.size(), model.size()) << "round " << round;
      ASSERT_TRUE(packed == model) << "round " << round;

      std::string back;
      ASSERT_EQ(unpack(packed, &back), packed.size()) << "round " << round;
      std::vector<std::string> got = values_of(back);
      for (size_t i = 0; i < layout_.size(); i++) {
        if (layout_[i].type != FT_ALWAYS_ZERO) {
          ASSERT_TRUE(got[i] == values[i]) << "field " << i;
        }
      }
      ASSERT_EQ(check(packed, rec), 0) << "round " << round;
      ASSERT_EQ(check(packed, back), 0) << "round " << round;
      nisam_blob_release(info_);
    }
  }
}

}  // namespace

// The repairs' row scanner after damage, run as the built program: a row
// read from damaged bytes must not run over the untouched rows behind it
// (a compressed row has no mark of its start, a dynamic row with a blob
// takes almost any bytes, a deleted block's length may itself be damaged),
// a sound row whose successor is damaged is still kept, and a long damaged
// stretch ends.  Every repair (-r, -o) must give back every untouched row;
// the rows are compared by the Python reader of the data file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/pack_encoder.h"
#include "tests/support/test_support.h"
#include "tests/torvane/repair_fixture.h"

namespace {

using torvane_test::RepairTest;

// One block of a dynamic data file, as rows_oracle.py --blocks lists it.
struct Block {
  uint64_t pos;
  unsigned type;
  uint64_t whole;
};

// The table of the dynamic fixtures: a 4-byte number, a field of 30 bytes
// stored without its trailing spaces, a blob of up to 255 bytes.
const char kBlobTable[] = "fields n4 e30 b1; key unique 4@f0; key 1@f1s";

class RepResyncTest : public RepairTest {
 protected:
  // A fresh table of kBlobTable of `count` rows, each one block: its rows
  // (before_), its blocks (list_) and its data file (data_), in file order.
  void make_blob_table(uint32_t count, uint32_t seed) {
    make_table(kBlobTable, count, seed);
    before_ = rows();
    list_ = blocks();
    data_ = wz_test::read_file(data_file());
    ASSERT_EQ(list_.size(), before_.size());
  }

  // The rows of before_ but those numbered in `damaged` (in any order).
  std::vector<std::string> all_but(std::initializer_list<size_t> damaged) const {
    std::vector<std::string> kept;
    for (size_t i = 0; i < before_.size(); i++)
      if (std::find(damaged.begin(), damaged.end(), i) == damaged.end()) kept.push_back(before_[i]);
    return kept;
  }

  std::vector<Block> blocks() const {
    std::vector<Block> list;
    for (const std::string& line : rows("--blocks")) {
      std::istringstream in(line);
      Block b{};
      in >> b.pos >> b.type >> b.whole;
      list.push_back(b);
    }
    return list;
  }

  // A row of kBlobTable packed into one block of type 1 (a 3-byte header:
  // the type, the row's length in 2 bytes): the flag byte (the text field
  // stripped, the blob present), the number, the text's length 0, the
  // blob's length; its `blob` bytes are to follow.
  static std::string blob_row_head(uint32_t number, uint32_t blob) {
    return std::string(1, '\x01') + wz_test::le_bytes(7 + blob, 2) + '\x01' +
           wz_test::le_bytes(number, 4) + '\0' + static_cast<char>(blob);
  }

  // Runs each repair on a fresh copy of the damaged files; every row of
  // `kept` must be back, the indexes must hold the rows, and `message`
  // (when not empty) must be in what the repair says.
  void expect_repairs_keep(const std::vector<std::string>& kept, const std::string& message,
                           bool compressed = false) {
    const std::string index = wz_test::read_file(index_file());
    const std::string data = wz_test::read_file(data_file());
    for (const char* option : {"-r", "-o"}) {
      SCOPED_TRACE(option);
      wz_test::write_file(index_file(), index);
      wz_test::write_file(data_file(), data);
      wz_test::ProgramResult r = torvane({option});
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      if (!message.empty()) {
        EXPECT_NE(r.out.find(message), std::string::npos) << r.out;
      }
      std::map<std::string, int> after;
      for (const std::string& row : rows()) after[row]++;
      for (const std::string& row : kept) EXPECT_GT(after[row]--, 0) << "lost: " << row;
      EXPECT_EQ(index_check(), "");
      if (compressed) {
        // The rows' checksum stays the packed table's: the check warns of
        // the row lost to the damage, but passes.
        EXPECT_EQ(torvane({"-e"}).status, 0);
      } else {
        EXPECT_TRUE(check_passes());
      }
    }
  }

  static std::string wrong_bytesec(const std::string& data, uint64_t at) {
    char text[80];
    std::snprintf(text, sizeof text, "Wrong bytesec: %3d-%3d-%3d at %10lu; Skipped",
                  static_cast<unsigned char>(data[at]), static_cast<unsigned char>(data[at + 1]),
                  static_cast<unsigned char>(data[at + 2]), static_cast<unsigned long>(at));
    return text;
  }

  std::vector<std::string> before_;
  std::vector<Block> list_;
  std::string data_;
};

// The rows of a fresh table of kBlobTable, each one block, in file order:
// make_table writes them one after another.
TEST_F(RepResyncTest, ABlobRowReadFromDamagedBytesDoesNotRunOverTheRowsBehindIt) {
  ASSERT_NO_FATAL_FAILURE(make_blob_table(40, 7));
  // Row k's first byte becomes a type no block has; from its next byte on
  // stand the heads of rows whose blobs take the bytes behind them, the
  // last one reaching into row k + 2, one byte after its start (where its
  // length, not a block's type, stands).  With two, the first is followed
  // by a sound block (the second), and the second is met where the scan
  // seems back in step.
  for (const uint32_t first_blob : {0u, 10u}) {
    SCOPED_TRACE(first_blob ? "a row before it" : "alone");
    const uint32_t heads = first_blob ? 21 + first_blob : 11;
    size_t k = 3;
    uint32_t blob = 0;
    for (; k + 3 < list_.size(); k++) {
      const uint64_t end = list_[k + 2].pos + 1;
      blob = static_cast<uint32_t>(end - list_[k].pos - heads);
      if (list_[k].whole > heads + 1 && blob >= 10 && blob <= 255 &&
          static_cast<unsigned char>(data_[end]) > 16)
        break;
    }
    ASSERT_LT(k + 3, list_.size()) << "no row fits the fixture";
    std::string damaged = data_, crafted = "\xff";
    if (first_blob) crafted += blob_row_head(0x7ffffffd, first_blob) + std::string(first_blob, 'x');
    crafted += blob_row_head(0x7ffffffe, blob);
    damaged.replace(list_[k].pos, crafted.size(), crafted);
    wz_test::write_file(data_file(), damaged);
    expect_repairs_keep(all_but({k}), wrong_bytesec(damaged, list_[k].pos));
    wz_test::write_file(data_file(), data_);
  }
}

// A copy of another row (sound from its header on) that damage left in
// front of intact rows is read with the scan still in step; its blob runs
// one byte into the next row, where the scan then meets damage.
TEST_F(RepResyncTest, ASoundCopyInFrontOfIntactRowsDoesNotRunOverThem) {
  ASSERT_NO_FATAL_FAILURE(make_blob_table(40, 9));
  const uint64_t head = blob_row_head(0, 0).size();
  for (size_t k = 3; k + 2 < list_.size(); k++) {
    const uint64_t end = list_[k + 1].pos + 1;
    const uint64_t blob = end - list_[k].pos - head;
    if (list_[k].whole <= head || blob < 10 || blob > 255 ||
        static_cast<unsigned char>(data_[end]) <= 16)
      continue;
    std::string damaged = data_;
    const std::string copy = blob_row_head(0x7ffffffe, static_cast<uint32_t>(blob));
    damaged.replace(list_[k].pos, copy.size(), copy);
    wz_test::write_file(data_file(), damaged);
    expect_repairs_keep(all_but({k}), wrong_bytesec(damaged, end));
    return;
  }
  FAIL() << "no row fits the fixture";
}

TEST_F(RepResyncTest, ASoundRowBetweenTwoDamagedRowsIsKept) {
  ASSERT_NO_FATAL_FAILURE(make_blob_table(40, 8));
  // Rows 5 and 7 damaged: row 6 is met while the scan steps over damage,
  // and no sound block follows it.
  std::string damaged = data_;
  damaged[list_[5].pos] = damaged[list_[7].pos] = '\xff';
  wz_test::write_file(data_file(), damaged);
  expect_repairs_keep(all_but({5, 7}), wrong_bytesec(damaged, list_[5].pos));
}

TEST_F(RepResyncTest, ABlockWhoseLengthIsDamagedDoesNotHideTheRowsBehindIt) {
  make_table(kBlobTable, 80, 9, 30, 20);
  const std::vector<std::string> before = rows();
  const std::vector<std::string> chains = rows("--chains");
  ASSERT_EQ(chains.size(), before.size());
  const std::vector<Block> list = blocks();
  const std::string data = wz_test::read_file(data_file());
  // A block passed over whole grows to reach one byte into the second row
  // behind it, still a length a block of this table may have: a deleted
  // block (its whole length: 3 bytes after its type), or a row's first
  // block of type 3 (its block's length: 2 bytes after the row's length),
  // which the scan takes as a row and whose data is whole.
  struct Case {
    unsigned type;
    size_t field;  // offset of the length in the header
    size_t width;
    size_t header;  // what the length does not count
  };
  for (const Case c : {Case{0, 1, 3, 0}, Case{3, 3, 2, 5}}) {
    SCOPED_TRACE(c.type ? "a row's block" : "a deleted block");
    size_t j = 0;
    for (; j + 3 < list.size(); j++) {
      if (list[j].type == c.type && list[j + 2].type >= 1 && list[j + 2].type <= 8 &&
          list[j + 2].pos + 1 - list[j].pos <= 280 &&
          static_cast<unsigned char>(data[list[j + 2].pos + 1]) > 16)
        break;
    }
    ASSERT_LT(j + 3, list.size()) << "no block fits the fixture";
    const uint64_t target = list[j + 2].pos + 1;
    std::string damaged = data;
    damaged.replace(list[j].pos + c.field, c.width,
                    wz_test::le_bytes(target - list[j].pos - c.header, c.width));
    wz_test::write_file(data_file(), damaged);
    // Only the row whose header changed is touched.
    std::vector<std::string> kept;
    for (size_t i = 0; i < before.size(); i++) {
      if (chains[i].substr(0, chains[i].find(' ')) != std::to_string(list[j].pos))
        kept.push_back(before[i]);
    }
    ASSERT_EQ(kept.size(), before.size() - (c.type ? 1 : 0));
    expect_repairs_keep(kept, wrong_bytesec(damaged, target));
    wz_test::write_file(data_file(), data);
  }
}

TEST_F(RepResyncTest, ALongDamagedStretchFullOfRowLikeBytesEnds) {
  ASSERT_NO_FATAL_FAILURE(make_blob_table(2000, 10));
  // Rows 20 to 1979 become rows read from damaged bytes, each followed by a
  // byte no block starts with, so that every one is looked into; inside
  // each, every third byte starts a plausible row header, whose successor
  // is looked at too.
  const uint64_t from = list_[20].pos, to = list_[1980].pos;
  std::string stretch;
  for (uint32_t n = 0; stretch.size() + 212 <= to - from; n++) {
    std::string blob;
    while (blob.size() < 198) blob += std::string("\x01\x20\x00", 3);
    stretch += blob_row_head(0x40000000 + n, static_cast<uint32_t>(blob.size())) + blob + '\xff';
  }
  stretch.resize(to - from, '\xff');
  std::string damaged = data_;
  damaged.replace(from, stretch.size(), stretch);
  wz_test::write_file(data_file(), damaged);
  std::vector<std::string> kept(before_.begin(), before_.begin() + 20);
  kept.insert(kept.end(), before_.begin() + 1980, before_.end());
  expect_repairs_keep(kept, "");
}

// A copy of another row's header, met after damage, whose blob runs over
// the rest of row k and all of row k + 1 and ends right where row k + 2
// begins: a sound block follows it, yet row k + 1, which ends where it
// ends, must come back too.
TEST_F(RepResyncTest, ACopiedHeaderEndingWhereAnIntactRowEndsDoesNotHideThatRow) {
  ASSERT_NO_FATAL_FAILURE(make_blob_table(40, 11));
  const uint64_t head = blob_row_head(0, 0).size();
  for (size_t k = 6; k + 3 < list_.size(); k++) {
    const uint64_t blob = list_[k + 2].pos - list_[k].pos - 3 - 7;
    if (list_[k].whole <= head || blob > 255) continue;
    std::string damaged = data_;
    // Damage well before: row 3's type becomes one no block has.
    damaged[list_[3].pos] = '\xff';
    const std::string copy = blob_row_head(0x7ffffffe, static_cast<uint32_t>(blob));
    damaged.replace(list_[k].pos, copy.size(), copy);
    wz_test::write_file(data_file(), damaged);
    expect_repairs_keep(all_but({k, 3}), wrong_bytesec(damaged, list_[3].pos));
    return;
  }
  FAIL() << "no row fits the fixture";
}

// A copy of another row's header, met after damage, whose blob runs over
// the rest of row k and all of row k + 1 and ends inside row k + 2, at
// bytes that read as a row's first block (type 1, a length that fits) which
// no sound block follows: that header must not vouch for the copy, whose
// better start (row k + 1, followed by two sound blocks) is taken instead.
// In a data file such a header may as well stand in intact bytes.
TEST_F(RepResyncTest, AHeaderLeadingNowhereDoesNotVouchForACopyRunningOverRows) {
  ASSERT_NO_FATAL_FAILURE(make_blob_table(40, 12));
  const uint64_t head = blob_row_head(0, 0).size();
  const uint64_t into = 12, length = 24;  // where in row k + 2, and its length
  for (size_t k = 6; k + 4 < list_.size(); k++) {
    const uint64_t e = list_[k + 2].pos + into;
    const uint64_t blob = e - list_[k].pos - head;
    if (list_[k].whole <= head || blob < 10 || blob > 255 ||
        list_[k + 2].whole <= into + 3 + length + 1)
      continue;
    std::string damaged = data_;
    damaged[list_[3].pos] = '\xff';  // damage well before
    const std::string copy = blob_row_head(0x7ffffffe, static_cast<uint32_t>(blob));
    damaged.replace(list_[k].pos, copy.size(), copy);
    damaged.replace(e, 3, std::string(1, '\x01') + wz_test::le_bytes(length, 2));
    damaged[e + 3 + length] = '\xff';
    wz_test::write_file(data_file(), damaged);
    expect_repairs_keep(all_but({k, k + 2, 3}), wrong_bytesec(damaged, list_[3].pos));
    return;
  }
  FAIL() << "no row fits the fixture";
}

// Compressed rows: a model of the bit strings' codes (one byte tree codes
// every byte of the 20-byte records, most significant bit first), to place
// a row that decodes across damaged and untouched bytes.
class CompressedResyncTest : public RepResyncTest {
 protected:
  using Codes = std::set<std::pair<unsigned, uint32_t>>;  // (length, code) of every symbol
  static Codes codes_of(const wz_test::PackedTree& tree) {
    Codes codes;
    for (const auto& [symbol, code] : tree.codes) codes.insert({code.second, code.first});
    return codes;
  }
  // The bit after `count` codes from bit `bit` of `bytes`, or 0 when the
  // bytes run out first (or no code matches).
  static size_t skip_codes(const Codes& symbols, const std::string& bytes, size_t bit,
                           int count) {
    for (int i = 0; i < count; i++) {
      uint32_t code = 0;
      unsigned length = 0;
      do {
        if (bit >= bytes.size() * 8 || length == 32) return 0;
        code = code << 1 | ((static_cast<unsigned char>(bytes[bit / 8]) >> (7 - bit % 8)) & 1);
        bit++;
        length++;
      } while (!symbols.count({length, code}));
    }
    return bit;
  }
  // Two codes that fill two bytes exactly (empty when no two do).
  static std::string two_codes_in_two_bytes(const Codes& codes) {
    for (const auto& a : codes) {
      for (const auto& b : codes) {
        if (a.first + b.first == 16) {
          wz_test::BitWriter bits;
          bits.put(a.second, a.first);
          bits.put(b.second, b.first);
          return bits.bytes();
        }
      }
    }
    return "";
  }

  // A fresh compressed table of `count` rows (1-byte prefixes): the
  // encoder's image of it (image_), the codes of its one tree (codes_), its
  // rows (before_) and its data file (data_).
  void make_packed_table(uint32_t count, const std::string& keys) {
    image_ = make_compressed_table(count, keys);
    ASSERT_EQ(image_.prefix_bytes, 1u);
    codes_ = codes_of(image_.tree_list[0]);
    before_ = rows();
    data_ = image_.file();
  }

  // Damage well before the rows a test looks at: data_ with row 2's
  // length 0, a length no row has, into *base; nothing inside row 2
  // decodes (checked), so the scan steps over it into row 3.
  void damage_row_2(std::string* base) const {
    *base = data_;
    const uint64_t row2 = image_.row_position(2), row3 = image_.row_position(3);
    (*base)[row2] = '\0';
    for (uint64_t q = row2 + 1; q < row3; q++)
      ASSERT_FALSE(decodes(*base, q)) << "row 2 does not fit the fixture";
  }

  // Whether a row at `at` of `data` decodes as the model says.
  bool decodes(const std::string& data, uint64_t at) const {
    if (!prefix_fits(data, at)) return false;
    const uint32_t length = length_at(data, at);
    const size_t end = skip_codes(codes_, data.substr(at + 1, length), 0, 20);
    return end && (end + 7) / 8 == length;
  }
  // Whether the row at `at` does not decode, though its length fits and a
  // row that decodes follows it: only its bits are damaged.
  bool framed(const std::string& data, uint64_t at) const {
    return prefix_fits(data, at) && !decodes(data, at) &&
           decodes(data, at + 1 + length_at(data, at));
  }
  // Whether a row decodes at `at` that a row follows, framed or decoding:
  // a start the scan prefers to a row over it that nothing follows.
  bool good_start(const std::string& data, uint64_t at) const {
    if (!decodes(data, at)) return false;
    const uint64_t behind = at + 1 + length_at(data, at);
    return decodes(data, behind) || framed(data, behind);
  }

  // Row k's prefix becomes 0, a length no row has; behind it a prefix and
  // two codes that fill two bytes, and the codes of the untouched bytes
  // after them make the row whole one or more bytes into row k + 1, at
  // *row_end, where no row decodes.  The damaged data, or "" when row k
  // does not fit.
  std::string run_over_row(size_t k, uint64_t* row_end) const {
    const std::string pair = two_codes_in_two_bytes(codes_);
    const uint64_t at = image_.row_position(k), next = image_.row_position(k + 1);
    if (pair.size() != 2 || next - at < 5) return "";
    std::string damaged = data_;
    damaged.replace(at, 4, std::string(2, '\0') + pair);
    const size_t end = skip_codes(codes_, damaged, (at + 4) * 8, 18);
    const uint64_t length = end ? (end + 7) / 8 - (at + 2) : 0;
    if (!end || length < image_.min_row || length > image_.max_row) return "";
    damaged[at + 1] = static_cast<char>(length);
    *row_end = at + 2 + length;
    if (*row_end <= next + 1 || *row_end >= image_.data_length() ||
        decodes(damaged, *row_end) || !decodes(damaged, at + 1))
      return "";
    return damaged;
  }

  wz_test::PackedImage image_;
  Codes codes_;

 private:
  static uint32_t length_at(const std::string& data, uint64_t at) {
    return static_cast<unsigned char>(data[at]);
  }
  // A prefix at `at` whose length a row of the table has, the row inside `data`.
  bool prefix_fits(const std::string& data, uint64_t at) const {
    if (at >= data.size()) return false;
    const uint32_t length = length_at(data, at);
    return length >= image_.min_row && length <= image_.max_row && at + 1 + length <= data.size();
  }
};

// A row read from damaged bytes (run_over_row) runs into row k + 1; row
// k + 1 starts where a row follows, so the scan goes on there.
TEST_F(CompressedResyncTest, ARowReadFromDamagedBytesDoesNotRunOverTheRowsBehindIt) {
  ASSERT_NO_FATAL_FAILURE(make_packed_table(30, "key unique 2@0:8"));
  ASSERT_EQ(two_codes_in_two_bytes(codes_).size(), 2u);
  for (size_t k = 5; k + 2 < before_.size(); k++) {
    uint64_t row_end = 0;
    const std::string damaged = run_over_row(k, &row_end);
    if (damaged.empty()) continue;
    wz_test::write_file(data_file(), damaged);
    expect_repairs_keep(all_but({k}), "Found block with wrong recordlength: 0 at " +
                                          std::to_string(image_.row_position(k)),
                        true);
    return;
  }
  FAIL() << "no row fits the fixture";
}

// As above, and row k + 2's bits are damaged too (its bytes all zero),
// though its length still frames it: row k + 3 decodes behind it.  No row
// that decodes follows row k + 1 then, yet row k + 1 is still the better
// start: nothing at all follows the row over it.
TEST_F(CompressedResyncTest, AnIntactRowWhoseSuccessorsBitsAreDamagedIsABetterStart) {
  ASSERT_NO_FATAL_FAILURE(make_packed_table(60, "key unique 2@0:8"));
  for (size_t k = 5; k + 4 < before_.size(); k++) {
    uint64_t row_end = 0;
    std::string damaged = run_over_row(k, &row_end);
    if (damaged.empty()) continue;
    const uint64_t next = image_.row_position(k + 1), f = image_.row_position(k + 2);
    const uint64_t g = image_.row_position(k + 3);
    damaged.replace(f + 1, g - f - 1, std::string(g - f - 1, '\0'));
    if (!framed(damaged, f) || framed(damaged, row_end)) continue;
    // Row k + 1 is the only start from the damaged row's to row k + 2 that
    // a row follows: the scan takes no other in its place, nor goes back
    // inside it when it meets row k + 2.
    bool other = false;
    for (uint64_t q = image_.row_position(k) + 2; q < f && !other; q++)
      other = q != next && good_start(damaged, q);
    if (other) continue;
    wz_test::write_file(data_file(), damaged);
    expect_repairs_keep(all_but({k, k + 2}), "Found wrong record at " + std::to_string(f), true);
    return;
  }
  FAIL() << "no row fits the fixture";
}

// The same for a compressed table: row k's bytes become the start of a
// copy of a longer row (the key is not unique), whose codes go on into row
// k + 1; nothing before it is damaged, so the scan takes it in step and
// meets damage where it ends.
TEST_F(CompressedResyncTest, ASoundCopyInFrontOfIntactRowsDoesNotRunOverThem) {
  ASSERT_NO_FATAL_FAILURE(make_packed_table(60, "key 2@0:8"));
  auto length_of = [&](size_t row) {
    return static_cast<unsigned char>(data_[image_.row_position(row)]);
  };
  for (size_t k = 5; k + 2 < before_.size(); k++) {
    const uint64_t at = image_.row_position(k), next = image_.row_position(k + 1);
    for (size_t j = 0; j < before_.size(); j++) {
      if (length_of(j) <= length_of(k)) continue;
      // Only row k's bytes change: the copy's codes go on into row k + 1.
      std::string damaged = data_;
      damaged.replace(at, next - at, data_.substr(image_.row_position(j), next - at));
      const uint64_t row_end = at + 1 + length_of(j);
      if (row_end >= image_.data_length() || !decodes(damaged, at) ||
          decodes(damaged, row_end))
        continue;
      // No other start inside the copy that a sound row would follow: the
      // better start the scan goes back to is row k + 1's.
      bool other = false;
      for (uint64_t q = at + 1; q < next && !other; q++) other = good_start(damaged, q);
      if (other) continue;
      wz_test::write_file(data_file(), damaged);
      expect_repairs_keep(all_but({k}), "", true);
      return;
    }
  }
  FAIL() << "no row fits the fixture";
}

// A sound compressed row met after damage, whose successor's bit string
// is damaged but whose successor's length still frames it (the row behind
// that one decodes): a start inside the sound row whose length lands on
// that row too, its codes running on into the damaged bits, must not take
// the sound row's place.
TEST_F(CompressedResyncTest, ASoundRowWhoseSuccessorsBitsAreDamagedIsKept) {
  ASSERT_NO_FATAL_FAILURE(make_packed_table(400, "key 2@0:8"));
  const std::vector<std::pair<unsigned, uint32_t>> code_list(codes_.begin(), codes_.end());
  std::string base;
  ASSERT_NO_FATAL_FAILURE(damage_row_2(&base));
  std::mt19937 pick(7);
  for (size_t k = 5; k + 3 < before_.size(); k++) {
    const uint64_t p = image_.row_position(k), e = image_.row_position(k + 1);
    const uint64_t f = image_.row_position(k + 2);
    for (uint64_t q = p + 1; q < e; q++) {
      // q's length lands on row k + 2.
      if (static_cast<unsigned char>(base[q]) != f - q - 1 || f - q - 1 < image_.min_row ||
          f - q - 1 > image_.max_row)
        continue;
      // Row k + 1's bits become codes that complete q's row in its last
      // byte: the codes of row k's tail and of row k + 1's length first.
      size_t bit = (q + 1) * 8;
      int count = 0;
      for (;;) {
        const size_t next = skip_codes(codes_, base.substr(0, e + 1), bit, 1);
        if (!next) break;
        bit = next;
        count++;
      }
      if (count >= 20) continue;
      // Whether code c may start at bit `from`: its bits that fall in the
      // kept bytes (up to row k + 1's length) are theirs.
      auto matches = [&](const std::pair<unsigned, uint32_t>& c, size_t from) {
        for (size_t i = 0; i < c.first && from + i < (e + 1) * 8; i++) {
          const unsigned old = (static_cast<unsigned char>(base[(from + i) / 8]) >>
                                (7 - (from + i) % 8)) & 1;
          if (old != ((c.second >> (c.first - 1 - i)) & 1)) return false;
        }
        return true;
      };
      for (int attempt = 0; attempt < 2000; attempt++) {
        wz_test::BitWriter bits;
        size_t at = bit;
        bool fits = true;
        for (int n = count; n < 20 && fits; n++) {
          std::vector<std::pair<unsigned, uint32_t>> choice;
          for (const auto& c : code_list)
            if (matches(c, at)) choice.push_back(c);
          fits = !choice.empty();
          if (!fits) break;
          const auto& c = choice[pick() % choice.size()];
          // The code cut by row k + 1's first data byte: only its rest is written.
          const size_t kept_end = (e + 1) * 8;
          const unsigned kept = static_cast<unsigned>(
              std::min<size_t>(c.first, kept_end - std::min(at, kept_end)));
          if (c.first > kept) bits.put(c.second & ((1u << (c.first - kept)) - 1), c.first - kept);
          at += c.first;
        }
        if (!fits) break;
        if (at <= (f - 1) * 8 || at > f * 8) continue;
        std::string damaged = base;
        std::string tail = bits.bytes();
        tail.resize(f - e - 1, '\0');
        damaged.replace(e + 1, f - e - 1, tail);
        if (!decodes(damaged, q) || decodes(damaged, e) ||
            !decodes(damaged, f))
          continue;
        // No start before q inside row k that a row would follow: q is the
        // start the scan would take instead of row k.
        bool earlier = false;
        for (uint64_t r = p + 1; r < q && !earlier; r++)
          earlier = decodes(damaged, r) &&
                    decodes(damaged, r + 1 + static_cast<unsigned char>(damaged[r]));
        if (earlier) break;
        wz_test::write_file(data_file(), damaged);
        expect_repairs_keep(all_but({k + 1, 2}), "Found wrong record at " + std::to_string(e),
                            true);
        return;
      }
    }
  }
  FAIL() << "no row fits the fixture";
}

// A data file cut inside row k + 1, after damage met before: the sound
// row k, followed by a row whose length runs past the end of the file,
// must not give way to a start inside it whose row ends where the file
// now ends.
TEST_F(CompressedResyncTest, ARowInFrontOfTheRowACutFileEndsInIsKept) {
  ASSERT_NO_FATAL_FAILURE(make_packed_table(400, "key 2@0:8"));
  std::string base;
  ASSERT_NO_FATAL_FAILURE(damage_row_2(&base));
  for (size_t k = 5; k + 3 < before_.size(); k++) {
    const uint64_t p = image_.row_position(k), e = image_.row_position(k + 1);
    const uint64_t g = image_.row_position(k + 2);
    for (uint64_t q = p + 1; q < e; q++) {
      // q's row ends inside row k + 1's bits: the file is cut there.
      const uint64_t cut = q + 1 + static_cast<unsigned char>(base[q]);
      if (cut <= e + 1 || cut >= g) continue;
      const std::string cut_file = base.substr(0, cut);
      if (!decodes(cut_file, q)) continue;
      // No start before q inside row k that a row (or the end) would
      // follow: q is the start the scan would take instead of row k.
      bool earlier = false;
      for (uint64_t r = p + 1; r < q && !earlier; r++) {
        const uint64_t after = r + 1 + static_cast<unsigned char>(cut_file[r]);
        earlier = decodes(cut_file, r) &&
                  (after == cut || decodes(cut_file, after));
      }
      if (earlier) continue;
      wz_test::write_file(data_file(), cut_file);
      std::vector<std::string> kept(before_.begin(),
                                    before_.begin() + static_cast<std::ptrdiff_t>(k + 1));
      kept.erase(kept.begin() + 2);
      const std::string row2 = std::to_string(image_.row_position(2));
      expect_repairs_keep(kept, "Found block with wrong recordlength: 0 at " + row2, true);
      return;
    }
  }
  FAIL() << "no row fits the fixture";
}

// Damage ends a few bytes before row k + 1: a row read there (its length,
// free bytes, then row k + 1's own bytes) ends right where row k + 1 ends,
// and row k + 2 follows both.  Nothing tells the two apart by their
// framing, so both are had: the intact row is not lost to the row over it.
TEST_F(CompressedResyncTest, ARowEndingWhereAnIntactRowEndsDoesNotHideIt) {
  ASSERT_NO_FATAL_FAILURE(make_packed_table(400, "key 2@0:8"));
  std::mt19937 pick(11);
  for (size_t k = 5; k + 5 < before_.size(); k++) {
    const uint64_t row = image_.row_position(k), s = image_.row_position(k + 1);
    const uint64_t e = image_.row_position(k + 2);
    if (e + 256 >= image_.data_length()) break;
    // Damage at row k sends the scan back inside row k - 1 first: no
    // start there that a row follows.
    bool inside = false;
    for (uint64_t q = image_.row_position(k - 1) + 1; q < row && !inside; q++)
      inside = good_start(data_, q);
    if (inside) continue;
    for (uint64_t p = s - 1; p > row + 1 && p + 4 > s; p--) {
      if (e - p - 1 < image_.min_row || e - p - 1 > image_.max_row) continue;
      for (int attempt = 0; attempt < 256; attempt++) {
        std::string damaged = data_;
        damaged.replace(row, p - row, std::string(p - row, '\0'));
        damaged[p] = static_cast<char>(e - p - 1);
        for (uint64_t q = p + 1; q < s; q++) damaged[q] = static_cast<char>(pick());
        // Row k + 1 is the only other start inside the row at p that ends at e.
        bool other = false;
        for (uint64_t q = p + 1; q < s && !other; q++)
          other = q + 1 + static_cast<unsigned char>(damaged[q]) == e && decodes(damaged, q);
        if (other || !decodes(damaged, p)) continue;
        wz_test::write_file(data_file(), damaged);
        expect_repairs_keep(all_but({k}), "Found block with wrong recordlength: 0 at " +
                                              std::to_string(row),
                            true);
        return;
      }
    }
  }
  FAIL() << "no row fits the fixture";
}

// Damage ends two bytes before row j: a row read there runs into row j
// and ends at c, where a row decodes from row j's own bytes, so the first
// is taken; but nothing follows the row at c, and it is dropped for row
// j + 1.  The row taken for it may run over an intact row, so the scan
// goes back inside that row first: row j is not lost.
TEST_F(CompressedResyncTest, ARowTakenForARowLaterDroppedDoesNotHideTheRowItRunsOver) {
  ASSERT_NO_FATAL_FAILURE(make_packed_table(400, "key 2@0:8"));
  for (size_t j = 6; j + 5 < before_.size(); j++) {
    const uint64_t row = image_.row_position(j - 1), s = image_.row_position(j);
    const uint64_t e = image_.row_position(j + 1), a = s - 2;
    if (a <= row + 1) continue;
    if (e + 512 >= image_.data_length()) break;
    bool inside = false;
    for (uint64_t q = image_.row_position(j - 2) + 1; q < row && !inside; q++)
      inside = good_start(data_, q);
    if (inside) continue;
    for (uint64_t c = s + 1; c < e; c++) {
      if (c - a - 1 < image_.min_row || c - a - 1 > image_.max_row || !decodes(data_, c)) continue;
      // Nothing follows the row at c, and row j + 1 is the first start
      // inside it that a row follows.
      const uint64_t d = c + 1 + static_cast<unsigned char>(data_[c]);
      if (d <= e || decodes(data_, d) || framed(data_, d)) continue;
      bool other = false;
      for (uint64_t q = c + 1; q < e && !other; q++) other = good_start(data_, q);
      if (other) continue;
      for (int b = 0; b < 256; b++) {
        std::string damaged = data_;
        damaged.replace(row, a - row, std::string(a - row, '\0'));
        damaged[a] = static_cast<char>(c - a - 1);
        damaged[a + 1] = static_cast<char>(b);
        if (!decodes(damaged, a) || good_start(damaged, a + 1)) continue;
        // No start inside the row at a ends at c too.
        bool same_end = false;
        for (uint64_t q = a + 1; q < c && !same_end; q++)
          same_end = q + 1 + static_cast<unsigned char>(damaged[q]) == c && decodes(damaged, q);
        if (same_end) continue;
        wz_test::write_file(data_file(), damaged);
        expect_repairs_keep(all_but({j - 1}), "Found block with wrong recordlength: 0 at " +
                                                  std::to_string(row),
                            true);
        return;
      }
    }
  }
  FAIL() << "no row fits the fixture";
}

}  // namespace

// pellund's row encoder: bytes of records encoded per second over a table
// of typical columns (names with trailing spaces, codes from a short list,
// amounts with cut zeros, free text, a constant, mostly-zero and
// right-aligned numbers), a whole pass per iteration in test mode (nothing
// written).  The same pass without encoding, rows only read, gives the
// reading's share.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "engine/nisam.h"
#include "engine/pack_header_format.h"
#include "programs/pellund/huff_codes.h"
#include "programs/pellund/pack_choice.h"
#include "programs/pellund/pack_encode.h"
#include "programs/pellund/pack_stats.h"
#include "programs/pellund/pack_writer.h"
#include "runtime/wz_sys.h"

namespace {

// The steps report nothing but failures.
const pack_report kReport{stdout, stderr, false, false};

// Serves both as the row count given to nisam_create and as the number of rows the fixture writes.
constexpr size_t kRows = 20000;
// id, name, city, amount, currency, text, mostly zero, constant, number
constexpr int16_t kTypes[] = {FT_NORMAL, FT_END_SPACE, FT_END_SPACE, FT_NORMAL,   FT_NORMAL,
                              FT_NORMAL, FT_SKIP_ZERO, FT_NORMAL,    FT_PRE_SPACE};
// Parallel to kTypes: entry f of both describes the same field. The widths add up to 104 bytes,
// and make_record must append its pieces in this order and at these widths, or the later fields
// shift.
constexpr uint16_t kLengths[] = {4, 20, 20, 8, 3, 30, 4, 5, 10};

// Draws come from the caller's generator, so successive calls give different rows. nisam_write is
// handed only a pointer, so the string must fill the whole row.
std::string make_record(std::mt19937* gen) {
  auto word = [gen](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++) s += static_cast<char>('a' + (*gen)() % 26);
    return s;
  };
  static const char* const kCurrencies[] = {"EUR", "USD", "GBP", "CHF", "JPY", "SEK"};
  std::string r;
  // Gives bytes 1 to 255, so the id holds no zero byte.
  for (int b = 0; b < 4; b++) r += static_cast<char>(1 + (*gen)() % 255);
  // Names have 3 to 14 letters and cities 2 to 18, so 20 minus the size stays positive and at
  // least two spaces follow.
  std::string name = word(3 + (*gen)() % 12);
  r += name + std::string(20 - name.size(), ' ');
  std::string city = word(2 + (*gen)() % 17);
  r += city + std::string(20 - city.size(), ' ');
  for (int b = 0; b < 5; b++) r += static_cast<char>('0' + (*gen)() % 10);
  r += std::string(3, '\0');
  r += kCurrencies[(*gen)() % 6];
  std::string text;
  while (text.size() < 30) text += word(1 + (*gen)() % 7) + " ";
  // The loop stops at 30 to 37 characters; the cut brings the text to its exact width.
  r += text.substr(0, 30);
  // Zero in about seven rows of eight, four letters in the rest.
  r += (*gen)() % 8 ? std::string(4, '\0') : word(4);
  r += "CONST";
  // At most 99999, so 5 to 9 spaces precede the digits: 42 becomes eight spaces and "42".
  std::string number = std::to_string((*gen)() % 100000);
  r += std::string(10 - number.size(), ' ') + number;
  return r;
}

// The table, its statistics, choice and codes, made once.
class EncodeFixture {
 public:
  // The order matters: rows are written before they are counted, the statistics precede the choice
  // made by check_counts, and the trees are built from the columns before equal ones are joined
  // and the decode tables made.
  EncodeFixture() {
    wz_init();
    char dir[] = "/tmp/wzencode_bench.XXXXXX";
    if (!mkdtemp(dir)) abort();
    dir_ = dir;
    std::vector<isam_recinfo> fields(std::size(kTypes) + 1);
    for (size_t f = 0; f < std::size(kTypes); f++) {
      fields[f].type = kTypes[f];
      fields[f].length = kLengths[f];
    }
    fields.back().type = FT_END;
    const std::string table = dir_ + "/t";
    if (nisam_create(table.c_str(), 0, nullptr, fields.data(), kRows, 0, 0, 0, 0)) abort();
    info_ = nisam_open(table.c_str(), ISAM_MODE_READ_WRITE, 0);
    if (!info_ || nisam_lock_database(info_, ISAM_LOCK_WRITE)) abort();
    // The fixed seed gives both benchmarks the same rows, so their figures can be compared.
    std::mt19937 gen(2026);
    for (size_t i = 0; i < kRows; i++) {
      const std::string r = make_record(&gen);
      if (nisam_write(info_, reinterpret_cast<const uchar*>(r.data()))) abort();
    }
    // Points at this object's own member, so the fixture must stay where it was built.
    group_.tables = &info_;
    group_.count = 1;
    fields_ = info_->share->base.fields;
    group_.records = info_->share->state.records;
    columns_ = init_huff_count(info_, group_.records);
    uint32_t checksum = 0;
    if (!columns_ || get_statistic(&group_, columns_, kReport, &checksum)) abort();
    if (init_queue(&queue_, 256, 0, false, compare_huff_elements, nullptr)) abort();
    check_counts(columns_, fields_, group_.records, &queue_, kReport);
    trees_ = make_huff_trees(columns_, fields_, &queue_);
    if (!trees_ || join_same_trees(columns_, fields_, &queue_, kReport) < 0 ||
        make_huff_decode_table(trees_, fields_))
      abort();
    record_.resize(info_->share->base.record_length);
  }
  // The table is closed before its files are unlinked, and rmdir comes last because it needs an
  // empty directory.
  ~EncodeFixture() {
    free_counts_and_tree_and_queue(trees_, fields_, columns_, fields_, &queue_);
    nisam_close(info_);
    unlink((dir_ + "/t.ISM").c_str());
    unlink((dir_ + "/t.ISD").c_str());
    rmdir(dir_.c_str());
  }

  table_group* group() { return &group_; }
  column_stats* columns() { return columns_; }
  uchar* record() { return record_.data(); }
  // Counts unpacked row bytes, so both benchmarks report speed on the same scale.
  int64_t table_bytes() const {
    return static_cast<int64_t>(group_.records) * info_->share->base.record_length;
  }

 private:
  std::string dir_;
  isam_info* info_ = nullptr;
  table_group group_{};
  uint32_t fields_ = 0;
  column_stats* columns_ = nullptr;
  huffman_tree* trees_ = nullptr;
  wz_queue queue_{};
  std::vector<uchar> record_;
};

// The fixture is built outside the timed loop; setting up and ending the buffer is timed with the
// pass. After a failure end_file_buffer still runs, as SkipWithError does not leave the loop body.
void BM_EncodeTable(benchmark::State& state) {
  EncodeFixture fixture;
  bit_buffer buffer{};
  for (auto _ : state) {
    if (init_file_buffer(&buffer, -1, ISAM_PACK_HEADER_LENGTH, true)) abort();
    if (compress_isam_file(fixture.group(), fixture.columns(), &buffer, 0, kReport))
      state.SkipWithError("failed");
    end_file_buffer(&buffer);
  }
  state.SetBytesProcessed(state.iterations() * fixture.table_bytes());
}

void BM_ReadTable(benchmark::State& state) {
  EncodeFixture fixture;
  for (auto _ : state) {
    // Each pass reads until a negative result, so the group must be rewound before the next one.
    mrg_reset(fixture.group());
    while (mrg_rrnd(fixture.group(), fixture.record()) >= 0)
      benchmark::DoNotOptimize(fixture.record());
  }
  state.SetBytesProcessed(state.iterations() * fixture.table_bytes());
}

BENCHMARK(BM_EncodeTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadTable)->Unit(benchmark::kMillisecond);

}  // namespace

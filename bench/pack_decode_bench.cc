// Decoding compressed rows: bytes of records produced per second, for a
// table of typical columns (names with trailing spaces, codes from a short
// list, numbers with cut zeros, free text, a constant and skip-zero
// fields), written by the test encoder.  Three paths: the row decoder
// alone on rows held in memory (quick tables of 9 bits, and of 4 so that
// most codes walk the subtrees), and the sequential read through a mapping
// of the file.
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "engine/nisam.h"
#include "engine/nisam_pack.h"
#include "engine/nisam_records.h"
#include "runtime/wz_sys.h"
#include "tests/support/pack_encoder.h"

namespace {

constexpr size_t kRows = 20000;

const wz_test::PackedTable kTable{{
    {4, 0, 0, 0, 0, 0},    // id, binary
    {20, 1, 0, 5, 0, 1},   // name, end spaces
    {20, 1, 1, 5, 3, 1},   // city, end spaces above 3
    {8, 0, 4, 3, 0, 2},    // amount, 3 zero bytes cut
    {3, 6, 0, 0, 0, 3},    // currency, one of a few
    {30, 0, 0, 0, 0, 1},   // free text
    {4, 3, 0, 0, 0, 2},    // mostly zero
    {5, 5, 0, 0, 0, 4},    // constant
    {10, 2, 3, 4, 1, 5},   // right-aligned number
}};

std::vector<std::string> make_records() {
  std::mt19937 gen(2026);
  auto word = [&gen](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++) s += static_cast<char>('a' + gen() % 26);
    return s;
  };
  static const char* kCurrencies[] = {"EUR", "USD", "GBP", "CHF", "JPY", "SEK"};
  std::vector<std::string> records;
  for (size_t i = 0; i < kRows; i++) {
    std::string r;
    for (int b = 0; b < 4; b++) r += static_cast<char>(gen());
    std::string name = word(3 + gen() % 12);
    r += name + std::string(20 - name.size(), ' ');
    std::string city = word(2 + gen() % 17);
    r += city + std::string(20 - city.size(), ' ');
    for (int b = 0; b < 5; b++) r += static_cast<char>('0' + gen() % 10);
    r += std::string(3, '\0');
    r += kCurrencies[gen() % 6];
    std::string text;
    while (text.size() < 30) text += word(1 + gen() % 7) + " ";
    r += text.substr(0, 30);
    r += gen() % 8 ? std::string(4, '\0') : word(4);
    r += "CONST";
    std::string number = std::to_string(gen() % 100000);
    r += std::string(10 - number.size(), ' ') + number;
    records.push_back(r);
  }
  return records;
}

void write_file(const std::string& path, const std::string& data) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f || fwrite(data.data(), 1, data.size(), f) != data.size()) abort();
  fclose(f);
}

// The table in a temporary directory, opened once per quick-table budget.
class PackedFixture {
 public:
  explicit PackedFixture(uint32_t budget) {
    wz_init();
    char dir[] = "/tmp/wzpack_bench.XXXXXX";
    if (!mkdtemp(dir)) abort();
    dir_ = dir;
    const std::string table = dir_ + "/t";
    image_ = wz_test::encode_packed(kTable, make_records());
    std::vector<isam_recinfo> fields(kTable.fields.size() + 1);
    for (size_t f = 0; f < kTable.fields.size(); f++)
      fields[f].length = static_cast<uint16_t>(kTable.fields[f].length);
    fields.back().type = FT_END;
    if (nisam_create(table.c_str(), 0, nullptr, fields.data(), 0, 0, ISAM_CREATE_INDEX_ONLY,
                     ISAM_OPT_COMPRESSED, static_cast<wz_off_t>(image_.data_length())))
      abort();
    // The state's data length (offset 32 of the index file).
    std::string index_name = table + ".ISM";
    FILE* index = fopen(index_name.c_str(), "r+b");
    uint32_t length = static_cast<uint32_t>(image_.data_length());
    unsigned char bytes[4] = {static_cast<unsigned char>(length),
                              static_cast<unsigned char>(length >> 8),
                              static_cast<unsigned char>(length >> 16),
                              static_cast<unsigned char>(length >> 24)};
    if (!index || fseek(index, 32, SEEK_SET) || fwrite(bytes, 1, 4, index) != 4) abort();
    fclose(index);
    write_file(table + ".ISD", image_.file());
    nisam_quick_table_bits = budget;
    info_ = nisam_open(table.c_str(), ISAM_MODE_READ_ONLY, 0);
    if (!info_) abort();
    record_.resize(info_->share->base.record_length);
  }
  ~PackedFixture() {
    nisam_close(info_);
    unlink((dir_ + "/t.ISM").c_str());
    unlink((dir_ + "/t.ISD").c_str());
    rmdir(dir_.c_str());
  }

  isam_info* info() { return info_; }
  uchar* record() { return record_.data(); }
  const wz_test::PackedImage& image() const { return image_; }

 private:
  std::string dir_;
  wz_test::PackedImage image_;
  isam_info* info_ = nullptr;
  std::vector<uchar> record_;
};

void decode_rows(benchmark::State& state, uint32_t budget) {
  PackedFixture fixture(budget);
  const std::vector<std::string>& rows = fixture.image().rows;
  size_t i = 0;
  for (auto _ : state) {
    const std::string& row = rows[i];
    if (_nisam_pack_rec_unpack(fixture.info(), fixture.record(),
                               reinterpret_cast<const uchar*>(row.data()),
                               static_cast<uint32_t>(row.size())))
      state.SkipWithError("row refused");
    benchmark::DoNotOptimize(fixture.record());
    if (++i == rows.size()) i = 0;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          fixture.info()->share->base.record_length);
}

void BM_DecodeRowsQuick9(benchmark::State& state) { decode_rows(state, 9); }
void BM_DecodeRowsQuick4(benchmark::State& state) { decode_rows(state, 4); }

void BM_SequentialMappedRead(benchmark::State& state) {
  PackedFixture fixture(9);
  isam_info* info = fixture.info();
  if (_nisam_memmap_file(info) != 1) abort();
  wz_off_t pos = info->share->data_start;
  for (auto _ : state) {
    if (info->share->read_rnd(info, fixture.record(), pos, true)) {
      pos = info->share->data_start;
      continue;
    }
    pos = info->next_pos;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          info->share->base.record_length);
}

BENCHMARK(BM_DecodeRowsQuick9);
BENCHMARK(BM_DecodeRowsQuick4);
BENCHMARK(BM_SequentialMappedRead);

}  // namespace

// Sort keys of the default collation against the floor: a plain loop that
// maps the same bytes through the same table.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "charsets/wz_charset.h"

namespace {

// The fixed seed gives both benchmarks identical bytes for the same length. Values are drawn as
// int because the standard distribution does not support character types, then narrowed.
std::vector<uchar> random_text(size_t length) {
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> byte(0x20, 0xFF);
  std::vector<uchar> text(length);
  for (uchar& c : text) c = static_cast<uchar>(byte(rng));
  return text;
}

void BM_strnxfrm_simple(benchmark::State& state) {
  const charset_descriptor* cs = &wz_charset_latin1;
  const auto length = static_cast<uint32_t>(state.range(0));
  const std::vector<uchar> src = random_text(length);
  std::vector<uchar> dst(length);
  for (auto _ : state) {
    // Source and destination lengths are equal, matching the floor's one output byte per input
    // byte.
    cs->coll->strnxfrm(cs, dst.data(), length, src.data(), length);
    benchmark::DoNotOptimize(dst.data());
    // Letting the pointer escape and then clobbering memory keeps the compiler from dropping the
    // writes to dst.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}

void BM_table_lookup_floor(benchmark::State& state) {
  const uchar* const map = wz_charset_latin1.sort_order;
  const auto length = static_cast<uint32_t>(state.range(0));
  const std::vector<uchar> src = random_text(length);
  std::vector<uchar> dst(length);
  for (auto _ : state) {
    const uchar* s = src.data();
    uchar* d = dst.data();
    // Unsigned bytes keep the index within 0 to 255, so 0xFF reads map[255], not a negative
    // offset.
    for (uint32_t i = 0; i < length; i++) d[i] = map[s[i]];
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}

BENCHMARK(BM_strnxfrm_simple)->Arg(16)->Arg(64)->Arg(256)->Arg(1024);
// Keep these lengths equal to the list above, so each result has its floor.
BENCHMARK(BM_table_lookup_floor)->Arg(16)->Arg(64)->Arg(256)->Arg(1024);

}  // namespace

// The floors the text benchmarks measure against: memcmp of two equal texts
// and memcpy of one, of state.range(0) bytes.  Neither depends on what the
// bytes are, so the texts are plain letters.
//
// Built by: header only.  Used by: bench/utf8_bench.cc, bench/uca_bench.cc,
// bench/cjk_bench.cc.
#pragma once

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

inline void memcmp_floor(benchmark::State& state) {
  const auto length = static_cast<size_t>(state.range(0));
  const std::string a(length, 'a'), b = a;
  for (auto _ : state) {
    benchmark::DoNotOptimize(memcmp(a.data(), b.data(), length));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}

inline void memcpy_floor(benchmark::State& state) {
  const auto length = static_cast<size_t>(state.range(0));
  const std::string src(length, 'a');
  std::vector<unsigned char> dst(length);
  for (auto _ : state) {
    memcpy(dst.data(), src.data(), length);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}

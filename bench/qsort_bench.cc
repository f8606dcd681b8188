// The runtime's qsort against std::sort on a million 16-byte keys compared
// with memcmp, the shape of the key sort's in-memory runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "runtime/wz_sort.h"

namespace {

using Key = std::array<unsigned char, 16>;

std::vector<Key> random_keys(size_t n, bool few_values) {
  std::mt19937_64 rng(12345);
  std::vector<Key> keys(n);
  for (Key& key : keys) {
    uint64_t a = few_values ? rng() % 64 : rng(), b = rng();
    memcpy(key.data(), &a, 8);
    memcpy(key.data() + 8, &b, 8);
  }
  return keys;
}

int compare_keys(const void* a, const void* b) { return memcmp(a, b, sizeof(Key)); }

void runtime_qsort(std::vector<Key>& keys) {
  qsort(keys.data(), static_cast<uint32_t>(keys.size()), sizeof(Key), compare_keys);
}

void std_sort(std::vector<Key>& keys) {
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    return memcmp(a.data(), b.data(), sizeof(Key)) < 0;
  });
}

// Arguments: key count, and 1 for keys whose first half takes 64 values.
template <void (*Sort)(std::vector<Key>&)>
void BM_Sort(benchmark::State& state) {
  const std::vector<Key> input = random_keys(static_cast<size_t>(state.range(0)), state.range(1));
  std::vector<Key> keys;
  for (auto _ : state) {
    state.PauseTiming();
    keys = input;
    state.ResumeTiming();
    Sort(keys);
    benchmark::DoNotOptimize(keys.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK_TEMPLATE(BM_Sort, runtime_qsort)->Args({1000000, 0})->Args({1000000, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Sort, std_sort)->Args({1000000, 0})->Args({1000000, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

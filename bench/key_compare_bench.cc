// Key comparison on packed text keys against memcmp of the same bytes.
//
// The keys: three space-packed text segments of up to 40 bytes each
// (sort-key images of the default collation, as a table stores them) and a
// 4-byte data pointer.  Two workloads: pairs that agree up to their last
// byte (the whole key is read), and a set of word-like keys compared
// neighbour against neighbour, as a page search meets them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/key_format.h"
#include "engine/nisam.h"

namespace {

constexpr uint16_t kSegment = 40;
constexpr uint16_t kPointer = 4;

struct KeyDef {
  isam_keyseg seg[4];
  KeyDef() {
    for (int i = 0; i < 3; i++) seg[i] = {ISAM_KT_TEXT, ISAM_SEG_SPACE_PACKED, 0, kSegment};
    seg[3] = {ISAM_KT_END, 0, 0, kPointer};
  }
};

// An expanded key of three space-packed segments and a data pointer.
std::string make_key(const std::string& a, const std::string& b, const std::string& c,
                     uint32_t pointer) {
  std::string key;
  for (const std::string* s : {&a, &b, &c}) key += static_cast<char>(s->size()) + *s;
  for (int i = 0; i < kPointer; i++) key += static_cast<char>(pointer >> (8 * i));
  return key;
}

std::string word(std::mt19937& gen, size_t min, size_t max) {
  size_t n = min + gen() % (max - min + 1);
  std::string w;
  for (size_t i = 0; i < n; i++) w += static_cast<char>('A' + gen() % 6);
  return w;
}

const uchar* u(const std::string& s) { return reinterpret_cast<const uchar*>(s.data()); }

// Pairs equal up to the last byte of the last segment.
void BM_key_cmp_to_the_end(benchmark::State& state) {
  KeyDef def;
  std::string a = make_key(std::string(30, 'M'), std::string(25, 'N'), std::string(35, 'O'), 1);
  std::string b = a;
  b[a.size() - kPointer - 1] = 'P';
  for (auto _ : state) {
    int r = _nisam_key_cmp(def.seg, u(a), u(b), 0, ISAM_SF_FIND);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (a.size() - kPointer));
}

void BM_memcmp_to_the_end(benchmark::State& state) {
  std::string a = make_key(std::string(30, 'M'), std::string(25, 'N'), std::string(35, 'O'), 1);
  std::string b = a;
  b[a.size() - kPointer - 1] = 'P';
  const size_t length = a.size() - kPointer;
  for (auto _ : state) {
    const uchar* x = u(a);
    const uchar* y = u(b);
    benchmark::DoNotOptimize(x);
    benchmark::DoNotOptimize(y);
    int r = memcmp(x, y, length);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}

// Word-like keys in a sorted run, each compared with the next one: shared
// prefixes of varying length, as on a key page.
std::vector<std::string> sorted_keys() {
  std::mt19937 gen(7);
  std::vector<std::string> keys;
  for (int i = 0; i < 1024; i++)
    keys.push_back(make_key(word(gen, 3, 12), word(gen, 1, 20), word(gen, 0, 8), i));
  std::sort(keys.begin(), keys.end());
  return keys;
}

void BM_key_cmp_neighbours(benchmark::State& state) {
  KeyDef def;
  const std::vector<std::string> keys = sorted_keys();
  for (auto _ : state) {
    for (size_t i = 1; i < keys.size(); i++) {
      int r = _nisam_key_cmp(def.seg, u(keys[i - 1]), u(keys[i]), 0, ISAM_SF_FIND);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * (keys.size() - 1));
}

void BM_memcmp_neighbours(benchmark::State& state) {
  const std::vector<std::string> keys = sorted_keys();
  for (auto _ : state) {
    for (size_t i = 1; i < keys.size(); i++) {
      size_t length = std::min(keys[i - 1].size(), keys[i].size()) - kPointer;
      int r = memcmp(keys[i - 1].data(), keys[i].data(), length);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * (keys.size() - 1));
}

BENCHMARK(BM_key_cmp_to_the_end);
BENCHMARK(BM_memcmp_to_the_end);
BENCHMARK(BM_key_cmp_neighbours);
BENCHMARK(BM_memcmp_neighbours);

}  // namespace

// Key comparison on packed text keys against memcmp of the same bytes.
//
// The keys: three space-packed text segments of up to 40 bytes each
// (sort-key images of the default collation, as a table stores them) and a
// 4-byte data pointer.  Two workloads: pairs that agree up to their last
// byte (the whole key is read), and a set of word-like keys compared
// neighbour against neighbour, as a page search meets them.  The ratio
// benchmarks time both in alternating rounds of the same process and count
// the median ratio of the rounds, which a loaded machine disturbs far less
// than two separate timings; the machine's load average is their label.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/compare.h"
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

// memcmp of the first `length` bytes, its arguments hidden from the
// compiler so that the call is made each time.
inline int opaque_memcmp(const std::string& a, const std::string& b, size_t length) {
  const uchar* x = u(a);
  const uchar* y = u(b);
  benchmark::DoNotOptimize(x);
  benchmark::DoNotOptimize(y);
  return memcmp(x, y, length);
}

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
    int r = opaque_memcmp(a, b, length);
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

// Times `ours` and `theirs` (each a round of calls) in alternating rounds;
// the counter "ratio" is the median of ours / theirs.
template <typename Ours, typename Theirs>
void ratio_rounds(benchmark::State& state, Ours ours, Theirs theirs) {
  std::vector<double> ratios;
  for (auto _ : state) {
    double t0 = bench::now();
    ours();
    double t1 = bench::now();
    theirs();
    double t2 = bench::now();
    if (t2 > t1) ratios.push_back((t1 - t0) / (t2 - t1));
  }
  state.counters["ratio"] = ratios.empty() ? 0 : bench::median(ratios);
  state.SetLabel("load " + bench::load_average());
}

// The worst case against memcmp of the same bytes: 1000 calls a round.
void BM_ratio_to_the_end(benchmark::State& state) {
  KeyDef def;
  std::string a = make_key(std::string(30, 'M'), std::string(25, 'N'), std::string(35, 'O'), 1);
  std::string b = a;
  b[a.size() - kPointer - 1] = 'P';
  const size_t length = a.size() - kPointer;
  ratio_rounds(
      state,
      [&] {
        for (int i = 0; i < 1000; i++) {
          const uchar* x = u(a);
          benchmark::DoNotOptimize(x);
          int r = _nisam_key_cmp(def.seg, x, u(b), 0, ISAM_SF_FIND);
          benchmark::DoNotOptimize(r);
        }
      },
      [&] {
        for (int i = 0; i < 1000; i++) {
          int r = opaque_memcmp(a, b, length);
          benchmark::DoNotOptimize(r);
        }
      });
}

void BM_ratio_neighbours(benchmark::State& state) {
  KeyDef def;
  const std::vector<std::string> keys = sorted_keys();
  ratio_rounds(
      state,
      [&] {
        for (size_t i = 1; i < keys.size(); i++) {
          int r = _nisam_key_cmp(def.seg, u(keys[i - 1]), u(keys[i]), 0, ISAM_SF_FIND);
          benchmark::DoNotOptimize(r);
        }
      },
      [&] {
        for (size_t i = 1; i < keys.size(); i++) {
          size_t length = std::min(keys[i - 1].size(), keys[i].size()) - kPointer;
          int r = memcmp(keys[i - 1].data(), keys[i].data(), length);
          benchmark::DoNotOptimize(r);
        }
      });
}

// The fast path against the general loop (isam_key_cmp_general, which
// gives the same results) on the same two workloads: the fast path is
// kept only where this ratio stays below 1.
void BM_fast_to_general_to_the_end(benchmark::State& state) {
  KeyDef def;
  std::string a = make_key(std::string(30, 'M'), std::string(25, 'N'), std::string(35, 'O'), 1);
  std::string b = a;
  b[a.size() - kPointer - 1] = 'P';
  auto calls = [&](auto compare) {
    for (int i = 0; i < 1000; i++) {
      const uchar* x = u(a);
      benchmark::DoNotOptimize(x);
      int r = compare(def.seg, x, u(b), 0, ISAM_SF_FIND);
      benchmark::DoNotOptimize(r);
    }
  };
  ratio_rounds(state, [&] { calls(_nisam_key_cmp); }, [&] { calls(isam_key_cmp_general); });
}

void BM_fast_to_general_neighbours(benchmark::State& state) {
  KeyDef def;
  const std::vector<std::string> keys = sorted_keys();
  auto calls = [&](auto compare) {
    for (size_t i = 1; i < keys.size(); i++) {
      int r = compare(def.seg, u(keys[i - 1]), u(keys[i]), 0, ISAM_SF_FIND);
      benchmark::DoNotOptimize(r);
    }
  };
  ratio_rounds(state, [&] { calls(_nisam_key_cmp); }, [&] { calls(isam_key_cmp_general); });
}

// A unique number key (one unsigned 32-bit segment and the pointer), as
// the point reads' index holds it, against memcmp of its 4 bytes.
void BM_ratio_number_key(benchmark::State& state) {
  const isam_keyseg seg[2] = {{ISAM_KT_UINT32, 0, 0, 4}, {ISAM_KT_END, 0, 0, kPointer}};
  std::mt19937 gen(11);
  std::vector<std::string> keys;
  for (int i = 0; i < 1024; i++) {
    std::string key(8, 0);
    uint32_t v = gen();
    for (int b = 0; b < 4; b++) key[b] = static_cast<char>(v >> (8 * b));
    keys.push_back(key);
  }
  ratio_rounds(
      state,
      [&] {
        for (size_t i = 1; i < keys.size(); i++) {
          int r = _nisam_key_cmp(seg, u(keys[i - 1]), u(keys[i]), 0, ISAM_SF_FIND);
          benchmark::DoNotOptimize(r);
        }
      },
      [&] {
        for (size_t i = 1; i < keys.size(); i++) {
          int r = opaque_memcmp(keys[i - 1], keys[i], 4);
          benchmark::DoNotOptimize(r);
        }
      });
}

BENCHMARK(BM_key_cmp_to_the_end);
BENCHMARK(BM_memcmp_to_the_end);
BENCHMARK(BM_key_cmp_neighbours);
BENCHMARK(BM_memcmp_neighbours);
BENCHMARK(BM_ratio_to_the_end);
BENCHMARK(BM_ratio_neighbours);
BENCHMARK(BM_ratio_number_key);
BENCHMARK(BM_fast_to_general_to_the_end);
BENCHMARK(BM_fast_to_general_neighbours);

}  // namespace

// Comparisons of the multi-pass Czech collations and of the Thai one (which
// rewrites both texts before comparing them) against the single-pass
// table comparison of latin1_swedish_ci, on texts that are equal but for
// their last byte, so that every comparison walks them whole.  Each run
// prints its time per byte (per_byte): every comparison is linear in the
// texts' length, so it stays flat from 16 bytes to 4 KiB (the Thai one
// takes its forms from the heap past two texts of the longest key).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "charsets/wz_charset.h"

namespace {

// Words of the given letters, separated by single spaces.
std::vector<uchar> random_words(size_t length, const std::string& letters, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<size_t> pick(0, letters.size() - 1);
  std::uniform_int_distribution<int> word_length(2, 9);
  std::vector<uchar> text;
  while (text.size() < length) {
    for (int n = word_length(rng); n > 0 && text.size() < length; n--)
      text.push_back(static_cast<uchar>(letters[pick(rng)]));
    if (text.size() < length) text.push_back(' ');
  }
  return text;
}

const std::string kLatin1Letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ\xE4\xF6";
const std::string kLatin2Letters = "abcdehiklmnoprstuvyzABCDH\xE1\xE8\xE9\xEC\xED\xF8\xB9\xBE";
// Consonants, leading vowels, following vowels and tone marks.
const std::string kThaiLetters = "\xA1\xA2\xA4\xA7\xA8\xB5\xB9\xBA\xC1\xC3\xC5\xCA\xCB\xE0\xE1"
                                 "\xE2\xD0\xD2\xD4\xD5\xD8\xE8\xE9";

void compare(benchmark::State& state, const charset_descriptor* cs, const std::string& letters) {
  const auto length = static_cast<uint32_t>(state.range(0));
  const std::vector<uchar> a = random_words(length, letters, 42);
  std::vector<uchar> b = a;
  const auto first = static_cast<uchar>(letters[0]), second = static_cast<uchar>(letters[1]);
  b.back() = b.back() == first ? second : first;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cs->coll->strnncoll(cs, a.data(), length, b.data(), length, false));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
  state.counters["per_byte"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * length,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_strnncoll_simple(benchmark::State& state) {
  compare(state, &wz_charset_latin1, kLatin1Letters);
}
void BM_strnncoll_czech(benchmark::State& state) {
  compare(state, &wz_charset_latin2_czech_ci, kLatin2Letters);
}
void BM_strnncoll_win1250ch(benchmark::State& state) {
  compare(state, &wz_charset_cp1250_czech_ci, kLatin2Letters);
}
void BM_strnncoll_tis620(benchmark::State& state) {
  compare(state, &wz_charset_tis620_thai_ci, kThaiLetters);
}

BENCHMARK(BM_strnncoll_simple)->RangeMultiplier(4)->Range(16, 4096);
BENCHMARK(BM_strnncoll_czech)->RangeMultiplier(4)->Range(16, 4096);
BENCHMARK(BM_strnncoll_win1250ch)->RangeMultiplier(4)->Range(16, 4096);
BENCHMARK(BM_strnncoll_tis620)->RangeMultiplier(4)->Range(16, 4096);

}  // namespace

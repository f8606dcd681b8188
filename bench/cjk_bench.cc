// gbk_chinese_ci and sjis_japanese_ci comparison against memcmp of the same
// bytes.  Texts are half ASCII letters, half two-byte characters.  Two
// cases: the second text is the first in capitals (equal weights, other
// bytes, so that every character is weighed), or an equal copy (which the
// comparison skips as bytes).
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "bench/floors.h"
#include "charsets/wz_charset.h"
#include "charsets/wz_cjk.h"

namespace {

// `length` bytes: ASCII or a lead and trail byte drawn from the given
// classes, cut at a character boundary and padded with ASCII.
std::string mixed_text(size_t length, uchar lead_first, uchar lead_last, uchar trail_first,
                       uchar trail_last) {
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> kind(0, 1), letter('a', 'z');
  std::uniform_int_distribution<int> lead(lead_first, lead_last), trail(trail_first, trail_last);
  std::string text;
  while (text.size() < length) {
    if (kind(rng) == 0 || text.size() + 2 > length) {
      text += static_cast<char>(letter(rng));
    } else {
      text += static_cast<char>(lead(rng));
      text += static_cast<char>(trail(rng));
    }
  }
  return text;
}

const uchar* u(const std::string& s) { return reinterpret_cast<const uchar*>(s.data()); }

// The text in capitals: the set's caseup leaves the two-byte characters
// as they are (their trail bytes may be letters).
std::string capitals(const charset_descriptor* cs, std::string text) {
  cs->cset->caseup(cs, text.data(), static_cast<uint32_t>(text.size()));
  return text;
}

template <wz_strnncoll_fn* Compare>
void BM_strnncoll(benchmark::State& state, const charset_descriptor* cs, const std::string& text,
                  bool same_bytes) {
  const auto length = static_cast<uint32_t>(state.range(0));
  const std::string a = text.substr(0, length);
  const std::string b = same_bytes ? a : capitals(cs, a);
  for (auto _ : state) benchmark::DoNotOptimize(Compare(cs, u(a), length, u(b), length, false));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}

const std::string kGbkText = mixed_text(1024, 0xB0, 0xF7, 0xA1, 0xFE);
const std::string kSjisText = mixed_text(1024, 0x88, 0x9F, 0x40, 0x7E);

void BM_strnncoll_gbk(benchmark::State& state) {
  BM_strnncoll<wz_strnncoll_gbk>(state, &wz_charset_gbk_chinese_ci, kGbkText, false);
}

void BM_strnncoll_gbk_equal(benchmark::State& state) {
  BM_strnncoll<wz_strnncoll_gbk>(state, &wz_charset_gbk_chinese_ci, kGbkText, true);
}

void BM_strnncoll_sjis(benchmark::State& state) {
  BM_strnncoll<wz_strnncoll_sjis>(state, &wz_charset_sjis_japanese_ci, kSjisText, false);
}

void BM_strnncoll_sjis_equal(benchmark::State& state) {
  BM_strnncoll<wz_strnncoll_sjis>(state, &wz_charset_sjis_japanese_ci, kSjisText, true);
}

void BM_memcmp_floor(benchmark::State& state) { memcmp_floor(state); }

BENCHMARK(BM_strnncoll_gbk)->Arg(16)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK(BM_strnncoll_gbk_equal)->Arg(16)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK(BM_strnncoll_sjis)->Arg(16)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK(BM_strnncoll_sjis_equal)->Arg(16)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK(BM_memcmp_floor)->Arg(16)->Arg(64)->Arg(256)->Arg(1024);

}  // namespace

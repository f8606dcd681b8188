// utf8_unicode_ci comparison and sort keys against utf8_general_ci (one
// table weight per character) and memcmp / memcpy of the same bytes.
// Texts are mostly ASCII with two- and three-byte characters mixed in; the
// two texts compared differ only in case, so every weight is looked at.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/floors.h"
#include "bench/mixed_text.h"
#include "charsets/wz_charset.h"
#include "charsets/wz_uca.h"
#include "charsets/wz_unicode.h"

namespace {

const charset_descriptor* general() { return &wz_charset_utf8_general_ci; }
// Ready (its init ran) through the registry.
const charset_descriptor* unicode() {
  static const charset_descriptor* cs = get_charset_by_name("utf8_unicode_ci", 0);
  return cs;
}

void compare(benchmark::State& state, const charset_descriptor* cs) {
  const auto length = static_cast<uint32_t>(state.range(0));
  const std::string a = mixed_text(length, false), b = mixed_text(length, true);
  if (cs->coll->strnncoll(cs, u(a), length, u(b), length, false) != 0)
    state.SkipWithError("texts differ");
  for (auto _ : state)
    benchmark::DoNotOptimize(cs->coll->strnncoll(cs, u(a), length, u(b), length, false));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}

void BM_strnncoll_any_uca(benchmark::State& state) { compare(state, unicode()); }
void BM_strnncoll_utf8_general(benchmark::State& state) { compare(state, general()); }

// Keys of the size each collation asks for (strxfrm_multiply bytes per
// source byte).
void sort_key(benchmark::State& state, const charset_descriptor* cs) {
  const auto length = static_cast<uint32_t>(state.range(0));
  const std::string src = mixed_text(length, false);
  const uint32_t key_length = length * cs->strxfrm_multiply;
  std::vector<uchar> dst(key_length);
  for (auto _ : state) {
    cs->coll->strnxfrm(cs, dst.data(), key_length, u(src), length);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}

void BM_strnxfrm_any_uca(benchmark::State& state) { sort_key(state, unicode()); }
void BM_strnxfrm_utf8_general(benchmark::State& state) { sort_key(state, general()); }

void BM_memcmp(benchmark::State& state) { memcmp_floor(state); }
void BM_memcpy(benchmark::State& state) { memcpy_floor(state); }

BENCHMARK(BM_strnncoll_any_uca)->Arg(16)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK(BM_strnncoll_utf8_general)->Arg(16)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK(BM_memcmp)->Arg(16)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK(BM_strnxfrm_any_uca)->Arg(16)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK(BM_strnxfrm_utf8_general)->Arg(16)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK(BM_memcpy)->Arg(16)->Arg(64)->Arg(256)->Arg(1024);

}  // namespace

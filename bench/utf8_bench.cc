// utf8_general_ci comparison and sort keys against two floors: a plain loop
// that decodes both texts and looks each code's weight up (the least work
// either operation must do), and memcmp of the same bytes.  Texts are
// mostly ASCII with two- and three-byte characters mixed in; the two texts
// compared have the same weights throughout, so every character is looked
// at.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/floors.h"
#include "bench/mixed_text.h"
#include "charsets/wz_charset.h"
#include "charsets/wz_unicode.h"

namespace {

const charset_descriptor* const utf8 = &wz_charset_utf8_general_ci;

// A plain decoder for the floors, inlined here: one to three bytes, the
// continuation bytes checked, nothing else.
inline int plain_decode(wz_wc_t* code, const uchar* s, const uchar* e) {
  const uchar c = s[0];
  if (c < 0x80) {
    *code = c;
    return 1;
  }
  if (c >= 0xC2 && c < 0xE0 && e - s >= 2 && (s[1] & 0xC0) == 0x80) {
    *code = (static_cast<wz_wc_t>(c & 0x1F) << 6) | (s[1] & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c < 0xF0 && e - s >= 3 && (s[1] & 0xC0) == 0x80 && (s[2] & 0xC0) == 0x80) {
    *code = (static_cast<wz_wc_t>(c & 0x0F) << 12) | (static_cast<wz_wc_t>(s[1] & 0x3F) << 6) |
            (s[2] & 0x3F);
    return 3;
  }
  return 0;
}

// The floor of a comparison: decode both texts, look both weights up,
// compare them.
int decode_and_compare(const uchar* a, const uchar* a_end, const uchar* b, const uchar* b_end) {
  while (a < a_end && b < b_end) {
    wz_wc_t ca, cb;
    const int na = plain_decode(&ca, a, a_end);
    const int nb = plain_decode(&cb, b, b_end);
    if (na <= 0 || nb <= 0) return 0;
    const wz_wc_t wa = wz_unicode_sort(ca), wb = wz_unicode_sort(cb);
    if (wa != wb) return wa < wb ? -1 : 1;
    a += na;
    b += nb;
  }
  return static_cast<int>(a_end - a) - static_cast<int>(b_end - b);
}

void BM_strnncollsp_utf8(benchmark::State& state) {
  const auto length = static_cast<size_t>(state.range(0));
  const std::string a = mixed_text(length, false), b = mixed_text(length, true);
  for (auto _ : state) {
    benchmark::DoNotOptimize(wz_strnncollsp_utf8(utf8, u(a), static_cast<uint32_t>(a.size()),
                                                 u(b), static_cast<uint32_t>(b.size())));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}

void BM_compare_decode_lookup_floor(benchmark::State& state) {
  const auto length = static_cast<size_t>(state.range(0));
  const std::string a = mixed_text(length, false), b = mixed_text(length, true);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        decode_and_compare(u(a), u(a) + a.size(), u(b), u(b) + b.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}

void BM_strnxfrm_utf8(benchmark::State& state) {
  const auto length = static_cast<uint32_t>(state.range(0));
  const std::string src = mixed_text(length, false);
  std::vector<uchar> dst(length);
  for (auto _ : state) {
    wz_strnxfrm_utf8(utf8, dst.data(), length, u(src), length);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}

// The floor of a sort key: decode, look the weight up, write its UTF-8
// form.
void BM_xfrm_decode_lookup_floor(benchmark::State& state) {
  const auto length = static_cast<uint32_t>(state.range(0));
  const std::string src = mixed_text(length, false);
  std::vector<uchar> dst(length);
  for (auto _ : state) {
    const uchar* s = u(src);
    const uchar* const s_end = s + length;
    uchar* d = dst.data();
    uchar* const d_end = d + length;
    while (s < s_end) {
      wz_wc_t code;
      const int n = plain_decode(&code, s, s_end);
      if (n <= 0) break;
      const wz_wc_t weight = wz_unicode_sort(code);
      const int m = weight < 0x80 ? 1 : weight < 0x800 ? 2 : 3;
      if (d_end - d < m) break;
      if (m == 1) {
        d[0] = static_cast<uchar>(weight);
      } else if (m == 2) {
        d[0] = static_cast<uchar>(0xC0 | (weight >> 6));
        d[1] = static_cast<uchar>(0x80 | (weight & 0x3F));
      } else {
        d[0] = static_cast<uchar>(0xE0 | (weight >> 12));
        d[1] = static_cast<uchar>(0x80 | ((weight >> 6) & 0x3F));
        d[2] = static_cast<uchar>(0x80 | (weight & 0x3F));
      }
      s += n;
      d += m;
    }
    memset(d, ' ', static_cast<size_t>(d_end - d));
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}

void BM_memcmp_floor(benchmark::State& state) { memcmp_floor(state); }
void BM_memcpy_floor(benchmark::State& state) { memcpy_floor(state); }

BENCHMARK(BM_strnncollsp_utf8)->Arg(16)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK(BM_compare_decode_lookup_floor)->Arg(16)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK(BM_memcmp_floor)->Arg(16)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK(BM_strnxfrm_utf8)->Arg(16)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK(BM_xfrm_decode_lookup_floor)->Arg(16)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK(BM_memcpy_floor)->Arg(16)->Arg(64)->Arg(256)->Arg(1024);

}  // namespace

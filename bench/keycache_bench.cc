// The key cache's hit paths against the physical floor: a plain copy of a
// 1 KiB page.  Two sizes of cache: 256 pages cycled in order (every
// record and page in the processor's caches), and 48 MiB of pages in a
// 64 MiB cache asked in a seeded random order, as the leaves of an index
// are, where a hit pays for the lines and pages it touches in the hash
// table, the hash links, the block records and the ring.  The lend
// benchmarks read one byte of the page lent, as a page search reads its
// header first.
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "runtime/wz_keycache.h"
#include "runtime/wz_sys.h"

namespace {

constexpr uint32_t kBlock = 1024;
constexpr uint32_t kPages = 256;  // all cached: every request is a hit
constexpr uint32_t kLargePages = 48 * 1024;
constexpr size_t kLargeMemory = size_t{64} << 20;

// A temporary file of `pages` pages, every one of them in a cache of
// `memory` bytes.
class CachedFile {
 public:
  explicit CachedFile(uint32_t pages = kPages, size_t memory = 1 << 20) {
    wz_init();
    char name[] = "/tmp/wzkeycache_bench.XXXXXX";
    fd_ = mkstemp(name);
    unlink(name);
    std::vector<uchar> page(kBlock);
    for (uint32_t i = 0; i < pages; i++) {
      memset(page.data(), int(i), kBlock);
      if (pwrite(fd_, page.data(), kBlock, off_t(i) * kBlock) != off_t(kBlock)) abort();
    }
    if (init_key_cache(&kc_, kBlock, memory, 0, 0) < int(pages)) abort();
    for (uint32_t i = 0; i < pages; i++)
      if (!key_cache_read(&kc_, fd_, wz_off_t(i) * kBlock, 3, page.data(), kBlock, kBlock, 0)) abort();
  }
  ~CachedFile() {
    flush_key_blocks(&kc_, fd_, FLUSH_IGNORE_CHANGED);
    end_key_cache(&kc_, true);
    close(fd_);
  }
  key_cache* cache() { return &kc_; }
  int fd() const { return fd_; }

 private:
  key_cache kc_{};
  int fd_ = -1;
};

void BM_Memcpy1KiB(benchmark::State& state) {
  std::vector<uchar> pages(size_t(kPages) * kBlock, 7);
  alignas(64) uchar buffer[kBlock];
  uint32_t page = 0;
  for (auto _ : state) {
    memcpy(buffer, pages.data() + size_t(page) * kBlock, kBlock);
    benchmark::DoNotOptimize(buffer);
    benchmark::ClobberMemory();
    page = (page + 1) % kPages;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBlock);
}
BENCHMARK(BM_Memcpy1KiB);

// Requests of one page each, cycling over the cached pages.
template <typename Request>
void cycle_pages(benchmark::State& state, Request request) {
  CachedFile file;
  alignas(64) uchar buffer[kBlock];
  memset(buffer, 0x5A, kBlock);
  uint32_t page = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(request(file, wz_off_t(page) * kBlock, buffer));
    page = (page + 1) % kPages;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBlock);
}

void BM_KeyCacheReadHit(benchmark::State& state) {
  cycle_pages(state, [](CachedFile& f, wz_off_t at, uchar* buffer) {
    return key_cache_read(f.cache(), f.fd(), at, 3, buffer, kBlock, kBlock, 0);
  });
}
BENCHMARK(BM_KeyCacheReadHit);

// Lends of one page each, its first byte read, in the order of `pages`.
void lend_pages(benchmark::State& state, CachedFile& file, const std::vector<uint32_t>& pages) {
  alignas(64) uchar buffer[kBlock];
  size_t next = 0;
  for (auto _ : state) {
    key_cache_loan loan;
    const uchar* page = key_cache_lend(file.cache(), file.fd(), wz_off_t(pages[next]) * kBlock, 3,
                                       buffer, kBlock, &loan);
    benchmark::DoNotOptimize(*page);
    key_cache_end_loan(&loan);
    if (++next == pages.size()) next = 0;
  }
}

void BM_KeyCacheLendHit(benchmark::State& state) {
  CachedFile file;
  std::vector<uint32_t> pages(kPages);
  std::iota(pages.begin(), pages.end(), 0);
  lend_pages(state, file, pages);
}
BENCHMARK(BM_KeyCacheLendHit);

// The large cache's pages in a seeded random order (each once a cycle).
std::vector<uint32_t> random_pages() {
  std::vector<uint32_t> pages(kLargePages);
  std::iota(pages.begin(), pages.end(), 0);
  std::shuffle(pages.begin(), pages.end(), std::mt19937(2026));
  return pages;
}

void BM_KeyCacheLendHitRandomLarge(benchmark::State& state) {
  CachedFile file(kLargePages, kLargeMemory);
  lend_pages(state, file, random_pages());
}
BENCHMARK(BM_KeyCacheLendHitRandomLarge);

void BM_KeyCacheReadHitRandomLarge(benchmark::State& state) {
  CachedFile file(kLargePages, kLargeMemory);
  const std::vector<uint32_t> pages = random_pages();
  alignas(64) uchar buffer[kBlock];
  size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(key_cache_read(file.cache(), file.fd(), wz_off_t(pages[next]) * kBlock,
                                            3, buffer, kBlock, kBlock, 0));
    if (++next == pages.size()) next = 0;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBlock);
}
BENCHMARK(BM_KeyCacheReadHitRandomLarge);

void BM_KeyCacheDelayedWriteHit(benchmark::State& state) {
  cycle_pages(state, [](CachedFile& f, wz_off_t at, uchar* buffer) {
    return key_cache_write(f.cache(), f.fd(), at, 3, buffer, kBlock, kBlock, 1);
  });
}
BENCHMARK(BM_KeyCacheDelayedWriteHit);

}  // namespace

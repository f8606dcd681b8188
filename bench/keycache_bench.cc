// The key cache's hit paths against the physical floor: a plain copy of a
// 1 KiB page.
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "runtime/wz_keycache.h"
#include "runtime/wz_sys.h"

namespace {

constexpr uint32_t kBlock = 1024;
constexpr uint32_t kPages = 256;  // all cached: every request is a hit

// A temporary file of kPages pages, every one of them in a cache.
class CachedFile {
 public:
  CachedFile() {
    wz_init();
    char name[] = "/tmp/wzkeycache_bench.XXXXXX";
    fd_ = mkstemp(name);
    unlink(name);
    std::vector<uchar> page(kBlock);
    for (uint32_t i = 0; i < kPages; i++) {
      memset(page.data(), int(i), kBlock);
      if (pwrite(fd_, page.data(), kBlock, off_t(i) * kBlock) != off_t(kBlock)) abort();
    }
    if (init_key_cache(&kc_, kBlock, 1 << 20, 0, 0) < int(kPages)) abort();
    for (uint32_t i = 0; i < kPages; i++)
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

void BM_KeyCacheDelayedWriteHit(benchmark::State& state) {
  cycle_pages(state, [](CachedFile& f, wz_off_t at, uchar* buffer) {
    return key_cache_write(f.cache(), f.fd(), at, 3, buffer, kBlock, kBlock, 1);
  });
}
BENCHMARK(BM_KeyCacheDelayedWriteHit);

}  // namespace

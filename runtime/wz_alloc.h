// Flagged allocation, the once-only arena, multi-allocation and the block
// pool.
//
// Size arithmetic never wraps: every rounding and sum is checked, and a size
// that cannot be represented fails exactly like an exhausted heap (wz_errno
// 12, message 5 when the flags ask for a report).
//
// Arena and pool blocks start with a 16-byte used_mem header; pieces are
// multiples of 8 bytes, 8-aligned from the block start, and the free space
// is always the block's tail (the next piece starts at start + size - left).
//
// Built by: runtime/alloc.cc.  Tested by: tests/runtime/alloc_test.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "runtime/wz_base.h"

// Failure: wz_errno = errno; WZ_FATAL or WZ_REPORT report message 5 with the
// size; WZ_FATAL ends the process with status 1.  WZ_ZERO_FILL zeroes the
// block.  A size of 0 counts as 1.
void* wz_malloc(size_t size, wz_flags flags);
void wz_no_flags_free(void* ptr);
// WZ_ALLOW_NULL: a null block is a plain wz_malloc.  On failure
// WZ_FREE_ON_ERROR frees the old block, WZ_KEEP_ON_ERROR returns it
// unchanged.  A size of 0 counts as 1.
void* wz_realloc(void* ptr, size_t size, wz_flags flags);
void* wz_memdup(const void* from, size_t length, wz_flags flags);
char* wz_strdup(const char* from, wz_flags flags);
char* wz_strdup_with_length(const char* from, size_t length, wz_flags flags);

// The once-only arena: pieces live until wz_once_free() (called by wz_end).
struct used_mem;
extern used_mem* wz_once_root_block;  // first block of the arena, null when empty
extern size_t wz_once_extra;          // least size of a new arena block (4088)
void* wz_once_alloc(size_t size, wz_flags flags);
char* wz_once_strdup(const char* src, wz_flags flags);
void* wz_once_memdup(const void* src, size_t len, wz_flags flags);
void wz_once_free();

// Allocates one block holding several pieces of one record:
//   wz_multi_malloc(flags, &p1, len1, &p2, len2, ...)
// Each piece is rounded up to a multiple of 8 and the pointers are set in
// argument order (p2 = p1 + round8(len1), ...).  On failure the pointers are
// left untouched and null is returned (wz_malloc's failure handling).  The
// block is freed with wz_no_flags_free of the result.  The pairs are typed
// (a pointer's address, then an integral length) instead of a null-ended
// variadic list, so a length can never be read with the wrong width.
bool wz_multi_malloc_total(size_t* total, size_t length);
void* wz_multi_malloc_block(size_t total, bool overflow, wz_flags flags);

namespace wz_detail {
inline bool multi_total(size_t*) { return true; }
template <typename T, typename L, typename... Rest>
bool multi_total(size_t* total, T**, L length, Rest... rest) {
  static_assert(std::is_integral_v<L>, "wz_multi_malloc takes (T**, length) pairs");
  if constexpr (std::is_signed_v<L>) {
    if (length < 0) return false;
  }
  if (!wz_multi_malloc_total(total, static_cast<size_t>(length))) return false;
  return multi_total(total, rest...);
}
inline void multi_assign(char*) {}
template <typename T, typename L, typename... Rest>
void multi_assign(char* pos, T** ptr, L length, Rest... rest) {
  *ptr = reinterpret_cast<T*>(pos);
  multi_assign(pos + ((static_cast<size_t>(length) + 7) & ~static_cast<size_t>(7)), rest...);
}
}  // namespace wz_detail

template <typename... Args>
void* wz_multi_malloc(wz_flags flags, Args... args) {
  static_assert(sizeof...(Args) % 2 == 0, "wz_multi_malloc takes (T**, length) pairs");
  size_t total = 0;
  bool ok = wz_detail::multi_total(&total, args...);
  char* start = static_cast<char*>(wz_multi_malloc_block(total, !ok, flags));
  if (start) wz_detail::multi_assign(start, args...);
  return start;
}

// Header at the start of every arena and pool block.
struct used_mem {
  used_mem* next;  // next block of the list
  uint32_t left;   // bytes left in the block
  uint32_t size;   // size of the whole block, header included
};
inline constexpr size_t WZ_USED_MEM_HEADER = 16;  // header size rounded to 8

struct mem_root {
  used_mem* free;            // blocks that still have room, searched first to last
  used_mem* used;            // blocks taken out of the search
  used_mem* pre_alloc;       // block that survives free_root with WZ_KEEP_PREALLOC
  uint32_t min_malloc;       // 32: a block with less room leaves the free list
  uint32_t block_size;       // size given at set-up less 28
  uint32_t block_num;        // 4 at set-up, plus one per block allocated
  uint32_t first_block_usage;// misses of the first free block since the last reset
  void (*error_handler)();   // called when a block cannot be allocated
};

// free_root flags.
inline constexpr int WZ_KEEP_PREALLOC = 1;
inline constexpr int WZ_MARK_BLOCKS_FREE = 2;

void init_alloc_root(mem_root* root, size_t block_size, size_t pre_alloc_size);
void* alloc_root(mem_root* root, size_t size);
void free_root(mem_root* root, int flags);
void reset_root_defaults(mem_root* root, size_t block_size, size_t pre_alloc_size);
void set_prealloc_root(mem_root* root, char* ptr);
char* strdup_root(mem_root* root, const char* str);
char* strmake_root(mem_root* root, const char* str, size_t len);
void* memdup_root(mem_root* root, const void* str, size_t len);

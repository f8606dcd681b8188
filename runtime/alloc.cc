// Flagged allocation, the once-only arena, multi-allocation and the block
// pool.
//
// Block layout shared by the arena and the pools:
//   [used_mem header: 16 bytes][piece][piece]...[free tail: `left` bytes]
// The next piece starts at block + size - left.  Pieces are multiples of 8.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdarg>

#include "runtime/wz_alloc.h"
#include "runtime/wz_error.h"
#include "runtime/wz_sys.h"

// Serves memory in three ways: direct heap calls whose flags choose what happens on failure, one
// process-wide arena released as a whole, and pools whose blocks belong to a mem_root. Arena and
// pools cut pieces from a block by lowering its left count, and a single piece cannot be given
// back. A pool block leaves the free list for the used list once nearly full, and free_root either
// rewinds blocks or returns them to the heap. init_alloc_root must run before alloc_root.
static_assert(sizeof(used_mem) <= WZ_USED_MEM_HEADER, "arena header must fit its 16 bytes");

size_t wz_once_extra = 4088;
used_mem* wz_once_root_block = nullptr;

namespace {

// Rounds up to a multiple of 8; false when that cannot be represented.
bool align8(size_t size, size_t* result) {
  if (size > SIZE_MAX - 7) return false;
  *result = (size + 7) & ~static_cast<size_t>(7);
  return true;
}

// Message 5 carries a 32-bit count; a larger request prints the largest.
uint32_t reported_size(size_t size) { return size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size); }

void report_out_of_memory(size_t size, wz_flags flags) {
  // WZ_FATAL brings the report even without WZ_REPORT; with neither flag nothing is printed.
  if (flags & (WZ_FATAL | WZ_REPORT)) wz_error(WZE_OUT_OF_MEMORY, WZ_MSG_BELL_WAIT, reported_size(size));
}

// A request whose size cannot even be computed fails like an exhausted heap.
void* impossible_size(size_t size, wz_flags flags) {
  errno = ENOMEM;
  wz_errno = ENOMEM;
  report_out_of_memory(size, flags);
  return nullptr;
}

// Bytes still free in a block, as the header records them.
char* free_tail(used_mem* block) {
  return reinterpret_cast<char*>(block) + block->size - block->left;
}

// The header stays counted as taken: an emptied block of 4088 bytes has 4072 left, and its next
// piece starts at offset 16.
void empty_block(used_mem* block) { block->left = block->size - static_cast<uint32_t>(WZ_USED_MEM_HEADER); }

}  // namespace

void* wz_malloc(size_t size, wz_flags flags) {
  if (!size) size = 1;
  void* point = (flags & WZ_ZERO_FILL) ? calloc(1, size) : malloc(size);
  if (point) return point;
  wz_errno = errno;
  // Set before the report, so that the fatal handler is in place when the message is raised.
  if (flags & WZ_FATAL) error_handler_hook = fatal_error_handler_hook;
  report_out_of_memory(size, flags);
  if (flags & WZ_FATAL) exit(1);
  return nullptr;
}

void wz_no_flags_free(void* ptr) { free(ptr); }

void* wz_realloc(void* old_point, size_t size, wz_flags flags) {
  if (!old_point && (flags & WZ_ALLOW_NULL)) return wz_malloc(size, flags);
  // glibc frees the block and returns null for size 0; a following
  // WZ_FREE_ON_ERROR would then free it a second time.
  if (!size) size = 1;
  void* point = realloc(old_point, size);
  if (point) return point;
  // Saved at once, because free may overwrite errno.
  int error = errno;
  if (flags & WZ_FREE_ON_ERROR) free(old_point);
  // The old block comes back unchanged, without a report, so a non-null result does not prove that
  // it was resized.
  if (flags & WZ_KEEP_ON_ERROR) return old_point;
  wz_errno = error;
  report_out_of_memory(size, flags);
  return nullptr;
}

void* wz_memdup(const void* from, size_t length, wz_flags flags) {
  void* ptr = wz_malloc(length, flags);
  if (ptr && length) memcpy(ptr, from, length);
  return ptr;
}

char* wz_strdup(const char* from, wz_flags flags) {
  size_t length = strlen(from) + 1;
  return static_cast<char*>(wz_memdup(from, length, flags));
}

char* wz_strdup_with_length(const char* from, size_t length, wz_flags flags) {
  if (length == SIZE_MAX) return static_cast<char*>(impossible_size(length, flags));
  char* ptr = static_cast<char*>(wz_malloc(length + 1, flags));
  if (ptr) {
    if (length) memcpy(ptr, from, length);
    ptr[length] = 0;
  }
  return ptr;
}

// First fit: takes the first block with enough left, or appends a new one. On an empty arena with
// default settings, 100 bytes round to 104, a 4088-byte block is allocated, the piece starts at
// offset 16 and 3968 bytes remain.
void* wz_once_alloc(size_t size, wz_flags flags) {
  size_t rounded;
  if (!align8(size, &rounded) || rounded > UINT32_MAX - WZ_USED_MEM_HEADER)
    return impossible_size(size, flags);

  used_mem** prev = &wz_once_root_block;
  used_mem* next;
  size_t max_left = 0;
  for (next = wz_once_root_block; next && next->left < rounded; next = next->next) {
    if (next->left > max_left) max_left = next->left;
    prev = &next->next;
  }
  if (!next) {
    size_t get_size = rounded + WZ_USED_MEM_HEADER;
    // A full-size block is allocated only while the blocks passed over have little left. With the
    // default 4088, a largest remainder of 1016 still gives a full block, but 1024 (4096 when
    // multiplied) gives one that just fits the request.
    if (get_size < wz_once_extra && max_left * 4 < wz_once_extra) get_size = wz_once_extra;
    // wz_once_extra may be larger than the 32-bit size field can hold; the exact size was checked
    // above and fits.
    if (get_size > UINT32_MAX) get_size = rounded + WZ_USED_MEM_HEADER;
    next = static_cast<used_mem*>(malloc(get_size));
    if (!next) {
      wz_errno = errno;
      report_out_of_memory(get_size, flags);
      return nullptr;
    }
    next->next = nullptr;
    next->size = static_cast<uint32_t>(get_size);
    empty_block(next);
    *prev = next;
  }
  char* point = free_tail(next);
  next->left -= static_cast<uint32_t>(rounded);
  return point;
}

char* wz_once_strdup(const char* src, wz_flags flags) {
  return static_cast<char*>(wz_once_memdup(src, strlen(src) + 1, flags));
}

void* wz_once_memdup(const void* src, size_t len, wz_flags flags) {
  void* dst = wz_once_alloc(len, flags);
  if (dst && len) memcpy(dst, src, len);
  return dst;
}

void wz_once_free() {
  for (used_mem* next = wz_once_root_block; next;) {
    used_mem* old = next;
    // The link lives inside the block, so it must be read before the free.
    next = next->next;
    free(old);
  }
  wz_once_root_block = nullptr;
}

// Rounding each length keeps the following piece aligned: lengths 5 and 20 add 8 and 24, for a
// total of 32. On false the total is unchanged.
bool wz_multi_malloc_total(size_t* total, size_t length) {
  size_t rounded;
  if (!align8(length, &rounded) || rounded > SIZE_MAX - *total) return false;
  *total += rounded;
  return true;
}

void* wz_multi_malloc_block(size_t total, bool overflow, wz_flags flags) {
  if (overflow) return impossible_size(SIZE_MAX, flags);
  return wz_malloc(total, flags);
}

// ---------------------------------------------------------------------------
// Block pool

namespace {

constexpr uint32_t kPoolMinPiece = 32;
constexpr uint32_t kPoolHeaderAllowance = 28;  // taken off the block size given at set-up
constexpr uint32_t kPoolInitialBlockNum = 4;

uint32_t pool_block_size(size_t given) {
  // With a block size of zero, alloc_root makes each new block just large enough for its request.
  if (given <= kPoolHeaderAllowance) return 0;
  size_t size = given - kPoolHeaderAllowance;
  return size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
}

// Allocates and fills a pre-allocated block of p + 16 bytes, or null.
used_mem* new_prealloc_block(size_t pre_alloc_size) {
  if (pre_alloc_size > UINT32_MAX - WZ_USED_MEM_HEADER) return nullptr;
  size_t size = pre_alloc_size + WZ_USED_MEM_HEADER;
  // No flags, so a failure prints nothing; the pool can do without this block and allocate on
  // demand.
  auto* block = static_cast<used_mem*>(wz_malloc(size, 0));
  if (!block) return nullptr;
  block->next = nullptr;
  block->size = static_cast<uint32_t>(size);
  empty_block(block);
  return block;
}

}  // namespace

// Overwrites the list heads without freeing, so root must not own blocks yet. A failed
// pre-allocation still leaves a usable, empty root.
void init_alloc_root(mem_root* root, size_t block_size, size_t pre_alloc_size) {
  root->free = root->used = root->pre_alloc = nullptr;
  root->min_malloc = kPoolMinPiece;
  root->block_size = pool_block_size(block_size);
  root->error_handler = nullptr;
  root->block_num = kPoolInitialBlockNum;
  root->first_block_usage = 0;
  if (pre_alloc_size) {
    if (used_mem* block = new_prealloc_block(pre_alloc_size)) {
      root->free = root->pre_alloc = block;
    }
  }
}

// Searches the free list, then allocates. With 8192 given at set-up, block_size is 8164; a first
// request for 100 bytes creates such a block, returns offset 16 and leaves 8148 - 104 = 8044.
void* alloc_root(mem_root* root, size_t size) {
  size_t rounded;
  if (!align8(size, &rounded) || rounded > UINT32_MAX - WZ_USED_MEM_HEADER) {
    impossible_size(size, WZ_REPORT);
    if (root->error_handler) root->error_handler();
    return nullptr;
  }
  used_mem** prev = &root->free;
  used_mem* next = nullptr;
  if (*prev) {
    // The order of the tests matters: the counter advances only when the first block is too small.
    // From zero, the eleventh such miss retires the block if under 4096 bytes remain, so later
    // searches skip it.
    if ((*prev)->left < rounded && root->first_block_usage++ >= 10 && (*prev)->left < 4096) {
      next = *prev;
      *prev = next->next;
      next->next = root->used;
      root->used = next;
      root->first_block_usage = 0;
    }
    for (next = *prev; next && next->left < rounded; next = next->next) prev = &next->next;
  }
  if (!next) {
    // Blocks grow with the pool: block_num 4 to 7 gives one block_size, 8 to 11 gives two.
    uint64_t get_size = static_cast<uint64_t>(root->block_num >> 2) * root->block_size;
    if (get_size < rounded + WZ_USED_MEM_HEADER) get_size = rounded + WZ_USED_MEM_HEADER;
    // The cap still covers the request, because rounded + 16 is a multiple of 8 that fits in 32
    // bits.
    if (get_size > UINT32_MAX) get_size = (UINT32_MAX & ~static_cast<uint64_t>(7));
    next = static_cast<used_mem*>(wz_malloc(static_cast<size_t>(get_size), WZ_REPORT));
    if (!next) {
      if (root->error_handler) root->error_handler();
      return nullptr;
    }
    root->block_num++;
    next->next = *prev;
    next->size = static_cast<uint32_t>(get_size);
    empty_block(next);
    *prev = next;
  }
  char* point = free_tail(next);
  next->left -= static_cast<uint32_t>(rounded);
  // Too little is left to be worth searching, so the block moves to used, where free_root still
  // finds it.
  if (next->left < root->min_malloc) {
    *prev = next->next;
    next->next = root->used;
    root->used = next;
    root->first_block_usage = 0;
  }
  return point;
}

// Block size, minimum piece and error handler survive, so the root can be used again without
// init_alloc_root. Earlier pieces become invalid.
void free_root(mem_root* root, int flags) {
  if (!root) return;
  if (flags & WZ_MARK_BLOCKS_FREE) {
    // Ends on the last link of the free list, or on root->free itself when the list is empty, so
    // the used blocks can be joined there.
    used_mem** last = &root->free;
    for (used_mem* next = root->free; next; next = next->next) {
      empty_block(next);
      last = &next->next;
    }
    *last = root->used;
    for (used_mem* next = root->used; next; next = next->next) empty_block(next);
    root->used = nullptr;
    root->first_block_usage = 0;
    return;
  }
  // Once forgotten here, the pre-allocated block is freed by the loop like the others.
  if (!(flags & WZ_KEEP_PREALLOC)) root->pre_alloc = nullptr;
  for (used_mem* list : {root->used, root->free}) {
    for (used_mem* next = list; next;) {
      used_mem* old = next;
      next = next->next;
      if (old != root->pre_alloc) wz_no_flags_free(old);
    }
  }
  root->used = root->free = nullptr;
  if (root->pre_alloc) {
    root->free = root->pre_alloc;
    empty_block(root->free);
    // The old link may point to a block freed above.
    root->free->next = nullptr;
  }
  root->block_num = kPoolInitialBlockNum;
  root->first_block_usage = 0;
}

void reset_root_defaults(mem_root* root, size_t block_size, size_t pre_alloc_size) {
  root->block_size = pool_block_size(block_size);
  if (!pre_alloc_size) {
    root->pre_alloc = nullptr;
    return;
  }
  if (pre_alloc_size > UINT32_MAX - WZ_USED_MEM_HEADER) return;
  uint32_t size = static_cast<uint32_t>(pre_alloc_size + WZ_USED_MEM_HEADER);
  if (root->pre_alloc && root->pre_alloc->size == size) return;
  used_mem** prev = &root->free;
  // Adopts a free block of the wanted size, even a partly filled one, and releases empty blocks of
  // other sizes on the way. If none matches, prev ends on the last link, where the new block is
  // attached.
  while (used_mem* mem = *prev) {
    if (mem->size == size) {
      root->pre_alloc = mem;
      return;
    }
    if (mem->left + WZ_USED_MEM_HEADER == mem->size) {  // nothing allocated in it
      *prev = mem->next;
      if (mem == root->pre_alloc) root->pre_alloc = nullptr;
      wz_no_flags_free(mem);
    } else {
      prev = &mem->next;
    }
  }
  if (used_mem* block = new_prealloc_block(pre_alloc_size)) {
    *prev = block;
    root->pre_alloc = block;
  }
}

// Picks the block containing ptr as the one free_root retains under WZ_KEEP_PREALLOC; without a
// match, pre_alloc stays as it was.
void set_prealloc_root(mem_root* root, char* ptr) {
  for (used_mem* list : {root->used, root->free}) {
    for (used_mem* next = list; next; next = next->next) {
      char* start = reinterpret_cast<char*>(next);
      if (ptr >= start && ptr < start + next->size) {
        root->pre_alloc = next;
        return;
      }
    }
  }
}

char* strdup_root(mem_root* root, const char* str) { return strmake_root(root, str, strlen(str)); }

char* strmake_root(mem_root* root, const char* str, size_t len) {
  // len + 1 would wrap to zero and reserve no room for the terminator.
  if (len == SIZE_MAX) return nullptr;
  char* pos = static_cast<char*>(alloc_root(root, len + 1));
  if (pos) {
    if (len) memcpy(pos, str, len);
    pos[len] = 0;
  }
  return pos;
}

void* memdup_root(mem_root* root, const void* str, size_t len) {
  void* pos = alloc_root(root, len);
  if (pos && len) memcpy(pos, str, len);
  return pos;
}

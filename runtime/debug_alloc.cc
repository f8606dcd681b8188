// The checking debug allocator.
#include <pthread.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/wz_debug_alloc.h"
#include "runtime/wz_error.h"
#include "runtime/wz_sys.h"

// Wraps malloc and free with checks that catch writes outside a block, bad pointers and leaks.
// Each live block carries a header, guard bytes on both sides of the caller's data and the place
// of its allocation, and is linked into one list whose root, totals and address range are shared
// under THR_LOCK_malloc. Unless sf_malloc_quick is set, allocating, freeing and resizing run
// _sanity over the whole list, so damage shows up at a later call rather than where it was done.
// TERMINATE reports what is still linked.
sf_block_header* sf_malloc_root = nullptr;
int32_t sf_malloc_count = 0;
size_t sf_malloc_cur_memory = 0;
size_t sf_malloc_max_memory = 0;
// All ones means no limit: a limit is enforced only when it fits in 32 bits.
uint64_t sf_malloc_mem_limit = ~uint64_t{0};
int sf_malloc_quick = 0;
uint32_t sf_malloc_prehunc = 0;
uint32_t sf_malloc_endhunc = 0;
int sf_malloc_tampered = 0;
// With these two starting values no pointer passes the range test before the first allocation.
// Later the range only widens; frees do not narrow it.
uchar* sf_min_adress = reinterpret_cast<uchar*>(~uintptr_t{0});
uchar* sf_max_adress = nullptr;

namespace {

// Uses the block's own prehunc, not the global, so the address stays right when sf_malloc_prehunc
// changes during the block's life.
uchar* data_of(sf_block_header* block) {
  return reinterpret_cast<uchar*>(block) + SF_HEADER_SIZE + block->prehunc;
}

// The front guard is the four bytes just before the data, so a write just below the block lands in
// it.
uint32_t guard_of(sf_block_header* block) {
  uint32_t guard;
  memcpy(&guard, data_of(block) - sizeof guard, sizeof guard);
  return guard;
}

void set_guard(sf_block_header* block, uint32_t value) {
  memcpy(data_of(block) - sizeof value, &value, sizeof value);
}

// Adding 1023 before dividing could overflow near SIZE_MAX; this cannot. 1024 gives 1 and 1025
// gives 2.
size_t kib_rounded_up(size_t bytes) { return bytes / 1024 + (bytes % 1024 != 0); }

// The block that holds `data`, unlinked from the live list; null when no
// live block does.  Called under THR_LOCK_malloc.
sf_block_header* unlink_block(const void* data) {
  // Compares addresses and never reads through `data`, so a stray pointer is simply not found.
  for (sf_block_header* block = sf_malloc_root; block; block = block->next) {
    if (data_of(block) != data) continue;
    if (block->prev)
      block->prev->next = block->next;
    else
      sf_malloc_root = block->next;
    if (block->next) block->next->prev = block->prev;
    sf_malloc_cur_memory -= block->datasize;
    sf_malloc_count--;
    return block;
  }
  return nullptr;
}

// 1 after printing why `ptr` cannot be a block of this allocator, else 0.
int check_ptr(const char* where, const void* ptr, const char* file, uint32_t line) {
  const char* what = nullptr;
  if (!ptr) {
    what = "Error: %s NULL pointer at line %d, '%s'\n";
  } else if (reinterpret_cast<uintptr_t>(ptr) % 8 != 0) {
    what = "Error: %s wrong aligned pointer at line %d, '%s'\n";
  } else {
    wz_mutex_guard lock(&THR_LOCK_malloc);
    // A coarse filter: an address inside the range may still belong to no live block, which the
    // callers find out by searching the list.
    if (ptr < sf_min_adress || ptr > sf_max_adress) what = "Error: %s pointer out of range at line %d, '%s'\n";
  }
  if (!what) return 0;
  fprintf(stderr, what, where, static_cast<int>(line), file);
  fflush(stderr);
  return 1;
}

// 1 after printing what is wrong with a live block's guards, else 0.
int checkchunk(sf_block_header* block, const char* file, uint32_t line) {
  int flag = 0;
  if (guard_of(block) != SF_GUARD_LIVE) {
    fprintf(stderr, "Error: Memory allocated at %s:%d was underrun,", block->filename,
            static_cast<int>(block->lineno));
    fprintf(stderr, " discovered at %s:%d\n", file, static_cast<int>(line));
    fflush(stderr);
    flag = 1;
  }
  // The end guard follows the last data byte without padding, so an overrun by a single byte
  // reaches it. A block damaged on both sides gets two messages but counts once.
  if (memcmp(data_of(block) + block->datasize, SF_END_GUARD, sizeof SF_END_GUARD) != 0) {
    fprintf(stderr, "Error: Memory allocated at %s:%d was overrun,", block->filename,
            static_cast<int>(block->lineno));
    fprintf(stderr, " discovered at '%s:%d'\n", file, static_cast<int>(line));
    fflush(stderr);
    flag = 1;
  }
  return flag;
}

void out_of_memory(size_t size, const char* file, uint32_t line, wz_flags flags) {
  wz_errno = ENOMEM;
  if (flags & WZ_FATAL) error_handler_hook = fatal_error_handler_hook;
  if (flags & (WZ_FATAL | WZ_REPORT)) {
    size_t max_memory;
    {
      // Held for this read only, so the messages and the exit below run without the lock.
      wz_mutex_guard lock(&THR_LOCK_malloc);
      max_memory = sf_malloc_max_memory;
    }
    char text[256];
    snprintf(text, sizeof text, "Out of memory at line %d, '%s'", static_cast<int>(line), file);
    wz_message(WZE_OUT_OF_MEMORY, text, WZ_MSG_BELL_WAIT);
    snprintf(text, sizeof text, "needed %zu byte (%zuk), memory in use: %zu bytes (%zuk)", size,
             kib_rounded_up(size), max_memory, kib_rounded_up(max_memory));
    wz_message(WZE_OUT_OF_MEMORY, text, WZ_MSG_BELL_WAIT);
  }
  if (flags & WZ_FATAL) exit(1);
}

}  // namespace

void* _wzmalloc(size_t size, const char* file, uint32_t line, wz_flags flags) {
  if (!sf_malloc_quick) _sanity(file, line);
  if (size == 0) size = 1;

  // prehunc and endhunc are read once: they are plain globals a debugging
  // user may change at any time.
  size_t prehunc = (size_t{sf_malloc_prehunc} + 15) & ~size_t{15};
  // prehunc is now a multiple of 16 (20 became 32), which moves the data in whole 16-byte steps.
  // endhunc only adds room behind the end guard, and that room is not checked.
  size_t overhead = SF_HEADER_SIZE + prehunc + sizeof SF_END_GUARD + sf_malloc_endhunc;
  // Without this, size + overhead could wrap round and malloc would return a block far too small.
  bool refused = size > SIZE_MAX - overhead;
  if (!refused && (sf_malloc_mem_limit >> 32) == 0) {
    wz_mutex_guard lock(&THR_LOCK_malloc);
    // Subtracting avoids an overflow in the sum, and the first test keeps the subtraction from
    // wrapping. With a limit of 1000 and a size of 300, anything above 700 in use is refused.
    refused = size > sf_malloc_mem_limit || sf_malloc_cur_memory > sf_malloc_mem_limit - size;
  }
  auto* block = refused ? nullptr : static_cast<sf_block_header*>(malloc(size + overhead));
  if (!block) {
    out_of_memory(size, file, line, flags);
    return nullptr;
  }

  block->datasize = size;
  // Only the pointer is kept, so the name must outlive the block; a string literal does.
  block->filename = file;
  block->lineno = line;
  block->prehunc = static_cast<uint32_t>(prehunc);
  block->prev = nullptr;
  uchar* data = data_of(block);
  set_guard(block, SF_GUARD_LIVE);
  memcpy(data + size, SF_END_GUARD, sizeof SF_END_GUARD);
  if (flags & WZ_ZERO_FILL)
    memset(data, 0, size);
  else if (!sf_malloc_quick)
    memset(data, SF_NEW_FILL, size);

  // The block is complete before it is linked, so a _sanity call in another thread never sees it
  // without its guards.
  wz_mutex_guard lock(&THR_LOCK_malloc);
  block->next = sf_malloc_root;
  if (sf_malloc_root) sf_malloc_root->prev = block;
  sf_malloc_root = block;
  sf_malloc_cur_memory += size;
  if (sf_malloc_cur_memory > sf_malloc_max_memory) sf_malloc_max_memory = sf_malloc_cur_memory;
  sf_malloc_count++;
  if (data < sf_min_adress) sf_min_adress = data;
  if (data > sf_max_adress) sf_max_adress = data;
  return data;
}

// A bad pointer is reported on stderr and otherwise ignored; nothing is freed.
void _wzfree(void* ptr, const char* file, uint32_t line, wz_flags flags) {
  if (!sf_malloc_quick) _sanity(file, line);
  if (!ptr && (flags & WZ_ALLOW_NULL)) return;
  if (check_ptr("Freeing", ptr, file, line)) return;

  sf_block_header* block;
  {
    wz_mutex_guard lock(&THR_LOCK_malloc);
    block = unlink_block(ptr);
  }
  if (!block) {
    fprintf(stderr, "Error: Freeing unallocated data at line %d, '%s'\n", static_cast<int>(line), file);
    fflush(stderr);
    return;
  }
  // The block is off the list, so this can run without the lock. It must come before free, while
  // datasize is still readable.
  if (!sf_malloc_quick) memset(ptr, SF_FREED_FILL, block->datasize);
  set_guard(block, SF_GUARD_FREED);
  free(block);
}

void* _wzrealloc(void* ptr, size_t size, const char* file, uint32_t line, wz_flags flags) {
  if (!ptr && (flags & WZ_ALLOW_NULL)) return _wzmalloc(size, file, line, flags);
  if (!sf_malloc_quick) _sanity(file, line);
  if (size == 0) size = 1;  // the old block is freed only after a successful copy
  if (check_ptr("Reallocating", ptr, file, line)) return nullptr;

  size_t old_size = 0;
  {
    wz_mutex_guard lock(&THR_LOCK_malloc);
    for (sf_block_header* block = sf_malloc_root; block; block = block->next) {
      if (data_of(block) == ptr) {
        old_size = block->datasize;
        break;
      }
    }
  }
  if (!old_size) {  // every live block holds at least 1 byte
    fprintf(stderr, "Error: Reallocating unallocated data at line %d, '%s'\n", static_cast<int>(line),
            file);
    fflush(stderr);
    return nullptr;
  }

  // Resizing always moves the data, even when shrinking. The old block stays live until the copy
  // is done, so a failure leaves its contents intact.
  void* data = _wzmalloc(size, file, line, flags);
  if (data) {
    memcpy(data, ptr, old_size < size ? old_size : size);
    _wzfree(ptr, file, line, flags);
    return data;
  }
  // WZ_KEEP_ON_ERROR wins when both flags are given, and the caller gets the old, unresized block
  // back.
  if (flags & WZ_KEEP_ON_ERROR) return ptr;
  if (flags & WZ_FREE_ON_ERROR) _wzfree(ptr, file, line, flags);
  return nullptr;
}

void* _wz_memdup(const void* from, size_t length, const char* file, uint32_t line, wz_flags flags) {
  void* data = _wzmalloc(length, file, line, flags);
  // A length of 0 still yields a valid one-byte block, and `from` is not read.
  if (data && length) memcpy(data, from, length);
  return data;
}

char* _wz_strdup(const char* from, const char* file, uint32_t line, wz_flags flags) {
  return static_cast<char*>(_wz_memdup(from, strlen(from) + 1, file, line, flags));
}

char* _wz_strdup_with_length(const char* from, size_t length, const char* file, uint32_t line,
                             wz_flags flags) {
  if (length == SIZE_MAX) {  // no room for the NUL
    out_of_memory(length, file, line, flags);
    return nullptr;
  }
  auto* data = static_cast<char*>(_wzmalloc(length + 1, file, line, flags));
  if (!data) return nullptr;
  if (length) memcpy(data, from, length);
  data[length] = 0;
  return data;
}

// Returns 0 when all is well, the number of damaged blocks, or 1 for a broken list. It takes the
// lock itself, so the functions here call it before locking.
int _sanity(const char* file, uint32_t line) {
  wz_mutex_guard lock(&THR_LOCK_malloc);
  if (sf_malloc_tampered && sf_malloc_count < 0) sf_malloc_count = 0;
  int flag = 0;
  int32_t left = sf_malloc_count;
  sf_block_header* block = sf_malloc_root;
  // Bounding the walk by the count ends it even if the links form a loop. Afterwards a remaining
  // block means the list is longer than the count, and a nonzero `left` that it is shorter: a
  // count of 3 with two blocks linked leaves 1.
  for (; block && left > 0; block = block->next, left--) flag += checkchunk(block, file, line);
  if (block || left != 0) {
    fprintf(stderr, "Error: Safemalloc link list destroyed, discovered at '%s:%d'", file,
            static_cast<int>(line));
    fputc('\n', stderr);
    fprintf(stderr, "root=%p,count=%d,irem=%p\n", static_cast<void*>(sf_malloc_root),
            static_cast<int>(left), static_cast<void*>(block));
    fflush(stderr);
    return 1;
  }
  return flag;
}

// Only reports: blocks still live stay allocated and linked. Without a file it does nothing.
void TERMINATE(FILE* file) {
  if (!file) return;
  wz_mutex_guard lock(&THR_LOCK_malloc);
  if (sf_malloc_count) {
    fprintf(file, "Warning: Not freed memory segments: %u\n", static_cast<unsigned>(sf_malloc_count));
    fflush(file);
  }
  if (sf_malloc_root) {
    // The sizes are those the callers asked for, without headers and guards.
    fprintf(file, "Warning: Memory that was not free'ed (%ld bytes):\n",
            static_cast<long>(sf_malloc_cur_memory));
    fflush(file);
    for (sf_block_header* block = sf_malloc_root; block; block = block->next) {
      fprintf(file, "\t%6zu bytes at 0x%09lx, allocated at line %4u in '%s'", block->datasize,
              static_cast<unsigned long>(reinterpret_cast<uintptr_t>(data_of(block))), block->lineno,
              block->filename);
      fputc('\n', file);
      fflush(file);
    }
  }
  fprintf(file, "Maximum memory usage: %ld bytes (%ldk)\n", static_cast<long>(sf_malloc_max_memory),
          static_cast<long>(kib_rounded_up(sf_malloc_max_memory)));
  fflush(file);
}

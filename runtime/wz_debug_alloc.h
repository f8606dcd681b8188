// The checking debug allocator: every block carries a header, guard bytes
// on both sides of its data and the source file and line of its allocation;
// all live blocks are kept in one list that _sanity checks for overruns and
// underruns, and TERMINATE reports what was never freed.
//
// Block layout (from the system heap):
//
//   sf_block_header | padding | prehunc bytes ... guard word | data | end guard | endhunc bytes
//   ^ block                                                  ^ data
//
//   * the guard word (0x14235296 while live) is the 4 bytes directly before
//     the data; the 4 end guard bytes (0x68 0x34 0x7A 0x15) directly follow
//     it;
//   * the data starts SF_HEADER_SIZE + the block's prehunc bytes after the
//     block, both multiples of 16, so it is 16-byte aligned like the system
//     heap's own blocks.  sf_malloc_prehunc is rounded up to a multiple of
//     16 and remembered in the block, so it may change while blocks live.
//
// Errors print on standard error.  A pointer is accepted by free and
// realloc only when it is the data of a block in the live list: a block
// freed twice is recognised without reading memory that was given back.
//
// Sizes never wrap: a size whose block cannot be represented fails as out of
// memory.  Every failure leaves 12 (ENOMEM) in wz_errno.
//
// Built by: runtime/debug_alloc.cc.  Tested by:
// tests/runtime/debug_alloc_test.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "runtime/wz_base.h"

struct sf_block_header {
  sf_block_header* next;  // the next older block
  sf_block_header* prev;  // the next newer block, null for the list head
  const char* filename;   // source file of the allocation
  size_t datasize;        // bytes of data
  uint32_t lineno;        // source line of the allocation
  uint32_t prehunc;       // spare bytes between header and data, a multiple of 16
};

// Bytes from the block start to the data (with a prehunc of 0): the header
// and the guard word, rounded up to 16.
inline constexpr size_t SF_HEADER_SIZE = (sizeof(sf_block_header) + sizeof(uint32_t) + 15) & ~size_t{15};

inline constexpr uint32_t SF_GUARD_LIVE = 0x14235296;
inline constexpr uint32_t SF_GUARD_FREED = 0xEBDCAD69;
inline constexpr uchar SF_END_GUARD[4] = {0x68, 0x34, 0x7A, 0x15};
inline constexpr uchar SF_NEW_FILL = 0xA5;
inline constexpr uchar SF_FREED_FILL = 0x8F;

// The list and the counters are guarded by THR_LOCK_malloc.
extern sf_block_header* sf_malloc_root;  // newest block first
extern int32_t sf_malloc_count;          // live blocks
extern size_t sf_malloc_cur_memory;      // data bytes live now
extern size_t sf_malloc_max_memory;      // data bytes live at most
// Limit of the live data bytes; applies only while its high 32 bits are 0
// (all ones: no limit).
extern uint64_t sf_malloc_mem_limit;
extern int sf_malloc_quick;              // non-zero: no sanity walks, no fill patterns
extern uint32_t sf_malloc_prehunc;       // spare bytes before the data (rounded up to 16)
extern uint32_t sf_malloc_endhunc;       // spare bytes after the end guard
extern int sf_malloc_tampered;           // non-zero: _sanity resets a negative count
extern uchar* sf_min_adress;             // lowest data address handed out
extern uchar* sf_max_adress;             // highest data address handed out

// A size of 0 counts as 1.  WZ_ZERO_FILL zeroes the data, otherwise it is
// filled with 0xA5.  Failure: null; with WZ_REPORT or WZ_FATAL two messages
// 5 through wz_message; WZ_FATAL then ends the process with status 1.
void* _wzmalloc(size_t size, const char* file, uint32_t line, wz_flags flags);
// WZ_ALLOW_NULL: a null pointer is a plain _wzmalloc.  On failure
// WZ_KEEP_ON_ERROR returns the old data, WZ_FREE_ON_ERROR frees it.
void* _wzrealloc(void* ptr, size_t size, const char* file, uint32_t line, wz_flags flags);
// WZ_ALLOW_NULL: a null pointer is ignored.
void _wzfree(void* ptr, const char* file, uint32_t line, wz_flags flags);
void* _wz_memdup(const void* from, size_t length, const char* file, uint32_t line, wz_flags flags);
char* _wz_strdup(const char* from, const char* file, uint32_t line, wz_flags flags);
char* _wz_strdup_with_length(const char* from, size_t length, const char* file, uint32_t line,
                             wz_flags flags);

// Checks the guards of every live block: the number of damaged blocks, or 1
// when the list does not hold exactly sf_malloc_count blocks.
int _sanity(const char* file, uint32_t line);
// Reports the blocks not freed and the highest memory use on the stream
// (nothing when it is null).
void TERMINATE(FILE* file);

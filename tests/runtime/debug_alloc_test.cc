// The checking debug allocator: block layout and fill patterns, the sanity
// walk over deliberately damaged guards, refused pointers, the memory limit
// and the final report.  Damage is done only to the guard bytes, which lie
// inside the block the allocator took from the system heap.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/wz_debug_alloc.h"
#include "runtime/wz_error.h"
#include "runtime/wz_sys.h"
#include "tests/support/test_support.h"

namespace {

using Message = wz_test::ReportedMessage;

uchar* bytes_of(void* p) { return static_cast<uchar*>(p); }

// Reads the four bytes just before the data, which hold the front guard. memcpy takes them as a
// plain uint32_t in the machine's byte order, without a cast that would break the aliasing rules.
uint32_t guard_word(void* data) {
  uint32_t guard;
  memcpy(&guard, bytes_of(data) - 4, 4);
  return guard;
}

// Has to match the address format of the TERMINATE report character for character: "0x" and at
// least nine hex digits, padded with zeros. Longer addresses are not cut.
std::string hex_address(const void* p) {
  char text[64];
  snprintf(text, sizeof text, "0x%09lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
  return text;
}

// Matches the %p form used by the list report of _sanity, where glibc prints a null pointer as
// "(nil)".
std::string pointer_text(const void* p) {
  char text[64];
  snprintf(text, sizeof text, "%p", p);
  return text;
}

// What TERMINATE writes on a memory stream.
std::string terminate_report() {
  char* buffer = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&buffer, &size);
  TERMINATE(stream);
  // The stream must be closed before buffer and size are read, since open_memstream only brings
  // them up to date on a flush or close. The buffer then belongs to the caller, hence the free.
  fclose(stream);
  std::string text(buffer, size);
  free(buffer);
  return text;
}

// The allocator's state is global, so the tests are only independent if each one starts and ends
// with an empty list. SetUp refuses to run a test on top of blocks left by an earlier one, and
// TearDown checks that nothing stays behind.
class DebugAlloc : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { wz_init(); }
  void SetUp() override {
    ASSERT_EQ(sf_malloc_count, 0);
    // The peak is a high-water mark that would otherwise carry over from earlier tests and spoil
    // the exact values expected below.
    sf_malloc_max_memory = 0;
  }
  void TearDown() override {
    // The settings are put back before the checks, so a test that stopped early at a failed ASSERT
    // does not pass its limit or spare bytes on to the next one.
    sf_malloc_mem_limit = ~uint64_t{0};
    sf_malloc_quick = 0;
    sf_malloc_prehunc = 0;
    sf_malloc_endhunc = 0;
    sf_malloc_tampered = 0;
    EXPECT_EQ(sf_malloc_count, 0);
    EXPECT_EQ(sf_malloc_root, nullptr);
    EXPECT_EQ(sf_malloc_cur_memory, 0u);
  }

  wz_test::MessageLog log_;
  // A reference into log_, so it shows messages as they arrive and is empty again after
  // log_.clear(). It must stay declared after log_, because members are initialized in that order.
  const std::vector<Message>& messages = log_.messages();
};

TEST_F(DebugAlloc, BlocksCarryGuardsAndFillPatterns) {
  struct Spare {
    // Extra bytes asked for before and after the data. The pair 5 and 3 is not a multiple of 16,
    // yet the data must still come out aligned to 16.
    uint32_t prehunc, endhunc;
  } spares[] = {{0, 0}, {16, 8}, {5, 3}};
  for (const Spare& spare : spares) {
    sf_malloc_prehunc = spare.prehunc;
    sf_malloc_endhunc = spare.endhunc;
    std::vector<std::pair<void*, size_t>> blocks;
    size_t total = 0;
    for (size_t size : {1u, 10u, 16u, 1000u}) {
      for (wz_flags flags : {0, WZ_ZERO_FILL}) {
        SCOPED_TRACE(testing::Message() << spare.prehunc << " " << size << " " << flags);
        void* data = _wzmalloc(size, "layout.cc", 10, flags);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % 16, 0u);
        EXPECT_EQ(guard_word(data), 0x14235296u);
        // Compared byte by byte because the end guard follows the data directly at whatever offset
        // that gives: for a size of 10 it lies at offsets 10 to 13.
        const uchar end_guard[4] = {0x68, 0x34, 0x7A, 0x15};
        EXPECT_EQ(memcmp(bytes_of(data) + size, end_guard, 4), 0);
        const uchar fill = flags ? 0 : 0xA5;
        for (size_t i = 0; i < size; i++) ASSERT_EQ(bytes_of(data)[i], fill) << i;
        EXPECT_GE(bytes_of(data), sf_min_adress);
        EXPECT_LE(bytes_of(data), sf_max_adress);
        total += size;
        blocks.emplace_back(data, size);
      }
    }
    EXPECT_EQ(sf_malloc_count, 8);
    // Only the requested sizes count, not guards or spare bytes: 2 * (1 + 10 + 16 + 1000) = 2054
    // for the eight blocks.
    EXPECT_EQ(sf_malloc_cur_memory, total);
    EXPECT_EQ(_sanity("layout.cc", 20), 0);
    // The spare bytes may change while blocks live.
    sf_malloc_prehunc = 32;
    testing::internal::CaptureStderr();
    // These blocks were laid out with 0, 16 or 5 spare bytes in front while the setting now says
    // 32. A free that worked out the block's start from the current setting would miss it, and the
    // empty error output shows that this does not happen.
    for (auto [data, size] : blocks) _wzfree(data, "layout.cc", 30, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Holds in all three rounds, as each one frees everything and then climbs to the same 2054
    // bytes.
    EXPECT_EQ(sf_malloc_max_memory, total);
  }
  // A size of 0 takes one byte; quick mode allocates and frees all the same.
  void* zero = _wzmalloc(0, "layout.cc", 40, 0);
  EXPECT_EQ(sf_malloc_cur_memory, 1u);
  sf_malloc_quick = 1;
  void* quick = _wzmalloc(24, "layout.cc", 41, 0);
  EXPECT_EQ(guard_word(quick), 0x14235296u);
  _wzfree(quick, "layout.cc", 42, 0);
  sf_malloc_quick = 0;
  _wzfree(zero, "layout.cc", 43, 0);
}

TEST_F(DebugAlloc, SanityFindsOverrunsAndUnderruns) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(_sanity("check.cc", 1), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  void* a = _wzmalloc(10, "alloc.cc", 42, 0);
  void* b = _wzmalloc(20, "alloc.cc", 43, 0);
  void* c = _wzmalloc(30, "alloc.cc", 44, 0);
  // The damage is done with XOR, so repeating the same XOR later restores the guards exactly. That
  // has to happen before the blocks are freed, or the frees would not be silent.
  uchar* after_a = bytes_of(a) + 10;   // first end guard byte
  uchar* before_b = bytes_of(b) - 1;   // last byte of the guard word
  uchar* after_c = bytes_of(c) + 33;   // last end guard byte
  uchar* before_c = bytes_of(c) - 4;   // first byte of the guard word
  *after_a ^= 0xFF;
  *before_b ^= 0xFF;
  *after_c ^= 0x01;
  *before_c ^= 0x01;

  testing::internal::CaptureStderr();
  // The result counts damaged blocks, not damaged guards: c is hit on both sides and gives two
  // messages but counts once, so four messages go with a result of 3. The walk runs from the
  // newest block to the oldest and tests the front guard before the end guard.
  EXPECT_EQ(_sanity("check.cc", 7), 3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error: Memory allocated at alloc.cc:44 was underrun, discovered at check.cc:7\n"
            "Error: Memory allocated at alloc.cc:44 was overrun, discovered at 'check.cc:7'\n"
            "Error: Memory allocated at alloc.cc:43 was underrun, discovered at check.cc:7\n"
            "Error: Memory allocated at alloc.cc:42 was overrun, discovered at 'check.cc:7'\n");

  // Every allocation checks the list first.
  testing::internal::CaptureStderr();
  // The damage is still in place here, so the check made by the allocation reports it at the
  // allocation's own file and line. The allocation goes through all the same, and d is freed with
  // the others below.
  void* d = _wzmalloc(1, "alloc.cc", 50, 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("alloc.cc:42 was overrun, discovered at 'alloc.cc:50'"),
            std::string::npos);

  *after_a ^= 0xFF;
  *before_b ^= 0xFF;
  *after_c ^= 0x01;
  *before_c ^= 0x01;
  testing::internal::CaptureStderr();
  EXPECT_EQ(_sanity("check.cc", 8), 0);
  for (void* p : {a, b, c, d}) _wzfree(p, "alloc.cc", 60, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(DebugAlloc, SanityReportsABrokenList) {
  void* a = _wzmalloc(8, "list.cc", 1, 0);
  // With a single live block the root is that block, so the expected texts can name it as the
  // place where the walk stopped.
  const std::string root = pointer_text(sf_malloc_root);
  struct Case {
    int32_t count;
    int tampered;
    // "count" is what remains of the counter when the walk ends and "irem" is the block it stopped
    // at. With a counter of 2 and one block, the walk uses up one, leaves 1 and runs into the null
    // end. With 0 or -3 it takes no step and still stands at the root.
    std::string tail;  // after "root=..."
  } cases[] = {
      {2, 0, ",count=1,irem=(nil)\n"},                            // list shorter than counted
      {0, 0, ",count=0,irem=" + root + "\n"},                     // list longer than counted
      {-3, 0, ",count=-3,irem=" + root + "\n"},                   // negative count
      {-3, 1, ",count=0,irem=" + root + "\n"},                    // tampered: reset to 0, still too short
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    sf_malloc_count = c.count;
    sf_malloc_tampered = c.tampered;
    testing::internal::CaptureStderr();
    EXPECT_EQ(_sanity("list.cc", 9), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: Safemalloc link list destroyed, discovered at 'list.cc:9'\nroot=" + root + c.tail);
  }
  // The cases forged the counter, and the last one left it at 0. It must be 1 again for the one
  // live block, so that the free brings it to the 0 that TearDown expects.
  sf_malloc_count = 1;
  sf_malloc_tampered = 0;
  _wzfree(a, "list.cc", 10, 0);

  // On an empty list a tampered negative count is repaired silently.
  sf_malloc_count = -3;
  sf_malloc_tampered = 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(_sanity("list.cc", 11), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The repair sets the counter to 0, which agrees with the empty list, so there is nothing to
  // report.
  EXPECT_EQ(sf_malloc_count, 0);
}

TEST_F(DebugAlloc, RefusesPointersItDidNotHandOut) {
  void* a = _wzmalloc(64, "bad.cc", 1, 0);
  void* b = _wzmalloc(64, "bad.cc", 2, 0);
  // Sixteen bytes into the lower block is aligned and still below the higher block, so it passes
  // the alignment and range checks. Only the search of the list can refuse it.
  void* lower = a < b ? a : b;
  // No allocation through the allocator succeeds after this block is freed, so its address cannot
  // get back into the list while the cases run.
  void* freed = _wzmalloc(64, "bad.cc", 3, 0);
  _wzfree(freed, "bad.cc", 4, 0);
  // A multiple of 8, so it gets past the alignment check that stops a + 4 and is refused for its
  // range instead.
  void* out_of_range = reinterpret_cast<void*>(uintptr_t{8});

  struct Case {
    bool realloc;
    void* ptr;
    wz_flags flags;
    std::string printed;
  } cases[] = {
      {false, nullptr, 0, "Error: Freeing NULL pointer at line 3, 'bad.cc'\n"},
      {false, nullptr, WZ_ALLOW_NULL, ""},
      {false, bytes_of(a) + 1, 0, "Error: Freeing wrong aligned pointer at line 3, 'bad.cc'\n"},
      {false, bytes_of(a) + 4, 0, "Error: Freeing wrong aligned pointer at line 3, 'bad.cc'\n"},
      {false, out_of_range, 0, "Error: Freeing pointer out of range at line 3, 'bad.cc'\n"},
      {false, bytes_of(lower) + 16, 0, "Error: Freeing unallocated data at line 3, 'bad.cc'\n"},
      {false, freed, 0, "Error: Freeing unallocated data at line 3, 'bad.cc'\n"},  // a double free
      {true, nullptr, 0, "Error: Reallocating NULL pointer at line 3, 'bad.cc'\n"},
      {true, bytes_of(a) + 1, 0, "Error: Reallocating wrong aligned pointer at line 3, 'bad.cc'\n"},
      {true, out_of_range, 0, "Error: Reallocating pointer out of range at line 3, 'bad.cc'\n"},
      {true, freed, 0, "Error: Reallocating unallocated data at line 3, 'bad.cc'\n"},
      {true, bytes_of(lower) + 16, WZ_FREE_ON_ERROR, "Error: Reallocating unallocated data at line 3, 'bad.cc'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printed);
    testing::internal::CaptureStderr();
    if (c.realloc)
      EXPECT_EQ(_wzrealloc(c.ptr, 100, "bad.cc", 3, c.flags), nullptr);
    else
      _wzfree(c.ptr, "bad.cc", 3, c.flags);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.printed);
    // A refused pointer must change nothing: both 64-byte blocks stay counted, even in the case
    // with WZ_FREE_ON_ERROR.
    EXPECT_EQ(sf_malloc_count, 2);
    EXPECT_EQ(sf_malloc_cur_memory, 128u);
  }
  _wzfree(a, "bad.cc", 5, 0);
  _wzfree(b, "bad.cc", 6, 0);
}

TEST_F(DebugAlloc, ReallocCopiesAndFrees) {
  auto* p = static_cast<char*>(_wzmalloc(10, "re.cc", 1, 0));
  memcpy(p, "0123456789", 10);
  auto* grown = static_cast<char*>(_wzrealloc(p, 20, "re.cc", 2, 0));
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(std::string(grown, 10), "0123456789");
  // The bytes beyond the old 10 are not copied from anywhere and keep the fill pattern of a new
  // block.
  for (int i = 10; i < 20; i++) EXPECT_EQ(static_cast<uchar>(grown[i]), 0xA5);
  EXPECT_EQ(sf_malloc_count, 1);
  EXPECT_EQ(sf_malloc_cur_memory, 20u);
  // The new block is taken before the old one is released, so the peak is 10 + 20 = 30. Anyone
  // setting a memory limit has to allow for both.
  EXPECT_EQ(sf_malloc_max_memory, 30u);  // both lived during the copy

  auto* shrunk = static_cast<char*>(_wzrealloc(grown, 4, "re.cc", 3, 0));
  EXPECT_EQ(std::string(shrunk, 4), "0123");
  EXPECT_EQ(sf_malloc_cur_memory, 4u);
  // A new size of 0 gives a live block of one byte, not a free, so the first character survives
  // and the result must still be freed.
  auto* tiny = static_cast<char*>(_wzrealloc(shrunk, 0, "re.cc", 4, 0));
  ASSERT_NE(tiny, nullptr);
  EXPECT_EQ(tiny[0], '0');
  EXPECT_EQ(sf_malloc_cur_memory, 1u);
  EXPECT_EQ(_sanity("re.cc", 5), 0);
  _wzfree(tiny, "re.cc", 6, 0);

  // With WZ_ALLOW_NULL a null pointer makes this a plain allocation; without the flag the same
  // call is refused with a message.
  void* fresh = _wzrealloc(nullptr, 8, "re.cc", 7, WZ_ALLOW_NULL);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(sf_malloc_cur_memory, 8u);
  _wzfree(fresh, "re.cc", 8, 0);
}

TEST_F(DebugAlloc, FailedReallocKeepsOrFreesTheOldBlock) {
  sf_malloc_mem_limit = 100;
  struct Case {
    // The flags decide what a failed reallocation does with the old block: by default it returns
    // null and the caller still owns the block, WZ_KEEP_ON_ERROR returns the old pointer, and
    // WZ_FREE_ON_ERROR releases it, so p must not be touched afterwards.
    wz_flags flags;
    bool returns_old;
    bool old_stays;
  } cases[] = {
      {0, false, true},
      {WZ_KEEP_ON_ERROR, true, true},
      {WZ_FREE_ON_ERROR, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    auto* p = static_cast<char*>(_wzmalloc(10, "re.cc", 1, 0));
    memcpy(p, "abcdefghij", 10);
    // Cleared first, so that the ENOMEM checked below can only come from this call.
    wz_errno = 0;
    void* result = _wzrealloc(p, 200, "re.cc", 2, c.flags);
    EXPECT_EQ(result, c.returns_old ? p : nullptr);
    EXPECT_EQ(wz_errno, ENOMEM);
    EXPECT_EQ(sf_malloc_count, c.old_stays ? 1 : 0);
    if (c.old_stays) {
      EXPECT_EQ(std::string(p, 10), "abcdefghij");
      _wzfree(p, "re.cc", 3, 0);
    }
  }
  EXPECT_TRUE(messages.empty());
}

TEST_F(DebugAlloc, MemoryLimitAndImpossibleSizes) {
  sf_malloc_mem_limit = 100;
  void* first = _wzmalloc(60, "lim.cc", 10, 0);
  ASSERT_NE(first, nullptr);
  void* exact = _wzmalloc(40, "lim.cc", 10, 0);  // up to the limit is fine
  ASSERT_NE(exact, nullptr);
  // Besides testing the limit, this block raises the peak to 60 + 40 = 100. That peak is the
  // figure the messages below print, although only the 60 bytes of first are held by then.
  _wzfree(exact, "lim.cc", 10, 0);

  struct Case {
    // Sizes close to SIZE_MAX would wrap to a small number once the allocator's own bytes are
    // added, so they have to fail even with no limit set. The "k" figures are rounded up without
    // wrapping: 60 gives 1k, 2000 gives 2k and SIZE_MAX gives 2^54k.
    size_t size;
    uint64_t limit;
    wz_flags flags;
    std::vector<Message> reported;
  } cases[] = {
      {60, 100, 0, {}},
      {60, 100, WZ_REPORT,
       {{5, "Out of memory at line 11, 'lim.cc'", 36}, {5, "needed 60 byte (1k), memory in use: 100 bytes (1k)", 36}}},
      {2000, 1000, WZ_REPORT,
       {{5, "Out of memory at line 11, 'lim.cc'", 36}, {5, "needed 2000 byte (2k), memory in use: 100 bytes (1k)", 36}}},
      {SIZE_MAX, ~uint64_t{0}, 0, {}},
      {SIZE_MAX - 20, ~uint64_t{0}, 0, {}},
      {SIZE_MAX, ~uint64_t{0}, WZ_REPORT,
       {{5, "Out of memory at line 11, 'lim.cc'", 36},
        {5, "needed 18446744073709551615 byte (18014398509481984k), memory in use: 100 bytes (1k)", 36}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " " << c.flags);
    sf_malloc_mem_limit = c.limit;
    log_.clear();
    wz_errno = 0;
    EXPECT_EQ(_wzmalloc(c.size, "lim.cc", 11, c.flags), nullptr);
    EXPECT_EQ(wz_errno, ENOMEM);
    EXPECT_EQ(messages, c.reported);
    EXPECT_EQ(sf_malloc_count, 1);
  }
  // Room for the terminator would make the length wrap to 0, and a size of 0 is otherwise a valid
  // request for one byte. The call must fail before anything is copied.
  EXPECT_EQ(_wz_strdup_with_length("x", SIZE_MAX, "lim.cc", 12, 0), nullptr);
  EXPECT_EQ(wz_errno, ENOMEM);

  // A limit with any of its high 32 bits set is no limit.
  sf_malloc_mem_limit = (uint64_t{1} << 32) | 10;
  // The low half of this limit is 10, which would refuse 60 bytes if it were looked at alone.
  void* second = _wzmalloc(60, "lim.cc", 13, 0);
  EXPECT_NE(second, nullptr);
  _wzfree(second, "lim.cc", 14, 0);
  _wzfree(first, "lim.cc", 15, 0);
}

// Stands in the ordinary error hook. If a fatal failure went there, this text would take the place
// of the expected message and the match would fail.
int wrong_hook(int, const char*, int) {
  fputs("wrong hook\n", stderr);
  return 0;
}

TEST_F(DebugAlloc, FatalFailureEndsTheProcess) {
  // In this style the child runs the test program afresh instead of continuing from a bare fork.
  // The hooks are set inside the child's statement, so the parent keeps its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        error_handler_hook = wrong_hook;
        fatal_error_handler_hook = wz_message_no_curses;
        _wzmalloc(SIZE_MAX, "fatal.cc", 5, WZ_FATAL);
      },
      testing::ExitedWithCode(1), "\aOut of memory at line 5, 'fatal.cc'\n\aneeded [0-9]+ byte");
}

TEST_F(DebugAlloc, TerminateReportsWhatWasNotFreed) {
  void* a = _wzmalloc(10, "t.cc", 1, 0);
  char* b = _wz_strdup("hello", "t.cc", 22, 0);
  EXPECT_STREQ(b, "hello");
  // The newest block comes first, and "hello" takes 6 bytes with its terminator, so the total is 6
  // + 10 = 16. The report frees nothing: both blocks are still live and are released below.
  EXPECT_EQ(terminate_report(),
            "Warning: Not freed memory segments: 2\n"
            "Warning: Memory that was not free'ed (16 bytes):\n"
            "\t     6 bytes at " + hex_address(b) + ", allocated at line   22 in 't.cc'\n"
            "\t    10 bytes at " + hex_address(a) + ", allocated at line    1 in 't.cc'\n"
            "Maximum memory usage: 16 bytes (1k)\n");
  _wzfree(a, "t.cc", 3, 0);
  _wzfree(b, "t.cc", 4, 0);
  // With nothing left the warnings disappear, but the peak of 16 bytes stays.
  EXPECT_EQ(terminate_report(), "Maximum memory usage: 16 bytes (1k)\n");

  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  TERMINATE(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(DebugAlloc, CopiesGoThroughTheCheckedList) {
  char* part = _wz_strdup_with_length("abcdef", 3, "copy.cc", 1, 0);
  EXPECT_STREQ(part, "abc");
  // The data starts with a NUL byte, so the copy has to go by length. The zero fill must not wipe
  // it either.
  void* raw = _wz_memdup("\0\1\2", 3, "copy.cc", 2, WZ_ZERO_FILL);
  EXPECT_EQ(memcmp(raw, "\0\1\2", 3), 0);
  // Three characters and a terminator make 4 bytes, and the raw copy adds 3.
  EXPECT_EQ(sf_malloc_cur_memory, 7u);
  EXPECT_EQ(_sanity("copy.cc", 3), 0);
  _wzfree(part, "copy.cc", 4, 0);
  _wzfree(raw, "copy.cc", 5, 0);
}

TEST_F(DebugAlloc, ThreadsShareTheListSafely) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([t] {
      std::vector<void*> live;
      for (int i = 0; i < 300; i++) {
        // Sizes run from 1 to 200 and differ between threads. Each allocation also walks the
        // shared list while the other threads are changing it.
        live.push_back(_wzmalloc(static_cast<size_t>(1 + (i * 13 + t) % 200), "mt.cc", 1, 0));
        if (i % 3 == 2) {
          // Frees the thread's oldest block, which usually lies deep in the list below newer
          // blocks of all threads. Each thread frees 100 blocks this way and has 200 left for the
          // loop at the end.
          _wzfree(live.front(), "mt.cc", 2, 0);
          live.erase(live.begin());
        }
      }
      for (void* p : live) _wzfree(p, "mt.cc", 3, 0);
    });
  }
  // All threads must have finished before the list is checked. A lost update to the counters would
  // show up here or in TearDown, which expects them to be back at 0.
  for (auto& th : threads) th.join();
  EXPECT_EQ(_sanity("mt.cc", 4), 0);
}

}  // namespace

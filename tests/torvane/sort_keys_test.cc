// The external key sort on keys of its own: the sizing of the buffer and
// the run array (the worked numbers, and bounds that do not fit 32 bits),
// keys sorted in memory, with one spill and with merge passes against
// std::sort, the grouping of one merge pass, run files past 4 GiB, and the
// failures of its sources, sinks, memory and temporary files.
#include "programs/torvane/sort_keys.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "programs/torvane/torvane.h"
#include "runtime/wz_sys.h"
#include "tests/support/test_support.h"

namespace {

class RuntimeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(wz_init(), 0);
    wz_progname = "torvane";
  }
};
[[maybe_unused]] ::testing::Environment* const runtime_environment =
    ::testing::AddGlobalTestEnvironment(new RuntimeEnvironment);

// The keys a sort reads and what it writes, for the callbacks (which
// leave their argument unused).
struct Source {
  std::vector<std::string> keys;
  size_t next = 0;
  size_t fail_at = SIZE_MAX;  // key_read returns 1 here
  size_t write_fail_at = SIZE_MAX;
  std::vector<std::string> written;
  int locked = 0;
};
Source source;
uint32_t source_key_length = 0;

int read_key(void*, uchar* key) {
  if (source.next == source.fail_at) return 1;
  if (source.next == source.keys.size()) return -1;
  memcpy(key, source.keys[source.next++].data(), source_key_length);
  return 0;
}

int write_key(void*, const uchar* key) {
  if (source.written.size() == source.write_fail_at) return 1;
  source.written.emplace_back(reinterpret_cast<const char*>(key), source_key_length);
  return 0;
}

int compare_keys(void*, const void* a, const void* b) {
  return memcmp(*static_cast<uchar* const*>(a), *static_cast<uchar* const*>(b),
                source_key_length);
}

void lock_in_memory() { source.locked++; }

// Where the sort's messages go: the process's streams, as outside a run.
torvane_job* messages() {
  static torvane_job job;
  static const torvane_run run{stdout, stderr, {}};
  start_job(&job, &run, "", torvane_options{});
  return &job;
}

key_sort_param param_for(uint32_t key_length, uint32_t max_keys) {
  source_key_length = key_length;
  const key_sort_param param{key_length, max_keys, compare_keys, read_key, write_key,
                             lock_in_memory, nullptr, messages()};
  return param;
}

struct SortRun {
  int result;
  std::string out;
  std::string err;
};

SortRun run_sort(const key_sort_param& param, uint32_t sort_buffer, bool no_messages = false) {
  wz_test::CaptureFd out(1), err(2);
  SortRun run;
  run.result = _create_index_by_sort(&param, no_messages, sort_buffer);
  fflush(stdout);
  run.out = out.finish();
  run.err = err.finish();
  return run;
}

std::vector<std::string> random_keys(size_t count, uint32_t key_length, uint32_t distinct,
                                     uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<std::string> keys(count);
  for (auto& key : keys) {
    uint32_t value = static_cast<uint32_t>(gen() % distinct);
    key.assign(key_length, '\0');
    // Big-endian, so that the byte order is the value order; the rest of
    // the key is noise that equal values share.
    for (uint32_t i = 0; i < 4 && i < key_length; i++)
      key[i] = static_cast<char>(value >> (24 - 8 * i));
    for (uint32_t i = 4; i < key_length; i++) key[i] = static_cast<char>((value * 31 + i) & 0xFF);
  }
  return keys;
}

TEST(SortKeysTest, BufferSizing) {
  struct Case {
    uint64_t memory;
    uint32_t key_length, max_keys;
    bool fits;
    uint32_t keys, runs;
  };
  const Case cases[] = {
      // All keys in memory: (12 + 4) x 100 = 1600 < 4088.
      {4088, 12, 99, true, 100, 1},
      // Not below the memory: sized in runs.
      {1600, 12, 99, true, 97, 2},
      {4088, 1000, 9, true, 3, 5},
      {4088, 1000, 100, false, 0, 0},
      {2097144, 20, 1000000, true, 87369, 12},
      // A fixed table of 50,000 rows of 10 bytes, one 10-byte key with
      // 4-byte pointers: 50,001 keys at most, in what --sort_buffer_size=16392
      // leaves (the option takes 8 bytes off); 20,000 rows in 4104 - 8.
      {16384, 14, 50001, true, 828, 61},
      {4096, 14, 20001, false, 0, 0},
      // Bounds whose product (key length + 4) x (max keys + 1) wraps in 32
      // bits to a small number, which would keep every key in memory.
      {2097144, 3, UINT32_MAX, true, 237617, 18076},
      {2097144, 12, 0x40000000u, true, 117345, 9151},
      // The largest buffer.
      {0xFFFFFFFFu, 3, UINT32_MAX, true, 613566729, 8},
      {0xFFFFFFFFu, 275, 0x40000000u, true, 15394141, 70},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.memory << " bytes, key " << c.key_length << ", "
                                    << c.max_keys << " keys");
    uint32_t keys = 0, runs = 0;
    ASSERT_EQ(sort_buffer_keys(c.memory, c.key_length, c.max_keys, &keys, &runs), c.fits);
    if (!c.fits) continue;
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(runs, c.runs);
  }
}

// The worked numbers as the sort prints them, and the raise of a small
// buffer to the smallest one.
TEST(SortKeysTest, SizingAsPrinted) {
  struct Case {
    uint32_t sort_buffer, key_length, keys;
    int result;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {4088, 12, 99, 0,
       "  - Searching for keys, allocating buffer for 100 keys\n  - Dumping 99 keys\n", ""},
      {100, 1000, 9, 0,
       "  - Searching for keys, allocating buffer for 3 keys\n"
       "  - Last merge and dumping keys\n",
       ""},
      {4088, 1000, 100, -1, "", "torvane: error: Sortbuffer to small\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sort_buffer << " bytes, key " << c.key_length);
    source = Source{};
    source.keys = random_keys(c.keys, c.key_length, 1000, c.keys);
    const SortRun run = run_sort(param_for(c.key_length, c.keys), c.sort_buffer);
    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(source.locked, c.result ? 0 : 1);
    if (c.result) continue;
    std::vector<std::string> expected = source.keys;
    std::sort(expected.begin(), expected.end());
    EXPECT_TRUE(source.written == expected);
  }
}

// Keys of several shapes at buffers that keep them in memory, spill once
// or need merge passes: the sort writes what std::sort gives.
TEST(SortKeysTest, KeysInOrder) {
  constexpr uint32_t kKeyLength = 12;
  constexpr size_t kCount = 20000;
  std::vector<std::pair<std::string, std::vector<std::string>>> shapes;
  shapes.emplace_back("random with duplicates", random_keys(kCount, kKeyLength, 5000, 1));
  shapes.emplace_back("all equal", random_keys(kCount, kKeyLength, 1, 2));
  std::vector<std::string> sorted = random_keys(kCount, kKeyLength, UINT32_MAX, 3);
  std::sort(sorted.begin(), sorted.end());
  shapes.emplace_back("sorted", sorted);
  std::reverse(sorted.begin(), sorted.end());
  shapes.emplace_back("reversed", sorted);

  struct Buffer {
    uint32_t size;
    const char* last_lines;
  };
  // (12 + 4) x 20001 = 320016 bytes keep every key; 200000 bytes spill
  // once (12497 keys per buffer: two runs); 8192 bytes make 46 runs of 442
  // keys, merged into 3 by one pass and then into the sink.
  const Buffer buffers[] = {
      {320017, "  - Dumping 20000 keys\n"},
      {200000, "  - Last merge and dumping keys\n"},
      {8192, "  - Merging 20000 keys\n  - Last merge and dumping keys\n"},
  };
  for (const auto& [name, keys] : shapes) {
    for (const Buffer& buffer : buffers) {
      SCOPED_TRACE(name + ", " + std::to_string(buffer.size) + " bytes");
      source = Source{};
      source.keys = keys;
      const SortRun run = run_sort(param_for(kKeyLength, kCount), buffer.size);
      ASSERT_EQ(run.result, 0) << run.err;
      EXPECT_EQ(run.out.substr(run.out.find('\n') + 1), buffer.last_lines);
      std::vector<std::string> expected = keys;
      std::sort(expected.begin(), expected.end());
      EXPECT_TRUE(source.written == expected);
    }
  }
}

// The steps on 32 runs: every spilled run holds keys per buffer - 1 keys
// and the last one the rest; one pass merges runs 0-14 and 15-31 into two
// runs, which the final merge writes in order.
TEST(SortKeysTest, OneMergePassLeavesTwoRuns) {
  constexpr uint32_t kKeyLength = 8;
  key_sort_param param = param_for(kKeyLength, 0);
  key_sort sort;
  // 4088 bytes for at most 13869 keys of 8 bytes: 200 keys per buffer and
  // 70 runs; 31 x 199 + 5 keys make 32 runs.
  param.max_keys = 13869;
  ASSERT_EQ(init_key_sort(&sort, &param, 4088), 0);
  ASSERT_EQ(sort.keys, 200u);
  ASSERT_EQ(sort.run_capacity, 70u);
  source = Source{};
  source.keys = random_keys(31 * 199 + 5, kKeyLength, 100000, 7);
  ASSERT_EQ(find_all_keys(&sort), int64_t{31 * 199 + 5});
  ASSERT_EQ(sort.last_run, 31u);
  for (uint32_t i = 0; i < 31; i++) EXPECT_EQ(sort.runs[i].keys_in_file, 199u) << i;
  EXPECT_EQ(sort.runs[31].keys_in_file, 5u);

  const uint64_t keys = (kKeyLength + 4) * uint64_t{sort.keys} / kKeyLength;
  ASSERT_EQ(merge_many_buff(&sort, keys), 0);
  ASSERT_EQ(sort.last_run, 1u);
  EXPECT_EQ(sort.runs[0].keys_in_file, 15u * 199);
  EXPECT_EQ(sort.runs[1].keys_in_file, 16u * 199 + 5);
  EXPECT_EQ(sort.runs[0].file_pos, 0);
  EXPECT_EQ(sort.runs[1].file_pos, wz_off_t{15 * 199 * kKeyLength});

  ASSERT_EQ(merge_index(&sort, keys, reinterpret_cast<uchar*>(sort.sort_keys)), 0);
  end_key_sort(&sort);
  std::vector<std::string> expected = source.keys;
  std::sort(expected.begin(), expected.end());
  EXPECT_TRUE(source.written == expected);
}

// 473 runs need two passes: the first makes 32 runs (31 groups of 15 from
// runs 0-14 to 450-464, then runs 465-472), the second, which reads the
// second file and writes the first one again, 2 (0-14 and 15-31).
TEST(SortKeysTest, TwoMergePasses) {
  constexpr uint32_t kKeyLength = 4;
  constexpr uint32_t kCount = 700000;
  key_sort_param param = param_for(kKeyLength, kCount);
  key_sort sort;
  ASSERT_EQ(init_key_sort(&sort, &param, 23200), 0);
  ASSERT_EQ(sort.keys, 1481u);
  source = Source{};
  source.keys = random_keys(kCount, kKeyLength, UINT32_MAX, 13);
  ASSERT_EQ(find_all_keys(&sort), int64_t{kCount});
  ASSERT_EQ(sort.last_run, 472u);
  const uint64_t keys = (kKeyLength + 4) * uint64_t{sort.keys} / kKeyLength;
  ASSERT_EQ(merge_many_buff(&sort, keys), 0);
  ASSERT_EQ(sort.last_run, 1u);
  EXPECT_EQ(sort.runs[0].keys_in_file, 225u * 1480);
  EXPECT_EQ(sort.runs[1].keys_in_file, kCount - 225u * 1480);
  ASSERT_EQ(merge_index(&sort, keys, reinterpret_cast<uchar*>(sort.sort_keys)), 0);
  end_key_sort(&sort);
  std::vector<std::string> expected = source.keys;
  std::sort(expected.begin(), expected.end());
  EXPECT_TRUE(source.written == expected);
}

// Runs that lie past 4 GiB of their file (a sparse file: the spill starts
// there) are read back from where they were written.
TEST(SortKeysTest, RunsPastFourGigabytes) {
  constexpr uint32_t kKeyLength = 16;
  key_sort_param param = param_for(kKeyLength, 5000);
  key_sort sort;
  ASSERT_EQ(init_key_sort(&sort, &param, 4088), 0);
  char name[WZ_NAME_LEN];
  sort.file.fd = opentemp(name);
  ASSERT_GE(sort.file.fd, 0);
  sort.file.end = (wz_off_t{5} << 30) + 3;
  if (ftruncate(sort.file.fd, sort.file.end)) GTEST_SKIP() << "no sparse file of 5 GiB here";
  source = Source{};
  source.keys = random_keys(5000, kKeyLength, 1000, 11);
  ASSERT_EQ(find_all_keys(&sort), 5000);
  ASSERT_GT(sort.last_run, 0u);
  EXPECT_GT(sort.runs[0].file_pos, wz_off_t{UINT32_MAX});
  const uint64_t keys = (kKeyLength + 4) * uint64_t{sort.keys} / kKeyLength;
  ASSERT_EQ(merge_many_buff(&sort, keys), 0);
  ASSERT_EQ(merge_index(&sort, keys, reinterpret_cast<uchar*>(sort.sort_keys)), 0);
  end_key_sort(&sort);
  std::vector<std::string> expected = source.keys;
  std::sort(expected.begin(), expected.end());
  EXPECT_TRUE(source.written == expected);
}

// What the sort does with nothing to sort and with sources, sinks and
// temporary files that fail.
TEST(SortKeysTest, EmptyAndFailing) {
  constexpr uint32_t kKeyLength = 8;
  const std::vector<std::string> keys = random_keys(3000, kKeyLength, 100000, 5);
  struct Case {
    std::string name;
    size_t count;           // keys the source has
    size_t fail_at;         // key_read fails here
    size_t write_fail_at;   // key_write fails here
    uint32_t max_keys;
    uint32_t sort_buffer;
    int result;
    size_t written;
  };
  const Case cases[] = {
      {"empty in memory", 0, SIZE_MAX, SIZE_MAX, 100, 4088, 0, 0},
      {"empty, sized for runs", 0, SIZE_MAX, SIZE_MAX, 3000, 4088, 0, 0},
      {"source fails at once", 3000, 0, SIZE_MAX, 3000, 4088, -1, 0},
      {"source fails after spills", 3000, 2500, SIZE_MAX, 3000, 4088, -1, 0},
      {"sink fails in memory", 100, SIZE_MAX, 50, 100, 4088, -1, 50},
      {"sink fails in the last merge", 3000, SIZE_MAX, 2000, 3000, 4088, -1, 2000},
      // More keys than the bound: the run array is full.
      {"more keys than the bound", 3000, SIZE_MAX, SIZE_MAX, 1000, 4088, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    source = Source{};
    source.keys.assign(keys.begin(), keys.begin() + static_cast<ptrdiff_t>(c.count));
    source.fail_at = c.fail_at;
    source.write_fail_at = c.write_fail_at;
    const SortRun run = run_sort(param_for(kKeyLength, c.max_keys), c.sort_buffer, true);
    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(source.written.size(), c.written);
  }
}

// A temporary file that cannot be made fails the sort with the runtime's
// message; one that can is gone from its folder at once.
TEST(SortKeysTest, TemporaryFiles) {
  wz_test::TempDir dir;
  const char* saved = getenv("TMPDIR");
  const std::string saved_value = saved ? saved : "";
  constexpr uint32_t kKeyLength = 8;

  setenv("TMPDIR", (dir.path() + "/missing").c_str(), 1);
  source = Source{};
  source.keys = random_keys(3000, kKeyLength, 100000, 9);
  SortRun run = run_sort(param_for(kKeyLength, 3000), 4088, true);
  EXPECT_EQ(run.result, -1);
  EXPECT_NE(run.err.find("Can't create/write to file '" + dir.path() + "/missing/ST"),
            std::string::npos)
      << run.err;

  setenv("TMPDIR", dir.path().c_str(), 1);
  char name[WZ_NAME_LEN];
  const int fd = opentemp(name);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(std::string(name).rfind(dir.path() + "/ST", 0), 0u) << name;
  EXPECT_NE(access(name, F_OK), 0);
  run_file file{fd, 0};
  closetemp(&file);
  EXPECT_EQ(file.fd, -1);
  EXPECT_EQ(wz_test::run_command("ls -A '" + dir.path() + "'"), "");

  if (saved)
    setenv("TMPDIR", saved_value.c_str(), 1);
  else
    unsetenv("TMPDIR");
}

}  // namespace

// The external key sort (the contract and the memory layout are in
// programs/torvane/sort_keys.h).
#include "programs/torvane/sort_keys.h"

#include <fcntl.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "programs/torvane/torvane.h"
#include "runtime/wz_alloc.h"
#include "runtime/wz_error.h"
#include "runtime/wz_file.h"
#include "runtime/wz_fsops.h"
#include "runtime/wz_iocache.h"
#include "runtime/wz_sort.h"

namespace {

// The sizes the sizing counts (a key's pointer, a run), whatever this
// machine's are: the printed counts depend on them.
constexpr uint64_t kSizingPointer = 4;
constexpr uint64_t kSizingRun = 24;
// Runs merged into one by a pass of merge_many_buff, and the most runs
// (their last index) the final merge takes.
constexpr uint32_t kMergeFanIn = 15;
constexpr uint32_t kMaxFinalRunIndex = 30;
// A pass merges groups of kMergeFanIn while at least this many runs (less
// one) follow the group's start, then the 8 to 22 runs left as one.
constexpr uint32_t kLastGroupRuns = 22;

constexpr wz_flags kWriteFlags = WZ_ALL_OR_ERROR | WZ_REPORT | WZ_WAIT_IF_FULL;
constexpr wz_flags kReadFlags = WZ_ALL_OR_ERROR | WZ_REPORT;

// Writes what the write buffer holds at its place in `to`.  0 or 1.
int flush_keys(key_sort* sort, run_file* to) {
  if (!sort->out_used) return 0;
  const wz_off_t at = to->end - static_cast<wz_off_t>(sort->out_used);
  const size_t length = sort->out_used;
  sort->out_used = 0;
  return wz_pwrite(to->fd, sort->out, length, at, kWriteFlags) == WZ_IO_ERROR;
}

// Appends n bytes to `to` through the write buffer, which holds bytes of
// one file at a time: a writer flushes before it turns to another file.
int put_keys(key_sort* sort, run_file* to, const uchar* data, size_t n) {
  if (n > kRunWriteBuffer - sort->out_used) {
    if (flush_keys(sort, to)) return 1;
    if (n >= kRunWriteBuffer) {
      if (wz_pwrite(to->fd, data, n, to->end, kWriteFlags) == WZ_IO_ERROR) return 1;
      to->end += static_cast<wz_off_t>(n);
      return 0;
    }
  }
  memcpy(sort->out + sort->out_used, data, n);
  sort->out_used += n;
  to->end += static_cast<wz_off_t>(n);
  return 0;
}

int open_run_file(run_file* file) {
  char name[WZ_NAME_LEN];
  if ((file->fd = opentemp(name)) < 0) return 1;
  file->end = 0;
  return 0;
}

// Gives the memory of an exhausted run to a queued run whose memory lies
// just before or just after it, so that it refills with fewer, larger reads.
void give_memory(wz_queue* queue, const merge_run* gone, uint32_t key_length) {
  const uint64_t gone_bytes = uint64_t{gone->capacity} * key_length;
  for (uint32_t i = 1; i <= queue->count; i++) {
    auto* run = reinterpret_cast<merge_run*>(queue->items[i]);
    if (run->base + uint64_t{run->capacity} * key_length == gone->base) {
      run->capacity += gone->capacity;
      return;
    }
    if (run->base == gone->base + gone_bytes) {
      run->base = gone->base;
      run->capacity += gone->capacity;
      return;
    }
  }
}

}  // namespace

bool sort_buffer_keys(uint64_t memory, uint32_t key_length, uint32_t max_keys, uint32_t* keys,
                      uint32_t* runs) {
  const uint64_t key_size = uint64_t{key_length} + kSizingPointer;
  uint64_t run_count = 1;
  if (key_size * (uint64_t{max_keys} + 1) < memory) {
    *keys = max_keys + 1;  // below memory, which is at most 2^32 - 1 bytes
    *runs = 1;
    return true;
  }
  for (;;) {
    if (memory < run_count * kSizingRun) return false;
    const uint64_t fit = (memory - run_count * kSizingRun) / key_size;
    if (fit <= 1) return false;
    const uint64_t next = max_keys / (fit - 1) + 1;
    if (next == run_count) {
      *keys = static_cast<uint32_t>(fit);
      *runs = static_cast<uint32_t>(run_count);
      return true;
    }
    run_count = next;
  }
}

uchar** make_char_array(uint32_t count, uint32_t size, wz_flags flags) {
  const size_t bytes = size_t{count} * (sizeof(uchar*) + size);
  auto** pointers = static_cast<uchar**>(wz_malloc(bytes, flags));
  if (!pointers) return nullptr;
  uchar* slot = reinterpret_cast<uchar*>(pointers + count);
  for (uint32_t i = 0; i < count; i++, slot += size) pointers[i] = slot;
  return pointers;
}

int opentemp(char* name) {
  int fd = create_temp_file(name, nullptr, "ST", O_RDWR, WZ_REPORT);
  if (fd >= 0) wz_delete(name, WZ_REPORT | WZ_MSG_NO_INPUT);
  return fd;
}

void closetemp(run_file* file) {
  if (file->fd >= 0) wz_close(file->fd, WZ_REPORT);
  file->fd = -1;
}

int init_key_sort(key_sort* sort, const key_sort_param* param, uint64_t memory) {
  *sort = key_sort{};
  sort->param = param;
  memory = std::max(memory, kMinSortBuffer);
  for (;;) {
    if (!sort_buffer_keys(memory, param->key_length, param->max_keys, &sort->keys,
                          &sort->run_capacity))
      break;
    sort->sort_keys = make_char_array(sort->keys, param->key_length, 0);
    sort->runs = static_cast<merge_run*>(wz_malloc(size_t{sort->run_capacity} * sizeof(merge_run), 0));
    if (sort->sort_keys && sort->runs) return 0;
    wz_no_flags_free(sort->sort_keys);
    wz_no_flags_free(sort->runs);
    sort->sort_keys = nullptr;
    sort->runs = nullptr;
    // Three quarters of it, and the smallest size as the last try.
    const uint64_t tried = memory;
    memory = memory / 4 * 3;
    if (memory < kMinSortBuffer) {
      if (tried <= kMinSortBuffer) break;
      memory = kMinSortBuffer;
    }
  }
  print_error(param->job, "Sortbuffer to small");
  return -1;
}

void end_key_sort(key_sort* sort) {
  wz_no_flags_free(sort->sort_keys);
  wz_no_flags_free(sort->runs);
  wz_no_flags_free(sort->out);
  closetemp(&sort->file);
  sort->sort_keys = nullptr;
  sort->runs = nullptr;
  sort->out = nullptr;
}

int64_t find_all_keys(key_sort* sort) {
  const key_sort_param* param = sort->param;
  uchar** keys = sort->sort_keys;
  uint32_t slot = 0, written = 0;
  int got;
  while (!(got = param->key_read(param->arg, keys[slot]))) {
    if (++slot < sort->keys) continue;
    // The buffer is full: all but the last key read go out as a run, and
    // that key starts the next buffer.
    if (written == sort->run_capacity || write_keys(sort, slot - 1, written)) return -1;
    memcpy(keys[0], keys[slot - 1], param->key_length);
    written++;
    slot = 1;
  }
  if (got > 0) return -1;
  // What is left goes out as one more run once runs were spilled.
  if (written && (written == sort->run_capacity || write_keys(sort, slot, written))) return -1;
  sort->last_run = written;
  return int64_t{slot} + int64_t{written} * (sort->keys - 1);
}

int write_keys(key_sort* sort, uint32_t count, uint32_t run) {
  const uint32_t key_length = sort->param->key_length;
  qsort2(sort->sort_keys, count, sizeof(uchar*), sort->param->key_cmp, sort->param->arg);
  if (!sort->out && !(sort->out = static_cast<uchar*>(wz_malloc(kRunWriteBuffer, WZ_REPORT))))
    return 1;
  if (sort->file.fd < 0 && open_run_file(&sort->file)) return 1;
  merge_run& out = sort->runs[run];
  out.file_pos = sort->file.end;
  out.keys_in_file = count;
  for (uint32_t i = 0; i < count; i++)
    if (put_keys(sort, &sort->file, sort->sort_keys[i], key_length)) return 1;
  return flush_keys(sort, &sort->file);
}

int write_index(key_sort* sort, uint32_t count) {
  qsort2(sort->sort_keys, count, sizeof(uchar*), sort->param->key_cmp, sort->param->arg);
  for (uint32_t i = 0; i < count; i++)
    if (sort->param->key_write(sort->param->arg, sort->sort_keys[i])) return -1;
  return 0;
}

int merge_many_buff(key_sort* sort, uint64_t keys) {
  // A merge gives each of its runs at least one key of memory: a memory of
  // fewer than 31 keys (a small buffer of long keys) merges at most that
  // many runs at a time, in plain groups, until the final merge can take
  // them all.
  const bool small = keys <= kMaxFinalRunIndex;
  const uint32_t most_runs = small ? static_cast<uint32_t>(keys) : kMaxFinalRunIndex + 1;
  if (sort->last_run < most_runs) return 0;
  run_file other;
  if (open_run_file(&other)) return 1;
  uchar* memory = reinterpret_cast<uchar*>(sort->sort_keys);
  run_file* from = &sort->file;
  run_file* to = &other;
  int failed = 0;
  while (sort->last_run >= most_runs) {
    to->end = 0;
    uint32_t first = 0, merged = 0;
    if (small) {
      for (; first <= sort->last_run && !failed; first += most_runs)
        failed = merge_buffers(sort, keys, from, to, memory, &sort->runs[merged++], first,
                               std::min(first + most_runs - 1, sort->last_run));
    } else {
      for (; first + kLastGroupRuns <= sort->last_run && !failed; first += kMergeFanIn)
        failed = merge_buffers(sort, keys, from, to, memory, &sort->runs[merged++], first,
                               first + kMergeFanIn - 1);
      if (!failed)
        failed = merge_buffers(sort, keys, from, to, memory, &sort->runs[merged++], first,
                               sort->last_run);
    }
    if (failed) break;
    sort->last_run = merged - 1;
    std::swap(from, to);
  }
  // `from` holds the runs now.
  if (from != &sort->file) std::swap(sort->file, other);
  closetemp(&other);
  return failed ? 1 : 0;
}

int64_t read_to_buffer(const run_file* file, merge_run* run, uint32_t key_length) {
  const uint32_t count = std::min(run->capacity, run->keys_in_file);
  if (!count) return 0;
  const size_t bytes = size_t{count} * key_length;
  if (wz_pread(file->fd, run->base, bytes, run->file_pos, kReadFlags) == WZ_IO_ERROR) return -1;
  run->key = run->base;
  run->file_pos += static_cast<wz_off_t>(bytes);
  run->keys_in_file -= count;
  run->keys_in_memory = count;
  return static_cast<int64_t>(bytes);
}

int merge_buffers(key_sort* sort, uint64_t keys, const run_file* from, run_file* to, uchar* memory,
                  merge_run* out, uint32_t first, uint32_t last) {
  const key_sort_param* param = sort->param;
  const uint32_t key_length = param->key_length;
  const uint32_t capacity = static_cast<uint32_t>(keys / (last - first + 1));
  const wz_off_t start = to ? to->end : 0;
  wz_queue queue;
  if (init_queue(&queue, last - first + 1, offsetof(merge_run, key), false, param->key_cmp,
                 param->arg))
    return 1;
  int result = 0;
  uint64_t total = 0;
  uchar* free_memory = memory;
  for (uint32_t i = first; i <= last && !result; i++) {
    merge_run* run = &sort->runs[i];
    total += run->keys_in_file;
    run->base = free_memory;
    run->capacity = capacity;
    free_memory += uint64_t{capacity} * key_length;
    const int64_t got = read_to_buffer(from, run, key_length);
    if (got < 0) result = -1;
    if (got > 0) queue_insert(&queue, reinterpret_cast<uchar*>(run));
  }
  while (!result && queue.count > 1) {
    auto* top = reinterpret_cast<merge_run*>(queue.items[1]);
    if (to ? put_keys(sort, to, top->key, key_length) : param->key_write(param->arg, top->key)) {
      result = 1;
      break;
    }
    top->key += key_length;
    if (!--top->keys_in_memory) {
      const int64_t got = read_to_buffer(from, top, key_length);
      if (got < 0) {
        result = -1;
        break;
      }
      if (!got) {
        queue_remove(&queue, 0);
        give_memory(&queue, top, key_length);
        continue;
      }
    }
    _downheap(&queue, 1);
  }
  if (!result && queue.count) {
    // The last run takes the whole memory.
    auto* run = reinterpret_cast<merge_run*>(queue.items[1]);
    run->capacity = static_cast<uint32_t>(std::min<uint64_t>(keys, UINT32_MAX));
    run->base = memory;
    for (;;) {
      if (to) {
        if (put_keys(sort, to, run->key, size_t{run->keys_in_memory} * key_length)) result = 1;
      } else {
        for (uint32_t i = 0; i < run->keys_in_memory && !result; i++, run->key += key_length)
          if (param->key_write(param->arg, run->key)) result = 1;
      }
      if (result) break;
      const int64_t got = read_to_buffer(from, run, key_length);
      if (got <= 0) {
        result = static_cast<int>(got);
        break;
      }
    }
  }
  if (!result && to) result = flush_keys(sort, to);
  out->file_pos = start;
  out->keys_in_file = static_cast<uint32_t>(total);
  delete_queue(&queue);
  return result;
}

int merge_index(key_sort* sort, uint64_t keys, uchar* memory) {
  return merge_buffers(sort, keys, &sort->file, nullptr, memory, &sort->runs[0], 0,
                       sort->last_run)
             ? 1
             : 0;
}

int _create_index_by_sort(const key_sort_param* param, bool no_messages,
                          uint32_t sort_buffer_size) {
  FILE* out = param->job->out;
  key_sort sort;
  if (init_key_sort(&sort, param, sort_buffer_size)) return -1;
  param->lock_in_memory();
  if (!no_messages)
    fprintf(out, "  - Searching for keys, allocating buffer for %" PRIu32 " keys\n", sort.keys);
  int failed = 1;
  const int64_t records = find_all_keys(&sort);
  if (records >= 0) {
    if (!sort.last_run) {
      if (!no_messages) fprintf(out, "  - Dumping %lu keys\n", static_cast<unsigned long>(records));
      failed = write_index(&sort, static_cast<uint32_t>(records)) ? 1 : 0;
    } else {
      // The same memory counted in whole keys: merging needs no pointers.
      const uint64_t keys =
          (uint64_t{param->key_length} + kSizingPointer) * sort.keys / param->key_length;
      uchar* memory = reinterpret_cast<uchar*>(sort.sort_keys);
      if (sort.last_run > kMaxFinalRunIndex && !no_messages)
        fprintf(out, "  - Merging %lu keys\n", static_cast<unsigned long>(records));
      failed = merge_many_buff(&sort, keys);
      if (!failed) {
        if (!no_messages) fputs("  - Last merge and dumping keys\n", out);
        failed = merge_index(&sort, keys, memory);
      }
    }
  }
  end_key_sort(&sort);
  return failed ? -1 : 0;
}

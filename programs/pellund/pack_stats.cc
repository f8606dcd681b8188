// Column statistics and the cost estimate (see programs/pellund/pack_stats.h).
#include "programs/pellund/pack_stats.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>

#include "engine/nisam_maint.h"
#include "programs/pellund/table_group.h"
#include "runtime/wz_alloc.h"

namespace {

constexpr uint32_t kLongestZeroTested = 8;
constexpr uint32_t kHistogram = 8;
constexpr uint32_t kProgressEvery = 1000;
// Bits of a byte tree's description besides its entries: 8 smallest byte,
// 9 elements, 5 + 5 widths, and 7 to round up to a byte.
constexpr uint64_t kByteTreeFixedBits = 34;

// Whether a column of declared type `type` gathers the statistics that
// type `kind` packs by (plain columns gather all).
bool gathers(int32_t type, int32_t kind) { return type == FT_NORMAL || type == kind; }

// A value of only spaces: no byte of it is counted, and it ends no other
// value's zeros.
void count_empty(column_stats* column) {
  column->empty_rows++;
  column->zero_fill = 0;
}

// One run of spaces of a kind: its total, its histogram (runs of 0 to 7)
// and its longest run.
void count_run(uint32_t run, uint32_t* total, uint32_t* rows, uint32_t* longest) {
  *total += run;
  if (run < kHistogram) rows[run]++;
  *longest = std::max(*longest, run);
}

// Gathers one value (length bytes at start) into the column's statistics.
void count_value(column_stats* column, const uchar* start) {
  const uint32_t length = column->length;
  const uchar* end = start + length;

  if (column->value_buffer) {
    const uint32_t before = column->values.element_count;
    rb_tree_element* element = tree_insert(&column->values, start, 0, column);
    const bool is_new = element && column->values.element_count != before;
    const uint64_t used = static_cast<uint64_t>(column->value_end - column->value_buffer);
    if (!element || (is_new && used + length > tree_buff_length) ||
        (length == 1 && column->values.element_count > 1)) {
      drop_values(column);
    } else if (is_new) {
      memcpy(column->value_end, start, length);
      *element_key_pointer(element) = column->value_end;
      column->value_end += length;
    }
  }

  const int32_t type = column->field_type;
  if (gathers(type, FT_END_SPACE)) {
    const uchar* pos = end;
    while (pos > start && pos[-1] == ' ') pos--;
    if (pos == start) return count_empty(column);
    count_run(static_cast<uint32_t>(end - pos), &column->end_space_total, column->end_space_rows,
              &column->end_space_max);
    end = pos;
  }
  if (gathers(type, FT_PRE_SPACE)) {
    const uchar* pos = start;
    while (pos < end && *pos == ' ') pos++;
    if (pos == end) return count_empty(column);
    count_run(static_cast<uint32_t>(pos - start), &column->pre_space_total, column->pre_space_rows,
              &column->pre_space_max);
  }
  if (length <= kLongestZeroTested && gathers(type, FT_SKIP_ZERO)) {
    if (memcmp(start, zero_string, length) == 0) {
      column->zero_rows++;
      return;
    }
    // The encoder cuts the last zero_fill bytes of every value: keep only
    // as many as every non-zero value ends with.
    uint32_t zeros = 0;
    while (zeros < column->zero_fill && start[length - 1 - zeros] == 0) zeros++;
    column->zero_fill = zeros;
  }
  for (const uchar* pos = start; pos < end; pos++) column->byte_counts[*pos]++;
}

uint32_t count_of(const uchar* element) {
  uint32_t count;
  memcpy(&count, element, sizeof count);
  return count;
}

}  // namespace

column_stats* init_huff_count(isam_info* info, uint32_t records) {
  const isam_share* share = info->share;
  assert(share->base.blobs == 0);  // tables with blobs are refused before
  const uint32_t fields = share->base.fields;
  auto* columns = static_cast<column_stats*>(
      wz_malloc(sizeof(column_stats) * fields, WZ_ZERO_FILL | WZ_REPORT));
  if (!columns) return nullptr;
  for (uint32_t i = 0; i < fields; i++) {
    column_stats* column = &columns[i];
    column->length = share->fields[i].length;
    int32_t type = share->fields[i].type;
    // Types only compressed files carry are gathered as plain columns.
    if (type == FT_CONSTANT || type == FT_VALUE_LIST || type == FT_ALWAYS_ZERO) type = FT_NORMAL;
    column->field_type = type;
    if (column->length <= kLongestZeroTested && (type == FT_NORMAL || type == FT_SKIP_ZERO))
      column->zero_fill = column->length;
    init_tree(&column->values, 0, 0, -1, compare_tree, false, nullptr, nullptr);
    if (records) {
      column->value_buffer = column->value_end =
          static_cast<uchar*>(wz_malloc(column->length == 1 ? 2 : tree_buff_length, WZ_REPORT));
    }
  }
  return columns;
}

int get_statistic(table_group* group, column_stats* columns, const pack_report& report,
                  uint32_t* checksum) {
  const isam_share* share = group->tables[0]->share;
  const uint32_t record_length = share->base.record_length;
  const uint32_t fields = share->base.fields;
  // Zero-filled: a dynamic-row table's "always zero" column is stored
  // nowhere and its bytes are left as the buffer holds them.
  auto* record = static_cast<uchar*>(wz_malloc(record_length, WZ_ZERO_FILL | WZ_REPORT));
  if (!record) return 1;

  uint32_t crc = 0;
  uint32_t rows = 0;
  int error = 0;
  mrg_reset(group);
  for (int result; (result = mrg_rrnd(group, record)) >= 0;) {
    if (result > 0) continue;
    if (rows == UINT32_MAX) {
      error = 1;
      break;
    }
    rows++;
    crc ^= _nisam_checksum(record, record_length);
    const uchar* pos = record;
    for (uint32_t i = 0; i < fields; i++) {
      count_value(&columns[i], pos);
      pos += columns[i].length;
    }
    if (report.progress && rows % kProgressEvery == 0) {
      fprintf(report.out, "%lu\r", static_cast<unsigned long>(rows));
      fflush(report.out);
    }
  }
  if (report.progress) {
    fputs("            \r", report.out);
    fflush(report.out);
  }
  *checksum = crc;
  group->records = rows;
  wz_no_flags_free(record);
  return error;
}

uint64_t calc_packed_length(column_stats* column, bool with_tree_cost, wz_queue* queue) {
  assert(queue->capacity >= 256);
  uint32_t found = 0, first = 0, last = 0;
  for (uint32_t i = 0; i < 256; i++) {
    if (!column->byte_counts[i]) continue;
    if (!found) first = i;
    last = i;
    queue->items[++found] = reinterpret_cast<uchar*>(&column->byte_counts[i]);
  }
  if (!found) return 0;
  if (found == 1)  // a second leaf of count 0
    queue->items[++found] = reinterpret_cast<uchar*>(&column->byte_counts[first == 0 ? 1 : 0]);

  uint64_t bytes = 0;
  if (with_tree_cost) {
    bytes = ((found - 2) * uint64_t{max_bit(found - 1) + 2} +
             found * uint64_t{max_bit(last - first) + 1} + kByteTreeFixedBits) /
            8;
  }
  queue->count = found;
  for (uint32_t i = (found + 1) / 2; i > 0; i--) _downheap(queue, i);

  // The inner elements: only their counts, which is all the queue compares.
  uint32_t sums[256];
  uint64_t spare_bits = 0;
  for (uint32_t i = 0; i + 1 < found; i++) {
    const uchar* a = queue_remove(queue, 0);
    const uint64_t sum = uint64_t{count_of(a)} + count_of(queue->items[1]);
    sums[i] = static_cast<uint32_t>(std::min<uint64_t>(sum, UINT32_MAX));
    bytes += sum / 8;
    spare_bits += sum % 8;
    queue->items[1] = reinterpret_cast<uchar*>(&sums[i]);
    _downheap(queue, 1);
  }
  return bytes + (spare_bits + 7) / 8;
}

int compare_tree(void* arg, const void* a, const void* b) {
  const auto* column = static_cast<const column_stats*>(arg);
  const auto* x = static_cast<const uchar*>(a);
  const auto* y = static_cast<const uchar*>(b);
  for (uint32_t i = 0; i < column->length; i++)
    if (x[i] != y[i]) return static_cast<int>(x[i]) - static_cast<int>(y[i]);
  return 0;
}

int compare_huff_elements(void*, const void* a, const void* b) {
  const uint32_t x = count_of(static_cast<const uchar*>(a));
  const uint32_t y = count_of(static_cast<const uchar*>(b));
  return x < y ? -1 : x > y ? 1 : 0;
}

void drop_values(column_stats* column) {
  delete_tree(&column->values);
  wz_no_flags_free(column->value_buffer);
  column->value_buffer = column->value_end = nullptr;
}

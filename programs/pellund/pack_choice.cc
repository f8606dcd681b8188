// The choice of packing per column (see programs/pellund/pack_choice.h).
#include "programs/pellund/pack_choice.h"

#include <algorithm>
#include <cstdio>

#include "engine/nisam_maint.h"
#include "programs/pellund/huff_tree.h"

namespace {

constexpr uint32_t kHistogram = 8;
// The widest space count a field description can state (4 bits).
constexpr uint32_t kMaxCountBits = 15;
constexpr uchar kSpace = ' ';

// A tree is worth it only when it is smaller than coding the column's bytes.
// Frees the scratch tree; the column keeps its values only when it pays.
void choose_value_table(column_stats* column, wz_queue* queue) {
  if (column->value_end == column->value_buffer) {  // no row was read
    drop_values(column);
    return;
  }
  huffman_tree scratch{};
  const int failed = make_huff_tree(&scratch, column, queue);
  if (failed || scratch.description_bytes + scratch.coded_bytes >= column->packed_estimate) {
    drop_values(column);
  } else {
    column->field_type = scratch.symbol_count == 1 ? FT_CONSTANT : FT_VALUE_LIST;
    column->pack_flags = 0;
  }
  wz_no_flags_free(scratch.nodes);
  column->tree = nullptr;
}

// Zeros (the rows that are all zero bytes, or an empty table).  Returns
// whether the type is settled.
bool choose_zeros(column_stats* column, uint64_t rows, wz_queue* queue) {
  if (column->zero_rows == rows) {
    column->field_type = FT_ALWAYS_ZERO;
    column->packed_estimate = 0;
    column->byte_counts[0] = 0;
    return true;
  }
  const uint32_t length = column->length;
  const uint32_t saved_spaces = column->byte_counts[kSpace];
  // Without space packing every space is coded as a byte.
  column->byte_counts[kSpace] += column->end_space_total + column->pre_space_total +
                                 static_cast<uint32_t>(uint64_t{length} * column->empty_rows);
  const uint64_t skip_cost = calc_packed_length(column, false, queue) + rows / 8;
  const auto zero_bytes = static_cast<uint32_t>(uint64_t{length} * column->zero_rows);
  column->byte_counts[0] += zero_bytes;
  const uint64_t normal_cost = calc_packed_length(column, false, queue);
  if (skip_cost < normal_cost && length > 1) {
    column->field_type = FT_SKIP_ZERO;
    column->byte_counts[0] -= zero_bytes;
    column->packed_estimate = skip_cost - rows / 8;
    return true;  // the spaces stay counted as bytes
  }
  column->byte_counts[kSpace] = saved_spaces;  // the zero rows' bytes stay counted
  return false;
}

// All-space rows: one flag bit each when that is strictly cheaper, else
// priced as runs of the whole length on one side.  Returns whether they
// were priced as trailing runs.
bool choose_empty_rows(column_stats* column, uint64_t rows) {
  const uint32_t length = column->length;
  const uint64_t empty = column->empty_rows;
  const uint64_t longest = max_bit(std::max(column->end_space_max, column->pre_space_max));
  if (length > 2 &&
      empty + (rows - std::min(rows, empty)) * (longest + 1) < rows * max_bit(length)) {
    column->pack_flags |= ISAM_PACK_FLAG_SPACE;
    return false;
  }
  const auto spaces = static_cast<uint32_t>(uint64_t{length} * empty);
  const bool trailing = column->end_space_total != 0 || column->pre_space_total == 0;
  uint32_t* total = trailing ? &column->end_space_total : &column->pre_space_total;
  uint32_t* longest_run = trailing ? &column->end_space_max : &column->pre_space_max;
  uint32_t* histogram = trailing ? column->end_space_rows : column->pre_space_rows;
  *total += spaces;
  *longest_run = length;
  if (length < kHistogram) histogram[length] += column->empty_rows;
  return trailing;
}

struct choice_tally {
  uint32_t types[FT_LAST + 1] = {};
  uint32_t space_flag = 0;
  uint32_t zero_fill_flag = 0;
};

void choose_column(column_stats* column, uint32_t row_count, wz_queue* queue,
                   choice_tally* tally) {
  const uint64_t rows = row_count;
  column->field_type = FT_NORMAL;
  column->pack_flags = 0;

  bool settled = (column->zero_rows || rows == 0) && choose_zeros(column, rows, queue);
  if (!settled) {
    column->packed_estimate = calc_packed_length(column, false, queue);
    const bool empty_trailing = column->empty_rows && choose_empty_rows(column, rows);
    if (column->end_space_total) {
      // Leading spaces would be coded as bytes.
      column->byte_counts[kSpace] += column->pre_space_total;
      settled =
          test_space_compress(column, row_count, column->end_space_max, column->end_space_rows,
                              column->end_space_total, FT_END_SPACE, 0, queue);
      if (!settled) column->byte_counts[kSpace] -= column->pre_space_total;
    }
    if (!settled && column->pre_space_total) {
      // All-space rows priced as trailing runs still count their whole
      // length as leading spaces.
      test_space_compress(column, row_count, column->pre_space_max, column->pre_space_rows,
                          column->pre_space_total, FT_PRE_SPACE,
                          empty_trailing ? max_bit(column->length) : 0, queue);
    }
  }

  if (column->zero_fill &&
      (column->field_type == FT_NORMAL || column->field_type == FT_SKIP_ZERO)) {
    const uint64_t cut_rows = column->field_type == FT_NORMAL ? rows : rows - column->zero_rows;
    column->byte_counts[0] -= static_cast<uint32_t>(column->zero_fill * cut_rows);
    column->pack_flags |= ISAM_PACK_FLAG_ZERO_FILL;
    column->packed_estimate = calc_packed_length(column, false, queue);
  }
  if (column->value_buffer) choose_value_table(column, queue);

  tally->types[column->field_type]++;
  if (column->pack_flags & ISAM_PACK_FLAG_SPACE) tally->space_flag++;
  if (column->pack_flags & ISAM_PACK_FLAG_ZERO_FILL) tally->zero_fill_flag++;
}

}  // namespace

int test_space_compress(column_stats* column, uint32_t row_count, uint32_t longest,
                        const uint32_t* histogram, uint32_t total, int32_t kind,
                        uint32_t min_count_bits, wz_queue* queue) {
  const uint64_t rows = row_count;
  const uint32_t bits = max_bit(longest);
  const uint32_t count_bits = std::max(bits, min_count_bits);
  uint32_t& spaces = column->byte_counts[kSpace];

  spaces += total;
  const uint64_t plain_cost = calc_packed_length(column, false, queue);
  spaces -= total;

  constexpr int kNotChosen = -2, kAlwaysCount = -1;
  int best_choice = kNotChosen;
  uint64_t best = plain_cost;
  uint32_t best_spaces = spaces + total;
  if (count_bits <= kMaxCountBits) {
    const uint64_t count_cost = column->packed_estimate + rows * bits / 8;
    if (count_cost + 1 < plain_cost) {
      best = count_cost;
      best_choice = kAlwaysCount;
      best_spaces = spaces;
    }
    // Runs of up to i spaces coded as bytes behind a 0 bit, longer ones as
    // a 1 bit and the count.
    uint64_t skipped = 0;
    for (uint32_t i = 0; i < kHistogram; i++) {
      if (!histogram[i]) continue;
      if (i > 0) spaces += histogram[i];
      skipped += histogram[i];
      const uint64_t counted = rows - std::min(rows, skipped);
      const uint64_t cost =
          calc_packed_length(column, false, queue) + (rows + counted * (bits + 1)) / 8;
      if (cost < best) {
        best = cost;
        best_choice = static_cast<int>(i);
        best_spaces = spaces;
      }
    }
  }
  spaces = best_spaces;
  column->packed_estimate = best;
  if (best_choice == kNotChosen) return 0;
  column->field_type = kind;
  column->count_bits = count_bits;
  if (best_choice == kAlwaysCount) {
    column->space_threshold = 0;
  } else {
    column->space_threshold = static_cast<uint32_t>(best_choice);
    column->pack_flags |= ISAM_PACK_FLAG_SELECTED;
  }
  return 1;
}

void check_counts(column_stats* columns, uint32_t column_count, uint32_t rows, wz_queue* queue,
                  const pack_report& report) {
  choice_tally tally;
  for (uint32_t i = 0; i < column_count; i++) choose_column(&columns[i], rows, queue, &tally);
  if (report.verbose) {
    fprintf(
        report.out,
        "\nnormal:    %3d  empty-space:     %3d  empty-zero:       %3d  empty-fill: %3d\n"
        "pre-space: %3d  end-space:       %3d  table-lookup:     %3d  zero:       %3d\n",
        tally.types[FT_NORMAL], tally.space_flag, tally.types[FT_SKIP_ZERO], tally.zero_fill_flag,
        tally.types[FT_PRE_SPACE], tally.types[FT_END_SPACE], tally.types[FT_VALUE_LIST],
        tally.types[FT_ALWAYS_ZERO]);
  }
}

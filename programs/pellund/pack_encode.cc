// The row encoder (see programs/pellund/pack_encode.h).
#include "programs/pellund/pack_encode.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/nisam_maint.h"
#include "programs/pellund/huff_tree.h"
#include "programs/pellund/pack_writer.h"
#include "runtime/wz_sys.h"

namespace {

constexpr uint32_t kProgressEvery = 1000;
constexpr uchar kSpace = ' ';
// Flag bits a column may write besides its estimate.
constexpr uint64_t kFlagBitsPerColumn = 2;
// Bytes past a row that a partial word may take.
constexpr uint64_t kWordSlack = 4;

// The estimated bits of a row, without flag bits.
uint64_t row_bits(column_stats* columns, uint32_t column_count) {
  uint64_t bits = 0;
  for (uint32_t i = 0; i < column_count; i++) {
    column_stats* c = &columns[i];
    if (!(c->pack_flags & ISAM_PACK_FLAG_ZERO_FILL)) c->zero_fill = 0;
    switch (c->field_type) {
      case FT_CONSTANT:
      case FT_ALWAYS_ZERO:
        break;
      case FT_VALUE_LIST:
        bits += c->tree->max_code_length;
        break;
      default:
        bits += uint64_t{c->length - c->zero_fill} * c->tree->max_code_length + c->count_bits;
    }
  }
  return bits;
}

uint32_t prefix_width(uint64_t bits, uint32_t packlength) {
  if (packlength) return packlength;
  const uint64_t bytes = bits / 8;
  return bytes <= 0xFF ? 1 : bytes <= 0xFFFF ? 2 : 3;
}

// Each byte as its code; false for a byte the tree has no code for.
bool write_codes(bit_buffer* out, const huffman_tree* tree, const uchar* from, const uchar* to) {
  for (; from < to; from++) {
    const uint32_t length = tree->code_lengths[*from];
    if (!length) return false;
    write_bits(out, tree->codes[*from], length);
  }
  return true;
}

// A space count, behind a 1 bit when only runs above the threshold are
// counted (shorter ones stay bytes: the count becomes 0).
uint32_t write_space_count(bit_buffer* out, const column_stats* c, uint32_t spaces) {
  if (c->pack_flags & ISAM_PACK_FLAG_SELECTED) {
    if (spaces <= c->space_threshold) {
      write_bits(out, 0, 1);
      return 0;
    }
    write_bits(out, 1, 1);
  }
  write_bits(out, spaces, c->count_bits);
  return spaces;
}

bool all_spaces(const uchar* from, const uchar* to) {
  return std::all_of(from, to, [](uchar b) { return b == kSpace; });
}

bool all_zero(const uchar* from, const uchar* to) {
  return std::all_of(from, to, [](uchar b) { return b == 0; });
}

// One column's value (length bytes at start); false when the value has no
// code.
bool encode_value(bit_buffer* out, column_stats* c, const uchar* start) {
  const huffman_tree* tree = c->tree;
  if (c->pack_flags & ISAM_PACK_FLAG_SPACE) {
    const bool empty = all_spaces(start, start + c->length);
    write_bits(out, empty, 1);
    if (empty) return true;
  }
  // The bytes cut as zeros, and the values that are not coded at all, must
  // be what the first pass saw.
  const uchar* end = start + c->length - c->zero_fill;
  if (!all_zero(end, start + c->length)) return false;
  switch (c->field_type) {
    case FT_NORMAL:
      return write_codes(out, tree, start, end);
    case FT_END_SPACE: {
      const uchar* last = end;
      while (last > start && last[-1] == kSpace) last--;
      const uint32_t spaces = write_space_count(out, c, static_cast<uint32_t>(end - last));
      return write_codes(out, tree, start, end - spaces);
    }
    case FT_PRE_SPACE: {
      const uchar* first = start;
      while (first < end && *first == kSpace) first++;
      const uint32_t spaces = write_space_count(out, c, static_cast<uint32_t>(first - start));
      return write_codes(out, tree, start + spaces, end);
    }
    case FT_SKIP_ZERO: {
      const bool zero = memcmp(start, zero_string, end - start) == 0;
      write_bits(out, zero, 1);
      return zero || write_codes(out, tree, start, end);
    }
    case FT_VALUE_LIST: {
      const auto* found = static_cast<const uchar*>(tree_search(&c->values, start, c));
      if (!found) return false;
      const uint32_t index = static_cast<uint32_t>((found - c->value_buffer) / c->length);
      write_bits(out, tree->codes[index], tree->code_lengths[index]);
      return true;
    }
    case FT_CONSTANT:
      return memcmp(start, c->value_buffer, c->length) == 0;
    default:  // always zero
      return all_zero(start, end);
  }
}

}  // namespace

int compress_isam_file(table_group* group, column_stats* columns, bit_buffer* to,
                       uint32_t packlength, const pack_report& report) {
  const isam_share* share = group->tables[0]->share;
  const uint32_t record_length = share->base.record_length;
  const uint32_t fields = share->base.fields;
  // Zero-filled: a dynamic-row table's "always zero" column is stored
  // nowhere and its bytes are left as the buffer holds them.
  auto* record = static_cast<uchar*>(wz_malloc(record_length, WZ_ZERO_FILL | WZ_REPORT));
  if (!record) return -1;

  const uint64_t bits = row_bits(columns, fields);
  const uint32_t width = prefix_width(bits, packlength);
  const uint64_t limit = uint64_t{1} << (8 * width);
  const uint64_t reserve = (bits + kFlagBitsPerColumn * fields + 7) / 8 + width + kWordSlack;
  // Each row's prefix is placed at the writer's next byte, so no bits may
  // wait in its accumulator when a row begins: the trees' last bytes are
  // stored now, and each row ends aligned.
  flush_bits(to);
  bool failed = file_buffer_room(to, reserve) != 0;

  uint64_t rows = 0;
  uint32_t shortest = UINT32_MAX, longest = 0;
  mrg_reset(group);
  int result = 0;
  while (!failed && (result = mrg_rrnd(group, record)) >= 0) {
    if (result > 0) {
      if (wz_errno == ISAM_E_ROW_DELETED) continue;
      failed = true;
      break;
    }
    if (flush_buffer(to, reserve)) {
      failed = true;
      break;
    }
    uchar* row = to->writer.pos;
    to->writer.pos += width;
    const uchar* pos = record;
    for (uint32_t i = 0; i < fields && !failed; pos += columns[i++].length)
      failed = !encode_value(to, &columns[i], pos) || to->error_on_write;
    if (failed) break;
    flush_bits(to);
    const auto length = static_cast<uint32_t>(to->writer.pos - row - width);
    isam_pack_row_prefix_encode(row, width, length);
    shortest = std::min(shortest, length);
    if (length > longest) {
      longest = length;
      if (length >= limit) {
        fprintf(report.err, "Error: Found record with packed-length: %d, max is: %lu\n",
                static_cast<int>(length), static_cast<unsigned long>(limit));
        failed = true;
        break;
      }
    }
    if (++rows % kProgressEvery == 0 && report.progress) {
      fprintf(report.out, "%lu\r", static_cast<unsigned long>(rows));
      fflush(report.out);
    }
  }
  if (result < 0 && wz_errno != ISAM_E_END_OF_FILE) {
    fprintf(report.err, "%s: Got error %d reading records\n", wz_progname, wz_errno);
    failed = true;
  }
  group->prefix_bytes = width;
  group->min_packed_length = rows ? shortest : 0;
  group->max_packed_length = longest;
  if (report.verbose && longest && longest < limit / 256) {
    const int could = longest < 256 ? 1 : longest < 65536 ? 2 : 3;
    fprintf(
        report.out,
        "Record-length is %d bytes, could have been %d bytes\n"
        "You can change this by using -p=%d next time you pack this file\n",
        static_cast<int>(width), could, could);
  }
  wz_no_flags_free(record);
  if (flush_buffer(to, UINT64_MAX)) failed = true;
  return failed || to->error_on_write ? 1 : 0;
}

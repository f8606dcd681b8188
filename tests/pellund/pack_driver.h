// A test driver that compresses open tables through pellund's calls in the
// program's order (statistics, choice, trees, codes, field descriptions and
// trees, rows, closing bytes, header, new state), into a new data file and
// a new index file; and the rows of a table read back through the engine.
// No test framework: the fuzz target uses it too.
#pragma once

#include <fcntl.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/nisam.h"
#include "engine/pack_header_format.h"
#include "programs/pellund/huff_codes.h"
#include "programs/pellund/pack_choice.h"
#include "programs/pellund/pack_encode.h"
#include "programs/pellund/pack_state.h"
#include "programs/pellund/pack_stats.h"
#include "programs/pellund/pack_writer.h"
#include "runtime/wz_file.h"
#include "runtime/wz_sys.h"

namespace pellund_test {

struct Compressed {
  int result = -1;  // 0 when every step succeeded
  uint32_t header_length = 0;
  uint64_t data_length = 0;  // without the 7 closing bytes
  uint32_t checksum = 0;
  uint32_t rows = 0;
  uint32_t trees = 0;
};

// The program's switches a compression runs with.
struct Switches {
  bool test_only = false;   // compute everything, write nothing
  uint32_t packlength = 0;  // 1 to 3 forces the row prefix width
  bool verbose = false;     // the reports, on standard output
};

// Runs the steps on the group's tables (the first one's layout); a join
// when `join` (its index: the first table's header and the joined state).
// Between the statistics and the trees, `adjust` may change the columns.
// Reports go to the process's standard output and error.
inline Compressed compress_group(table_group* group, const std::string& data_name,
                                 const std::string& index_name, bool join = false,
                                 const std::function<void(column_stats*, uint32_t)>& adjust = {},
                                 const Switches& switches = {}) {
  Compressed out;
  const bool test_only = switches.test_only;
  const pack_report report{stdout, stderr, false, switches.verbose};
  wz_queue queue{};
  bit_buffer file_buffer{};
  uint32_t crc = 0;
  isam_info* first = group->tables[0];
  const uint32_t fields = first->share->base.fields;
  if (group_records(group, &group->records)) return out;
  column_stats* columns = init_huff_count(first, group->records);
  if (!columns || get_statistic(group, columns, report, &crc)) return out;
  if (init_queue(&queue, 256, 0, false, compare_huff_elements, nullptr)) return out;
  check_counts(columns, fields, group->records, &queue, report);
  if (adjust) adjust(columns, fields);
  huffman_tree* trees = make_huff_trees(columns, fields, &queue);
  const int tree_count = trees ? join_same_trees(columns, fields, &queue, report) : -1;
  if (tree_count < 0 || make_huff_decode_table(trees, fields)) {
    free_counts_and_tree_and_queue(trees, fields, columns, fields, &queue);
    return out;
  }
  out.trees = static_cast<uint32_t>(tree_count);
  const int fd =
      test_only ? -1 : wz_create(data_name.c_str(), 0, O_RDWR | O_TRUNC | O_EXCL, WZ_REPORT);
  int result = 1;
  uint32_t symbols = 0, value_bytes = 0;
  if ((test_only || fd >= 0) &&
      init_file_buffer(&file_buffer, fd, ISAM_PACK_HEADER_LENGTH, test_only) == 0) {
    if (write_field_info(&file_buffer, columns, fields, out.trees) == 0 &&
        (symbols = write_huff_tree(&file_buffer, trees, fields, &value_bytes, stdout, stderr)) !=
            0) {
      out.header_length = static_cast<uint32_t>(file_buffer_position(&file_buffer));
      result = compress_isam_file(group, columns, &file_buffer, switches.packlength, report);
      out.data_length = file_buffer_position(&file_buffer);
      if (result == 0) {
        const uchar tail[7] = {};
        if (!test_only &&
            wz_pwrite(fd, tail, sizeof tail, out.data_length, WZ_ALL_OR_ERROR | WZ_REPORT) != 0)
          result = 1;
        if (result == 0)
          result = write_header(&file_buffer, group, out.header_length, out.trees, symbols,
                                value_bytes, out.data_length);
      }
    }
    end_file_buffer(&file_buffer);
  }
  if (fd >= 0 && wz_close(fd, WZ_REPORT)) result = 1;
  free_counts_and_tree_and_queue(trees, fields, columns, fields, &queue);
  out.checksum = crc;
  out.rows = group->records;

  if (result == 0 && !test_only) {
    const int index = wz_create(index_name.c_str(), 0, O_RDWR | O_TRUNC | O_EXCL, WZ_REPORT);
    if (index < 0) return out;
    if (join) {
      result = copy_index_header(first, index) ||
               save_state_mrg(index, group, static_cast<uint32_t>(out.data_length), crc);
    } else {
      result = save_state(first, group, static_cast<uint32_t>(out.data_length), crc, index);
    }
    if (wz_close(index, WZ_REPORT)) result = 1;
  }
  out.result = result;
  return out;
}

// The rows of a table read in sequence through the engine (the table must
// not be open elsewhere).
inline std::vector<std::string> engine_rows(const std::string& table, int* error) {
  std::vector<std::string> rows;
  isam_info* info = nisam_open(table.c_str(), ISAM_MODE_READ_ONLY, 0);
  *error = info ? 0 : wz_errno;
  if (!info) return rows;
  std::string record(info->share->base.record_length, '\0');
  int result;
  while ((result = nisam_rrnd(info, reinterpret_cast<uchar*>(record.data()), ISAM_NO_POS)) >= 0)
    if (result == 0) rows.push_back(record);
  if (wz_errno != ISAM_E_END_OF_FILE) *error = wz_errno;
  nisam_close(info);
  return rows;
}

}  // namespace pellund_test

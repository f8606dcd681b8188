// Compressed rows: the data file of a compressed table of 8 rows (its
// header and decoding trees, the rows, the zero tail) replaced by the
// input, scanned row by row and checked by torvane (fuzz/fuzz_rows.h has
// the input's layout).
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_rows.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (fuzz_rows().dir.empty())
    fuzz_rows_set_up("wz_torvane_packed_rows_fuzz", true,
                     [](const std::string& name) { fuzz_make_compressed(name); });
  return fuzz_rows_one_input(data, size);
}

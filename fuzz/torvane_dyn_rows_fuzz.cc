// Dynamic rows: the data file of a table of 24 dynamic rows (some grown
// into chains of blocks, some deleted) replaced by the input, scanned row
// by row and checked by torvane (fuzz/fuzz_rows.h has the input's layout).
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_rows.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (fuzz_rows().dir.empty())
    fuzz_rows_set_up("wz_torvane_dyn_rows_fuzz", false, [](const std::string& name) {
      fuzz_make_uncompressed(name, FT_END_SPACE, 24);
    });
  return fuzz_rows_one_input(data, size);
}

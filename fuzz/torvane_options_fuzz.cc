// torvane's command line: words of the input (fuzz/fuzz_words.h) run
// through torvane_main against a table of dynamic rows in a private
// directory: the options parser, the options' values and every mode they
// choose (check, repairs, sorts, describe, unpack).  Every run must end
// with an exit status: no crash, no hang, no read or write outside its
// buffers.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_words.h"
#include "programs/torvane/torvane.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (fuzz_words::dir().empty()) fuzz_words::set_up("wz_torvane_options_fuzz");
  return fuzz_words::one_input(torvane_main, "torvane", data, size);
}

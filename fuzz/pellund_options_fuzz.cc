// pellund's command line: words of the input (fuzz/fuzz_words.h) run
// through pellund_main against a table of dynamic rows in a private
// directory: the options parser, the options' values, the compression of
// the table in place, of a join into a new table and of a test run.
// Every run must end with an exit status: no crash, no hang, no read or
// write outside its buffers.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_words.h"
#include "programs/pellund/pellund.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (fuzz_words::dir().empty()) fuzz_words::set_up("wz_pellund_options_fuzz");
  return fuzz_words::one_input(pellund_main, "pellund", data, size);
}

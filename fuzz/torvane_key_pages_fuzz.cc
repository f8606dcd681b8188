// Key pages: the index file of a table of 150 fixed rows with two keys
// (a unique u32 and a space-packed text, each a tree of more than one
// level) keeps its header, and the input takes the place of every byte
// after it, the key pages and free pages of both trees; torvane checks
// the table (chk_key walks both trees; under --extend-check every row's
// keys are looked up through the fuzzed pages).  Every check must end
// with a result: no crash, no hang, no read or write outside its buffers.
//
// Input: byte 0 the options: bit 0 --extend-check, bit 1 --verbose, bit 2
// --analyze, bit 3 --information, bit 4 keeps the index length the state
// holds (else the state is given the header's length plus the pages');
// the rest is the key-page area.
//
// The files live in a private temporary directory, removed at exit.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_files.h"
#include "fuzz/fuzz_tables.h"
#include "programs/torvane/torvane.h"
#include "runtime/wz_sys.h"

namespace {

std::string private_dir;
std::string header;     // the index file up to the first key page
std::string data_file;  // the table's data file, unchanged
fuzz_state_block state;

std::string table() { return private_dir + "/t"; }
std::string checked() { return private_dir + "/checked"; }

void set_up() {
  private_dir = fuzz_private_dir("wz_torvane_key_pages_fuzz");
  atexit([] {
    for (const std::string& name : {table(), checked()}) {
      unlink((name + ".ISM").c_str());
      unlink((name + ".ISD").c_str());
    }
    rmdir(private_dir.c_str());
  });
  wz_init();
  wz_progname = "fuzz";
  fuzz_make_uncompressed(table(), FT_NORMAL, 150);
  state = fuzz_read_state(table());
  header = fuzz_read_whole(table() + ".ISM").substr(0, state.key_start);
  data_file = fuzz_read_whole(table() + ".ISD");
  wz_end(0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (private_dir.empty()) set_up();
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  std::string index_file = header;
  index_file.append(reinterpret_cast<const char*>(data + 1), size - 1);
  if (!(flags & 16)) {
    isam_state changed = state.state;
    changed.key_file_length = static_cast<uint32_t>(index_file.size());
    fuzz_put_state(state, changed, &index_file);
  }
  fuzz_write_table(checked(), index_file, data_file);
  fuzz_run_program(torvane_main,
                   fuzz_command("torvane", flags, {"-e", "-v", "-a", "-i"}, checked()),
                   fuzz_null_stream());
  return 0;
}

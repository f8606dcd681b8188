// Runs torvane's check mode (file sizes, free chains, every key tree, the
// data file's walk) on a small table of each row format with bytes of its
// files changed.  Every check must end with a result: no crash, no hang,
// no read or write outside its buffers.
//
// The tables, made once (fuzz/fuzz_tables.h): fixed rows, dynamic rows and
// compressed rows, 24, 24 and 8 of them, each with a unique and a
// non-unique index.
//
// Input: byte 0 chooses the table (modulo 3); byte 1 the options: bit 0
// --extend-check, bit 1 --verbose, bit 2 --information, bit 3 --analyze,
// bit 4 --quick; then changes of 3 bytes each: a u16 offset (little-endian;
// bit 15 chooses the data file, the rest is taken modulo the file's
// length) and the byte to put there.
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

constexpr int kTables = 3;

std::string private_dir;
std::string bytes[kTables][2];  // each table's index and data file

std::string table_name(int i) { return private_dir + "/t" + std::to_string(i); }
std::string checked() { return private_dir + "/checked"; }

void remove_private_dir() {
  for (const std::string& name : {table_name(0), table_name(1), table_name(2), checked()}) {
    unlink((name + ".ISM").c_str());
    unlink((name + ".ISD").c_str());
  }
  rmdir(private_dir.c_str());
}

void set_up() {
  private_dir = fuzz_private_dir("wz_torvane_check_fuzz");
  atexit(remove_private_dir);
  wz_init();
  wz_progname = "fuzz";
  fuzz_make_uncompressed(table_name(0), FT_NORMAL, 24);
  fuzz_make_uncompressed(table_name(1), FT_END_SPACE, 24);
  fuzz_make_compressed(table_name(2));
  for (int i = 0; i < kTables; i++) {
    bytes[i][0] = fuzz_read_whole(table_name(i) + ".ISM");
    bytes[i][1] = fuzz_read_whole(table_name(i) + ".ISD");
  }
  wz_end(0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (private_dir.empty()) set_up();
  if (size < 2) return 0;
  std::string files[2] = {bytes[data[0] % kTables][0], bytes[data[0] % kTables][1]};
  for (size_t at = 2; at + 3 <= size; at += 3) {
    const uint32_t offset = data[at] | (data[at + 1] << 8);
    std::string& file = files[offset >> 15];
    if (!file.empty()) file[(offset & 0x7FFF) % file.size()] = static_cast<char>(data[at + 2]);
  }
  fuzz_write_table(checked(), files[0], files[1]);
  fuzz_run_program(torvane_main,
                   fuzz_command("torvane", data[1], {"-e", "-v", "-i", "-a", "-q"}, checked()),
                   fuzz_null_stream());
  return 0;
}

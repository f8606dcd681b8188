// Feeds arbitrary bytes to jastrel's log reader as a whole log, printing
// everything it can (-vvv, the row file) under filters chosen by the input.
// A damaged log must end in a message and status 1 or in a normal end,
// never in a crash, a hang, an overrun or an allocation of the lengths it
// claims.
//
// Input: byte 0 chooses the options: bit 0 -P, bit 1 a table list of
// "/t", bit 2 -R "/t.ISM" at any position, bits 3-4 the components
// dropped (-p); the rest is the log.
//
// The files live in a private temporary directory, removed at exit.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_files.h"
#include "programs/jastrel/jastrel.h"
#include "runtime/wz_sys.h"

namespace {

std::string dir, log_file, row_file;

void set_up() {
  wz_progname = "jastrel_log_fuzz";
  wz_init();
  dir = fuzz_private_dir("jastrel_log");
  log_file = dir + "/isam.log";
  row_file = dir + "/rows";
  atexit([] {
    unlink(log_file.c_str());
    unlink(row_file.c_str());
    rmdir(dir.c_str());
  });
  // The printed lines go nowhere.
  if (!freopen("/dev/null", "w", stdout)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (set_up(), true);
  (void)ready;
  if (size < 1) return 0;
  const uint8_t options = data[0];
  fuzz_write_whole(log_file, data + 1, size - 1);
  char table[] = "/t";
  char* with_table[] = {table, nullptr};
  char* without[] = {nullptr};
  jastrel_options opt;
  opt.verbose = 3;
  opt.opt_processes = options & 1;
  opt.record_pos_file = (options & 4) ? "/t.ISM" : nullptr;
  opt.prefix_remove = (options >> 3) & 3;
  opt.write_filename = row_file.c_str();
  jastrel_state state{&opt, stdout, stderr};
  int result = examine_log(&state, log_file.c_str(), (options & 2) ? with_table : without);
  if (result != 0 && result != 1) abort();
  return 0;
}

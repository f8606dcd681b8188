// The body of the fuzz targets of a data file's rows: a table whose index
// file stays valid, its data file the fuzz input, read row by row through
// the engine's sequential scan and then checked by torvane (the data
// file's walk, chk_data_link, with the key trees before it).  Every read
// must end with a row, a deleted block or an error, and the scan must
// move forward; the check must end with a result.
//
// Input: byte 0 the options: bit 0 --extend-check, bit 1 --verbose, bit 2
// keeps the data length the state holds (else the state is given the
// input's length, less the compressed format's zero tail); the rest is
// the data file.
//
// The files live in a private temporary directory, removed at exit.
//
// Built by: header only, included by fuzz/torvane_dyn_rows_fuzz.cc and
// fuzz/torvane_packed_rows_fuzz.cc.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/nisam.h"
#include "engine/pack_row_format.h"
#include "fuzz/fuzz_files.h"
#include "fuzz/fuzz_tables.h"
#include "programs/torvane/torvane.h"
#include "runtime/wz_sys.h"

struct fuzz_rows_target {
  std::string dir;
  std::string index_file;  // the valid table's index file
  fuzz_state_block state;
  bool compressed = false;

  std::string table() const { return dir + "/t"; }
  std::string checked() const { return dir + "/checked"; }
};

inline fuzz_rows_target& fuzz_rows() {
  static fuzz_rows_target target;
  return target;
}

// Makes the table once: `make` writes it under the name given.
template <typename Make>
void fuzz_rows_set_up(const char* stem, bool compressed, Make make) {
  fuzz_rows_target& t = fuzz_rows();
  t.dir = fuzz_private_dir(stem);
  t.compressed = compressed;
  atexit([] {
    const fuzz_rows_target& t = fuzz_rows();
    for (const std::string& name : {t.table(), t.checked()}) {
      unlink((name + ".ISM").c_str());
      unlink((name + ".ISD").c_str());
    }
    rmdir(t.dir.c_str());
  });
  wz_init();
  wz_progname = "fuzz";
  make(t.table());
  t.index_file = fuzz_read_whole(t.table() + ".ISM");
  t.state = fuzz_read_state(t.table());
  wz_end(0);
}

// Every row from the first on through nisam_rrnd.  Each call that does not
// fail takes at least one byte of the data file, so more calls than the
// file has bytes is a scan that stopped moving.
inline void fuzz_rows_scan(const std::string& name, size_t data_size) {
  isam_info* info = nisam_open(name.c_str(), ISAM_MODE_READ_ONLY, 0);
  if (!info) return;
  nisam_extra(info, ISAM_EXTRA_READ_CACHE);
  std::vector<uchar> record(info->share->base.record_length + 8);
  for (size_t calls = 0;; calls++) {
    if (calls > data_size + 1) {
      fprintf(stderr, "the row scan does not advance\n");
      abort();
    }
    if (nisam_rrnd(info, record.data(), ISAM_NO_POS) < 0) break;
  }
  nisam_close(info);
}

inline int fuzz_rows_one_input(const uint8_t* data, size_t size) {
  fuzz_rows_target& t = fuzz_rows();
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  const std::string data_file(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string index_file = t.index_file;
  if (!(flags & 4)) {
    isam_state state = t.state.state;
    size_t length = data_file.size();
    if (t.compressed) length = length > ISAM_PACK_FILE_TAIL ? length - ISAM_PACK_FILE_TAIL : 0;
    state.data_file_length = static_cast<uint32_t>(length);
    fuzz_put_state(t.state, state, &index_file);
  }
  fuzz_write_table(t.checked(), index_file, data_file);

  wz_init();
  fuzz_rows_scan(t.checked(), data_file.size());
  wz_end(0);

  fuzz_run_program(torvane_main, fuzz_command("torvane", flags & 3, {"-e", "-v"}, t.checked()),
                   fuzz_null_stream());
  return 0;
}

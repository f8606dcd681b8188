// The new files of a repair or sort: creating one beside the index file,
// copying a byte range into it, and putting it in place of the table's
// file.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "engine/nisam_maint.h"
#include "programs/cli/file_swap.h"
#include "programs/torvane/repair_rows.h"
#include "programs/torvane/torvane.h"
#include "runtime/wz_alloc.h"
#include "runtime/wz_file.h"
#include "runtime/wz_filename.h"
#include "runtime/wz_fsops.h"
#include "runtime/wz_sys.h"

namespace {

// The name beside the index file `name` with the extension `ext`; false
// when it cannot be composed whole.
bool name_beside(char* to, const char* name, const char* ext) {
  return fn_format(to, name, "", ext, FNF_REPLACE_EXT | FNF_UNPACK_DIR | FNF_SAFE) != nullptr;
}

}  // namespace

int create_new_file(const char* name, const char* ext) {
  int fd = -1;
  if (name_beside(temp_filename, name, ext))
    fd = cli_create_new_file(temp_filename, tmpfile_createflag, 0);
  else
    fn_format(temp_filename, name, "", ext, FNF_REPLACE_EXT | FNF_UNPACK_DIR);
  if (fd < 0) print_error("Can't create new tempfile: '%s'", temp_filename);
  return fd;
}

void print_repair_heading(const isam_info* info, const char* name) {
  if (testflag & TEST_SILENT) return;
  FILE* out = torvane_out();
  fprintf(out, "- recovering ISAM-table '%s'\n", name);
  fprintf(out, "Data records: %lu\n", static_cast<unsigned long>(info->share->state.records));
}

int filecopy(int to, int from, wz_off_t start, wz_off_t length, const char* what) {
  uchar local[4096];
  const uint64_t wanted = std::min<uint64_t>(write_buffer_length, static_cast<uint64_t>(length));
  uchar* buffer = wanted ? static_cast<uchar*>(wz_malloc(wanted, 0)) : nullptr;
  const uint64_t size = buffer ? wanted : sizeof local;
  if (!buffer) buffer = local;
  bool failed = false;
  for (wz_off_t at = start, end = start + length; at < end && !failed;) {
    const size_t part =
        static_cast<size_t>(std::min<uint64_t>(size, static_cast<uint64_t>(end - at)));
    failed = wz_pread(from, buffer, part, at, WZ_ALL_OR_ERROR) != 0 ||
             wz_write(to, buffer, part, WZ_ALL_OR_ERROR | WZ_WAIT_IF_FULL) != 0;
    at += static_cast<wz_off_t>(part);
  }
  if (buffer != local) wz_no_flags_free(buffer);
  if (failed) {
    print_error("Can't copy %s to tempfile, error %d", what, wz_errno);
    return 1;
  }
  return 0;
}

int change_to_newfile(const char* name, const char* old_ext, const char* new_ext) {
  char old_name[WZ_NAME_LEN], new_name[WZ_NAME_LEN];
  if (!name_beside(old_name, name, old_ext) || !name_beside(new_name, name, new_ext)) {
    wz_errno = ENAMETOOLONG;
    return 1;
  }
  return cli_replace_file(old_name, new_name, WZ_REPORT | WZ_LINK_WARNING);
}

// The names of a table's files (see programs/cli/table_names.h).
#include "programs/cli/table_names.h"

#include <cerrno>
#include <cstdint>

#include "runtime/wz_filename.h"
#include "runtime/wz_sys.h"

namespace {

// fn_format refuses a name that does not fit (FNF_SAFE) without saying why.
char* compose(char* to, const char* name, const char* dir, const char* ext, uint32_t flags) {
  // The result serves only as a yes or no; callers get `to` itself back.
  if (fn_format(to, name, dir, ext, flags | FNF_UNPACK_DIR | FNF_SAFE)) return to;
  wz_errno = ENAMETOOLONG;
  return nullptr;
}

// Without FNF_REPLACE_DIR the empty folder leaves the one in `file`: "d/t.x.ISM" with ".TMD" gives
// "d/t.TMD".
char* beside(char* to, const char* file, const char* ext) {
  return compose(to, file, "", ext, FNF_REPLACE_EXT);
}

}  // namespace

// Without FNF_REPLACE_EXT ".ISM" is only a default: "t.x" stays "t.x", though cli_data_name makes
// it "t.ISD".
char* cli_index_name(char* to, const char* table) { return compose(to, table, "", ".ISM", 0); }

char* cli_data_name(char* to, const char* table) { return beside(to, table, ".ISD"); }

char* cli_new_index_name(char* to, const char* file) { return beside(to, file, ".TMM"); }

char* cli_new_data_name(char* to, const char* file) { return beside(to, file, ".TMD"); }

char* cli_old_name(char* to, const char* file) { return beside(to, file, ".OLD"); }

char* cli_name_in(char* to, const char* file, const char* dir, const char* ext) {
  // FNF_REPLACE_DIR drops the folder in `file` even for an empty `dir`, unlike in beside.
  return compose(to, file, dir, ext, FNF_REPLACE_DIR | FNF_REPLACE_EXT);
}

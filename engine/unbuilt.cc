// Operations whose formats are not built yet.  Each fails with
// ISAM_E_UNSUPPORTED and touches no file, so that every slot of a share and
// of a key definition is callable from the first open on; the dispatch in
// engine/setup.cc stays when a format lands and its operations move out of
// this file into their own.
#include "engine/nisam.h"
#include "engine/nisam_internal.h"
#include "runtime/wz_sys.h"

namespace {

int unsupported() {
  wz_errno = ISAM_E_UNSUPPORTED;
  return -1;
}

}  // namespace

int _nisam_read_dynamic_record(isam_info*, wz_off_t, uchar*) { return unsupported(); }
int _nisam_write_dynamic_record(isam_info*, const uchar*) { return unsupported(); }
int _nisam_write_blob_record(isam_info*, const uchar*) { return unsupported(); }
int _nisam_update_dynamic_record(isam_info*, wz_off_t, const uchar*) { return unsupported(); }
int _nisam_update_blob_record(isam_info*, wz_off_t, const uchar*) { return unsupported(); }
int _nisam_delete_dynamic_record(isam_info*) { return unsupported(); }
int _nisam_read_rnd_dynamic_record(isam_info*, uchar*, wz_off_t, bool) { return unsupported(); }
int _nisam_cmp_dynamic_record(isam_info*, const uchar*) { return unsupported(); }


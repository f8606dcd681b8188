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

int _nisam_ck_delete(isam_info*, uint32_t, uchar*) { return unsupported(); }


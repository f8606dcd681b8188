// The steps that are not built yet.  Each stub says what is missing and
// fails, so a mode that needs it never ends with status 0; error_printed is
// left at 2, so the check mode's verdict does not call the table
// corrupted.  A step that is built takes its name out of this file.
#include "engine/nisam.h"
#include "programs/torvane/torvane.h"

namespace {

int not_built(const char* what) {
  print_error("%s is not available in this build", what);
  error_printed = 2;
  return 1;
}

}  // namespace

int rep_by_sort(isam_info*, const char*) { return not_built("Repair by sorting keys"); }
int sort_records(isam_info*, const char*, uint32_t, int) {
  return not_built("Sorting records");
}
int sort_index(isam_info*, const char*) { return not_built("Sorting the index"); }

int recreate_database(isam_info** info, const char*) {
  // Failure leaves the caller without a handle, and without its locks.
  nisam_close(*info);
  *info = nullptr;
  return not_built("Re-creating the index file");
}

// Its whole behaviour: it moves with the repair by sorting keys.
void lock_memory() {}

// torvane's run on the frame: options, the tables, the status.
#include <cstdio>

#include "engine/nisam_maint.h"
#include "programs/torvane/torvane.h"
#include "runtime/wz_sys.h"

namespace {

cli_run* current_run = nullptr;

}  // namespace

FILE* torvane_out() { return current_run ? current_run->out : stdout; }
FILE* torvane_err() { return current_run ? current_run->err : stderr; }

int torvane_main(cli_run* run, int argc, char** argv) {
  current_run = run;
  reset_options();
  total_files = total_records = total_deleted = 0;
  int status = 0;
  if (get_options(run, argc, argv, &status)) {
    nisam_quick_table_bits = decode_bits;
    status = run_tables(run->argc, run->argv);
  }
  const int end_flags = (testflag & TEST_INFO) ? WZ_CHECK_OPEN_FILES | WZ_SHOW_USAGE
                                               : WZ_CHECK_OPEN_FILES;
  status = cli_finish(run, status, end_flags);
  current_run = nullptr;
  return status;
}

// torvane's run on the frame: options, the tables, the status.
#include <cstdio>

#include "engine/nisam_maint.h"
#include "programs/torvane/torvane.h"
#include "runtime/wz_sys.h"

// Parses the options, runs the tables only if get_options returns true, and on either path returns
// what cli_finish makes of the status.
int torvane_main(cli_run* frame, int argc, char** argv) {
  torvane_run run{frame->out, frame->err, {}};
  int status = 0;
  // On false, status stays as get_options left it, 0 if untouched.
  if (get_options(frame, argc, argv, &run.options, &status)) {
    nisam_quick_table_bits = run.options.decode_bits;
    status = run_tables(&run, frame->argc, frame->argv);
  }
  const int end_flags = (run.options.testflag & TEST_INFO) ? WZ_CHECK_OPEN_FILES | WZ_SHOW_USAGE
                                                           : WZ_CHECK_OPEN_FILES;
  return cli_finish(frame, status, end_flags);
}

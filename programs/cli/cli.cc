// The start and end of every program's run.
#include "programs/cli/cli.h"

#include "programs/cli/shown.h"
#include "runtime/wz_default.h"
#include "runtime/wz_error.h"
#include "runtime/wz_sys.h"

namespace {

// The vector of a run started without even a program name (argc 0): the
// empty name and nothing else.
char empty_name[] = "";
char* empty_vector[] = {empty_name, nullptr};

}  // namespace

int cli_main(cli_entry entry, int argc, char** argv) {
  cli_run run{stdout, stderr, 0, nullptr, nullptr};
  return entry(&run, argc, argv);
}

int cli_start(cli_run* run, int argc, char** argv, const char** groups, const wz_option* options,
              wz_get_one_option get_one_option) {
  if (argc < 1 || !argv[0]) {
    argc = 1;
    argv = empty_vector;
  }
  run->defaults_alloc = nullptr;
  // Until the words are parsed, the run's words are all those after the
  // program name.
  run->argc = argc - 1;
  run->argv = argv + 1;
  wz_progname = argv[0];
  if (wz_init()) return 1;
  // The runtime's messages name files: shown by the terminal rule.  A
  // printer of the caller's own (a test's) stays.
  if (error_handler_hook == wz_message_no_curses) error_handler_hook = shown_message;
  if (groups) {
    load_defaults("wz", groups, &argc, &argv);
    run->defaults_alloc = argv;
    run->argc = argc - 1;
    run->argv = argv + 1;
  }
  if (!options) return 0;
  int status = handle_options(&argc, &argv, options, get_one_option);
  run->argc = argc;
  run->argv = argv;
  return status;
}

int cli_finish(cli_run* run, int status, int end_flags) {
  // Output that did not all reach its file (a full disk; the file-size
  // limit, SIGXFSZ being ignored) fails a run that would have ended well:
  // its reader would otherwise take a cut report for the whole.
  // A write that failed while the stream emptied its buffer earlier left
  // its reason in errno, which nothing since has had cause to set.
  const bool out_failed = fflush(run->out) != 0 || ferror(run->out);
  const int out_error = errno;
  if (out_failed && status == 0) {
    wz_error(WZE_WRITE, 0, "stdout", out_error);
    status = 1;
  }
  fflush(run->err);
  free_defaults(run->defaults_alloc);
  run->defaults_alloc = nullptr;
  wz_end(end_flags);
  if (error_handler_hook == shown_message) error_handler_hook = wz_message_no_curses;
  return status & 0xFF;
}

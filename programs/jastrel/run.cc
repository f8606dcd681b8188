// jastrel's run on the frame: the options, the log read (and replayed),
// the closing statistics and the status.
#include <cstdio>

#include "engine/nisam.h"
#include "programs/cli/shown.h"
#include "programs/jastrel/jastrel.h"
#include "runtime/wz_sys.h"

namespace {

// Relies on command_name ending in a null entry and running in step with com_count. The heading
// waits for the first command that was used, so a log without entries prints no table.
void print_statistics(const jastrel_state& state) {
  FILE* out = state.out;
  command_count total{};
  bool heading = false;
  for (int i = 0; command_name[i]; i++) {
    const command_count& row = state.com_count[i];
    if (!row.used) continue;
    if (!heading) {
      if (state.options->verbose || state.options->update) putc('\n', out);
      fputs("Commands   Used count    Errors   Recover errors\n", out);
      heading = true;
    }
    fprintf(out, "%-12s%9u%10u%17u\n", command_name[i], row.used, row.errors, row.recover_errors);
    total.used += row.used;
    total.errors += row.errors;
    total.recover_errors += row.recover_errors;
  }
  if (total.used)
    fprintf(out, "%-12s%9u%10u%17u\n", "Total", total.used, total.errors, total.recover_errors);
  if (state.re_open_count)
    fprintf(out, "Had to do %u re-open because of too few possibly open files\n",
            state.re_open_count);
}

}  // namespace

int jastrel_main(cli_run* run, int argc, char** argv) {
  jastrel_options options;
  int status = cli_start(run, argc, argv, nullptr, nullptr, nullptr);
  if (status == 0 && get_options(run, &options, &status)) {
    // From here on max_files counts tables kept open at once, no longer the descriptors asked for
    // with -f.
    options.max_files = tables_open_at_once(options.max_files, run->err);
    jastrel_state state{&options, run->out, run->err};
    state.out_on_terminal = shown_on_terminal(run->out);
    if (options.update)
      fprintf(run->out, "Trying to %s ISAM files according to log '%s'\n",
              options.recover ? "recover" : "update", options.log_filename);
    status = examine_log(&state, options.log_filename, run->argv);
    if (options.update && status == 0) fputs("Tables updated successfully\n", run->out);
    // Printed after a failed run too, so the counts show how far the log was followed.
    print_statistics(state);
    // Closes the tables still open, and has to come before cli_finish, which is told to check for
    // files left open.
    nisam_panic(ISAM_PANIC_CLOSE);
  }
  // Also reached when cli_start or get_options ended the run early, with the status they gave.
  return cli_finish(run, status, options.test_info ? WZ_CHECK_OPEN_FILES | WZ_SHOW_USAGE
                                                   : WZ_CHECK_OPEN_FILES);
}

// pellund's run on the frame: the options, then the tables in order, each
// opened, locked and checked, then compressed alone or joined; the
// reminder and the status (see programs/pellund/pellund.h).
#include "programs/pellund/pellund.h"

#include "programs/pellund/compress.h"
#include "programs/pellund/options.h"
#include "programs/pellund/pack_session.h"
#include "programs/pellund/table_job.h"
#include "programs/pellund/table_open.h"
#include "runtime/wz_sys.h"

namespace {

// Each table named on its own, compressed in place.  Sets *any_done and
// *any_failed.
void compress_each(pack_session* session, const cli_run& run, bool* any_done, bool* any_failed) {
  const pellund_options& options = *session->options;
  table_job job;
  for (int i = 0; i < run.argc; i++) {
    make_table_job(&job, run.argv[i], options.backup != 0, options.tmp_dir);
    // A table whose replacement an earlier run left unfinished is
    // compressed once it is finished: nothing more is asked of it.
    const int pending = finish_pending(*session, job);
    if (pending) {
      *(pending == 2 ? any_done : any_failed) = true;
      continue;
    }
    table_group group;
    if (new_group(&group, 1)) {
      *any_failed = true;
      continue;
    }
    if (!add_to_group(*session, &group, job, ISAM_MODE_READ_WRITE)) {
      close_group(&group);
      *any_failed = true;
      continue;
    }
    *(compress(session, &group, job, false) ? any_failed : any_done) = true;
  }
}

}  // namespace

int pellund_main(cli_run* run, int argc, char** argv) {
  pellund_options options;
  int status = 0;
  if (get_options(run, argc, argv, &options, &status)) {
    pack_session session = make_session(&options, run->out, run->err);
    bool any_failed = false, any_done = false;
    if (!options.join_table) {
      compress_each(&session, *run, &any_done, &any_failed);
    } else {
      table_group group{};
      bool done = false;
      if (!open_isam_files(session, &group, run->argv, static_cast<uint32_t>(run->argc))) {
        table_job target;
        // The target is named by its own names: links there are not followed.
        make_table_job(&target, options.join_table, true, "");
        done = compress(&session, &group, target, true) == 0;
      }
      *(done ? &any_done : &any_failed) = true;
    }
    if (any_done && session.keys_to_rebuild && !options.silent)
      fputs("Remember to run torvane -rq on compressed databases\n", run->out);
    status = any_failed ? 2 : 0;
  }
  const int end_flags =
      options.verbose ? WZ_CHECK_OPEN_FILES | WZ_SHOW_USAGE : WZ_CHECK_OPEN_FILES;
  return cli_finish(run, status, end_flags);
}

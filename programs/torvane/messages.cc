// The messages every step prints through, on the job's streams, and the
// start of a job.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "engine/nisam_maint.h"
#include "programs/cli/shown.h"
#include "programs/torvane/torvane.h"
#include "runtime/wz_sys.h"

void start_job(torvane_job* job, const torvane_run* run, const char* name,
               const torvane_options& modes) {
  job->out = run->out;
  job->err = run->err;
  job->opt = modes;
  job->name = name;
  for (torvane_table_file* file : {&job->index, &job->data}) {
    file->file.folder.reset();
    file->file.work[0] = file->file.base[0] = '\0';
    file->fd = -1;
    file->new_name[0] = file->new_base[0] = '\0';
  }
  job->out_flag = 0;
  job->replaced_index_fd = -1;
  job->warning_printed = job->error_printed = job->lock_failed = false;
  for (torvane_kept_file& file : job->kept) file = {-1, table_part::kIndex, false, false};
}

namespace {

// The table's first warning or error flushes standard output and, when
// silent, names the table first.
void message(const torvane_job* job, const char* kind, const char* format, va_list args) {
  FILE* err = job->err;
  if (!job->warning_printed && !any_error(job)) {
    fflush(job->out);
    if (job->opt.testflag & TEST_SILENT)
      fprintf(err, "%s: ISAM file %s\n", wz_progname, shown_name(err, job->name).c_str());
  }
  fprintf(err, "%s: %s: ", wz_progname, kind);
  shown_vprintf(err, shown_on_terminal(err), format, args);
  putc('\n', err);
}

}  // namespace

void print_info(const torvane_job* job, const char* format, ...) {
  va_list args;
  va_start(args, format);
  shown_vprintf(job->out, shown_on_terminal(job->out), format, args);
  va_end(args);
  putc('\n', job->out);
}

void print_key(const torvane_job* job, const isam_keyseg* keyseg, const uchar* key) {
  if (!shown_on_terminal(job->out)) {
    _nisam_print_key(job->out, keyseg, key);
    return;
  }
  // The line is made whole first, then shown: the key's bytes are the
  // table's.
  char* line = nullptr;
  size_t length = 0;
  FILE* memory = open_memstream(&line, &length);
  if (!memory) return;
  _nisam_print_key(memory, keyseg, key);
  fclose(memory);
  shown_write(job->out, std::string_view(line, length));
  free(line);
}

void print_warning(torvane_job* job, const char* format, ...) {
  va_list args;
  va_start(args, format);
  message(job, "warning", format, args);
  va_end(args);
  job->warning_printed = true;
}

void print_error(torvane_job* job, const char* format, ...) {
  va_list args;
  va_start(args, format);
  message(job, "error", format, args);
  va_end(args);
  job->error_printed = true;
}

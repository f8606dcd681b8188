// The names of the log's commands and the replay's report lines, which the
// reading of the log and the replay of its entries both print.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "programs/cli/shown.h"
#include "programs/jastrel/jastrel.h"

const char* const command_name[] = {"open",  "write", "update",  "delete", "close",
                                    "extra", "lock",  "re-open", nullptr};

void printf_log(const jastrel_state* state, const char* format, ...) {
  FILE* out = state->out;
  const uint32_t verbose = state->options->verbose;
  if (verbose >= 3) fprintf(out, "%9" PRIu32 ":", state->jastrel_filepos);
  if (verbose >= 2) fprintf(out, "%5" PRIu32 " ", state->jastrel_process);
  va_list args;
  va_start(args, format);
  shown_vprintf(out, state->out_on_terminal, format, args);
  va_end(args);
  putc('\n', out);
}

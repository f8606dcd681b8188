// --help and --version (see programs/cli/help_version.h).
#include "programs/cli/help_version.h"

#include "runtime/wz_default.h"
#include "runtime/wz_getopt.h"
#include "runtime/wz_sys.h"

namespace {

// Remembers the first of --help and --version in a record and prints its text either inside the
// option callback or once the parse is over. Noting must come before asking whether the run is
// answered, because it saves the parser's error setting that the answer puts back. A null printer
// prints nothing, yet the request still counts as answered.
void print_text(const cli_help_version& record) {
  const cli_printer print = record.asked == '?' ? record.help : record.version;
  if (print) print(record.out);
}

}  // namespace

bool cli_note_help_version(cli_help_version* record, int optid) {
  if (optid != '?' && optid != 'V') return false;
  // For "--version --help", asked already holds 'V' here, so the later '?' neither prints nor
  // overwrites the saved print_errors with false.
  if (record->asked) return true;
  record->asked = optid;
  if (record->when == cli_answer::kAtOnce) {
    print_text(*record);
    record->print_errors = wz_getopt_print_errors;
    wz_getopt_print_errors = false;
  }
  return true;
}

bool cli_help_version_answered(const cli_help_version& record, int* status) {
  if (!record.asked) return false;
  if (record.when == cli_answer::kAtOnce)
    wz_getopt_print_errors = record.print_errors;
  else
    print_text(record);
  *status = 0;
  return true;
}

void cli_version_line(FILE* out, const char* version) {
  fprintf(out, "%s  Ver %s for %s at %s\n", wz_progname, version, WZ_SYSTEM_TYPE, WZ_MACHINE_TYPE);
}

void cli_print_usage(FILE* out, const cli_usage& usage) {
  if (usage.version) usage.version(out);
  fputs(usage.about, out);
  fprintf(out, "Usage: %s %s\n", wz_progname, usage.arguments);
  // The runtime prints on the process's standard output.
  fflush(out);
  wz_print_help(usage.options);
  if (usage.after_options) fputs(usage.after_options, out);
  if (usage.groups) print_defaults("wz", usage.groups);
  wz_print_variables(usage.options);
}

// pellund's command line: the option table, its callback, the options
// files of group "pellund", and the help and version texts.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "programs/pellund/pack_encode.h"
#include "programs/pellund/pack_stats.h"
#include "programs/pellund/pack_writer.h"
#include "programs/pellund/pellund.h"
#include "runtime/wz_default.h"
#include "runtime/wz_sys.h"

uint8_t backup = 0;
uint32_t force_pack = 0;
int tmpfile_createflag = O_RDWR | O_TRUNC | O_EXCL;
const char* join_table = nullptr;
uint32_t silent = 0;
char tmp_dir[WZ_NAME_LEN] = "";
uint8_t opt_wait = 0;
uint32_t verbose = 0;
uint32_t write_loop = 0;
uint32_t test_only = 0;
uint32_t force_pack_ref_length = 0;
uint32_t keys_to_rebuild = 0;

const char* load_default_groups[] = {"pellund", nullptr};

namespace {

// --help and --version end the run with status 0 once the first of them
// has printed; the rest of the line is parsed without messages.
bool help_or_version_printed = false;
// A --tmpdir value that does not fit tmp_dir with its "/" (1023 characters
// or more): an option error, reported after the parse with the status the
// parser gives a value it cannot set.
bool tmpdir_too_long = false;
constexpr int kBadOptionValue = 9;

void stop_after(void (*print)()) {
  if (help_or_version_printed) return;
  print();
  help_or_version_printed = true;
  wz_getopt_print_errors = false;
}

constexpr wz_option flag(const char* name, int32_t id, const char* comment) {
  return {name, id, comment, nullptr, nullptr, nullptr, WZ_GET_NO_ARG, WZ_ARG_NONE, 0, 0, 0, 0, 0, 0};
}

constexpr wz_option switch_of(const char* name, int32_t id, const char* comment, uint8_t* variable) {
  return {name, id, comment, variable, nullptr, nullptr, WZ_GET_BOOL, WZ_ARG_NONE, 0, 0, 0, 0, 0, 0};
}

constexpr wz_option text(const char* name, int32_t id, const char* comment, int32_t arg_type) {
  return {name, id, comment, nullptr, nullptr, nullptr, WZ_GET_STR, arg_type, 0, 0, 0, 0, 0, 0};
}

}  // namespace

// The order is the help's order.
const wz_option wz_long_options[] = {
    switch_of("backup", 'b', "Make a backup of the table as table_name.OLD", &backup),
    text("debug", '#', "Output debug log. Often this is 'd:t:o,filename'", WZ_ARG_OPTIONAL),
    flag("force", 'f', "Force packing of table even if it's gets bigger or tempfile exists."),
    text("join", 'j',
         "Join all given tables into 'new_table_name'. All tables MUST have the identical layout.",
         WZ_ARG_REQUIRED),
    flag("help", '?', "Display this help and exit."),
    {"packlength", 'p', "Force storage size of recordlength (1, 2 or 3)", &force_pack_ref_length,
     nullptr, nullptr, WZ_GET_UINT, WZ_ARG_REQUIRED, 0, 0, 0, 0, 0, 0},
    flag("silent", 's', "Be more silent."),
    text("tmpdir", 'T', "Use temporary directory to store temporary table", WZ_ARG_REQUIRED),
    flag("test", 't', "Don't pack table, only test packing it"),
    flag("verbose", 'v', "Write info about progress and packing result"),
    flag("version", 'V', "output version information and exit"),
    switch_of("wait", 'w', "Wait and retry if table is in use", &opt_wait),
    {nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0, WZ_ARG_NONE, 0, 0, 0, 0, 0, 0},
};

int get_one_option(int optid, const wz_option*, char* argument) {
  switch (optid) {
    case 'f':
      force_pack = 1;
      tmpfile_createflag = O_RDWR | O_TRUNC;
      break;
    case 'j':
      join_table = argument;
      break;
    case '?':
      stop_after(usage);
      break;
    case 'p':
      if (force_pack_ref_length > 3) force_pack_ref_length = 0;
      break;
    case 's':
      verbose = 0;
      silent = 1;
      write_loop = 0;
      break;
    case 'T': {
      const size_t length = argument ? strlen(argument) : 0;
      tmpdir_too_long = length >= WZ_NAME_LEN - 1;
      if (tmpdir_too_long) break;
      memcpy(tmp_dir, argument, length + 1);
      if (length && tmp_dir[length - 1] != '/') memcpy(tmp_dir + length, "/", 2);
      break;
    }
    case 't':
      verbose = 1;
      test_only = 1;
      break;
    case 'v':
      verbose = 1;
      silent = 0;
      break;
    case 'V':
      stop_after(print_version);
      break;
    default:  // '#': the value is ignored
      break;
  }
  return 0;
}

bool get_options(cli_run* run, int argc, char** argv, int* status) {
  // Everything the parser does not reset, afresh for this run.
  force_pack = 0;
  tmpfile_createflag = O_RDWR | O_TRUNC | O_EXCL;
  join_table = nullptr;
  verbose = 0;
  silent = 0;
  test_only = 0;
  tmp_dir[0] = '\0';
  tmpdir_too_long = false;
  help_or_version_printed = false;
  // Before the options, so that --silent turns progress off on a terminal.
  write_loop = isatty(fileno(run->out)) ? 1 : 0;
  const bool print_errors = wz_getopt_print_errors;
  *status = cli_start(run, argc, argv, load_default_groups, wz_long_options, get_one_option);
  wz_getopt_print_errors = print_errors;
  if (help_or_version_printed) {
    *status = 0;
    return false;
  }
  if (*status) return false;
  if (tmpdir_too_long) {
    fprintf(run->err, "%s: --tmpdir is too long: at most %u characters\n", wz_progname,
            static_cast<unsigned>(WZ_NAME_LEN - 2));
    *status = kBadOptionValue;
    return false;
  }
  if (run->argc == 0) {
    usage();
    *status = 1;
    return false;
  }
  if (join_table) {
    backup = 0;
    tmp_dir[0] = '\0';
  }
  return true;
}

void print_version() {
  fprintf(pellund_out(), "%s Ver 5.10 for %s on %s\n", wz_progname, WZ_SYSTEM_TYPE,
          WZ_MACHINE_TYPE);
}

void usage() {
  FILE* out = pellund_out();
  print_version();
  fputs("Pack a ISAM-table to take much smaller space\n", out);
  fputs("Keys are not updated, so you must run torvane -rq on any table\n", out);
  fputs("that has keys after you have compressed it\n", out);
  fputs("You should give the .ISM file as the filename argument\n", out);
  fprintf(out, "\nUsage: %s [OPTIONS] filename...\n", wz_progname);
  fflush(out);
  wz_print_help(wz_long_options);
  print_defaults("wz", load_default_groups);
  wz_print_variables(wz_long_options);
}

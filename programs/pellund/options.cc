// pellund's command line: the option table, its callback, the options
// files of group "pellund", and the help and version texts (see
// programs/pellund/options.h).
#include "programs/pellund/options.h"

#include <unistd.h>

#include <cstring>

#include "programs/cli/cli.h"
#include "programs/cli/help_version.h"
#include "runtime/wz_getopt.h"
#include "runtime/wz_sys.h"

namespace {

// What the parser writes, through the addresses of wz_long_options and
// through get_one_option, for the length of one parse; get_options sets
// it afresh and copies the options out.
struct parse_record {
  pellund_options options;
  cli_help_version help_version;
  // A --tmpdir value that does not fit tmp_dir with its "/" (1023
  // characters or more): an option error, reported after the parse with
  // the status the parser gives a value it cannot set.
  bool tmpdir_too_long = false;
};
parse_record parse;

constexpr int kBadOptionValue = 9;

constexpr wz_option flag(const char* name, int32_t id, const char* comment) {
  return {name, id, comment, nullptr, nullptr, nullptr, WZ_GET_NO_ARG, WZ_ARG_NONE, 0, 0, 0, 0, 0, 0};
}

constexpr wz_option switch_of(const char* name, int32_t id, const char* comment, uint8_t* variable) {
  return {name, id, comment, variable, nullptr, nullptr, WZ_GET_BOOL, WZ_ARG_NONE, 0, 0, 0, 0, 0, 0};
}

constexpr wz_option text(const char* name, int32_t id, const char* comment, int32_t arg_type) {
  return {name, id, comment, nullptr, nullptr, nullptr, WZ_GET_STR, arg_type, 0, 0, 0, 0, 0, 0};
}

// The order is the help's order.
const wz_option wz_long_options[] = {
    switch_of("backup", 'b', "Make a backup of the table as table_name.OLD", &parse.options.backup),
    text("debug", '#', "Output debug log. Often this is 'd:t:o,filename'", WZ_ARG_OPTIONAL),
    flag("force", 'f', "Force packing of table even if it's gets bigger or tempfile exists."),
    text("join", 'j',
         "Join all given tables into 'new_table_name'. All tables MUST have the identical layout.",
         WZ_ARG_REQUIRED),
    flag("help", '?', "Display this help and exit."),
    {"packlength", 'p', "Force storage size of recordlength (1, 2 or 3)", &parse.options.packlength,
     nullptr, nullptr, WZ_GET_UINT, WZ_ARG_REQUIRED, 0, 0, 0, 0, 0, 0},
    flag("silent", 's', "Be more silent."),
    text("tmpdir", 'T', "Use temporary directory to store temporary table", WZ_ARG_REQUIRED),
    flag("test", 't', "Don't pack table, only test packing it"),
    flag("verbose", 'v', "Write info about progress and packing result"),
    flag("version", 'V', "output version information and exit"),
    switch_of("wait", 'w', "Wait and retry if table is in use", &parse.options.wait),
    {nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0, WZ_ARG_NONE, 0, 0, 0, 0, 0, 0},
};

// The options files' groups read, ended by a null entry.
const char* const kGroups[] = {"pellund", nullptr};

int get_one_option(int optid, const wz_option*, char* argument) {
  pellund_options& o = parse.options;
  if (cli_note_help_version(&parse.help_version, optid)) return 0;
  switch (optid) {
    case 'f':
      o.force = true;
      o.create_flags = O_RDWR | O_TRUNC;
      break;
    case 'j':
      o.join_table = argument;
      break;
    case 'p':
      if (o.packlength > 3) o.packlength = 0;
      break;
    case 's':
      o.verbose = false;
      o.silent = true;
      o.progress = false;
      break;
    case 'T': {
      const size_t length = argument ? strlen(argument) : 0;
      parse.tmpdir_too_long = length >= WZ_NAME_LEN - 1;
      if (parse.tmpdir_too_long) break;
      memcpy(o.tmp_dir, argument, length + 1);
      if (length && o.tmp_dir[length - 1] != '/') memcpy(o.tmp_dir + length, "/", 2);
      break;
    }
    case 't':
      o.verbose = true;
      o.test_only = true;
      break;
    case 'v':
      o.verbose = true;
      o.silent = false;
      break;
    default:  // '#': the value is ignored
      break;
  }
  return 0;
}

}  // namespace

bool get_options(cli_run* run, int argc, char** argv, pellund_options* options, int* status) {
  parse = parse_record{};
  parse.help_version = {run->out, usage, print_version, cli_answer::kAtOnce};
  // Before the options, so that --silent turns progress off on a terminal.
  parse.options.progress = isatty(fileno(run->out)) != 0;
  // The runtime takes the groups as a mutable vector it does not change.
  const char* groups[] = {kGroups[0], kGroups[1]};
  *status = cli_start(run, argc, argv, groups, wz_long_options, get_one_option);
  *options = parse.options;
  if (cli_help_version_answered(parse.help_version, status)) return false;
  if (*status) return false;
  if (parse.tmpdir_too_long) {
    fprintf(run->err, "%s: --tmpdir is too long: at most %u characters\n", wz_progname,
            static_cast<unsigned>(WZ_NAME_LEN - 2));
    *status = kBadOptionValue;
    return false;
  }
  if (run->argc == 0) {
    usage(run->out);
    *status = 1;
    return false;
  }
  if (options->join_table) {
    options->backup = 0;
    options->tmp_dir[0] = '\0';
  }
  return true;
}

void print_version(FILE* out) {
  fprintf(out, "%s Ver 5.10 for %s on %s\n", wz_progname, WZ_SYSTEM_TYPE, WZ_MACHINE_TYPE);
}

void usage(FILE* out) {
  const char* groups[] = {kGroups[0], kGroups[1]};
  cli_usage frame;
  frame.version = print_version;
  frame.about =
      "Pack a ISAM-table to take much smaller space\n"
      "Keys are not updated, so you must run torvane -rq on any table\n"
      "that has keys after you have compressed it\n"
      "You should give the .ISM file as the filename argument\n\n";
  frame.arguments = "[OPTIONS] filename...";
  frame.options = wz_long_options;
  frame.groups = groups;
  cli_print_usage(out, frame);
}

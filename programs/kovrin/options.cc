// kovrin's options: the option rows, the callback that keeps and masks the
// password, the help, and their parse at the start of a run.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "manager/wz_tool.h"
#include "programs/cli/cli.h"
#include "programs/cli/help_version.h"
#include "programs/kovrin/kovrin.h"
#include "runtime/wz_alloc.h"
#include "runtime/wz_default.h"
#include "runtime/wz_getopt.h"
#include "runtime/wz_strings.h"
#include "runtime/wz_sys.h"

namespace {

// What the parser writes: through the addresses of wz_long_options and
// through get_one_option, neither of which is given a context, so the
// record lives here.  get_options sets it afresh and hands it over.
kovrin_options options;

// Set while the arguments are parsed only to mask a password for
// --print-defaults: the callback then changes nothing else.
bool masking_only = false;

const char* load_default_groups[] = {"kovrin", nullptr};

// Ids of the long-only options.
enum : int32_t {
  OPT_TIMEOUT = 256,
};

int get_one_option(int optid, const wz_option* option, char* argument);

// name, id, comment, value, max variable, typelib, type, argument, default, min, max, sub, block, app
const wz_option wz_long_options[] = {
    {"host", 'h', "Connect to host.", &options.host, nullptr, nullptr, WZ_GET_STR, WZ_ARG_REQUIRED, 0, 0, 0, 0, 0,
     0},
    {"user", 'u', "User for login.", &options.user, nullptr, nullptr, WZ_GET_STR, WZ_ARG_REQUIRED, 0, 0, 0, 0, 0,
     0},
    {"password", 'p', "Password to use when connecting to server.", nullptr, nullptr, nullptr, WZ_GET_STR,
     WZ_ARG_OPTIONAL, 0, 0, 0, 0, 0, 0},
    {"port", 'P', "Port number to use for connection.", &options.port, nullptr, nullptr, WZ_GET_UINT, WZ_ARG_REQUIRED,
     WZM_DEFAULT_PORT, 0, 0, 0, 0, 0},
    {"help", '?', "Display this help and exit.", nullptr, nullptr, nullptr, WZ_GET_NO_ARG, WZ_ARG_NONE, 0, 0, 0, 0, 0,
     0},
    {"version", 'V', "Output version information and exit.", nullptr, nullptr, nullptr, WZ_GET_NO_ARG, WZ_ARG_NONE, 0,
     0, 0, 0, 0, 0},
    {"quiet", 'q', "Suppress all normal output.", &options.quiet, nullptr, nullptr, WZ_GET_BOOL, WZ_ARG_NONE, 0, 0, 0,
     0, 0, 0},
    {"timeout", OPT_TIMEOUT,
     "Seconds to wait for the connection, for the login and for each command with all of its reply; 0 waits as "
     "long as it takes.",
     &options.timeout, nullptr, nullptr, WZ_GET_UINT, WZ_ARG_REQUIRED, WZM_DEFAULT_TIMEOUT, 0, 0, 0, 0, 0},
    {nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
};

int get_one_option(int optid, const wz_option*, char* argument) {
  if (optid == 'p' && argument) {
    if (!masking_only) {
      wz_no_flags_free(options.pass);
      options.pass = wz_strdup(argument, WZ_FATAL);
    }
    // The argument is the argument vector's own text: what a process
    // listing shows of it becomes "x"s.
    for (char* c = argument; *c; c++) *c = 'x';
  }
  if (!masking_only) cli_note_help_version(&options.help_version, optid);
  return 0;
}

// The options files' reader prints the arguments for --print-defaults and
// ends the program before they are parsed.  A password among the
// command-line arguments is first overwritten as the parse would do it, on
// a copy of the vector; a "--password=" read from a file the reader masks
// itself.
void mask_password_for_print(int argc, char** argv) {
  int first = 1;  // the reader looks for --print-defaults after a defaults file only
  if (argc > 1 && (is_prefix(argv[1], "--defaults-file=") || is_prefix(argv[1], "--defaults-extra-file="))) first++;
  if (argc <= first || strcmp(argv[first], "--print-defaults") != 0) return;
  std::vector<char*> words{argv[0]};
  words.insert(words.end(), argv + first + 1, argv + argc);
  words.push_back(nullptr);
  int count = static_cast<int>(words.size()) - 1;
  char** vector = words.data();
  bool print_errors = wz_getopt_print_errors;
  wz_getopt_print_errors = false;
  masking_only = true;
  handle_options(&count, &vector, wz_long_options, get_one_option);
  masking_only = false;
  wz_getopt_print_errors = print_errors;
}

}  // namespace

void usage(FILE* out) {
  cli_print_usage(out,
                  {.version = manager_tool_version,
                   .about = "Command-line client for Wuzel manager daemon.\n\n",
                   .arguments = "[OPTIONS] < command_file",
                   .options = wz_long_options,
                   .after_options = "  --no-defaults         Don't read default options from any options file.\n"});
}

int get_options(cli_run* run, int argc, char** argv, kovrin_options* parsed) {
  options = kovrin_options{};
  options.help_version = {run->out, usage, manager_tool_version, cli_answer::kAfterParse};
  mask_password_for_print(argc, argv);
  const int status = cli_start(run, argc, argv, load_default_groups, wz_long_options, get_one_option);
  *parsed = options;
  options.pass = nullptr;
  return status;
}

// dremont's options: the option rows, the help, and their parse at the
// start of a run.
#include <cstdio>

#include "manager/wz_tool.h"
#include "programs/cli/cli.h"
#include "programs/cli/help_version.h"
#include "programs/dremont/dremont.h"
#include "runtime/wz_getopt.h"
#include "runtime/wz_sys.h"

namespace {

// What the parser writes: through the addresses of wz_long_options and
// through get_one_option, neither of which is given a context, so the
// record lives here.  get_options sets it afresh and hands it over.
dremont_options options;

int get_one_option(int optid, const wz_option* option, char* argument);

// name, id, comment, value, max variable, typelib, type, argument, default, min, max, sub, block, app
const wz_option wz_long_options[] = {
    {"output-file", 'o', "Write the output to the file with the given name.", &options.outfile, nullptr, nullptr,
     WZ_GET_STR, WZ_ARG_REQUIRED, 0, 0, 0, 0, 0, 0},
    {"user", 'u', "Put given user in the password file.", &options.user, nullptr, nullptr, WZ_GET_STR, WZ_ARG_REQUIRED,
     0, 0, 0, 0, 0, 0},
    {"help", '?', "Display this message and exit.", nullptr, nullptr, nullptr, WZ_GET_NO_ARG, WZ_ARG_NONE, 0, 0, 0, 0,
     0, 0},
    {"version", 'V', "Display version info.", nullptr, nullptr, nullptr, WZ_GET_NO_ARG, WZ_ARG_NONE, 0, 0, 0, 0, 0, 0},
    {nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
};

int get_one_option(int optid, const wz_option*, char*) {
  cli_note_help_version(&options.help_version, optid);
  return 0;
}

}  // namespace

void usage(FILE* out) {
  cli_print_usage(out, {.version = manager_tool_version,
                        .about = "Generates a password file to be used by plimbrun.\n\n",
                        .arguments = "[OPTIONS]",
                        .options = wz_long_options});
}

int get_options(cli_run* run, int argc, char** argv, dremont_options* parsed) {
  options = dremont_options{};
  options.help_version = {run->out, usage, manager_tool_version, cli_answer::kAfterParse};
  const int status = cli_start(run, argc, argv, nullptr, wz_long_options, get_one_option);
  *parsed = options;
  return status;
}

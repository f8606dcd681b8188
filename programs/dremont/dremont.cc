#include "programs/dremont/dremont.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "manager/wz_tool.h"
#include "programs/cli/cli.h"
#include "programs/dremont/password_file.h"
#include "runtime/wz_getopt.h"
#include "runtime/wz_sys.h"

namespace {

const char* outfile = nullptr;
const char* user = "root";

int get_one_option(int optid, const wz_option* option, char* argument);

// name, id, comment, value, max variable, typelib, type, argument, default, min, max, sub, block, app
const wz_option wz_long_options[] = {
    {"output-file", 'o', "Write the output to the file with the given name.", &outfile, nullptr, nullptr, WZ_GET_STR,
     WZ_ARG_REQUIRED, 0, 0, 0, 0, 0, 0},
    {"user", 'u', "Put given user in the password file.", &user, nullptr, nullptr, WZ_GET_STR, WZ_ARG_REQUIRED, 0, 0, 0,
     0, 0, 0},
    {"help", '?', "Display this message and exit.", nullptr, nullptr, nullptr, WZ_GET_NO_ARG, WZ_ARG_NONE, 0, 0, 0, 0,
     0, 0},
    {"version", 'V', "Display version info.", nullptr, nullptr, nullptr, WZ_GET_NO_ARG, WZ_ARG_NONE, 0, 0, 0, 0, 0, 0},
    {nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
};

// The runtime prints the option help and the variables on standard output,
// which is the run's output stream in a real run.
void usage(cli_run* run) {
  manager_tool_version(run->out);
  fprintf(run->out, "Generates a password file to be used by plimbrun.\n\n");
  fprintf(run->out, "Usage: %s [OPTIONS]\n", wz_progname);
  fflush(run->out);
  wz_print_help(wz_long_options);
  wz_print_variables(wz_long_options);
}

// The first of --help and --version given: it is answered, and nothing
// else is done, once the options are parsed.
int asked_for = 0;

int get_one_option(int optid, const wz_option*, char*) {
  if ((optid == '?' || optid == 'V') && !asked_for) asked_for = optid;
  return 0;
}

int parse_args(cli_run* run, int argc, char** argv) {
  return cli_start(run, argc, argv, nullptr, wz_long_options, get_one_option);
}

// Makes the password, writes the file and prints the password.
int make_password(cli_run* run) {
  if (!outfile) return manager_tool_die(run->err, "Missing --output-file");
  // The file is one line of "user:digest": a user name with either would
  // make another line or another user.
  if (strpbrk(user, ":\n")) return manager_tool_die(run->err, "The user name must not hold ':' or a line break");

  // The password is drawn before the file is opened, so that an old file
  // is not emptied when no password can be made.
  char password[kPasswordLength + 1];
  if (int error = get_pass(password, kPasswordLength))
    return manager_tool_die(run->err, "Could not get random bytes (errno=%d)", error);
  int error = 0;
  int status = 0;
  switch (write_password_file(outfile, user, password, &error)) {
    case password_file_step::kDone:
      fprintf(run->out, "%s\n", password);
      // The file is of no use when the password it stands for was lost.
      if (fflush(run->out)) status = manager_tool_die(run->err, "Could not print the password (errno=%d)", errno);
      break;
    case password_file_step::kNotRegular:
      status = manager_tool_die(run->err, "Will not replace '%s': it is not a regular file", outfile);
      break;
    case password_file_step::kOtherOwner:
      status = manager_tool_die(run->err, "Will not replace '%s': it belongs to another user", outfile);
      break;
    case password_file_step::kLinked:
      status = manager_tool_die(run->err, "Will not replace '%s': it has more than one link", outfile);
      break;
    case password_file_step::kOpen:
      status = manager_tool_die(run->err, "Could not open '%s'(errno=%d)", outfile, error);
      break;
    case password_file_step::kWrite:
      status = manager_tool_die(run->err, "Could not write '%s'(errno=%d)", outfile, error);
      break;
    case password_file_step::kClose:
      status = manager_tool_die(run->err, "Could not close '%s'(errno=%d)", outfile, error);
      break;
    case password_file_step::kTempChanged:
      status =
          manager_tool_die(run->err, "Could not replace '%s': its new file was changed by someone else", outfile);
      break;
    case password_file_step::kRename:
      status = manager_tool_die(run->err, "Could not replace '%s'(errno=%d)", outfile, error);
      break;
  }
  explicit_bzero(password, sizeof password);
  return status;
}

}  // namespace

int dremont_main(cli_run* run, int argc, char** argv) {
  outfile = nullptr;
  user = "root";
  asked_for = 0;
  int status = parse_args(run, argc, argv);
  if (asked_for == '?')
    usage(run);
  else if (asked_for == 'V')
    manager_tool_version(run->out);
  if (asked_for)
    status = 0;
  else if (status == 0)
    status = make_password(run);
  return cli_finish(run, status, 0);
}

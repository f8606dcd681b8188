// dremont's run on the frame: the options, then a new password, its file
// written and the password printed, and the status.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "manager/wz_tool.h"
#include "programs/cli/cli.h"
#include "programs/cli/help_version.h"
#include "programs/dremont/dremont.h"
#include "programs/dremont/password_file.h"
#include "runtime/wz_sys.h"

namespace {

// Makes the password, writes the file and prints the password.
int make_password(cli_run* run, const dremont_options& options) {
  const char* outfile = options.outfile;
  const char* user = options.user;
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
  std::string refused;
  switch (write_password_file(outfile, user, password, &error, &refused)) {
    case password_file_step::kDone:
      fprintf(run->out, "%s\n", password);
      // The file is of no use when the password it stands for was lost.
      if (fflush(run->out)) status = manager_tool_die(run->err, "Could not print the password (errno=%d)", errno);
      break;
    case password_file_step::kLinkRefused:
      status = manager_tool_die(
          run->err, "The symbolic link '%s' belongs neither to the owner of its target nor to you; '%s' is not written",
          refused.c_str(), outfile);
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
  dremont_options options;
  int status = get_options(run, argc, argv, &options);
  if (!cli_help_version_answered(options.help_version, &status) && status == 0)
    status = make_password(run, options);
  return cli_finish(run, status, 0);
}

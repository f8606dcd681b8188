#include "programs/hasvel_standin/hasvel_standin.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "manager/wz_manager.h"
#include "manager/wz_tool.h"
#include "programs/cli/cli.h"
#include "programs/cli/help_version.h"
#include "programs/hasvel_standin/standin_server.h"
#include "runtime/wz_getopt.h"
#include "runtime/wz_sys.h"

namespace {

// The options of a run, written by the parser through the table's
// addresses and by the callback, neither of which is given a context.
struct standin_options {
  uint32_t port = WZM_DEFAULT_PORT;
  cli_help_version help_version;
} options;

// name, id, comment, value, max variable, typelib, type, argument, default, min, max, sub, block, app
const wz_option wz_long_options[] = {
    {"port", 'P', "Port to listen on, on 127.0.0.1; 0 takes one the system picks.", &options.port, nullptr, nullptr,
     WZ_GET_UINT, WZ_ARG_REQUIRED, WZM_DEFAULT_PORT, 0, 0, 0, 0, 0},
    {"help", '?', "Display this help and exit.", nullptr, nullptr, nullptr, WZ_GET_NO_ARG, WZ_ARG_NONE, 0, 0, 0, 0, 0,
     0},
    {"version", 'V', "Output version information and exit.", nullptr, nullptr, nullptr, WZ_GET_NO_ARG, WZ_ARG_NONE, 0,
     0, 0, 0, 0, 0},
    {nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
};

// The runtime prints the option help and the variables on standard output,
// which is the run's output stream in a real run.
void usage(FILE* out) {
  cli_print_usage(out, {.about = "A stand-in for the Wuzel manager daemon, for trying kovrin: it manages nothing.\n"
                                 "It takes logins checked against a password file written by dremont and answers\n"
                                 "the commands \"echo TEXT\", \"lines N\", \"long N\", \"empty\", \"error\" and "
                                 "\"drop\".\n\n",
                        .arguments = "[OPTIONS] <password file>",
                        .options = wz_long_options});
}

int get_one_option(int optid, const wz_option*, char*) {
  cli_note_help_version(&options.help_version, optid);
  return 0;
}

// Serves the password file until a stopping signal comes.
int serve(cli_run* run) {
  if (run->argc != 1) return manager_tool_die(run->err, "Give one password file (see --help)");
  const char* password_file = run->argv[0];
  // A mistaken name shows at once rather than at the first login.
  std::string text;
  if (int error = standin_read_password_file(password_file, &text)) {
    if (error < 0)
      return manager_tool_die(run->err, "The password file '%s' is not a regular file of at most 1 MiB",
                              password_file);
    return manager_tool_die(run->err, "Could not read the password file '%s'(errno=%d)", password_file, error);
  }

  // The signals are taken by sigwait below; the serving thread inherits
  // the mask and never sees them.
  sigset_t stopping, saved;
  sigemptyset(&stopping);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stopping, signal_number);
  pthread_sigmask(SIG_BLOCK, &stopping, &saved);
  int status = 0;
  uint16_t bound_port = 0;
  int fd = standin_listen(options.port, &bound_port);
  if (fd < 0) {
    status = manager_tool_die(run->err, "Could not listen on 127.0.0.1 port %u (errno=%d)", options.port, errno);
  } else {
    standin_server server(fd, password_file);
    fprintf(run->out, "Listening on 127.0.0.1 port %u\n", bound_port);
    fflush(run->out);
    int signal_number;
    while (sigwait(&stopping, &signal_number)) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return status;
}

}  // namespace

int hasvel_standin_main(cli_run* run, int argc, char** argv) {
  options = standin_options{};
  options.help_version = {run->out, usage, manager_tool_version, cli_answer::kAfterParse};
  int status = cli_start(run, argc, argv, nullptr, wz_long_options, get_one_option);
  if (!cli_help_version_answered(options.help_version, &status) && status == 0) status = serve(run);
  return cli_finish(run, status, 0);
}

#include "programs/kovrin/kovrin.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "manager/wz_manager.h"
#include "manager/wz_tool.h"
#include "programs/cli/cli.h"
#include "runtime/wz_alloc.h"
#include "runtime/wz_default.h"
#include "runtime/wz_getopt.h"
#include "runtime/wz_strings.h"
#include "runtime/wz_sys.h"

namespace {

// The options of a run.  The parser writes them through the addresses of
// wz_long_options and through get_one_option, neither of which is given a
// context, so the record lives here: kovrin_main sets it afresh for each
// run, and once the options are parsed it is read only.
struct kovrin_options {
  const char* host = WZM_DEFAULT_HOST;
  const char* user = "root";
  char* pass = nullptr;  // the kept copy of the password; null: none
  uint32_t port = WZM_DEFAULT_PORT;
  uint8_t quiet = 0;
  uint32_t timeout = WZM_DEFAULT_TIMEOUT;  // seconds of each wait for the daemon; 0: none
  // The first of --help ('?') and --version ('V') given: it is answered,
  // and nothing else is done, once the options are parsed.
  int asked_for = 0;
};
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
    {"host", 'h', "Connect to host.", &options.host, nullptr, nullptr, WZ_GET_STR, WZ_ARG_REQUIRED, 0, 0, 0, 0, 0, 0},
    {"user", 'u', "User for login.", &options.user, nullptr, nullptr, WZ_GET_STR, WZ_ARG_REQUIRED, 0, 0, 0, 0, 0, 0},
    {"password", 'p', "Password to use when connecting to server.", nullptr, nullptr, nullptr, WZ_GET_STR,
     WZ_ARG_OPTIONAL, 0, 0, 0, 0, 0, 0},
    {"port", 'P', "Port number to use for connection.", &options.port, nullptr, nullptr, WZ_GET_UINT, WZ_ARG_REQUIRED,
     WZM_DEFAULT_PORT, 0, 0, 0, 0, 0},
    {"help", '?', "Display this help and exit.", nullptr, nullptr, nullptr, WZ_GET_NO_ARG, WZ_ARG_NONE, 0, 0, 0, 0, 0,
     0},
    {"version", 'V', "Output version information and exit.", nullptr, nullptr, nullptr, WZ_GET_NO_ARG, WZ_ARG_NONE, 0,
     0, 0, 0, 0, 0},
    {"quiet", 'q', "Suppress all normal output.", &options.quiet, nullptr, nullptr, WZ_GET_BOOL, WZ_ARG_NONE, 0, 0, 0, 0, 0, 0},
    {"timeout", OPT_TIMEOUT,
     "Seconds to wait for the connection, for each line of the daemon and for each command sent; 0 waits as long "
     "as it takes.",
     &options.timeout, nullptr, nullptr, WZ_GET_UINT, WZ_ARG_REQUIRED, WZM_DEFAULT_TIMEOUT, 0, 0, 0, 0, 0},
    {nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
};

// The runtime prints the option help and the variables on standard output,
// which is the run's output stream in a real run.
void usage(cli_run* run) {
  manager_tool_version(run->out);
  fprintf(run->out, "Command-line client for Wuzel manager daemon.\n\n");
  fprintf(run->out, "Usage: %s [OPTIONS] < command_file\n", wz_progname);
  fflush(run->out);
  wz_print_help(wz_long_options);
  printf("  --no-defaults         Don't read default options from any options file.\n");
  wz_print_variables(wz_long_options);
}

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
  if (!masking_only && (optid == '?' || optid == 'V') && !options.asked_for)
    options.asked_for = optid;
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

int parse_args(cli_run* run, int argc, char** argv) {
  mask_password_for_print(argc, argv);
  return cli_start(run, argc, argv, load_default_groups, wz_long_options, get_one_option);
}

// What a reply held that reaches the terminal only escaped.
struct escape_counts {
  unsigned long control = 0;  // control characters other than NUL and the tab
  unsigned long nul = 0;
};

// The run's exchange with the daemon: its connection and streams.
struct kovrin_session {
  wuzel_manager* manager = nullptr;
  FILE* fp;      // the commands
  FILE* fp_out;  // the echo and the replies
  FILE* err;     // the run's standard error
  escape_counts counts;
};

// Appends text to out with every control character (0x00 to 0x1f and 0x7f)
// but the tab written as "\xNN"; printable ASCII, the tab and the bytes
// from 0x80 on (UTF-8) stay as they are.  Counts what it escaped.
void append_escaped(std::string* out, const char* text, size_t length, escape_counts* counts) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < length; i++) {
    auto c = static_cast<unsigned char>(text[i]);
    if ((c >= 0x20 && c != 0x7f) || c == '\t') {
      *out += static_cast<char>(c);
      continue;
    }
    (c == 0 ? counts->nul : counts->control)++;
    *out += "\\x";
    *out += kHex[c >> 4];
    *out += kHex[c & 15];
  }
}

// The handle's error text as it may reach a terminal.
std::string error_text(const wuzel_manager* manager) {
  std::string text;
  escape_counts ignored;
  append_escaped(&text, manager->error_text, strlen(manager->error_text), &ignored);
  return text;
}

// Connects and sends every line of fp as a command and prints the replies.
int exchange(const kovrin_options& opt, kovrin_session* session) {
  FILE* err = session->err;
  wuzel_manager* manager = session->manager = wuzel_manager_init(nullptr);
  if (!manager) return manager_tool_die(err, "Failed in wuzel_manager_init()");
  manager->timeout_seconds = opt.timeout;
  if (!wuzel_manager_connect(manager, opt.host, opt.user, opt.pass, opt.port))
    return manager_tool_die(err, "Could not connect to Wuzel manager: %s (%d)", error_text(manager).c_str(),
                            manager->error_number);

  char buffer[4096];
  std::string shown;  // a reply piece as printed
  while (fgets(buffer, sizeof buffer, session->fp)) {
    if (!opt.quiet) fprintf(session->fp_out, "<<%s", buffer);
    if (wuzel_manager_command(manager, buffer, strlen(buffer)))
      return manager_tool_die(err, "Error in command: %s (%d)", error_text(manager).c_str(),
                              manager->error_number);
    while (!manager->reply_done) {
      if (wuzel_manager_fetch_line(manager, buffer, sizeof buffer))
        return manager_tool_die(err, "Error fetching result line: %s (%d)", error_text(manager).c_str(),
                                manager->error_number);
      if (opt.quiet) continue;
      shown.assign(">>");
      append_escaped(&shown, buffer, manager->fetched_length, &session->counts);
      shown += '\n';
      fwrite(shown.data(), 1, shown.size(), session->fp_out);
    }
  }
  return 0;
}

// The exchange, then a word on what it printed escaped: the output differs
// from what the daemon sent, which a script must not take for the reply.
int talk(const kovrin_options& opt, kovrin_session* session) {
  int status = exchange(opt, session);
  const escape_counts& counts = session->counts;
  if (counts.control || counts.nul) fflush(session->fp_out);
  if (counts.control)
    status = manager_tool_die(session->err, "The replies held %lu control character%s, printed as \\xNN",
                              counts.control, counts.control == 1 ? "" : "s");
  if (counts.nul)
    status = manager_tool_die(session->err, "The replies held %lu NUL byte%s, printed as \\x00", counts.nul,
                              counts.nul == 1 ? "" : "s");
  return status;
}

}  // namespace

int kovrin_main(cli_run* run, int argc, char** argv) {
  options = kovrin_options{};
  int status = parse_args(run, argc, argv);
  if (options.asked_for == '?')
    usage(run);
  else if (options.asked_for == 'V')
    manager_tool_version(run->out);
  if (options.asked_for) {
    status = 0;
  } else if (status == 0) {
    kovrin_session session{nullptr, stdin, run->out, run->err, {}};
    status = talk(options, &session);
    wuzel_manager_close(session.manager);
  }
  wz_no_flags_free(options.pass);
  options.pass = nullptr;
  return cli_finish(run, status, 0);
}

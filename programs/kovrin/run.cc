// kovrin's run on the frame: the options, then every line of standard
// input sent to the daemon and its replies printed, and the status.
#include <cstdio>
#include <cstring>
#include <string>

#include "manager/wz_manager.h"
#include "manager/wz_tool.h"
#include "programs/cli/cli.h"
#include "programs/cli/help_version.h"
#include "programs/kovrin/kovrin.h"
#include "runtime/wz_alloc.h"
#include "runtime/wz_sys.h"

namespace {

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
// but the tab written as "\xNN", and so the two bytes of a control
// character U+0080 to U+009F in UTF-8 (0xc2 0x80 to 0xc2 0x9f: a terminal
// takes U+009B as CSI); printable ASCII, the tab and the other bytes from
// 0x80 on (UTF-8) stay as they are.  Counts what it escaped.
void append_escaped(std::string* out, const char* text, size_t length, escape_counts* counts) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto escape = [&](unsigned char c) {
    *out += "\\x";
    *out += kHex[c >> 4];
    *out += kHex[c & 15];
  };
  for (size_t i = 0; i < length; i++) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == 0xc2 && i + 1 < length && static_cast<unsigned char>(text[i + 1]) < 0xa0 &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      counts->control++;
      escape(c);
      escape(static_cast<unsigned char>(text[++i]));
      continue;
    }
    if ((c >= 0x20 && c != 0x7f) || c == '\t') {
      *out += static_cast<char>(c);
      continue;
    }
    (c == 0 ? counts->nul : counts->control)++;
    escape(c);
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
  kovrin_options options;
  int status = get_options(run, argc, argv, &options);
  if (!cli_help_version_answered(options.help_version, &status) && status == 0) {
    kovrin_session session{nullptr, stdin, run->out, run->err, {}};
    status = talk(options, &session);
    wuzel_manager_close(session.manager);
  }
  wz_no_flags_free(options.pass);
  return cli_finish(run, status, 0);
}

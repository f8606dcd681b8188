// kovrin's run on the frame: the options, then every line of standard
// input sent to the daemon and its replies printed, and the status.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "manager/wz_manager.h"
#include "manager/wz_tool.h"
#include "programs/cli/cli.h"
#include "programs/cli/help_version.h"
#include "programs/cli/shown.h"
#include "programs/kovrin/kovrin.h"
#include "runtime/wz_alloc.h"
#include "runtime/wz_sys.h"

namespace {

// What a reply held that reaches the terminal only escaped.
struct escape_counts {
  unsigned long control = 0;  // control characters other than NUL and the tab, and stray bytes 0x80 to 0x9f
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

// The escaped printing of a reply line, piece by piece, or of an error
// text, which is decided on whole characters.
struct escape_run {
  std::string* out;
  escape_counts* counts;
  // The start of a character at the end of the line's last piece, which
  // the next piece may complete; neither it nor that piece's "\n" is
  // printed yet.  Null for a text that is whole (an error text).  Each
  // piece is joined to it in place: one buffer for the whole exchange, so
  // that no line costs an allocation.
  std::string* held;
};

// Appends text to the run's output with every control character (0x00 to
// 0x1f and 0x7f) but the tab written as "\xNN", and so each byte of a
// control character U+0080 to U+009F in UTF-8 (0xc2 0x80 to 0xc2 0x9f: a
// terminal takes U+009B as CSI) and every byte 0x80 to 0x9f that is not
// part of a well-formed UTF-8 character (a terminal may take 0x9b alone
// as CSI too).  Printable ASCII, the tab, well-formed UTF-8 characters
// and the other bytes from 0xa0 on stay as they are.  Counts what it
// escaped, a character once.
//
// The first `continued` bytes of text are the last piece's held bytes:
// "\n>>" goes after them, where the last piece ended.  When the line goes
// on in another piece (more), a character that text ends in the middle of
// is left for it.  Returns how many bytes of text it printed: the rest is
// what is to be held.
size_t append_escaped(const escape_run& run, std::string_view text, size_t continued, bool more) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string& out = *run.out;
  for (size_t i = 0; i < text.size();) {
    size_t length = shown_utf8_length(text.substr(i));
    // A piece that does not end its line fills the buffer, so what is
    // held never reaches back into the last piece.
    if (length == SHOWN_UTF8_CUT && more && i >= continued) return i;
    auto first = static_cast<unsigned char>(text[i]);
    bool escaped;
    if (length == 0 || length == SHOWN_UTF8_CUT) {  // a byte of no character
      length = 1;
      escaped = first >= 0x80 && first <= 0x9f;
    } else if (length == 1) {
      escaped = (first < 0x20 && first != '\t') || first == 0x7f;
    } else {
      escaped = length == 2 && first == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f;
    }
    if (escaped) (first == 0 ? run.counts->nul : run.counts->control)++;
    for (size_t end = i + length; i < end; i++) {
      auto c = static_cast<unsigned char>(text[i]);
      if (escaped) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      } else {
        out += static_cast<char>(c);
      }
      if (i + 1 == continued) out += "\n>>";
    }
  }
  return text.size();
}

// Appends what is printed of a piece of a reply line: ">>", the piece and
// "\n", as the piece came, but for a character cut by the piece's end,
// whose bytes are printed with the next piece, when it is known whether
// they make one.
void print_piece(const escape_run& run, std::string_view piece, bool line_ends) {
  std::string& text = *run.held;
  const size_t continued = text.size();
  if (!continued) *run.out += ">>";
  text.append(piece);
  text.erase(0, append_escaped(run, text, continued, !line_ends));
  if (text.empty()) *run.out += '\n';
}

// Appends the held bytes of a line that gets no further piece, and its
// piece's "\n".
void finish_line(const escape_run& run) {
  if (run.held->empty()) return;
  append_escaped(run, *run.held, 0, false);
  run.held->clear();
  *run.out += '\n';
}

// The handle's error text as it may reach a terminal.
std::string error_text(const wuzel_manager* manager) {
  std::string text;
  escape_counts ignored;
  append_escaped({&text, &ignored, nullptr}, manager->error_text, 0, false);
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
  std::string held;  // see escape_run
  const escape_run run{&shown, &session->counts, &held};
  auto print = [&] {
    fwrite(shown.data(), 1, shown.size(), session->fp_out);
    shown.clear();
  };
  while (fgets(buffer, sizeof buffer, session->fp)) {
    if (!opt.quiet) fprintf(session->fp_out, "<<%s", buffer);
    if (wuzel_manager_command(manager, buffer, strlen(buffer)))
      return manager_tool_die(err, "Error in command: %s (%d)", error_text(manager).c_str(),
                              manager->error_number);
    while (!manager->reply_done) {
      if (wuzel_manager_fetch_line(manager, buffer, sizeof buffer)) {
        finish_line(run);
        print();
        return manager_tool_die(err, "Error fetching result line: %s (%d)", error_text(manager).c_str(),
                                manager->error_number);
      }
      if (opt.quiet) continue;
      print_piece(run, {buffer, manager->fetched_length}, manager->line_ended);
      print();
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

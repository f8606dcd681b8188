// jastrel's run: its own scan of option letters, the help and version
// texts, the open-file limit, and the closing statistics.
#include <sys/resource.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/nisam.h"
#include "programs/jastrel/jastrel.h"
#include "runtime/wz_sys.h"

uint32_t verbose = 0;
uint32_t update = 0;
uint32_t recover = 0;
uint32_t test_info = 0;
int32_t max_files = 0;
int32_t prefix_remove = 0;
uint32_t opt_processes = 0;
const char* filepath = nullptr;
const char* write_filename = nullptr;
const char* record_pos_file = nullptr;
int64_t record_pos = -1;
uint64_t number_of_commands = ~uint64_t{0};
uint64_t start_offset = 0;
const char* log_filename = nullptr;

namespace {

cli_run* current_run = nullptr;

// Descriptors kept for files other than tables; each table takes two.
constexpr int32_t kOtherFiles = 6;
constexpr int32_t kFilesPerTable = 2;
// The -f request takes part only up to this many files.
constexpr uint32_t kFilesAsked = 8;
// set_maximum_open_files never asks for more.
constexpr uint32_t kFilesRaised = 64;

void reset_options() {
  verbose = update = recover = test_info = opt_processes = 0;
  max_files = prefix_remove = 0;
  filepath = write_filename = record_pos_file = nullptr;
  record_pos = -1;
  number_of_commands = ~uint64_t{0};
  start_offset = 0;
  log_filename = nisam_log_filename;
  re_open_count = 0;
}

// A letter or word that is no option: the run ends before the log is
// opened, since what the user meant is unknown.
void illegal_option(const char* word) {
  fflush(jastrel_out());
  fprintf(jastrel_err(), "illegal option: \"%s\"\n", word);
}

void print_statistics() {
  FILE* out = jastrel_out();
  command_count total{};
  bool heading = false;
  for (int i = 0; command_name[i]; i++) {
    const command_count& row = com_count[i];
    if (!row.used) continue;
    if (!heading) {
      if (verbose || update) putc('\n', out);
      fputs("Commands   Used count    Errors   Recover errors\n", out);
      heading = true;
    }
    fprintf(out, "%-12s%9u%10u%17u\n", command_name[i], row.used, row.errors, row.recover_errors);
    total.used += row.used;
    total.errors += row.errors;
    total.recover_errors += row.recover_errors;
  }
  if (total.used)
    fprintf(out, "%-12s%9u%10u%17u\n", "Total", total.used, total.errors, total.recover_errors);
  if (re_open_count)
    fprintf(out, "Had to do %u re-open because of too few possibly open files\n", re_open_count);
}

}  // namespace

FILE* jastrel_out() { return current_run ? current_run->out : stdout; }
FILE* jastrel_err() { return current_run ? current_run->err : stderr; }

void print_version() {
  fprintf(jastrel_out(), "%s  Ver 3.3 for %s at %s\n", wz_progname, WZ_SYSTEM_TYPE,
          WZ_MACHINE_TYPE);
}

void usage() {
  FILE* out = jastrel_out();
  print_version();
  fputs("Write info about whats in a ISAM log file.\n", out);
  fprintf(out, "If no file name is given %s is used\n", log_filename);
  fputs("\n", out);
  fprintf(out,
          "Usage: %s [-?iruvIPV] [-c #] [-f #] [-F filepath/] [-o #] [-R file recordpos] "
          "[-w write_file] [log-filename [table ...]] \n",
          wz_progname);
  fputs("\n", out);
  fputs("Options: -? or -I \"Info\"     -V \"version\"   -c \"do only # commands\"\n"
        "         -f \"max open files\" -F \"filepath\"  -i \"extra info\"\n"
        "         -o \"offset\"         -p # \"remove # components from path\"\n"
        "         -r \"recover\"        -R \"file recordposition\"\n"
        "         -u \"update\"         -v \"verbose\"   -w \"write file\"\n"
        "         -P \"processes\"\n",
        out);
  fputs("\nOne can give a second and a third '-v' for more verbose.\n"
        "Normaly one does a update (-u).\n"
        "If a recover is done all writes and all possibly updates and deletes is done\n"
        "and errors are only counted.\n"
        "If one gives table names as arguments only these tables will be updated\n\n",
        out);
}

bool get_options(cli_run* run, int* status) {
  int argc = run->argc;
  char** argv = run->argv;
  bool help = false;
  // The value of a letter: the rest of its word, else the next word.
  auto value = [&](char letter, char*& rest, const char** to) {
    if (*rest) {
      *to = rest;
    } else if (argc > 1) {
      argc--;
      *to = *++argv;
    } else {
      fflush(jastrel_out());
      fprintf(jastrel_err(), "option \"%c\" used without or with wrong argument\n", letter);
      return false;
    }
    rest += strlen(rest);
    return true;
  };
  for (; argc > 0 && **argv == '-'; argc--, argv++) {
    // Long words: only these two.  Read as letters, any other would run
    // a replay ("--verbose" holds r), so it ends the run instead.
    if ((*argv)[1] == '-') {
      if (!strcmp(*argv, "--help")) {
        usage();
        return *status = 0, false;
      }
      if (!strcmp(*argv, "--version")) {
        print_version();
        return *status = 0, false;
      }
      illegal_option(*argv);
      return *status = 1, false;
    }
    char* rest = *argv + 1;
    while (*rest) {
      char letter = *rest++;
      const char* text = nullptr;
      switch (letter) {
        case '#':
          rest += strlen(rest);
          break;
        case '?':
        case 'I':
          usage();
          help = true;
          break;
        case 'V':
          print_version();
          break;
        case 'c':
          if (!value(letter, rest, &text)) return *status = 1, false;
          number_of_commands = static_cast<uint64_t>(atol(text));
          break;
        case 'f':
          if (!value(letter, rest, &text)) return *status = 1, false;
          max_files = atoi(text);
          break;
        case 'F':
          if (!value(letter, rest, &filepath)) return *status = 1, false;
          break;
        case 'i':
          test_info = 1;
          break;
        case 'o':
          if (!value(letter, rest, &text)) return *status = 1, false;
          start_offset = static_cast<uint64_t>(atol(text));
          break;
        case 'p':
          if (!value(letter, rest, &text)) return *status = 1, false;
          prefix_remove = atoi(text);
          break;
        case 'P':
          opt_processes = 1;
          break;
        case 'r':
          update = 1;
          recover++;
          break;
        case 'R': {
          if (!value(letter, rest, &record_pos_file)) return *status = 1, false;
          // The position is always the next word.
          char* none = rest;
          if (!value(letter, none, &text)) return *status = 1, false;
          record_pos = atol(text);
          break;
        }
        case 'u':
          update = 1;
          break;
        case 'v':
          verbose++;
          break;
        case 'w':
          if (!value(letter, rest, &write_filename)) return *status = 1, false;
          break;
        default: {
          const char word[] = {'-', letter, 0};
          illegal_option(word);
          return *status = 1, false;
        }
      }
    }
  }
  if (argc == 0) {
    if (help) return *status = 0, false;
  } else {
    log_filename = *argv++;
    argc--;
  }
  run->argc = argc;
  run->argv = argv;
  return true;
}

uint32_t set_maximum_open_files(uint32_t wanted) {
  wanted = std::min(wanted, kFilesRaised);
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit)) return wanted;
  const rlim_t old_hard = limit.rlim_max;
  if (wanted && wanted > limit.rlim_max) limit.rlim_max = wanted;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) && wanted != old_hard) {
    limit.rlim_cur = limit.rlim_max = old_hard;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (getrlimit(RLIMIT_NOFILE, &limit)) return wanted;
  if (wanted && limit.rlim_cur < wanted)
    fprintf(jastrel_err(), "Warning: Error from setrlimit: Max open files is %lu\n",
            static_cast<unsigned long>(old_hard));
  return static_cast<uint32_t>(std::min<rlim_t>(limit.rlim_cur, UINT32_MAX));
}

int32_t tables_open_at_once(int32_t requested) {
  uint32_t asked = std::min(static_cast<uint32_t>(requested), kFilesAsked);
  int64_t files = set_maximum_open_files(asked);
  return static_cast<int32_t>(std::clamp<int64_t>((files - kOtherFiles) / kFilesPerTable, 1,
                                                  INT32_MAX));
}

int jastrel_main(cli_run* run, int argc, char** argv) {
  current_run = run;
  reset_options();
  int status = cli_start(run, argc, argv, nullptr, nullptr, nullptr);
  if (status == 0 && get_options(run, &status)) {
    max_files = tables_open_at_once(max_files);
    if (update)
      fprintf(jastrel_out(), "Trying to %s ISAM files according to log '%s'\n",
              recover ? "recover" : "update", log_filename);
    status = examine_log(log_filename, run->argv);
    if (update && status == 0) fputs("Tables updated successfully\n", jastrel_out());
    print_statistics();
    nisam_panic(ISAM_PANIC_CLOSE);
  }
  status = cli_finish(run, status, test_info ? WZ_CHECK_OPEN_FILES | WZ_SHOW_USAGE
                                             : WZ_CHECK_OPEN_FILES);
  current_run = nullptr;
  return status;
}

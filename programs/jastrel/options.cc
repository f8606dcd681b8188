// jastrel's options: its own scan of option letters, the help and version
// texts, and the open-file limit.
#include <sys/resource.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/nisam.h"
#include "programs/cli/help_version.h"
#include "programs/jastrel/jastrel.h"
#include "runtime/wz_sys.h"

namespace {

// Descriptors kept for files other than tables; each table takes two.
constexpr int32_t kOtherFiles = 6;
constexpr int32_t kFilesPerTable = 2;
// The -f request takes part only up to this many files.
constexpr uint32_t kFilesAsked = 8;
// set_maximum_open_files never asks for more.
constexpr uint32_t kFilesRaised = 64;

// A letter or word that is no option: the run ends before the log is
// opened, since what the user meant is unknown.
void illegal_option(const cli_run* run, const char* word) {
  // Flushed first so that output already buffered comes out ahead of the message when both streams
  // go to the same place.
  fflush(run->out);
  fprintf(run->err, "illegal option: \"%s\"\n", word);
}

}  // namespace

void print_version(FILE* out) { cli_version_line(out, "3.3"); }

void usage(FILE* out, const char* log_filename) {
  print_version(out);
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

// Returns true when the run should go on; false means it ends with *status, 0 after help or
// version and 1 after a bad option. run->argc and run->argv are changed only on true, and then
// hold just the table names.
bool get_options(cli_run* run, jastrel_options* options, int* status) {
  int argc = run->argc;
  char** argv = run->argv;
  bool help = false;
  // The value of a letter: the rest of its word, else the next word.
  auto value = [&](char letter, char*& rest, const char** to) {
    // "-c10" takes "10" from the same word, "-c 10" takes the next word, even one that starts with
    // '-'.
    if (*rest) {
      *to = rest;
    } else if (argc > 1) {
      // argv stops on the word taken as the value, and the outer loop's own step then passes it.
      argc--;
      *to = *++argv;
    } else {
      fflush(run->out);
      fprintf(run->err, "option \"%c\" used without or with wrong argument\n", letter);
      return false;
    }
    // Moves rest to the word's terminating zero, so the letter loop ends and the characters of the
    // value are not read as options.
    rest += strlen(rest);
    return true;
  };
  for (; argc > 0 && **argv == '-'; argc--, argv++) {
    // Long words: only these two.  Read as letters, any other would run
    // a replay ("--verbose" holds r), so it ends the run instead.
    if ((*argv)[1] == '-') {
      // Unlike -? and -V, the long words end the scan at once, so options after them are not
      // looked at.
      if (!strcmp(*argv, "--help")) {
        usage(run->out, options->log_filename);
        return *status = 0, false;
      }
      if (!strcmp(*argv, "--version")) {
        print_version(run->out);
        return *status = 0, false;
      }
      illegal_option(run, *argv);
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
          // log_filename is still the default here, because a name from the command line replaces
          // it only after the scan.
          usage(run->out, options->log_filename);
          help = true;
          break;
        case 'V':
          print_version(run->out);
          break;
        case 'c':
          if (!value(letter, rest, &text)) return *status = 1, false;
          options->number_of_commands = static_cast<uint64_t>(atol(text));
          break;
        case 'f':
          if (!value(letter, rest, &text)) return *status = 1, false;
          options->max_files = atoi(text);
          break;
        case 'F':
          if (!value(letter, rest, &options->filepath)) return *status = 1, false;
          break;
        case 'i':
          options->test_info = 1;
          break;
        case 'o':
          if (!value(letter, rest, &text)) return *status = 1, false;
          options->start_offset = static_cast<uint64_t>(atol(text));
          break;
        case 'p':
          if (!value(letter, rest, &text)) return *status = 1, false;
          options->prefix_remove = atoi(text);
          break;
        case 'P':
          options->opt_processes = 1;
          break;
        case 'r':
          options->update = 1;
          // Counted, not just set: replay_row gives up on an update whose row is missing at 1, but
          // from 2 on looks for it by unique key if the logged result was 0.
          options->recover++;
          break;
        case 'R': {
          if (!value(letter, rest, &options->record_pos_file)) return *status = 1, false;
          // The position is always the next word.
          char* none = rest;
          // The first call left rest at its terminating zero, so this one has to take a new word:
          // "-Rrows 120" gives the file "rows" and position 120.
          if (!value(letter, none, &text)) return *status = 1, false;
          options->record_pos = atol(text);
          break;
        }
        case 'u':
          options->update = 1;
          break;
        case 'v':
          options->verbose++;
          break;
        case 'w':
          if (!value(letter, rest, &options->write_filename)) return *status = 1, false;
          break;
        default: {
          const char word[] = {'-', letter, 0};
          illegal_option(run, word);
          return *status = 1, false;
        }
      }
    }
  }
  if (argc == 0) {
    // Help ends the run only when no log name follows; "-? some.log" prints the text and then
    // reads the log.
    if (help) return *status = 0, false;
  } else {
    options->log_filename = *argv++;
    argc--;
  }
  run->argc = argc;
  run->argv = argv;
  return true;
}

// Returns the soft limit in force afterwards, which may be far above or below wanted, or wanted
// itself when the limit cannot be read.
uint32_t set_maximum_open_files(uint32_t wanted, FILE* err) {
  wanted = std::min(wanted, kFilesRaised);
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit)) return wanted;
  const rlim_t old_hard = limit.rlim_max;
  if (wanted && wanted > limit.rlim_max) limit.rlim_max = wanted;
  // The soft limit goes up to the hard one whatever was wanted: with soft 1024, hard 4096 and
  // wanted 8, it becomes 4096.
  limit.rlim_cur = limit.rlim_max;
  // Raising the hard limit needs privilege, and a refused call changes neither limit. The second
  // attempt keeps the old hard limit, so the soft one can still rise to it.
  if (setrlimit(RLIMIT_NOFILE, &limit) && wanted != old_hard) {
    limit.rlim_cur = limit.rlim_max = old_hard;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  // Read back because the result of the second attempt is not checked; what the system reports now
  // decides.
  if (getrlimit(RLIMIT_NOFILE, &limit)) return wanted;
  if (wanted && limit.rlim_cur < wanted)
    fprintf(err, "Warning: Error from setrlimit: Max open files is %lu\n",
            static_cast<unsigned long>(old_hard));
  // An unlimited setting is a huge rlim_t value; capping it keeps the cast from cutting off high
  // bits.
  return static_cast<uint32_t>(std::min<rlim_t>(limit.rlim_cur, UINT32_MAX));
}

int32_t tables_open_at_once(int32_t requested, FILE* err) {
  // A negative request becomes a large unsigned number and so counts as 8; 0 stays 0, which still
  // lifts the soft limit but never warns.
  uint32_t asked = std::min(static_cast<uint32_t>(requested), kFilesAsked);
  int64_t files = set_maximum_open_files(asked, err);
  // A limit of 1024 gives (1024 - 6) / 2 = 509 tables. A limit of 4 gives -1 in signed arithmetic,
  // which the clamp turns into 1, so one table can always be tried.
  return static_cast<int32_t>(std::clamp<int64_t>((files - kOtherFiles) / kFilesPerTable, 1,
                                                  INT32_MAX));
}

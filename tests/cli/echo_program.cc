/*
 * Two small programs print what cli_start left them, and only when it returned 0. Parsed values
 * arrive through file-level variables the option table points at, so runs in one process must not
 * overlap. Success or failure, cli_finish gets the status last.
 */
#include "tests/cli/echo_program.h"

#include <cstdint>

#include "runtime/wz_sys.h"

namespace {

const char* opt_name;
int32_t opt_count;
uint8_t opt_flag;
int32_t opt_status;
// Counts options from files and command line alike: name, count and flag in a file plus --count=5
// give 4.
int callbacks;

const char* groups[] = {"cli_echo", nullptr};

const wz_option options[] = {
    {"name", 'n', "A text.", &opt_name, nullptr, nullptr, WZ_GET_STR, WZ_ARG_REQUIRED, 0, 0, 0, 0, 0, 0},
    {"count", 'c', "A number.", &opt_count, nullptr, nullptr, WZ_GET_INT, WZ_ARG_REQUIRED, 1, 0, 0, 0, 0, 0},
    {"flag", 'f', "A switch.", &opt_flag, nullptr, nullptr, WZ_GET_BOOL, WZ_ARG_NONE, 0, 0, 0, 0, 0, 0},
    {"status", 's', "The exit status.", &opt_status, nullptr, nullptr, WZ_GET_INT, WZ_ARG_REQUIRED, 0,
     INT32_MIN, INT32_MAX, 0, 0, 0},
    {nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
};

int get_one_option(int, const wz_option*, char*) {
  callbacks++;
  return 0;
}

void print_words(cli_run* run) {
  for (int i = 0; i < run->argc; i++) fprintf(run->out, "word=%s\n", run->argv[i]);
  // The words must end with a null at argv[argc]; a breach shows as an extra output line.
  if (run->argv[run->argc]) fprintf(run->out, "no null after the words\n");
}

}  // namespace

int echo_main(cli_run* run, int argc, char** argv) {
  // The parser resets numbers and switches, not texts.
  opt_name = nullptr;
  callbacks = 0;
  int status = cli_start(run, argc, argv, groups, options, get_one_option);
  if (status == 0) {
    fprintf(run->out, "name=%s count=%d flag=%d options=%d\n", opt_name ? opt_name : "(none)", opt_count,
            opt_flag, callbacks);
    print_words(run);
    fprintf(run->err, "%s: done\n", wz_progname);
    // Reached only after a good start, so an option error keeps its own status, such as 5 for a
    // bare --name.
    status = opt_status;
  }
  return cli_finish(run, status, WZ_CHECK_OPEN_FILES);
}

int letters_main(cli_run* run, int argc, char** argv) {
  int status = cli_start(run, argc, argv, nullptr, nullptr, nullptr);
  if (status == 0) {
    fprintf(run->out, "program=%s\n", wz_progname);
    print_words(run);
  }
  return cli_finish(run, status, WZ_CHECK_OPEN_FILES);
}

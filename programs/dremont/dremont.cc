#include "programs/dremont/dremont.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
    {"user", 'u', "Put given user in the password file.", &user, nullptr, nullptr, WZ_GET_STR, WZ_ARG_REQUIRED, 0,
     0, 0, 0, 0, 0},
    {"help", '?', "Display this message and exit.", nullptr, nullptr, nullptr, WZ_GET_NO_ARG, WZ_ARG_NONE, 0, 0, 0,
     0, 0, 0},
    {"version", 'V', "Display version info.", nullptr, nullptr, nullptr, WZ_GET_NO_ARG, WZ_ARG_NONE, 0, 0, 0, 0, 0,
     0},
    {nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
};

[[noreturn]] void die(const char* format, ...) __attribute__((format(printf, 1, 2)));

void die(const char* format, ...) {
  if (format) {
    va_list args;
    va_start(args, format);
    fprintf(stderr, "%s: ", wz_progname);
    vfprintf(stderr, format, args);
    fprintf(stderr, "\n");
    fflush(stderr);
    va_end(args);
  }
  exit(1);
}

void print_version() {
  printf("%s  Ver %s Distrib %s, for %s (%s)\n", wz_progname, "1.4", "4.1.11", "unknown-sysv5UnixWare7.1.3",
         "i686");
}

void usage() {
  print_version();
  printf("Generates a password file to be used by plimbrun.\n\n");
  printf("Usage: %s [OPTIONS]\n", wz_progname);
  wz_print_help(wz_long_options);
  wz_print_variables(wz_long_options);
}

int get_one_option(int optid, const wz_option*, char*) {
  if (optid == '?') {
    usage();
    exit(0);
  }
  if (optid == 'V') {
    print_version();
    exit(0);
  }
  return 0;
}

int parse_args(int* argc, char*** argv) { return handle_options(argc, argv, wz_long_options, get_one_option); }

}  // namespace

int dremont_main(int argc, char** argv) {
  wz_progname = argv[0];
  wz_init();
  if (int status = parse_args(&argc, &argv)) return status;
  if (!outfile) die("Missing --output-file");
  // The file is one line of "user:digest": a user name with either would
  // make another line or another user.
  if (strpbrk(user, ":\n")) die("The user name must not hold ':' or a line break");

  // The password is drawn before the file is opened, so that an old file
  // is not emptied when no password can be made.
  char password[kPasswordLength + 1];
  if (int error = get_pass(password, kPasswordLength)) die("Could not get random bytes (errno=%d)", error);
  int error = 0;
  switch (write_password_file(outfile, user, password, &error)) {
    case password_file_step::kDone:
      break;
    case password_file_step::kOpen:
      die("Could not open '%s'(errno=%d)", outfile, error);
    case password_file_step::kWrite:
      die("Could not write '%s'(errno=%d)", outfile, error);
    case password_file_step::kClose:
      die("Could not close '%s'(errno=%d)", outfile, error);
  }
  printf("%s\n", password);
  explicit_bzero(password, sizeof password);
  return 0;
}

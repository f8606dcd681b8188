// torvane's command line: the option table, its callback, the options
// files, the checks of conflicting options, and the help and version texts.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "charsets/wz_charset.h"
#include "engine/nisam.h"
#include "programs/torvane/torvane.h"
#include "runtime/wz_default.h"
#include "runtime/wz_getopt.h"
#include "runtime/wz_sys.h"

uint32_t testflag = 0;
uint8_t rep_quick = 0;
uint32_t verbose = 0;
uint32_t max_key = 16;
uint32_t opt_sort_key = 0;
uint32_t opt_follow_links = 1;
uint32_t search_after_block = ~0u;
uint32_t use_buffers = 520192;
uint32_t read_buffer_length = 262136;
uint32_t write_buffer_length = 262136;
uint32_t sort_buffer_length = 2097144;
uint32_t sort_key_blocks = 16;
uint32_t decode_bits = 9;
int tmpfile_createflag = O_RDWR | O_TRUNC | O_EXCL;
const char* default_charset = nullptr;

const char* load_default_groups[] = {"torvane", nullptr};

namespace {

// Ids of the long-only options.
enum : int32_t {
  OPT_CHARSETS_DIR = 256,
  OPT_KEY_BUFFER_SIZE,
  OPT_READ_BUFFER_SIZE,
  OPT_WRITE_BUFFER_SIZE,
  OPT_SORT_BUFFER_SIZE,
  OPT_SORT_KEY_BLOCKS,
  OPT_DECODE_BITS,
};

// --help and --version end the run with status 0 once the first of them
// has printed: the rest of the command line is parsed without messages and
// not acted on.
bool help_or_version_printed = false;

void stop_after(void (*print)()) {
  if (help_or_version_printed) return;
  print();
  help_or_version_printed = true;
  wz_getopt_print_errors = false;
}

// The largest number a 32-bit variable takes: larger values clamp to it.
constexpr int64_t kAllOnes = -1;

// A switch: no argument, no variable.
constexpr wz_option flag(const char* name, int32_t id, const char* comment) {
  return {name, id, comment, nullptr, nullptr, nullptr, WZ_GET_NO_ARG, WZ_ARG_NONE, 0, 0, 0, 0, 0, 0};
}

// A number or text with a required argument.
constexpr wz_option value(const char* name, int32_t id, const char* comment, void* variable,
                          uint32_t type, int64_t def, int64_t min, int64_t max, int64_t sub,
                          int32_t block) {
  return {name, id, comment, variable, nullptr, nullptr, type, WZ_ARG_REQUIRED,
          def,  min, max,     sub,      block,   0};
}

}  // namespace

// The order is the help's order.
const wz_option wz_long_options[] = {
    flag("analyze", 'a', "Analyze distribution of keys. Will make some joins in Wuzel faster."),
    value("character-sets-dir", OPT_CHARSETS_DIR, "Directory where character sets are",
          &charsets_dir, WZ_GET_STR, 0, 0, 0, 0, 0),
    value("default-character-set", 'C', "Set the default character set", &default_charset,
          WZ_GET_STR, 0, 0, 0, 0, 0),
    flag("description", 'd', "Prints some information about table."),
    flag("extend-check", 'e',
         "Check the table VERY thoroughly. One need to use this only in extreme cases, because "
         "torvane should normally find all errors even without this switch."),
    flag("information", 'i', "Print statistics information about the table"),
    flag("force", 'f',
         "Overwrite old temporary files. If one uses -f when checking tables (running torvane "
         "without -r), torvane will automatically restart with -r on any wrong table."),
    flag("help", '?', "Display this help and exit."),
    value("keys-used", 'k',
          "Used with '-r'. Tell ISAM to update only the first # keys. This can be used to get "
          "faster inserts!",
          &max_key, WZ_GET_UINT, 16, 0, kAllOnes, 0, 0),
    flag("no-symlinks", 'l',
         "Do not follow symbolic links when repairing. Normally torvane repairs the table a "
         "symlink points at."),
    {"quick", 'q',
     "Used with -r to get a faster repair. (The data file isn't touched.) One can give a second "
     "'-q' to force torvane to modify the original datafile.",
     &rep_quick, nullptr, nullptr, WZ_GET_BOOL, WZ_ARG_NONE, 0, 0, 0, 0, 0, 0},
    flag("recover", 'r', "Can fix almost anything except unique keys that aren't unique."),
    flag("safe-recover", 'o',
         "Uses old recovery method; slower than '-r' but can handle a couple of cases that '-r' "
         "cannot handle."),
    value("set-variable", 'O',
          "Change the value of a variable. Please note that this option is deprecated; you can "
          "set variables directly with --variable-name=value.",
          nullptr, WZ_GET_STR, 0, 0, 0, 0, 0),
    value("block-search", 'b', "For debugging.", &search_after_block, WZ_GET_ULONG, 4294967295,
          0, kAllOnes, 0, 0),
    flag("silent", 's', "Only print errors. One can use two -s to make torvane very silent."),
    flag("sort-index", 'S', "Sort index blocks. This speeds up 'read-next' in applications."),
    // The key number given, less one: 1 to 16 select the first to the
    // sixteenth key (0 as 1), larger numbers the sixteenth.
    value("sort-records", 'R',
          "Sort records according to an index. This makes your data much more localized and may "
          "speed up things (It may be VERY slow to do a sort the first time!)",
          &opt_sort_key, WZ_GET_UINT, 0, 0, ISAM_MAX_KEYS, 1, 0),
    flag("unpack", 'u', "Unpack file packed with pellund."),
    flag("verbose", 'v',
         "Print more information. This can be used with -d and -e. Use many -v for more "
         "verbosity!"),
    flag("version", 'V', "Print version and exit."),
    flag("wait", 'w', "Wait if table is locked."),
    value("key_buffer_size", OPT_KEY_BUFFER_SIZE, "", &use_buffers, WZ_GET_ULONG, 520192, 8,
          kAllOnes, 8, 4096),
    value("read_buffer_size", OPT_READ_BUFFER_SIZE, "", &read_buffer_length, WZ_GET_ULONG, 262136,
          8, kAllOnes, 8, 1),
    value("write_buffer_size", OPT_WRITE_BUFFER_SIZE, "", &write_buffer_length, WZ_GET_ULONG,
          262136, 8, kAllOnes, 8, 1),
    value("sort_buffer_size", OPT_SORT_BUFFER_SIZE, "", &sort_buffer_length, WZ_GET_ULONG,
          2097144, 4096, kAllOnes, 8, 1),
    value("sort_key_blocks", OPT_SORT_KEY_BLOCKS, "", &sort_key_blocks, WZ_GET_ULONG, 16, 4, 100,
          0, 1),
    value("decode_bits", OPT_DECODE_BITS, "", &decode_bits, WZ_GET_ULONG, 9, 4, 17, 0, 1),
    {nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0, WZ_ARG_NONE, 0, 0, 0, 0, 0, 0},
};

void reset_options() {
  // The parser resets the numbers and switches of the table; the rest is
  // set here.
  static charset_descriptor* const initial_charset = default_charset_info;
  testflag = 0;
  verbose = 0;
  opt_follow_links = 1;
  tmpfile_createflag = O_RDWR | O_TRUNC | O_EXCL;
  default_charset = nullptr;
  charsets_dir = nullptr;
  default_charset_info = initial_charset;
  help_or_version_printed = false;
}

int get_one_option(int optid, const wz_option*, char*) {
  switch (optid) {
    case 'a':
      testflag |= TEST_ANALYZE;
      break;
    case 'd':
      testflag |= TEST_DESCRIBE;
      break;
    case 'e':
      testflag |= TEST_EXTEND;
      break;
    case 'i':
      testflag |= TEST_INFO;
      break;
    case 'f':
      testflag |= TEST_FORCE;
      tmpfile_createflag = O_RDWR | O_TRUNC;
      break;
    case '?':
      stop_after(usage);
      break;
    case 'l':
      opt_follow_links = 0;
      break;
    case 'r':
      testflag = (testflag | TEST_REPAIR) & ~TEST_SAFE_REPAIR;
      break;
    case 'o':
      testflag = (testflag | TEST_SAFE_REPAIR) & ~TEST_REPAIR;
      break;
    case 's':
      if (testflag & TEST_SILENT) testflag |= TEST_VERY_SILENT;
      testflag = (testflag | TEST_SILENT) & ~TEST_PROGRESS;
      break;
    case 'S':
      testflag |= TEST_SORT_INDEX;
      break;
    case 'R':
      testflag |= TEST_SORT_RECORDS;
      break;
    case 'u':
      testflag |= TEST_UNPACK | TEST_REPAIR;
      break;
    case 'v':
      testflag |= TEST_VERBOSE;
      verbose++;
      break;
    case 'V':
      stop_after(print_version);
      break;
    case 'w':
      testflag |= TEST_WAIT;
      break;
    default:
      break;
  }
  return 0;
}

bool get_options(cli_run* run, int argc, char** argv, int* status) {
  // Before the options are parsed, so that --silent turns it off again.
  if (isatty(fileno(run->out))) testflag |= TEST_PROGRESS;
  const bool print_errors = wz_getopt_print_errors;
  *status = cli_start(run, argc, argv, load_default_groups, wz_long_options, get_one_option);
  wz_getopt_print_errors = print_errors;
  if (help_or_version_printed) {
    *status = 0;
    return false;
  }
  if (*status) return false;
  if (run->argc == 0) {
    usage();
    *status = -1;
    return false;
  }
  if ((testflag & TEST_UNPACK) && (rep_quick || (testflag & TEST_SORT_RECORDS))) {
    fprintf(run->err, "%s: --unpack can't be used with --quick or --sort-records\n", wz_progname);
    *status = 1;
    return false;
  }
  if (default_charset) {
    charset_descriptor* cs = get_charset_by_name(default_charset, WZ_REPORT);
    if (!cs) {  // the lookup reported it
      *status = 1;
      return false;
    }
    default_charset_info = cs;
  }
  return true;
}

void usage() {
  FILE* out = torvane_out();
  print_version();
  fputs("Description, check and repair of ISAM tables.\n", out);
  fputs("Used without options all tables on the command will be checked for errors\n", out);
  fprintf(out, "Usage: %s [OPTIONS] tables[.ISM]\n", wz_progname);
  fflush(out);
  wz_print_help(wz_long_options);
  print_defaults("wz", load_default_groups);
  wz_print_variables(wz_long_options);
}

void print_version() {
  fprintf(torvane_out(), "%s  Ver 6.01 for %s at %s\n", wz_progname, WZ_SYSTEM_TYPE,
          WZ_MACHINE_TYPE);
}

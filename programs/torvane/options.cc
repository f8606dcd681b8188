// torvane's command line: the option table, its callback, the options
// files, the checks of conflicting options, and the help and version texts.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "charsets/wz_charset.h"
#include "engine/nisam.h"
#include "programs/cli/help_version.h"
#include "programs/torvane/torvane.h"
#include "runtime/wz_getopt.h"
#include "runtime/wz_sys.h"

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

// What the parser's callback writes: the option rows point into it, and
// the callback takes no context.  get_options resets it at the start of
// every run and hands the options over once they are parsed.
// The options files' group.
constexpr const char* kGroup = "torvane";

struct parse_record {
  torvane_options options;
  // --help and --version end the run with status 0 once the first of them
  // has printed: the rest of the command line is parsed without messages
  // and not acted on.
  cli_help_version help_version;
};
parse_record parsed;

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
    value("default-character-set", 'C', "Set the default character set",
          &parsed.options.default_charset, WZ_GET_STR, 0, 0, 0, 0, 0),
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
          &parsed.options.max_key, WZ_GET_UINT, 16, 0, kAllOnes, 0, 0),
    flag("no-symlinks", 'l',
         "Do not follow symbolic links when repairing. Normally torvane repairs the table a "
         "symlink points at."),
    {"quick", 'q',
     "Used with -r to get a faster repair. (The data file isn't touched.) One can give a second "
     "'-q' to force torvane to modify the original datafile.",
     &parsed.options.rep_quick, nullptr, nullptr, WZ_GET_BOOL, WZ_ARG_NONE, 0, 0, 0, 0, 0, 0},
    flag("recover", 'r', "Can fix almost anything except unique keys that aren't unique."),
    flag("safe-recover", 'o',
         "Uses old recovery method; slower than '-r' but can handle a couple of cases that '-r' "
         "cannot handle."),
    value("set-variable", 'O',
          "Change the value of a variable. Please note that this option is deprecated; you can "
          "set variables directly with --variable-name=value.",
          nullptr, WZ_GET_STR, 0, 0, 0, 0, 0),
    value("block-search", 'b', "For debugging.", &parsed.options.search_after_block, WZ_GET_ULONG,
          4294967295, 0, kAllOnes, 0, 0),
    flag("silent", 's', "Only print errors. One can use two -s to make torvane very silent."),
    flag("sort-index", 'S', "Sort index blocks. This speeds up 'read-next' in applications."),
    // The key number given, less one: 1 to 16 select the first to the
    // sixteenth key (0 as 1), larger numbers the sixteenth.
    value("sort-records", 'R',
          "Sort records according to an index. This makes your data much more localized and may "
          "speed up things (It may be VERY slow to do a sort the first time!)",
          &parsed.options.opt_sort_key, WZ_GET_UINT, 0, 0, ISAM_MAX_KEYS, 1, 0),
    flag("unpack", 'u', "Unpack file packed with pellund."),
    flag("verbose", 'v',
         "Print more information. This can be used with -d and -e. Use many -v for more "
         "verbosity!"),
    flag("version", 'V', "Print version and exit."),
    flag("wait", 'w', "Wait if table is locked."),
    value("key_buffer_size", OPT_KEY_BUFFER_SIZE, "", &parsed.options.use_buffers, WZ_GET_ULONG,
          520192, 8, kAllOnes, 8, 4096),
    value("read_buffer_size", OPT_READ_BUFFER_SIZE, "", &parsed.options.read_buffer_length,
          WZ_GET_ULONG, 262136, 8, kAllOnes, 8, 1),
    value("write_buffer_size", OPT_WRITE_BUFFER_SIZE, "", &parsed.options.write_buffer_length,
          WZ_GET_ULONG, 262136, 8, kAllOnes, 8, 1),
    value("sort_buffer_size", OPT_SORT_BUFFER_SIZE, "", &parsed.options.sort_buffer_length,
          WZ_GET_ULONG, 2097144, 4096, kAllOnes, 8, 1),
    value("sort_key_blocks", OPT_SORT_KEY_BLOCKS, "", &parsed.options.sort_key_blocks, WZ_GET_ULONG,
          16, 4, 100, 0, 1),
    value("decode_bits", OPT_DECODE_BITS, "", &parsed.options.decode_bits, WZ_GET_ULONG, 9, 4, 17,
          0, 1),
    {nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0, WZ_ARG_NONE, 0, 0, 0, 0, 0, 0},
};

int get_one_option(int optid, const wz_option*, char*) {
  torvane_options& o = parsed.options;
  switch (optid) {
    case 'a':
      o.testflag |= TEST_ANALYZE;
      break;
    case 'd':
      o.testflag |= TEST_DESCRIBE;
      break;
    case 'e':
      o.testflag |= TEST_EXTEND;
      break;
    case 'i':
      o.testflag |= TEST_INFO;
      break;
    case 'f':
      o.testflag |= TEST_FORCE;
      o.tmpfile_createflag = O_RDWR | O_TRUNC;
      break;
    case '?':
    case 'V':
      cli_note_help_version(&parsed.help_version, optid);
      break;
    case 'l':
      o.opt_follow_links = 0;
      break;
    case 'r':
      o.testflag = (o.testflag | TEST_REPAIR) & ~TEST_SAFE_REPAIR;
      break;
    case 'o':
      o.testflag = (o.testflag | TEST_SAFE_REPAIR) & ~TEST_REPAIR;
      break;
    case 's':
      if (o.testflag & TEST_SILENT) o.testflag |= TEST_VERY_SILENT;
      o.testflag = (o.testflag | TEST_SILENT) & ~TEST_PROGRESS;
      break;
    case 'S':
      o.testflag |= TEST_SORT_INDEX;
      break;
    case 'R':
      o.testflag |= TEST_SORT_RECORDS;
      break;
    case 'u':
      o.testflag |= TEST_UNPACK | TEST_REPAIR;
      break;
    case 'v':
      o.testflag |= TEST_VERBOSE;
      o.verbose++;
      break;
    case 'w':
      o.testflag |= TEST_WAIT;
      break;
    default:
      break;
  }
  return 0;
}

bool get_options(cli_run* run, int argc, char** argv, torvane_options* options, int* status) {
  // The parser resets the numbers and switches of the table; the rest is
  // set here.
  static charset_descriptor* const initial_charset = default_charset_info;
  parsed = parse_record{};
  parsed.help_version = {run->out, usage, print_version, cli_answer::kAtOnce};
  charsets_dir = nullptr;
  default_charset_info = initial_charset;
  torvane_options& o = parsed.options;
  // Before the options are parsed, so that --silent turns it off again.
  if (isatty(fileno(run->out))) o.testflag |= TEST_PROGRESS;
  const char* groups[] = {kGroup, nullptr};
  *status = cli_start(run, argc, argv, groups, wz_long_options, get_one_option);
  // Handed over whatever follows: the run ends by the modes parsed.
  *options = o;
  if (cli_help_version_answered(parsed.help_version, status)) return false;
  if (*status) return false;
  if (run->argc == 0) {
    usage(run->out);
    *status = -1;
    return false;
  }
  if ((o.testflag & TEST_UNPACK) && (o.rep_quick || (o.testflag & TEST_SORT_RECORDS))) {
    fprintf(run->err, "%s: --unpack can't be used with --quick or --sort-records\n", wz_progname);
    *status = 1;
    return false;
  }
  if (o.default_charset) {
    charset_descriptor* cs = get_charset_by_name(o.default_charset, WZ_REPORT);
    if (!cs) {  // the lookup reported it
      *status = 1;
      return false;
    }
    default_charset_info = cs;
  }
  return true;
}

void usage(FILE* out) {
  const char* groups[] = {kGroup, nullptr};
  cli_print_usage(out, {.version = print_version,
                        .about = "Description, check and repair of ISAM tables.\n"
                                 "Used without options all tables on the command will be checked "
                                 "for errors\n",
                        .arguments = "[OPTIONS] tables[.ISM]",
                        .options = wz_long_options,
                        .groups = groups});
}

void print_version(FILE* out) { cli_version_line(out, "6.01"); }

// Options files: finding them, reading their groups, includes and option
// lines, and joining the options with the command line.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "latin1/latin1_tables.h"
#include "runtime/wz_alloc.h"
#include "runtime/wz_array.h"
#include "runtime/wz_default.h"
#include "runtime/wz_file.h"
#include "runtime/wz_filename.h"
#include "runtime/wz_fsops.h"
#include "runtime/wz_strings.h"
#include "runtime/wz_sys.h"
#include "runtime/wz_typelib.h"

const char* default_directories[] = {"/etc/", "/var/lib/wuzel", "", "~/", nullptr};
const char* const f_extensions[] = {".cnf", nullptr};
const char* defaults_extra_file = nullptr;

namespace {

// Directives are followed in files read below this include depth.
constexpr int kMaxIncludeDepth = 10;

// The pool record sits in front of the vector, which must stay aligned.
static_assert(sizeof(mem_root) % alignof(char*) == 0);

[[noreturn]] void fatal_error() {
  fprintf(stderr, "Fatal error in defaults handling. Program aborted\n");
  exit(1);
}

bool is_space(char c) { return wz_latin1_isspace(static_cast<uchar>(c)); }

char* skip_space(char* p) {
  while (*p && is_space(*p)) p++;
  return p;
}

// The end of [start, end) without its trailing white space.
char* trim_end(char* start, char* end) {
  while (end > start && is_space(end[-1])) end--;
  return end;
}

// A file or directory being read and, through `outer`, the files and
// directories it was reached from.  A file or directory already on the
// chain is not read again: an include cycle would otherwise repeat (and a
// directory whose files include it would multiply) up to the depth limit.
struct include_chain {
  dev_t device;
  ino_t inode;
  const include_chain* outer;
};

bool on_chain(const include_chain* chain, const struct stat& status) {
  for (; chain; chain = chain->outer) {
    if (chain->device == status.st_dev && chain->inode == status.st_ino) return true;
  }
  return false;
}

int read_composed_file(dynamic_array* args, mem_root* alloc, const char* dir, const char* ext,
                       const char* conf_file, const typelib* groups, int depth, const include_chain* outer);

// Appends "--name" or "--name=value" for one option line of a wanted group.
// Returns 0, or 1 when memory ran out.
int add_option(dynamic_array* args, mem_root* alloc, char* line) {
  char* end = remove_end_comment(line);
  char* equals = strchr(line, '=');
  char* name_end = trim_end(line, equals ? equals : end);
  size_t name_length = static_cast<size_t>(name_end - line);
  char* value = nullptr;
  char* value_end = nullptr;
  if (equals) {
    value = skip_space(equals + 1);
    value_end = trim_end(value, end);
    if (value_end - value >= 2 && (*value == '"' || *value == '\'') && value_end[-1] == *value) {
      value++;
      value_end--;
    }
  }
  size_t size = 2 + name_length + 1 + (equals ? 1 + static_cast<size_t>(value_end - value) : 0);
  char* option = static_cast<char*>(alloc_root(alloc, size));
  if (!option) return 1;
  char* out = option;
  *out++ = '-';
  *out++ = '-';
  memcpy(out, line, name_length);
  out += name_length;
  if (equals) {
    *out++ = '=';
    for (const char* s = value; s < value_end; s++) {
      if (*s == '\\' && s + 1 < value_end) {
        char escaped = 0;
        switch (s[1]) {
          case '"':
          case '\'':
          case '\\':
            escaped = s[1];
            break;
          case 'n':
            escaped = '\n';
            break;
          case 't':
            escaped = '\t';
            break;
          case 'r':
            escaped = '\r';
            break;
          case 'b':
            escaped = '\b';
            break;
          case 's':
            escaped = ' ';
            break;
          default:
            break;  // the backslash stays, and so does the character
        }
        if (escaped) {
          *out++ = escaped;
          s++;
          continue;
        }
      }
      *out++ = *s;
    }
  }
  *out = '\0';
  return insert_dynamic(args, &option) ? 1 : 0;
}

// Reads every entry of dir whose extension is exactly ".cnf", in byte order
// of the names.  The included files' own errors end only those files.
// Returns 0, or -1 when the directory cannot be listed.
int read_directory(dynamic_array* args, mem_root* alloc, const char* dir, const typelib* groups, int depth,
                   const include_chain* outer) {
  struct wz_dir* listing = wz_dir(dir, WZ_REPORT);
  if (!listing) return -1;
  struct stat status;
  if (wz_stat(dir, &status, 0) && !on_chain(outer, status)) {
    include_chain self{status.st_dev, status.st_ino, outer};
    for (uint32_t i = 0; i < listing->count; i++) {
      const char* entry = listing->entries[i].name;
      char file[WZ_NAME_LEN];
      if (strcmp(fn_ext(entry), ".cnf") || !fn_format(file, entry, dir, "", FNF_UNPACK_DIR | FNF_SAFE)) continue;
      read_composed_file(args, alloc, nullptr, nullptr, file, groups, depth, &self);
    }
  }
  wz_dirend(listing);
  return 0;
}

// Reads the lines of an open options file.  Returns 0, or -1 after a
// message for a malformed line or when memory ran out.
int read_lines(dynamic_array* args, mem_root* alloc, FILE* file, const char* name, const typelib* groups,
               int depth, const include_chain* self) {
  char* buffer = nullptr;
  size_t capacity = 0;
  uint64_t line_number = 0;  // a huge file may hold more than 2^31 lines
  bool in_group = false;      // a group header was seen
  bool wanted_group = false;  // ... and it names a requested group
  int result = 0;
  // Whole lines, however long: a long value is never split into two options.
  while (getline(&buffer, &capacity, file) >= 0) {
    line_number++;
    char* p = skip_space(buffer);
    if (!*p || *p == '#' || *p == ';') continue;
    if (*p == '!' && depth < kMaxIncludeDepth) {
      p = skip_space(p + 1);
      bool is_dir = !strncmp(p, "includedir", 10) && is_space(p[10]);
      if (is_dir || (!strncmp(p, "include", 7) && is_space(p[7]))) {
        char* target = skip_space(p + (is_dir ? 10 : 7));
        *trim_end(target, strend(target)) = '\0';
        if (!*target) {
          fprintf(stderr, "error: Wrong !%s directive in config file: %s at line %" PRIu64 "\n",
                  is_dir ? "includedir" : "include", name, line_number);
          result = -1;
          break;
        }
        if (is_dir) {
          if (read_directory(args, alloc, target, groups, depth + 1, self)) {
            result = -1;
            break;
          }
        } else {
          read_composed_file(args, alloc, nullptr, nullptr, target, groups, depth + 1, self);
        }
      }
      continue;  // any other directive is ignored
    }
    if (*p == '[') {
      char* close = strchr(p + 1, ']');
      if (!close) {
        fprintf(stderr, "error: Wrong group definition in config file: %s at line %" PRIu64 "\n", name, line_number);
        result = -1;
        break;
      }
      *trim_end(p + 1, close) = '\0';
      in_group = true;
      wanted_group = find_type(p + 1, groups, FIND_TYPE_WHOLE_NAME | FIND_TYPE_KEEP_NAME) > 0;
      continue;
    }
    if (!in_group) {
      fprintf(stderr, "error: Found option without preceding group in config file: %s at line: %" PRIu64 "\n", name,
              line_number);
      result = -1;
      break;
    }
    if (wanted_group && add_option(args, alloc, p)) {
      result = -1;
      break;
    }
  }
  free(buffer);
  return result;
}

// Opens and reads one file by its final name.  Returns 0 when it was read
// or skipped, 1 when it does not exist, -1 on a fatal error.
int read_named_file(dynamic_array* args, mem_root* alloc, const char* name, const typelib* groups, int depth,
                    const include_chain* outer) {
  FILE* file = wz_fopen(name, O_RDONLY, 0);
  if (!file) {
    int error = wz_errno;
    bool missing = error == ENOENT || error == ENOTDIR || error == ELOOP || error == ENAMETOOLONG;
    return missing ? 1 : 0;  // an unreadable file is skipped silently
  }
  // The tests are made on the open file, so the file read is the file checked.
  struct stat status;
  int result = 0;
  if (fstat(fileno(file), &status) == 0) {
    if (S_ISREG(status.st_mode) && (status.st_mode & S_IWOTH)) {
      fprintf(stderr, "warning: World-writable config file %s is ignored\n", name);
    } else if (!on_chain(outer, status)) {
      include_chain self{status.st_dev, status.st_ino, outer};
      result = read_lines(args, alloc, file, name, groups, depth, &self);
    }
  }
  wz_fclose(file, 0);
  return result;
}

int read_composed_file(dynamic_array* args, mem_root* alloc, const char* dir, const char* ext,
                       const char* conf_file, const typelib* groups, int depth, const include_chain* outer) {
  if ((dir ? strlen(dir) : 0) + strlen(conf_file) >= WZ_NAME_LEN - 3) return 0;
  char composed[2 * WZ_NAME_LEN];
  if (dir) {
    char* end = convert_dirname(composed, dir, nullptr);
    if (dir[0] == '~') *end++ = '.';
    snprintf(end, sizeof composed - static_cast<size_t>(end - composed), "%s%s", conf_file, ext ? ext : "");
  } else {
    strmake(composed, conf_file, sizeof composed - 1);
  }
  if (strlen(composed) >= WZ_NAME_LEN) return 0;
  // Without a home directory "~/" would name a directory "~" here.
  if (composed[0] == '~' && (composed[1] == '/' || !composed[1]) && !home_dir) return 1;
  char name[WZ_NAME_LEN];
  fn_format(name, composed, "", "", FNF_UNPACK_DIR);
  return read_named_file(args, alloc, name, groups, depth, outer);
}

// A vector of `entries` pointers in the pool, with room for the pool record
// in front of it.
char** new_vector(mem_root* alloc, size_t entries) {
  char* block = static_cast<char*>(alloc_root(alloc, sizeof(mem_root) + entries * sizeof(char*)));
  return block ? reinterpret_cast<char**>(block + sizeof(mem_root)) : nullptr;
}

// Stores the pool record in front of the vector; done after the last
// allocation from the pool, so the copy is complete.
void store_root(char** vector, const mem_root* alloc) {
  memcpy(reinterpret_cast<char*>(vector) - sizeof(mem_root), alloc, sizeof(mem_root));
}

// The text --print-defaults shows for an argument: a password's value is
// masked.
const char* shown_argument(const char* argument) {
  static constexpr char kPassword[] = "--password=";
  return is_prefix(argument, kPassword) ? "--password=*****" : argument;
}

}  // namespace

int search_default_file_with_ext(dynamic_array* args, mem_root* alloc, const char* dir, const char* ext,
                                 const char* conf_file, const typelib* groups, int recursion_level) {
  return read_composed_file(args, alloc, dir, ext, conf_file, groups, recursion_level, nullptr);
}

int search_default_file(dynamic_array* args, mem_root* alloc, const char* dir, const char* conf_file,
                        const typelib* groups) {
  for (const char* const* ext = f_extensions; *ext; ext++) {
    if (search_default_file_with_ext(args, alloc, dir, *ext, conf_file, groups, 0) < 0) return -1;
  }
  return 0;
}

int get_defaults_files(int argc, char** argv, const char** defaults, const char** extra_defaults) {
  static constexpr char kDefaultsFile[] = "--defaults-file=";
  static constexpr char kExtraFile[] = "--defaults-extra-file=";
  *defaults = nullptr;
  *extra_defaults = nullptr;
  if (argc < 2) return 0;
  if (is_prefix(argv[1], kDefaultsFile)) {
    *defaults = argv[1] + sizeof kDefaultsFile - 1;
    return 1;
  }
  if (is_prefix(argv[1], kExtraFile)) {
    *extra_defaults = argv[1] + sizeof kExtraFile - 1;
    return 1;
  }
  return 0;
}

char* remove_end_comment(char* text) {
  char quote = 0;       // the quote character of an open quoted part
  bool escape = false;  // the previous character was a backslash inside quotes
  for (; *text; text++) {
    if ((*text == '\'' || *text == '"') && !escape) {
      if (!quote)
        quote = *text;
      else if (quote == *text)
        quote = 0;
    }
    if (!quote && *text == '#') {
      *text = '\0';
      return text;
    }
    escape = quote && *text == '\\' && !escape;
  }
  return text;
}

int load_defaults(const char* conf_file, const char** groups, int* argc, char*** argv) {
  mem_root alloc;
  init_alloc_root(&alloc, 512, 0);
  char** given = *argv;
  int count = *argc;
  defaults_extra_file = nullptr;  // never left pointing into an earlier vector

  if (count >= 2 && !strcmp(given[1], "--no-defaults")) {
    char** vector = new_vector(&alloc, static_cast<size_t>(count));
    if (!vector) fatal_error();
    vector[0] = given[0];
    for (int i = 2; i < count; i++) vector[i - 1] = given[i];
    vector[count - 1] = nullptr;
    store_root(vector, &alloc);
    *argc = count - 1;
    *argv = vector;
    return 0;
  }

  const char* forced = nullptr;
  int used = get_defaults_files(count, given, &forced, &defaults_extra_file);

  uint32_t group_count = 0;
  while (groups[group_count]) group_count++;
  typelib group_names{group_count, "defaults", groups};

  dynamic_array options;
  if (init_dynamic_array(&options, sizeof(char*), static_cast<uint32_t>(std::max(count, 0)), 32)) fatal_error();

  bool failed = false;
  if (forced) {
    int result = search_default_file_with_ext(&options, &alloc, "", "", forced, &group_names, 0);
    if (result == 1) fprintf(stderr, "Could not open required defaults file: %s\n", forced);
    failed = result != 0;
  } else if (dirname_length(conf_file)) {
    failed = search_default_file_with_ext(&options, &alloc, nullptr, nullptr, conf_file, &group_names, 0) < 0;
  } else {
    for (const char** dir = default_directories; *dir && !failed; dir++) {
      if (**dir)
        failed = search_default_file(&options, &alloc, *dir, conf_file, &group_names) < 0;
      else if (defaults_extra_file)
        failed = search_default_file_with_ext(&options, &alloc, "", "", defaults_extra_file, &group_names, 0) < 0;
    }
  }
  if (failed) fatal_error();

  int rest = 1 + used;  // first command-line argument passed on
  bool print = rest < count && !strcmp(given[rest], "--print-defaults");
  if (print) rest++;
  size_t rest_count = rest < count ? static_cast<size_t>(count - rest) : 0;
  size_t total = 1 + options.count + rest_count;
  char** vector = new_vector(&alloc, total + 1);
  if (!vector) fatal_error();
  vector[0] = count > 0 ? given[0] : nullptr;
  if (options.count) memcpy(vector + 1, options.buffer, options.count * sizeof(char*));
  for (size_t i = 0; i < rest_count; i++) vector[1 + options.count + i] = given[static_cast<size_t>(rest) + i];
  vector[total] = nullptr;
  delete_dynamic(&options);
  store_root(vector, &alloc);
  *argc = static_cast<int>(total);
  *argv = vector;

  if (print) {
    printf("%s would have been started with the following arguments:\n", vector[0] ? vector[0] : "");
    for (size_t i = 1; i < total; i++) printf("%s ", shown_argument(vector[i]));
    printf("\n");
    exit(0);
  }
  return 0;
}

void free_defaults(char** argv) {
  if (!argv) return;
  mem_root alloc;
  memcpy(&alloc, reinterpret_cast<char*>(argv) - sizeof(mem_root), sizeof(mem_root));
  free_root(&alloc, 0);
}

void print_defaults(const char* conf_file, const char** groups) {
  printf("\nDefault options are read from the following files in the given order:\n");
  if (dirname_length(conf_file)) {
    printf("%s\n", conf_file);
  } else {
    for (const char** dir = default_directories; *dir; dir++) {
      if (!**dir) {
        if (defaults_extra_file) printf("%s ", defaults_extra_file);
        continue;
      }
      char name[2 * WZ_NAME_LEN];
      char* end = convert_dirname(name, *dir, nullptr);
      if ((*dir)[0] == '~') *end++ = '.';
      snprintf(end, sizeof name - static_cast<size_t>(end - name), "%s.cnf", conf_file);
      printf("%s ", name);
    }
    printf("\n");
  }
  printf("The following groups are read:");
  for (const char** group = groups; *group; group++) printf(" %s", *group);
  printf(
      "\nThe following options may be given as the first argument:\n"
      "--print-defaults\tPrint the program argument list and exit\n"
      "--no-defaults\t\tDon't read default options from any options file\n"
      "--defaults-file=#\tOnly read default options from the given file #\n"
      "--defaults-extra-file=# Read this file after the global files are read\n");
}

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
#include <new>
#include <set>
#include <utility>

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

// The longest line read, without its line feed.  A longer one is an error:
// it is no option anyone wrote, and a file without line feeds (a device, a
// runaway generator) must not be read into memory whole.
constexpr size_t kMaxLineLength = 65536;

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

// What reading one file (or an included directory) came to.
enum class file_read {
  kRead,       // read, or skipped on purpose
  kMissing,    // it does not exist
  kMalformed,  // a malformed line (reported): ends this file; fatal for a top-level file
  kBroken,     // a read or memory failure (reported): fatal wherever it happens
};

// One load_defaults call: where the options go and which files and
// directories it has read.  Each is read at most once per scan, identified
// by device and inode whatever name reached it, so that include cycles end
// and files that include each other many times over are read once each.
struct options_scan {
  dynamic_array* args;
  mem_root* alloc;
  const typelib* groups;
  std::set<std::pair<dev_t, ino_t>> seen;
};

// Records the file of `status` as read in this scan.  kRead when it is new,
// kMissing when it was read before, kBroken when memory ran out.
file_read first_visit(options_scan* scan, const struct stat& status) {
  try {
    return scan->seen.emplace(status.st_dev, status.st_ino).second ? file_read::kRead : file_read::kMissing;
  } catch (const std::bad_alloc&) {
    return file_read::kBroken;
  }
}

void report_read_error(const char* name, uint64_t line_number, int error) {
  fprintf(stderr, "error: Could not read config file: %s at line %" PRIu64 " (Errcode: %d)\n", name, line_number,
          error);
}

// The lines of one open options file, read through a buffer that holds a
// longest line, its line feed and a terminating NUL.
class line_reader {
 public:
  explicit line_reader(int fd) : fd_(fd), buffer_(static_cast<char*>(malloc(kBufferSize))) {}
  ~line_reader() { free(buffer_); }
  line_reader(const line_reader&) = delete;
  line_reader& operator=(const line_reader&) = delete;

  enum class result { kLine, kEnd, kTooLong, kFailed };

  // False when the buffer could not be allocated.
  bool ready() const { return buffer_ != nullptr; }

  // The next line, without its line feed, NUL-terminated and writable up to
  // that NUL.  kFailed leaves the reason in wz_errno.
  result next(char** line) {
    for (;;) {
      char* first = buffer_ + start_;
      if (char* feed = static_cast<char*>(memchr(first, '\n', end_ - start_))) {
        *feed = '\0';
        *line = first;
        start_ = static_cast<size_t>(feed + 1 - buffer_);
        return result::kLine;
      }
      if (at_end_) {
        if (start_ == end_) return result::kEnd;
        buffer_[end_] = '\0';
        *line = first;
        start_ = end_;
        return result::kLine;
      }
      if (end_ - start_ > kMaxLineLength) return result::kTooLong;
      memmove(buffer_, first, end_ - start_);
      end_ -= start_;
      start_ = 0;
      size_t got = wz_read(fd_, reinterpret_cast<uchar*>(buffer_ + end_), kBufferSize - 1 - end_, 0);
      if (got == WZ_IO_ERROR) return result::kFailed;
      if (got == 0) at_end_ = true;
      end_ += got;
    }
  }

 private:
  static constexpr size_t kBufferSize = kMaxLineLength + 2;
  int fd_;
  char* buffer_;
  size_t start_ = 0;  // the first byte not yet handed out
  size_t end_ = 0;    // the end of the bytes read
  bool at_end_ = false;
};

file_read read_composed_file(options_scan* scan, const char* dir, const char* ext, const char* conf_file,
                             int depth, bool required);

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
// of the names; the directive stands in file `name` at `line_number`.  The
// included files' own malformed lines end only those files.  kMalformed
// when the directory cannot be listed.
file_read read_directory(options_scan* scan, const char* dir, int depth, const char* name, uint64_t line_number) {
  // The look comes before the listing: a directory named again is not
  // listed again (each listing costs its every entry).  What is no
  // directory is left to the listing to refuse, and not taken as read.
  file_read result = file_read::kRead;
  struct stat status;
  if (wz_stat(dir, &status, 0) && S_ISDIR(status.st_mode)) result = first_visit(scan, status);
  if (result == file_read::kBroken) {
    report_read_error(name, line_number, ENOMEM);
    return result;
  }
  if (result == file_read::kMissing) return file_read::kRead;  // read earlier in this scan
  struct wz_dir* listing = wz_dir(dir, WZ_REPORT);
  if (!listing) return file_read::kMalformed;
  for (uint32_t i = 0; result == file_read::kRead && i < listing->count; i++) {
    const char* entry = listing->entries[i].name;
    char file[WZ_NAME_LEN];
    if (strcmp(fn_ext(entry), ".cnf") || !fn_format(file, entry, dir, "", FNF_UNPACK_DIR | FNF_SAFE)) continue;
    if (read_composed_file(scan, nullptr, nullptr, file, depth, false) == file_read::kBroken)
      result = file_read::kBroken;
  }
  wz_dirend(listing);
  return result == file_read::kBroken ? result : file_read::kRead;
}

// Reads the lines of an open options file.  kRead, or kMalformed or
// kBroken after a message naming the file and line.
file_read read_lines(options_scan* scan, int fd, const char* name, int depth) {
  uint64_t line_number = 0;  // a huge file may hold more than 2^31 lines
  line_reader reader(fd);
  if (!reader.ready()) {
    report_read_error(name, 1, ENOMEM);
    return file_read::kBroken;
  }
  bool in_group = false;      // a group header was seen
  bool wanted_group = false;  // ... and it names a requested group
  for (;;) {
    char* line;
    line_reader::result got = reader.next(&line);
    if (got == line_reader::result::kEnd) return file_read::kRead;
    line_number++;
    if (got == line_reader::result::kFailed) {
      report_read_error(name, line_number, wz_errno);
      return file_read::kBroken;
    }
    if (got == line_reader::result::kTooLong) {
      fprintf(stderr, "error: Line longer than %zu bytes in config file: %s at line %" PRIu64 "\n", kMaxLineLength,
              name, line_number);
      return file_read::kMalformed;
    }
    char* p = skip_space(line);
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
          return file_read::kMalformed;
        }
        // An included file's malformed lines end only that file; a read
        // or memory failure ends the whole scan.
        file_read included = is_dir ? read_directory(scan, target, depth + 1, name, line_number)
                                    : read_composed_file(scan, nullptr, nullptr, target, depth + 1, false);
        if (included == file_read::kBroken || (is_dir && included == file_read::kMalformed)) return included;
      }
      continue;  // any other directive is ignored
    }
    if (*p == '[') {
      char* close = strchr(p + 1, ']');
      if (!close) {
        fprintf(stderr, "error: Wrong group definition in config file: %s at line %" PRIu64 "\n", name, line_number);
        return file_read::kMalformed;
      }
      *trim_end(p + 1, close) = '\0';
      in_group = true;
      wanted_group = find_type(p + 1, scan->groups, FIND_TYPE_WHOLE_NAME | FIND_TYPE_KEEP_NAME) > 0;
      continue;
    }
    if (!in_group) {
      fprintf(stderr, "error: Found option without preceding group in config file: %s at line: %" PRIu64 "\n", name,
              line_number);
      return file_read::kMalformed;
    }
    if (wanted_group && add_option(scan->args, scan->alloc, p)) {
      report_read_error(name, line_number, ENOMEM);
      return file_read::kBroken;
    }
  }
}

// What is done with a file that is not a regular file (a directory, a
// FIFO, a device): one that was asked for by name is an error, any other
// is skipped with a warning.  Such a file is never read: a FIFO would
// block and a device may never end.
file_read not_regular(const char* name, bool required) {
  if (required) {
    fprintf(stderr, "error: Config file %s is not a regular file\n", name);
    return file_read::kMalformed;
  }
  fprintf(stderr, "warning: Config file %s is not a regular file and is ignored\n", name);
  return file_read::kRead;
}

// Opens and reads one file by its final name.  kMissing when it does not
// exist; an unreadable file is skipped silently.
file_read read_named_file(options_scan* scan, const char* name, int depth, bool required) {
  // A first look by name spares opening what is no regular file (opening
  // a device may act on it); the tests that count are made on the open
  // file below, so the file read is the file checked.
  struct stat status;
  if (wz_stat(name, &status, 0) && !S_ISREG(status.st_mode)) return not_regular(name, required);
  // Without blocking: a FIFO put in place after the look above must not
  // stop the program at the open.
  int fd = wz_open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  if (fd < 0) {
    int error = wz_errno;
    bool missing = error == ENOENT || error == ENOTDIR || error == ELOOP || error == ENAMETOOLONG;
    return missing ? file_read::kMissing : file_read::kRead;
  }
  file_read result = file_read::kRead;
  if (wz_fstat(fd, &status, 0) == 0) {
    if (!S_ISREG(status.st_mode)) {
      result = not_regular(name, required);
    } else if (status.st_mode & S_IWOTH) {
      fprintf(stderr, "warning: World-writable config file %s is ignored\n", name);
    } else {
      result = first_visit(scan, status);
      if (result == file_read::kBroken)
        report_read_error(name, 1, ENOMEM);
      else if (result == file_read::kRead)
        result = read_lines(scan, fd, name, depth);
      else
        result = file_read::kRead;  // read earlier in this scan
    }
  }
  wz_close(fd, 0);
  return result;
}

file_read read_composed_file(options_scan* scan, const char* dir, const char* ext, const char* conf_file,
                             int depth, bool required) {
  if ((dir ? strlen(dir) : 0) + strlen(conf_file) >= WZ_NAME_LEN - 3) return file_read::kRead;
  char composed[2 * WZ_NAME_LEN];
  if (dir) {
    char* end = convert_dirname(composed, dir, nullptr);
    if (dir[0] == '~') *end++ = '.';
    snprintf(end, sizeof composed - static_cast<size_t>(end - composed), "%s%s", conf_file, ext ? ext : "");
  } else {
    strmake(composed, conf_file, sizeof composed - 1);
  }
  if (strlen(composed) >= WZ_NAME_LEN) return file_read::kRead;
  // Without a home directory "~/" would name a directory "~" here.
  if (composed[0] == '~' && (composed[1] == '/' || !composed[1]) && !home_dir) return file_read::kMissing;
  char name[WZ_NAME_LEN];
  fn_format(name, composed, "", "", FNF_UNPACK_DIR);
  return read_named_file(scan, name, depth, required);
}

// The result of a top-level file: 0 read or skipped, 1 missing, -1 fatal.
int top_level_result(file_read result) {
  switch (result) {
    case file_read::kRead: return 0;
    case file_read::kMissing: return 1;
    default: return -1;
  }
}

// Reads each extension of f_extensions of conf_file in dir, in one scan.
int search_in_scan(options_scan* scan, const char* dir, const char* conf_file) {
  for (const char* const* ext = f_extensions; *ext; ext++) {
    if (top_level_result(read_composed_file(scan, dir, *ext, conf_file, 0, false)) < 0) return -1;
  }
  return 0;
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
  options_scan scan{args, alloc, groups, {}};
  return top_level_result(read_composed_file(&scan, dir, ext, conf_file, recursion_level, false));
}

int search_default_file(dynamic_array* args, mem_root* alloc, const char* dir, const char* conf_file,
                        const typelib* groups) {
  options_scan scan{args, alloc, groups, {}};
  return search_in_scan(&scan, dir, conf_file);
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

  // One scan for all files, so that a file is read once however many of
  // them include it.
  options_scan scan{&options, &alloc, &group_names, {}};
  bool failed = false;
  if (forced) {
    // Named by the user: a file that is not a regular file is an error.
    int result = top_level_result(read_composed_file(&scan, "", "", forced, 0, true));
    if (result == 1) fprintf(stderr, "Could not open required defaults file: %s\n", forced);
    failed = result != 0;
  } else if (dirname_length(conf_file)) {
    failed = top_level_result(read_composed_file(&scan, nullptr, nullptr, conf_file, 0, false)) < 0;
  } else {
    for (const char** dir = default_directories; *dir && !failed; dir++) {
      if (**dir)
        failed = search_in_scan(&scan, *dir, conf_file) < 0;
      else if (defaults_extra_file)
        failed = top_level_result(read_composed_file(&scan, "", "", defaults_extra_file, 0, false)) < 0;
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

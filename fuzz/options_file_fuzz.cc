// Feeds arbitrary bytes to the options-file reader as one options file,
// then hands the options it produced to the options parser: once as they
// are, and once more with one dash less (one-letter and "-O" words).  Every
// option must be a NUL-terminated "--..." text no longer than the longest
// line it can come from, and every parse must end with one of the parser's
// results.
//
// All files live in a private temporary directory: the input is written
// as "in.cnf" in its subdirectory "work", next to a few fixed files it can
// include, and "work" is the current directory while the input is read.
// "/" and "~" of the input are replaced, so a name an include directive
// forms is one component: a file or directory of "work", or ".." (the
// private directory itself).  (Run the fuzzer with an absolute
// -artifact_prefix: a crash may leave the current directory in "work".)
//
// The reader and the parser report what they refuse, thousands of times a
// second here, in lines that read like failures: while an input is worked
// on, the message hook and the parser's reporter only format the message
// (so a bad argument is still caught) and the standard error stream is a
// null stream.  A crash is still reported: the sanitizers and the fuzzer
// write to the descriptor, not through that stream.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_files.h"
#include "runtime/wz_alloc.h"
#include "runtime/wz_array.h"
#include "runtime/wz_default.h"
#include "runtime/wz_error.h"
#include "runtime/wz_getopt.h"
#include "runtime/wz_sys.h"
#include "runtime/wz_typelib.h"

namespace {

// The longest line of the fixed files below, with room to spare.
constexpr size_t kFixedLineLimit = 64;

std::string private_dir;
std::string work_dir;
int home_fd = -1;  // the current directory outside the reads
FILE* null_stream = nullptr;

int quiet_hook(int, const char*, int) { return 0; }

void quiet_reporter(int, const char* format, ...) __attribute__((format(printf, 2, 3)));
void quiet_reporter(int, const char* format, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
}

void remove_private_dir() {
  for (const char* name : {"work/in.cnf", "work/a.cnf", "work/d/b.cnf", "work/d/c.txt", "p.cnf"})
    unlink((private_dir + "/" + name).c_str());
  rmdir((private_dir + "/work/d").c_str());
  rmdir((private_dir + "/work").c_str());
  rmdir(private_dir.c_str());
}

void set_up() {
  private_dir = fuzz_private_dir("wz_options_fuzz");
  std::string work = work_dir = private_dir + "/work";
  if (mkdir(work.c_str(), 0700) || mkdir((work + "/d").c_str(), 0700)) abort();
  auto put = [](const std::string& name, const char* text) { fuzz_write_whole(name, text, strlen(text)); };
  put(work + "/a.cnf", "[client]\nfrom_a = \"x y\" # note\n!include in.cnf\n!includedir d\n");
  put(work + "/d/b.cnf", "[torvane]\nb=\\s1\\\n!include ../a.cnf\n");
  put(work + "/d/c.txt", "[torvane]\nnever-read\n");
  put(private_dir + "/p.cnf", "[torvane]\nparent\n");
  home_fd = open(".", O_RDONLY | O_DIRECTORY);
  if (home_fd < 0) abort();
  atexit(remove_private_dir);
  wz_init();
  wz_progname = "fuzz";
  null_stream = fopen("/dev/null", "w");
  if (!null_stream) abort();
  error_handler_hook = quiet_hook;
  wz_getopt_error_reporter = quiet_reporter;
}

uint8_t v_bool, v_opt_bool;
int32_t v_int, v_ask;
uint32_t v_uint, v_max;
int64_t v_ll;
uint64_t v_ull;
const char* v_str;
char* v_alloc;

void* ask_addr(const char* key, size_t length, const wz_option*) {
  if (length >= 1024 || strlen(key) != length) abort();  // a NUL-terminated key of at most 1023 characters
  return length % 2 ? nullptr : &v_ask;
}

// name, id, comment, value, max variable, typelib, type, argument, default, min, max, sub, block, app
const wz_option options[] = {
    {"quick", 'q', nullptr, &v_bool, nullptr, nullptr, WZ_GET_BOOL, WZ_ARG_NONE, 0, 0, 0, 0, 0, 0},
    {"quiet", 'Q', nullptr, &v_opt_bool, nullptr, nullptr, WZ_GET_BOOL, WZ_ARG_OPTIONAL, 0, 0, 0, 0, 0, 0},
    {"verbose", 'v', nullptr, nullptr, nullptr, nullptr, WZ_GET_NO_ARG, WZ_ARG_NONE, 0, 0, 0, 0, 0, 0},
    {"keys-used", 'k', nullptr, &v_int, nullptr, nullptr, WZ_GET_INT, WZ_ARG_REQUIRED, 16, -5, 100, 0, 0, 0},
    {"sort-records", 'R', nullptr, &v_uint, &v_max, nullptr, WZ_GET_UINT, WZ_ARG_REQUIRED, 0, 0, 15, 1, 0, 0},
    {"key_buffer_size", 256, nullptr, &v_uint, nullptr, nullptr, WZ_GET_ULONG, WZ_ARG_REQUIRED, 520192, 8, -1, 8,
     4096, 0},
    {"block-search", 'b', nullptr, &v_ll, nullptr, nullptr, WZ_GET_LL, WZ_ARG_OPTIONAL, 0, 0, 0, 3, -7, 0},
    {"sort_buffer_size", 257, nullptr, &v_ull, nullptr, nullptr, WZ_GET_ULL, WZ_ARG_REQUIRED, 0, 4096, 0, 0, 8, 0},
    {"user", 'u', nullptr, &v_str, nullptr, nullptr, WZ_GET_STR, WZ_ARG_REQUIRED, 0, 0, 0, 0, 0, 0},
    {"password", 'p', nullptr, nullptr, nullptr, nullptr, WZ_GET_STR, WZ_ARG_OPTIONAL, 0, 0, 0, 0, 0, 0},
    {"tmpdir", 'T', nullptr, &v_alloc, nullptr, nullptr, WZ_GET_STR_ALLOC, WZ_ARG_REQUIRED, 0, 0, 0, 0, 0, 0},
    {"set-variable", 'O', nullptr, nullptr, nullptr, nullptr, WZ_GET_STR, WZ_ARG_REQUIRED, 0, 0, 0, 0, 0, 0},
    {"disabled", 'x', nullptr, nullptr, nullptr, nullptr, WZ_GET_DISABLED, WZ_ARG_NONE, 0, 0, 0, 0, 0, 0},
    {"size", 258, nullptr, nullptr, nullptr, nullptr, WZ_GET_INT | WZ_GET_ASK_ADDR, WZ_ARG_REQUIRED, 64, 0, 0, 0, 0,
     0},
    {nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
};

// Reads every byte of the argument and overwrites it, as a program hiding
// a password does.
int touch_argument(int, const wz_option*, char* argument) {
  if (argument)
    for (char* p = argument; *p; p++) *p = static_cast<char>(*p | 0x20);
  return 0;
}

void parse(std::vector<char*> words) {
  words.push_back(nullptr);
  int argc = static_cast<int>(words.size()) - 1;
  char** argv = words.data();
  int result = handle_options(&argc, &argv, options, touch_argument);
  if (result < 0 || result > WZ_OPT_DISABLED || result == 1 || result == 11) abort();
  if (result == WZ_OPT_OK && argv[argc] != nullptr) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (set_up(), true);
  (void)ready;
  FILE* saved_stderr = stderr;
  stderr = null_stream;

  std::string text(reinterpret_cast<const char*>(data), size);
  for (char& c : text)
    if (c == '/' || c == '~') c = '_';
  fuzz_write_whole(work_dir + "/in.cnf", text.data(), text.size());

  // The comment cutter on the whole input as one text.
  std::string cut = text;
  char* end = remove_end_comment(cut.data());
  if (end != cut.data() + strlen(cut.data())) abort();

  const char* group_names[] = {"torvane", "client", nullptr};
  typelib groups{2, "defaults", group_names};
  dynamic_array found;
  if (init_dynamic_array(&found, sizeof(char*), 16, 32)) abort();
  mem_root pool;
  init_alloc_root(&pool, 512, 0);
  wz_getopt_print_errors = size % 2 == 0;
  wz_getopt_register_get_addr(size % 3 ? ask_addr : nullptr);

  if (chdir(work_dir.c_str())) abort();
  int result = search_default_file_with_ext(&found, &pool, nullptr, nullptr, "in.cnf", &groups, 0);
  if (fchdir(home_fd)) abort();
  if (result != 0 && result != -1) abort();

  std::vector<char*> words = {const_cast<char*>("fuzz")};
  auto* list = reinterpret_cast<char**>(found.buffer);
  for (uint32_t i = 0; i < found.count; i++) {
    const char* option = list[i];
    if (option[0] != '-' || option[1] != '-') abort();
    if (strlen(option) > size + kFixedLineLimit) abort();
    words.push_back(list[i]);
  }
  parse(words);
  std::vector<std::string> shorter;  // the parser may overwrite words: copies
  for (uint32_t i = 0; i < found.count; i++) shorter.emplace_back(list[i] + 1);
  words.resize(1);
  for (auto& word : shorter) words.push_back(word.data());
  parse(words);

  delete_dynamic(&found);
  free_root(&pool, 0);
  stderr = saved_stderr;
  return 0;
}

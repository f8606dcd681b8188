// The options parser: long options with unique prefixes and the special
// prefixes, the variable forms, grouped one-letter options, number suffixes
// and limits (the help listing and the variables table are in
// runtime/getopt_print.cc).
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "runtime/getopt_rows.h"
#include "runtime/wz_alloc.h"
#include "runtime/wz_getopt.h"
#include "runtime/wz_sys.h"

using namespace getopt_rows;

namespace {

void default_reporter(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

void default_reporter(int /*level*/, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vfprintf(stderr, format, ap);
  va_end(ap);
}

}  // namespace

bool wz_getopt_print_errors = true;
wz_getopt_reporter_fn wz_getopt_error_reporter = default_reporter;
wz_getopt_get_addr_fn getopt_get_addr = nullptr;
const char disabled_wz_option[] = "0";
const char* const special_opt_prefix[] = {"skip", "disable", "enable", "maximum", "loose", nullptr};
const size_t special_opt_prefix_lengths[] = {4, 7, 6, 7, 5};

namespace {

// Indexes into special_opt_prefix.
enum { kPrefixSkip, kPrefixDisable, kPrefixEnable, kPrefixMaximum, kPrefixLoose };

// Made-up arguments of the skip, disable and enable prefixes and of
// switches.  The skip/disable "0" is disabled_wz_option itself: an optional
// boolean tells it from a "0" the user wrote.
const char arg_one[] = "1";
const char arg_enable_zero[] = "0";

const char* progname() { return wz_progname ? wz_progname : ""; }

// Variables are written byte-exactly with their declared width.
void store_u8(void* var, uint8_t v) { memcpy(var, &v, sizeof v); }
void store_u32(void* var, uint32_t v) { memcpy(var, &v, sizeof v); }
void store_u64(void* var, uint64_t v) { memcpy(var, &v, sizeof v); }
void store_text(void* var, const char* v) { memcpy(var, &v, sizeof v); }

// Copies made for WZ_GET_STR_ALLOC variables, so that a later value frees
// only what the parser allocated for the same variable.  Kept reachable for
// the life of the process: the variables may be read until the end.
struct owned_copy {
  void* variable;
  char* copy;
};
std::vector<owned_copy>& owned_copies() {
  static auto* copies = new std::vector<owned_copy>;
  return *copies;
}

// Frees the parser's earlier copy of this variable when the variable still
// holds it.  A variable the program changed since is left alone.
void release_copy(void* variable) {
  auto& copies = owned_copies();
  for (size_t i = 0; i < copies.size(); i++) {
    if (copies[i].variable != variable) continue;
    if (load_text(variable) == copies[i].copy) wz_no_flags_free(copies[i].copy);
    copies.erase(copies.begin() + static_cast<std::ptrdiff_t>(i));
    return;
  }
}

bool same_char(char a, char b) {
  if (a == b) return true;
  return (a == '-' || a == '_') && (b == '-' || b == '_');
}

// True when the first length characters of name equal those of given, with
// "-" and "_" taken as the same character.
bool getopt_compare_strings(const char* name, const char* given, size_t length) {
  for (size_t i = 0; i < length; i++) {
    if (!name[i] || !same_char(name[i], given[i])) return false;
  }
  return true;
}

// Looks up the first length characters of name as a (prefix of a) long
// name.  An exact name wins at once (result 1); otherwise the result is the
// number of matching rows with different names, *row the last match and
// *first the first match's name.
int findopt(const wz_option* table, const char* name, size_t length, const wz_option** row,
            const char** first) {
  int count = 0;
  const char* first_name = nullptr;
  *first = nullptr;
  if (!length) return 0;  // "--=x" names nothing
  for (const wz_option* opt = table; opt->name; opt++) {
    if (!getopt_compare_strings(opt->name, name, length)) continue;
    *row = opt;
    if (!first_name) first_name = opt->name;
    if (!opt->name[length]) {
      *first = first_name;
      return 1;
    }
    if (!count || strcmp(first_name, opt->name)) count++;
  }
  *first = first_name;
  return count;
}

// Reads a decimal number with an optional K, M or G suffix (powers of 1024,
// modulo 2^64).  Text after the suffix letter is ignored; any other
// character after the number is an error and gives 0.
int64_t eval_num_suffix(const char* text, int* error, const char* option_name) {
  char* end = nullptr;
  long long num = strtoll(text, &end, 10);  // saturates on overflow
  uint64_t n = static_cast<uint64_t>(num);
  switch (*end) {
    case '\0':
      return num;
    case 'k':
    case 'K':
      return static_cast<int64_t>(n << 10);
    case 'm':
    case 'M':
      return static_cast<int64_t>(n << 20);
    case 'g':
    case 'G':
      return static_cast<int64_t>(n << 30);
    default:
      fprintf(stderr, "Unknown suffix '%c' used for variable '%s' (value '%s')\n", *end,
              option_name, text);
      *error = 1;
      return 0;
  }
}

// Signed value for the 32-bit types and WZ_GET_LL.  The maximum counts only
// by its low 32 bits; the subtraction and rounding are unsigned 64-bit.
int64_t getopt_ll(const char* text, const wz_option* row, int* error) {
  int64_t num = eval_num_suffix(text, error, row->name);
  uint64_t max32 = static_cast<uint32_t>(row->max_value);
  if (num > 0 && static_cast<uint64_t>(num) > max32 && row->max_value != 0)
    num = static_cast<int64_t>(max32);
  uint64_t block = row->block_size ? static_cast<uint64_t>(static_cast<int64_t>(row->block_size)) : 1;
  uint64_t n = (static_cast<uint64_t>(num) - static_cast<uint64_t>(row->sub_size)) / block * block;
  int64_t result = static_cast<int64_t>(n);
  return result > row->min_value ? result : row->min_value;
}

uint64_t getopt_ull(const char* text, const wz_option* row, int* error) {
  return getopt_ull_limit_value(static_cast<uint64_t>(eval_num_suffix(text, error, row->name)), row);
}

// Stores arg in the variable (or the row's maximum variable).  Returns 0 or
// a getopt_result.
int setval(const wz_option* row, void* variable, const char* arg, bool to_max) {
  if (!variable || !arg) return WZ_OPT_OK;
  void* target = variable;
  if (to_max) {
    if (!row->max_variable) return WZ_OPT_NO_MAX_VARIABLE;
    target = row->max_variable;
  }
  int error = 0;
  switch (var_type_of(row)) {
    case WZ_GET_BOOL:
      store_u8(target, static_cast<uint8_t>(strtoll(arg, nullptr, 10)) ? 1 : 0);
      break;
    case WZ_GET_INT:
    case WZ_GET_UINT:
    case WZ_GET_LONG:
    case WZ_GET_ULONG:
      store_u32(target, static_cast<uint32_t>(getopt_ll(arg, row, &error)));
      break;
    case WZ_GET_LL:
      store_u64(target, static_cast<uint64_t>(getopt_ll(arg, row, &error)));
      break;
    case WZ_GET_ULL:
      store_u64(target, getopt_ull(arg, row, &error));
      break;
    case WZ_GET_STR:
      store_text(target, arg);
      break;
    case WZ_GET_STR_ALLOC: {
      char* copy = wz_strdup(arg, WZ_REPORT);
      if (!copy) return WZ_OPT_OUT_OF_MEMORY;
      try {
        owned_copies().reserve(owned_copies().size() + 1);
      } catch (const std::bad_alloc&) {
        wz_no_flags_free(copy);
        return WZ_OPT_OUT_OF_MEMORY;
      }
      release_copy(target);
      store_text(target, copy);
      owned_copies().push_back({target, copy});
      break;
    }
    default:
      break;
  }
  return error ? WZ_OPT_UNKNOWN_SUFFIX : WZ_OPT_OK;
}

void init_one_value(const wz_option* row, void* variable, int64_t value) {
  switch (var_type_of(row)) {
    case WZ_GET_BOOL:
      store_u8(variable, static_cast<uint8_t>(value));
      break;
    case WZ_GET_INT:
    case WZ_GET_UINT:
    case WZ_GET_LONG:
    case WZ_GET_ULONG:
      store_u32(variable, static_cast<uint32_t>(value));
      break;
    case WZ_GET_LL:
    case WZ_GET_ULL:
      store_u64(variable, static_cast<uint64_t>(value));
      break;
    default:
      break;
  }
}

void init_variables(const wz_option* table) {
  for (const wz_option* row = table; row->name; row++) {
    if (row->max_variable) init_one_value(row, row->max_variable, row->max_value);
    if (row->value) init_one_value(row, row->value, row->def_value);
    if ((row->var_type & WZ_GET_ASK_ADDR) && getopt_get_addr) {
      if (void* var = getopt_get_addr("", 0, row)) init_one_value(row, var, row->def_value);
    }
  }
}

// One handle_options call: the words, the read position and the count that
// drops with every consumed word.
class options_parse {
 public:
  options_parse(int* argc, char** words, int total, const wz_option* table, wz_get_one_option callback)
      : argc_(argc), words_(words), total_(total), table_(table), callback_(callback) {}

  int run();

 private:
  // What the name of a long option resolved to.
  struct resolved_option {
    const wz_option* row = nullptr;
    const char* first = nullptr;     // the first full name that matched
    int found = 0;                   // rows matched (with different names)
    const char* argument = nullptr;  // the text after "=", or made up by a prefix
    bool made_up = false;            // argument is one of the parser's constant texts
    bool names_variable = false;     // "-O", "--set-variable", "=" or maximum-
    bool to_max = false;             // the maximum- prefix
    bool loose = false;              // the loose- prefix
  };

  int long_option(char* word);
  int option_text(char* word, char** text, bool* variable_form);
  int find_with_prefix(const char* name, size_t name_length, resolved_option* r);
  int store_option(resolved_option& r, const char* text, void* variable);
  int letter_options(char* word);
  // The next word as an option's argument (consumed), or null at the end.
  char* next_word() {
    if (pos_ + 1 >= total_) return nullptr;
    --*argc_;
    return words_[++pos_];
  }
  // Calls the program back.  The made-up texts are constants, so the
  // callback gets a private writable copy of those; the copy lives as long
  // as the process, since a callback may keep its argument like any
  // argument word.
  void call_back(const wz_option* row, const char* arg, bool made_up) {
    if (!callback_) return;
    char* text = const_cast<char*>(arg);
    if (made_up) {
      static char zero[2], one[2];  // the made-up texts are one character long
      text = arg[0] == '1' ? one : zero;
      text[0] = arg[0];  // undo what an earlier callback wrote there
      text[1] = '\0';
    }
    callback_(row->id, row, text);
  }
  int report_set_error(const wz_option* row, const char* arg, int error) {
    wz_getopt_error_reporter(0, "%s: Error while setting value '%s' to '%s'\n", progname(), arg, row->name);
    return error;
  }

  int* argc_;
  char** words_;
  int total_;
  int pos_ = 0;
  const wz_option* table_;
  wz_get_one_option callback_;
};

int options_parse::run() {
  int kept = 0;
  bool options_ended = false;
  for (pos_ = 0; pos_ < total_; pos_++) {
    char* word = words_[pos_];
    if (options_ended || word[0] != '-' || word[1] == '\0') {
      words_[kept++] = word;
      continue;
    }
    --*argc_;
    if (word[1] == '-' && word[2] == '\0') {
      options_ended = true;
      continue;
    }
    int error = (word[1] == '-' || word[1] == 'O') ? long_option(word) : letter_options(word);
    if (error) return error;
  }
  words_[kept] = nullptr;
  return WZ_OPT_OK;
}

// Finds the text of a long option word: after "--", or the variable text
// of "-O" and "--set-variable" (which may be the next word).
int options_parse::option_text(char* word, char** text, bool* variable_form) {
  static constexpr char kSetVariable[] = "set-variable";
  static constexpr size_t kSetVariableLength = sizeof kSetVariable - 1;
  *variable_form = false;
  if (word[1] == 'O') {
    *variable_form = true;
    *text = word[2] ? word + 2 : next_word();
    if (!*text) {
      if (wz_getopt_print_errors)
        wz_getopt_error_reporter(0, "%s: Option '-O' requires an argument\n", progname());
      return WZ_OPT_ARG_REQUIRED;
    }
    return WZ_OPT_OK;
  }
  char* rest = word + 2 + kSetVariableLength;
  if (!strncmp(word + 2, kSetVariable, kSetVariableLength) && (*rest == '=' || *rest == '\0')) {
    *variable_form = true;
    *text = *rest == '=' ? (rest[1] ? rest + 1 : nullptr) : next_word();
    if (!*text) {
      if (wz_getopt_print_errors)
        wz_getopt_error_reporter(0, "%s: Option '--set-variable' requires an argument\n", progname());
      return WZ_OPT_ARG_REQUIRED;
    }
    return WZ_OPT_OK;
  }
  *text = word + 2;
  return WZ_OPT_OK;
}

// Looks the name up behind the prefixes skip-, disable-, enable-, maximum-
// and loose-, in this order; the first prefix whose rest is found applies.
int options_parse::find_with_prefix(const char* name, size_t name_length, resolved_option* r) {
  for (int i = 0; special_opt_prefix[i]; i++) {
    const char* prefix = special_opt_prefix[i];
    size_t length = special_opt_prefix_lengths[i];
    if (name_length <= length || strncmp(name, prefix, length) || name[length] != '-') continue;
    // A loose option is only warned about even when its rest is unknown.
    if (i == kPrefixLoose) r->loose = true;
    const char* rest = name + length + 1;
    size_t rest_length = name_length - length - 1;
    r->found = findopt(table_, rest, rest_length, &r->row, &r->first);
    if (!r->found) continue;
    if (r->found > 1) {
      if (wz_getopt_print_errors) {
        std::string given(rest, rest_length);
        wz_getopt_error_reporter(0, "%s: ambiguous option '--%s-%s' (--%s-%s)\n", progname(), prefix,
                                 given.c_str(), prefix, r->first);
      }
      return WZ_OPT_AMBIGUOUS_OPTION;
    }
    switch (i) {
      case kPrefixSkip:
      case kPrefixDisable:
        r->argument = r->argument && !strcmp(r->argument, "0") ? arg_one : disabled_wz_option;
        r->made_up = true;
        break;
      case kPrefixEnable:
        r->argument = r->argument && !strcmp(r->argument, "0") ? arg_enable_zero : arg_one;
        r->made_up = true;
        break;
      case kPrefixMaximum:
        r->to_max = true;
        r->names_variable = true;
        break;
      default:
        break;
    }
    return WZ_OPT_OK;
  }
  return WZ_OPT_OK;
}

int options_parse::long_option(char* word) {
  char* text;
  bool variable_form;
  if (int error = option_text(word, &text, &variable_form)) return error;

  // "key.name" passes the key to getopt_get_addr (check_struct_option).
  char* equals = strchr(text, '=');
  size_t name_end = equals ? static_cast<size_t>(equals - text) : strlen(text);
  char key[WZ_NAME_LEN] = "";
  size_t key_length = 0;
  const char* name = text;
  if (const char* dot = strchr(text, '.'); dot && dot != text && static_cast<size_t>(dot - text) + 2 <= name_end) {
    key_length = std::min(static_cast<size_t>(dot - text), sizeof key - 1);
    memcpy(key, text, key_length);
    key[key_length] = '\0';
    name = dot + 1;
  }
  size_t name_length = static_cast<size_t>(text + name_end - name);

  resolved_option r;
  r.argument = equals ? equals + 1 : nullptr;
  r.names_variable = variable_form;
  r.found = findopt(table_, name, name_length, &r.row, &r.first);
  if (!r.found && !variable_form) {
    if (equals) r.names_variable = true;
    if (int error = find_with_prefix(name, name_length, &r)) return error;
  }
  if (!r.found) {
    if (wz_getopt_print_errors) {
      if (r.names_variable)
        wz_getopt_error_reporter(r.loose ? 1 : 0, "%s: unknown variable '%s'\n", progname(), text);
      else
        wz_getopt_error_reporter(r.loose ? 1 : 0, "%s: unknown option '--%s'\n", progname(), text);
    }
    if (r.loose) return WZ_OPT_OK;
    return r.names_variable ? WZ_OPT_UNKNOWN_VARIABLE : WZ_OPT_UNKNOWN_OPTION;
  }
  if (r.found > 1) {
    if (wz_getopt_print_errors) {
      std::string given(name, name_length);
      if (r.names_variable)
        wz_getopt_error_reporter(0, "%s: variable prefix '%s' is not unique\n", progname(), given.c_str());
      else
        wz_getopt_error_reporter(0, "%s: ambiguous option '--%s' (%s, %s)\n", progname(), given.c_str(), r.first,
                                 r.row->name);
    }
    return r.names_variable ? WZ_OPT_VAR_PREFIX_NOT_UNIQUE : WZ_OPT_AMBIGUOUS_OPTION;
  }
  return store_option(r, text, variable_of(r.row, key, key_length));
}

// Stores the argument of a long option found once and calls back.
int options_parse::store_option(resolved_option& r, const char* text, void* variable) {
  const wz_option* row = r.row;
  uint32_t type = var_type_of(row);
  if (type == WZ_GET_DISABLED) {
    if (wz_getopt_print_errors)
      fprintf(stderr, "%s: %s: Option '%s' used, but is disabled\n", progname(), r.loose ? "WARNING" : "ERROR",
              text);
    return r.loose ? WZ_OPT_OK : WZ_OPT_DISABLED;
  }
  if (r.names_variable && type == WZ_GET_NO_ARG) {
    if (wz_getopt_print_errors)
      wz_getopt_error_reporter(0, "%s: option '%s' cannot take an argument\n", progname(), row->name);
    return WZ_OPT_ARG_NOT_ALLOWED;
  }
  switch (row->arg_type) {
    case WZ_ARG_NONE:
      if (type == WZ_GET_BOOL) {
        bool on = !r.argument || r.argument[0] == '1';
        if (variable) store_u8(variable, on ? 1 : 0);
        call_back(row, on ? arg_one : disabled_wz_option, true);
        return WZ_OPT_OK;
      }
      if (r.argument) {
        if (wz_getopt_print_errors)
          wz_getopt_error_reporter(0, "%s: option '--%s' cannot take an argument\n", progname(), row->name);
        return WZ_OPT_ARG_NOT_ALLOWED;
      }
      break;
    case WZ_ARG_OPTIONAL:
      if (type == WZ_GET_BOOL) {
        if (r.argument == disabled_wz_option) {
          if (variable) store_u8(variable, 0);
          r.argument = nullptr;
        } else if (!r.argument) {
          if (variable) store_u8(variable, 1);
        }
      }
      break;
    case WZ_ARG_REQUIRED:
      if (!r.argument) {
        r.argument = next_word();
        r.made_up = false;
        if (!r.argument) {
          if (wz_getopt_print_errors)
            wz_getopt_error_reporter(0, "%s: option '--%s' requires an argument\n", progname(), row->name);
          return WZ_OPT_ARG_REQUIRED;
        }
      }
      break;
    default:
      break;
  }
  if (int error = setval(row, variable, r.argument, r.to_max)) return report_set_error(row, r.argument, error);
  call_back(row, r.argument, r.made_up && r.argument);
  return WZ_OPT_OK;
}

int options_parse::letter_options(char* word) {
  for (char* p = word + 1; *p; p++) {
    int letter = static_cast<unsigned char>(*p);
    bool found = false;
    bool word_ends = false;
    for (const wz_option* row = table_; row->name && row->id; row++) {
      if (row->id != letter) continue;
      found = true;
      uint32_t type = var_type_of(row);
      if (type == WZ_GET_DISABLED) {
        if (wz_getopt_print_errors)
          fprintf(stderr, "%s: ERROR: Option '-%c' used, but is disabled\n", progname(), letter);
        return WZ_OPT_DISABLED;
      }
      if (type == WZ_GET_BOOL && row->arg_type == WZ_ARG_NONE) {
        if (row->value) store_u8(row->value, 1);
        call_back(row, nullptr, false);
        continue;  // another row may share the letter
      }
      char* argument = nullptr;
      if (row->arg_type == WZ_ARG_OPTIONAL || row->arg_type == WZ_ARG_REQUIRED) {
        if (p[1]) {
          argument = p + 1;
          word_ends = true;
        } else if (row->arg_type == WZ_ARG_OPTIONAL) {
          if (row->var_type == WZ_GET_BOOL && row->value) store_u8(row->value, 1);
          call_back(row, nullptr, false);
          continue;
        } else {
          argument = next_word();
          if (!argument) {
            if (wz_getopt_print_errors)
              wz_getopt_error_reporter(0, "%s: option '-%c' requires an argument\n", progname(), letter);
            return WZ_OPT_ARG_REQUIRED;
          }
        }
      }
      if (int error = setval(row, row->value, argument, false)) return report_set_error(row, argument, error);
      call_back(row, argument, false);
      break;
    }
    if (!found) {
      if (wz_getopt_print_errors) wz_getopt_error_reporter(0, "%s: unknown option '-%c'\n", progname(), letter);
      return WZ_OPT_UNKNOWN_OPTION;
    }
    if (word_ends) break;
  }
  return WZ_OPT_OK;
}

}  // namespace

int handle_options(int* argc, char*** argv, const wz_option* longopts, wz_get_one_option get_one_option) {
  init_variables(longopts);
  if (*argc < 1) return WZ_OPT_OK;
  char** words = *argv + 1;
  int total = *argc - 1;
  *argv = words;
  *argc = total;
  return options_parse(argc, words, total, longopts, get_one_option).run();
}

uint64_t getopt_ull_limit_value(uint64_t n, const wz_option* option) {
  uint64_t maximum = static_cast<uint64_t>(option->max_value);
  if (maximum && n > maximum) n = maximum;
  if (option->block_size > 1) {
    uint64_t block = static_cast<uint64_t>(option->block_size);
    n -= n % block;
  }
  uint64_t minimum = static_cast<uint64_t>(option->min_value);
  if (n < minimum) n = minimum;
  return n;
}

void wz_getopt_register_get_addr(wz_getopt_get_addr_fn fn) { getopt_get_addr = fn; }

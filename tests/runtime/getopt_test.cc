// The options parser against a small option table with every variable type:
// results and messages, stored values and limits, argument compaction, the
// callback, and the help and variables listings byte for byte.
#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "runtime/wz_alloc.h"
#include "runtime/wz_getopt.h"
#include "runtime/wz_sys.h"
#include "tests/support/test_support.h"

namespace {

// The variables are globals because the option tables hold their addresses, and a test reads them
// after the parse. Each parse first writes the defaults of the number and boolean rows here, so a
// case does not inherit such values from the case before it. Text variables are the exception and
// keep their old pointer.
uint8_t v_debug;          // bool, no argument, shares a prefix with debug-info
uint8_t v_debug_info;     // bool, no argument
uint8_t v_opt_bool;       // bool, optional argument
int32_t v_int;            // int, -100..100
uint32_t v_uint;          // uint, sort-key like: 0..15, 1 subtracted
int32_t v_blocky;         // long, minimum 8, block size 8
uint32_t v_key_buffer;    // ulong, minimum 8, no maximum (all ones), 8 subtracted, block 4096
int64_t v_ll;             // long long, no limits
int64_t v_high_max;       // long long, maximum 2^32 (low word 0), minimum -100
uint64_t v_ull;           // unsigned long long, 16..1M, block 8
uint32_t v_maxed;         // uint with a maximum variable
// Filled from the row's maximum, 1000, at the start of a parse, and then changed by
// --maximum-maxed. The value option --maxed has its own variable, so setting one leaves the other
// alone.
uint32_t v_maxed_max;
const char* v_str;        // text, required
const char* v_opt_str;    // text, optional
const char* v_o;          // text, required, letter o
char* v_alloc;            // text copy
int32_t v_ask_default;    // WZ_GET_ASK_ADDR variable for the empty key
int32_t v_ask_big;        // ... for the key "big"

// The parser calls this for rows flagged WZ_GET_ASK_ADDR to learn where the value goes. With
// "--size=7" the key has length 0; with "--big.size=9" it is the three characters "big". The key
// is compared by its length because in an option word it is followed by more text. Other keys get
// a null pointer.
void* ask_addr(const char* key, size_t length, const wz_option*) {
  if (length == 0) return &v_ask_default;
  if (std::string(key, length) == "big") return &v_ask_big;
  return nullptr;
}

// Used as the maximum of a 32-bit row, whose low word is then 4294967295, so any value that fits
// the variable passes.
constexpr int64_t kAllOnes = -1;

// name, id, comment, value, max variable, typelib, type, argument, default, min, max, sub, block, app
const wz_option test_options[] = {
    {"debug", 'd', nullptr, &v_debug, nullptr, nullptr, WZ_GET_BOOL, WZ_ARG_NONE, 0, 0, 0, 0, 0, 0},
    {"debug-info", 256, nullptr, &v_debug_info, nullptr, nullptr, WZ_GET_BOOL, WZ_ARG_NONE, 1, 0, 0, 0, 0, 0},
    {"optional-bool", 'B', nullptr, &v_opt_bool, nullptr, nullptr, WZ_GET_BOOL, WZ_ARG_OPTIONAL, 0, 0, 0, 0, 0, 0},
    {"flag", 'f', nullptr, nullptr, nullptr, nullptr, WZ_GET_NO_ARG, WZ_ARG_NONE, 0, 0, 0, 0, 0, 0},
    {"verbose", 'v', nullptr, nullptr, nullptr, nullptr, WZ_GET_NO_ARG, WZ_ARG_NONE, 0, 0, 0, 0, 0, 0},
    {"version", 'V', nullptr, nullptr, nullptr, nullptr, WZ_GET_NO_ARG, WZ_ARG_NONE, 0, 0, 0, 0, 0, 0},
    {"int-var", 'i', nullptr, &v_int, nullptr, nullptr, WZ_GET_INT, WZ_ARG_REQUIRED, 5, -100, 100, 0, 0, 0},
    {"sort-key", 'R', nullptr, &v_uint, nullptr, nullptr, WZ_GET_UINT, WZ_ARG_REQUIRED, 0, 0, 15, 1, 0, 0},
    {"blocky", 257, nullptr, &v_blocky, nullptr, nullptr, WZ_GET_LONG, WZ_ARG_REQUIRED, 16, 8, 0, 0, 8, 0},
    {"key_buffer_size", 258, nullptr, &v_key_buffer, nullptr, nullptr, WZ_GET_ULONG, WZ_ARG_REQUIRED, 520192, 8,
     kAllOnes, 8, 4096, 0},
    {"ll_var", 259, nullptr, &v_ll, nullptr, nullptr, WZ_GET_LL, WZ_ARG_REQUIRED, 0, INT64_MIN, 0, 0, 0, 0},
    {"high-max", 260, nullptr, &v_high_max, nullptr, nullptr, WZ_GET_LL, WZ_ARG_REQUIRED, 1, -100,
     int64_t{1} << 32, 0, 0, 0},
    {"ull-var", 261, nullptr, &v_ull, nullptr, nullptr, WZ_GET_ULL, WZ_ARG_REQUIRED, 32, 16, 1 << 20, 0, 8, 0},
    {"maxed", 262, nullptr, &v_maxed, &v_maxed_max, nullptr, WZ_GET_UINT, WZ_ARG_REQUIRED, 3, 0, 1000, 0, 0, 0},
    {"str", 's', nullptr, &v_str, nullptr, nullptr, WZ_GET_STR, WZ_ARG_REQUIRED, 0, 0, 0, 0, 0, 0},
    {"opt-str", 'p', nullptr, &v_opt_str, nullptr, nullptr, WZ_GET_STR, WZ_ARG_OPTIONAL, 0, 0, 0, 0, 0, 0},
    {"output", 'o', nullptr, &v_o, nullptr, nullptr, WZ_GET_STR, WZ_ARG_REQUIRED, 0, 0, 0, 0, 0, 0},
    {"str-alloc", 263, nullptr, &v_alloc, nullptr, nullptr, WZ_GET_STR_ALLOC, WZ_ARG_REQUIRED, 0, 0, 0, 0, 0, 0},
    {"set-variable", 'O', nullptr, nullptr, nullptr, nullptr, WZ_GET_STR, WZ_ARG_REQUIRED, 0, 0, 0, 0, 0, 0},
    {"disabled", 'x', nullptr, nullptr, nullptr, nullptr, WZ_GET_DISABLED, WZ_ARG_NONE, 0, 0, 0, 0, 0, 0},
    {"size", 264, nullptr, nullptr, nullptr, nullptr, WZ_GET_INT | WZ_GET_ASK_ADDR, WZ_ARG_REQUIRED, 64, 0, 0, 0,
     0, 0},
    {nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
};

// Emptied by parse() before each run, so it holds the callback calls of the latest parse() only.
std::vector<std::pair<int, std::string>> calls;  // (id, argument or "<null>")

// Copies the argument text at once, so later changes to the words do not alter the record. A null
// argument gets its own mark, to tell it from an empty text. Returning 0 lets the parser go on to
// the next option.
int record_option(int id, const wz_option*, char* argument) {
  calls.emplace_back(id, argument ? argument : "<null>");
  return 0;
}

// Outcome of one parse. After an error only the result, argc and the message text are meaningful:
// the rest stays empty and null_terminated stays false.
struct ParseResult {
  int result;
  int argc;
  std::vector<std::string> rest;  // the words left, up to the null pointer
  bool null_terminated;
  std::string err;
};

// Keeps the words alive after the parse: text variables point into them.
struct ArgVector {
  // Must be complete before the first pointer is taken. Adding a string can move the others, and a
  // short string keeps its characters inside the object, so pointers into it would go stale.
  std::vector<std::string> storage;
  // One pointer into each stored string, then the null pointer that ends an argument vector. The
  // parser rearranges this array, while the strings stay where they are.
  std::vector<char*> pointers;
};
// Owns every vector made by parse() until TearDown frees it. The last element belongs to the
// latest parse, which the tests use to find the words again.
std::vector<ArgVector*> live_vectors;

// Runs the parser on "prog" plus the given words, using test_options and record_option, and
// gathers what it left behind. The vector is allocated and registered instead of being a local,
// since the variables are inspected after this function has returned.
ParseResult parse(const std::vector<std::string>& words) {
  auto* av = new ArgVector;
  live_vectors.push_back(av);
  av->storage.push_back("prog");
  av->storage.insert(av->storage.end(), words.begin(), words.end());
  // Iterates by reference: a copy of the string would be destroyed at the end of each round and
  // leave a dangling pointer.
  for (auto& s : av->storage) av->pointers.push_back(s.data());
  av->pointers.push_back(nullptr);
  int argc = static_cast<int>(words.size()) + 1;
  // A separate variable, because the parser takes the address of argv as well as argc and hands
  // back both changed.
  char** argv = av->pointers.data();
  calls.clear();
  // Starts right before the parser runs and is finished right after it, so the captured text holds
  // the parser's messages and nothing from the test framework.
  wz_test::CaptureFd err(2);
  ParseResult r{};
  r.result = handle_options(&argc, &argv, test_options, record_option);
  r.err = err.finish();
  r.argc = argc;
  // The compacted vector is examined only after success. With the words a -d b the parser leaves
  // argc 2 and argv pointing at a and b: the program name is no longer in front, so the loop
  // starts at 0.
  if (r.result == WZ_OPT_OK) {
    for (int i = 0; i < argc; i++) r.rest.push_back(argv[i]);
    r.null_terminated = argv[argc] == nullptr;
  }
  return r;
}

// Parses "prog" and one word (a writable copy that lives until the parse
// returns) with the given table.
int parse_word(const char* word, const wz_option* table, wz_get_one_option callback) {
  // The option word has to be writable, because a callback may overwrite its argument in place.
  // This copy dies on return, so unlike with parse() nothing may be read through a text variable
  // that points into it.
  std::string text = word;
  char prog[] = "prog";
  char* words[] = {prog, text.data(), nullptr};
  int argc = 2;
  char** argv = words;
  return handle_options(&argc, &argv, table, callback);
}

// Sets the parser's global settings before each test and undoes what would outlast it. A test may
// therefore switch off wz_getopt_print_errors without restoring it, as SetUp turns it on again for
// the next one.
class GetoptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Messages begin with this name, which is why the expected texts start with "prog: ".
    wz_progname = "prog";
    wz_getopt_print_errors = true;
    wz_getopt_register_get_addr(ask_addr);
  }
  // Frees the words of every parse in the test. Text variables may still point into them, so a
  // later test must set such a variable before reading it.
  void TearDown() override {
    wz_getopt_register_get_addr(nullptr);
    for (auto* av : live_vectors) delete av;
    live_vectors.clear();
  }
};

// One command line with the result code and message it must give. The list of words must not be
// empty, since the first word labels a failure.
struct ErrorCase {
  std::vector<std::string> words;
  int result;
  std::string err;  // exact standard-error text
};

// Takes the table by reference to deduce its size, so a case added to an array is run without
// changing a count.
template <size_t N>
void expect_errors(const ErrorCase (&cases)[N]) {
  for (const auto& c : cases) {
    ParseResult r = parse(c.words);
    EXPECT_EQ(r.result, c.result) << c.words[0];
    EXPECT_EQ(r.err, c.err) << c.words[0];
  }
}

TEST_F(GetoptTest, ResultsAndMessages) {
  // An unknown word with "=" counts as a variable, one without it as an option. The loose- prefix
  // keeps the message but turns the result into WZ_OPT_OK. In "-dz" the d is accepted first, so
  // the message names only -z. A bad suffix gives two lines, the first without the program name,
  // and "-i5q" is reported there by the long name int-var.
  const ErrorCase cases[] = {
      {{"--nosuch"}, WZ_OPT_UNKNOWN_OPTION, "prog: unknown option '--nosuch'\n"},
      {{"--nosuch=1"}, WZ_OPT_UNKNOWN_VARIABLE, "prog: unknown variable 'nosuch=1'\n"},
      {{"-O", "nosuch=1"}, WZ_OPT_UNKNOWN_VARIABLE, "prog: unknown variable 'nosuch=1'\n"},
      {{"--loose-nosuch"}, WZ_OPT_OK, "prog: unknown option '--loose-nosuch'\n"},
      {{"--loose-nosuch=2"}, WZ_OPT_OK, "prog: unknown variable 'loose-nosuch=2'\n"},
      {{"--ver"}, WZ_OPT_AMBIGUOUS_OPTION, "prog: ambiguous option '--ver' (verbose, version)\n"},
      {{"--deb"}, WZ_OPT_AMBIGUOUS_OPTION, "prog: ambiguous option '--deb' (debug, debug-info)\n"},
      {{"-O", "ver=1"}, WZ_OPT_VAR_PREFIX_NOT_UNIQUE, "prog: variable prefix 'ver' is not unique\n"},
      {{"--skip-ver"}, WZ_OPT_AMBIGUOUS_OPTION, "prog: ambiguous option '--skip-ver' (--skip-verbose)\n"},
      {{"--flag=1"}, WZ_OPT_ARG_NOT_ALLOWED, "prog: option '--flag' cannot take an argument\n"},
      {{"-O", "verbose"}, WZ_OPT_ARG_NOT_ALLOWED, "prog: option 'verbose' cannot take an argument\n"},
      {{"--str"}, WZ_OPT_ARG_REQUIRED, "prog: option '--str' requires an argument\n"},
      {{"-s"}, WZ_OPT_ARG_REQUIRED, "prog: option '-s' requires an argument\n"},
      {{"-O"}, WZ_OPT_ARG_REQUIRED, "prog: Option '-O' requires an argument\n"},
      {{"--set-variable"}, WZ_OPT_ARG_REQUIRED, "prog: Option '--set-variable' requires an argument\n"},
      {{"--set-variable="}, WZ_OPT_ARG_REQUIRED, "prog: Option '--set-variable' requires an argument\n"},
      {{"--set-variablex"}, WZ_OPT_UNKNOWN_OPTION, "prog: unknown option '--set-variablex'\n"},
      {{"-z"}, WZ_OPT_UNKNOWN_OPTION, "prog: unknown option '-z'\n"},
      {{"-dz"}, WZ_OPT_UNKNOWN_OPTION, "prog: unknown option '-z'\n"},
      {{"--=5"}, WZ_OPT_UNKNOWN_VARIABLE, "prog: unknown variable '=5'\n"},
      {{"--disabled"}, WZ_OPT_DISABLED, "prog: ERROR: Option 'disabled' used, but is disabled\n"},
      {{"--loose-disabled"}, WZ_OPT_OK, "prog: WARNING: Option 'loose-disabled' used, but is disabled\n"},
      {{"-x"}, WZ_OPT_DISABLED, "prog: ERROR: Option '-x' used, but is disabled\n"},
      {{"--ll_var=10x"}, WZ_OPT_UNKNOWN_SUFFIX,
       "Unknown suffix 'x' used for variable 'll_var' (value '10x')\n"
       "prog: Error while setting value '10x' to 'll_var'\n"},
      {{"--maximum-ll_var=5"}, WZ_OPT_NO_MAX_VARIABLE, "prog: Error while setting value '5' to 'll_var'\n"},
      {{"-i5q"}, WZ_OPT_UNKNOWN_SUFFIX,
       "Unknown suffix 'q' used for variable 'int-var' (value '5q')\n"
       "prog: Error while setting value '5q' to 'int-var'\n"},
  };
  expect_errors(cases);
}

// Switching the messages off must not change the result codes. The two lines about a bad suffix do
// not depend on the setting and still appear in full.
TEST_F(GetoptTest, PrintErrorsOffSilencesAllButSuffixAndSettingErrors) {
  wz_getopt_print_errors = false;
  const ErrorCase cases[] = {
      {{"--nosuch"}, WZ_OPT_UNKNOWN_OPTION, ""},
      {{"--ver"}, WZ_OPT_AMBIGUOUS_OPTION, ""},
      {{"--disabled"}, WZ_OPT_DISABLED, ""},
      {{"-x"}, WZ_OPT_DISABLED, ""},
      {{"-O"}, WZ_OPT_ARG_REQUIRED, ""},
      {{"--ll_var=3Q"}, WZ_OPT_UNKNOWN_SUFFIX,
       "Unknown suffix 'Q' used for variable 'll_var' (value '3Q')\n"
       "prog: Error while setting value '3Q' to 'll_var'\n"},
  };
  expect_errors(cases);
}

std::vector<std::tuple<int, std::string>> reporter_levels;
// Stores the format as it came, without expanding it, so the further arguments are never read. The
// signature must stay variadic to fit the reporter pointer.
void recording_reporter(int level, const char* format, ...) {
  reporter_levels.emplace_back(level, format);
}

TEST_F(GetoptTest, LooseUnknownIsAWarningLevel) {
  // The reporter is a global that SetUp does not reset, so the test has to put the old one back
  // itself.
  auto saved = wz_getopt_error_reporter;
  wz_getopt_error_reporter = recording_reporter;
  reporter_levels.clear();
  parse({"--loose-nosuch"});
  parse({"--nosuch"});
  // Comes before the assertions because a failed ASSERT leaves the test at once and would
  // otherwise keep the recorder installed for later tests.
  wz_getopt_error_reporter = saved;
  ASSERT_EQ(reporter_levels.size(), 2u);
  EXPECT_EQ(std::get<0>(reporter_levels[0]), 1);
  EXPECT_EQ(std::get<0>(reporter_levels[1]), 0);
}

// Each case parses the words and compares one variable, shown as text.
struct ValueCase {
  std::vector<std::string> words;
  // A function rather than a value: the table is built before any parse has run, so the variable
  // must be read later, when the case is checked.
  std::function<std::string()> value;
  std::string expected;
};

// Captures the variable by reference, so every call reads its current content. Pass only variables
// that outlive the returned function, such as the globals above. A uint8_t is promoted to int by
// std::to_string and shows as a number, not as a character.
template <typename T>
std::function<std::string()> show(const T& v) {
  return [&v] { return std::to_string(v); };
}

TEST_F(GetoptTest, StoredValuesAndLimits) {
  // Limits apply to given values, not to defaults: 520192 is stored as it is, though adjusting it
  // would give 516096. The given 100000 becomes 99992 after subtracting 8, then 24 blocks of 4096,
  // which is 98304. The given 5000000000 is cut to 4294967295 and ends as 4294963200. For the
  // wrapped product, 2^63 - 1 times 2^30 leaves -2^30 modulo 2^64.
  const ValueCase cases[] = {
      // "-" and "_" are the same in names; suffixes are powers of 1024.
      {{"--ll-var=16M"}, show(v_ll), "16777216"},
      {{"--ll_var=10k"}, show(v_ll), "10240"},
      {{"--ll_var=1G"}, show(v_ll), "1073741824"},
      {{"--ll_var=3mb"}, show(v_ll), "3145728"},  // text after the suffix is ignored
      {{"--ll_var=-7"}, show(v_ll), "-7"},
      // Overflow of the multiplication wraps modulo 2^64 (no undefined behaviour).
      {{"--ll_var=9223372036854775807G"}, show(v_ll), "-1073741824"},
      {{"--ll_var=99999999999999999999"}, show(v_ll), "9223372036854775807"},
      // Unique prefix; the maximum clamps; the minimum raises.
      {{"--int=1000"}, show(v_int), "100"},
      {{"--int-var=-1000"}, show(v_int), "-100"},
      {{"--int-var=-42"}, show(v_int), "-42"},
      {{"--int-var", "7"}, show(v_int), "7"},
      {{}, show(v_int), "5"},
      // Clamped to 15 before 1 is subtracted; 0 and 1 both give 0.
      {{"--sort-key=0"}, show(v_uint), "0"},
      {{"--sort-key=1"}, show(v_uint), "0"},
      {{"--sort-key=3"}, show(v_uint), "2"},
      {{"--sort-key=20"}, show(v_uint), "14"},
      {{"-R", "7"}, show(v_uint), "6"},
      // Minimum 8, block 8: 13 becomes 8, 3 becomes 8, 17 becomes 16.
      {{"--blocky=13"}, show(v_blocky), "8"},
      {{"--blocky=3"}, show(v_blocky), "8"},
      {{"--blocky=17"}, show(v_blocky), "16"},
      {{"--blocky=-9"}, show(v_blocky), "8"},
      // (N - 8) rounded down to 4096, at least 8; the maximum is the low word.
      {{}, show(v_key_buffer), "520192"},
      {{"--key_buffer_size=100000"}, show(v_key_buffer), "98304"},
      {{"--key-buffer-size=5"}, show(v_key_buffer), "8"},
      {{"--key_buffer_size=5000000000"}, show(v_key_buffer), "4294963200"},
      // A maximum whose low 32 bits are 0 turns every positive value into 0.
      {{"--high-max=5"}, show(v_high_max), "0"},
      {{"--high-max=-5"}, show(v_high_max), "-5"},
      {{"--high-max=-500"}, show(v_high_max), "-100"},
      // Unsigned 64-bit: clamp, block rounding, minimum; no subtraction.
      {{"--ull-var=2G"}, show(v_ull), "1048576"},
      {{"--ull-var=13"}, show(v_ull), "16"},
      {{"--ull-var=100"}, show(v_ull), "96"},
      {{"--ull-var=-1"}, show(v_ull), "1048576"},
      // Booleans: only the low 8 bits of the number count.
      {{"--optional-bool=256"}, show(v_opt_bool), "0"},
      {{"--optional-bool=257"}, show(v_opt_bool), "1"},
      {{"--optional-bool"}, show(v_opt_bool), "1"},
      {{"--skip-optional-bool"}, show(v_opt_bool), "0"},
      {{"--optional-bool=0"}, show(v_opt_bool), "0"},
      {{"-B"}, show(v_opt_bool), "1"},
      {{"-B0"}, show(v_opt_bool), "0"},
      {{"--debug"}, show(v_debug), "1"},
      {{"--debug=1yes"}, show(v_debug), "1"},
      {{"--debug=256"}, show(v_debug), "0"},
      {{"--skip-debug"}, show(v_debug), "0"},
      {{"--skip-debug=0"}, show(v_debug), "1"},
      {{"--disable-debug"}, show(v_debug), "0"},
      {{"--enable-debug"}, show(v_debug), "1"},
      {{"--enable-debug=0"}, show(v_debug), "0"},
      {{"--loose-debug"}, show(v_debug), "1"},
      // The exact name wins over a longer name it is a prefix of.
      {{"--skip-debug-info"}, show(v_debug_info), "0"},
      {{"--debug"}, show(v_debug_info), "1"},
      {{"--debug-i"}, show(v_debug), "0"},
      // Variable forms.
      {{"-O", "int-var=9"}, show(v_int), "9"},
      {{"-Oint-var=9"}, show(v_int), "9"},
      {{"--set-variable=int-var=9"}, show(v_int), "9"},
      {{"--set-variable", "int-var=9"}, show(v_int), "9"},
      {{"-O", "int-var", "9"}, show(v_int), "9"},
      // The maximum variable receives the row's maximum, or the value given.
      {{}, show(v_maxed_max), "1000"},
      {{"--maximum-maxed=50"}, show(v_maxed_max), "50"},
      {{"--maximum-maxed=5000"}, show(v_maxed_max), "1000"},
      {{"--maximum-maxed=50"}, show(v_maxed), "3"},
      // Variables reached through getopt_get_addr, by key.
      {{}, show(v_ask_default), "64"},
      {{"--size=7"}, show(v_ask_default), "7"},
      {{"--big.size=9"}, show(v_ask_big), "9"},
      {{"--big.size=9"}, show(v_ask_default), "64"},
  };
  for (const auto& c : cases) {
    // No case expects -1, so a 9 found here afterwards must have been stored by this parse and not
    // by the case before.
    v_ask_big = -1;
    ParseResult r = parse(c.words);
    // The cases that test defaults have no words, so there is no first word to use as a label.
    std::string label = c.words.empty() ? "(none)" : c.words[0];
    EXPECT_EQ(r.err, "") << label;
    EXPECT_EQ(c.value(), c.expected) << label;
  }
  // An unknown suffix stores the clamped 0.
  EXPECT_EQ(parse({"--ull-var=7x"}).result, WZ_OPT_UNKNOWN_SUFFIX);
  // The row's minimum raises the 0 to 16. The default of 32 is gone too, so a failed conversion
  // does overwrite the variable.
  EXPECT_EQ(v_ull, 16u);
}

// Compares addresses, not texts: an equal copy elsewhere would fail. The offset counts what
// precedes the text in its word, so it is 6 for "--str=" and 3 for "-ds", where a switch comes
// first in the same word.
TEST_F(GetoptTest, TextVariablesPointIntoTheVector) {
  const struct {
    std::vector<std::string> words;
    const char** variable;
    size_t word;    // index (after the program name) of the word that holds the text
    size_t offset;  // where the text starts in it
  } cases[] = {
      {{"--str=abc"}, &v_str, 0, 6},
      {{"--str", "abc"}, &v_str, 1, 0},
      {{"-sabc"}, &v_str, 0, 2},
      {{"-s", "abc"}, &v_str, 1, 0},
      {{"-dsabc"}, &v_str, 0, 3},
      {{"-oabc"}, &v_o, 0, 2},
      {{"--opt-str=abc"}, &v_opt_str, 0, 10},
  };
  for (const auto& c : cases) {
    ParseResult r = parse(c.words);
    ASSERT_EQ(r.result, WZ_OPT_OK);
    // The vector of the parse just made is the last one registered.
    ArgVector* av = live_vectors.back();
    // Adds 1 because storage begins with the program name, while the table counts from the first
    // word after it.
    EXPECT_EQ(*c.variable, av->storage[c.word + 1].data() + c.offset) << c.words[0];
  }
  // Cleared by hand so that the next parse shows whether an optional text option without an
  // argument touches its variable. It does not, while the skip- form stores the made-up text "0".
  v_opt_str = nullptr;  // text variables keep their value across calls
  parse({"--opt-str"});
  EXPECT_EQ(v_opt_str, nullptr);
  parse({"--skip-opt-str"});
  EXPECT_STREQ(v_opt_str, "0");
}

// True when the block was freed; the tests run under AddressSanitizer,
// which keeps freed blocks poisoned for a while.
bool is_freed(const void* block) {
#if defined(__SANITIZE_ADDRESS__) || defined(__has_feature) && __has_feature(address_sanitizer)
  return __asan_address_is_poisoned(block);
#else
  (void)block;
  // Without the sanitizer there is no way to ask about a freed block, so the answer is always true
  // and the check that uses it passes.
  return true;
#endif
}

TEST_F(GetoptTest, AllocatedTextFreesOnlyItsOwnCopies) {
  // A default literal in the variable must not be freed (the allocator
  // would fault on it under the sanitizers).
  static char literal[] = "default";
  // The variable starts with a pointer the parser did not allocate. The parser must tell its own
  // copies from foreign pointers, and freeing this static array would abort the test.
  v_alloc = literal;
  // Gives the option twice in one parse, so the first copy is replaced by the second while the
  // parser is still running.
  ParseResult r = parse({"--str-alloc=first", "--str-alloc=second"});
  ASSERT_EQ(r.result, WZ_OPT_OK);
  EXPECT_STREQ(v_alloc, "second");
  // Shows that the variable holds a copy. Entry 2 is the second option word, as entry 0 is the
  // program name, and 12 is the length of "--str-alloc=", so the right side is the address of
  // "second" inside the word.
  EXPECT_NE(v_alloc, live_vectors.back()->storage[2].data() + 12);
  // A later parse frees the earlier copy.
  char* second = v_alloc;
  r = parse({"--str-alloc=third"});
  EXPECT_STREQ(v_alloc, "third");
  // The old pointer is only asked about, never read through, since its block should be gone by
  // now.
  EXPECT_TRUE(is_freed(second));
  // A pointer the program stored meanwhile is left alone.
  char* mine = wz_strdup("mine", 0);
  // Remembers the copy of "third" before the variable is overwritten. The parser does not free it
  // once the variable points elsewhere, so the test must do so at the end.
  char* parser_copy = v_alloc;
  v_alloc = mine;
  r = parse({"--str-alloc=fourth"});
  EXPECT_STREQ(mine, "mine");
  EXPECT_STREQ(v_alloc, "fourth");
  // Both blocks belong to the test at this point: one it allocated itself, the other it took out
  // of the variable. The copy of "fourth" stays in v_alloc.
  wz_no_flags_free(mine);
  wz_no_flags_free(parser_copy);
}

// A lone "-" is an ordinary word. The first "--" is dropped and ends the options, so the later
// "-d" and even a second "--" stay as words. "-O int-var 4" uses up both words after -O, so
// neither shows up among the rest.
TEST_F(GetoptTest, NonOptionsAreCompactedInOrder) {
  const struct {
    std::vector<std::string> words;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, {}},
      {{"a", "b"}, {"a", "b"}},
      {{"a", "-d", "b", "--str", "s", "c"}, {"a", "b", "c"}},
      {{"-", "x"}, {"-", "x"}},
      {{"a", "--", "-d", "--", "b"}, {"a", "-d", "--", "b"}},
      {{"--loose-nosuch", "t1"}, {"t1"}},
      {{"-O", "int-var=3", "t1", "-O", "int-var", "4", "t2"}, {"t1", "t2"}},
  };
  for (const auto& c : cases) {
    ParseResult r = parse(c.words);
    // Stops here on failure, because parse() fills in the remaining words only after success.
    ASSERT_EQ(r.result, WZ_OPT_OK);
    EXPECT_EQ(r.rest, c.rest);
    EXPECT_EQ(r.argc, static_cast<int>(c.rest.size()));
    EXPECT_TRUE(r.null_terminated);
  }
}

// A boolean without an argument passes "1" or "0" when given by its long name but null when given
// by letter, and one with an optional argument passes null even for --skip-. Numbers arrive as
// typed: "1k" is not yet 1024 or clamped to 100. "-O ll_var=2" reports the named variable, id 259,
// whereas the shortened --set-var reports 'O' with the whole text. An ignored loose- option causes
// no call.
TEST_F(GetoptTest, CallbackSeesIdsAndArgumentsInOrder) {
  using Calls = std::vector<std::pair<int, std::string>>;
  const struct {
    std::vector<std::string> words;
    Calls expected;
  } cases[] = {
      {{"-dfv"}, {{'d', "<null>"}, {'f', "<null>"}, {'v', "<null>"}}},
      {{"-dofile", "-o", "next"}, {{'d', "<null>"}, {'o', "file"}, {'o', "next"}}},
      {{"--debug", "--skip-debug", "--skip-debug=0", "--enable-debug=0"},
       {{'d', "1"}, {'d', "0"}, {'d', "1"}, {'d', "0"}}},
      {{"--optional-bool", "--skip-optional-bool", "--optional-bool=0"},
       {{'B', "<null>"}, {'B', "<null>"}, {'B', "0"}}},
      {{"-B", "-p"}, {{'B', "<null>"}, {'p', "<null>"}}},
      {{"--int-var=1k", "-O", "ll_var=2"}, {{'i', "1k"}, {259, "2"}}},
      {{"--set-var=int-var=2"}, {{'O', "int-var=2"}}},
      {{"--flag", "--loose-flag", "--loose-nosuch"}, {{'f', "<null>"}, {'f', "<null>"}}},
      {{"--skip-str"}, {{'s', "0"}}},
  };
  for (const auto& c : cases) {
    ParseResult r = parse(c.words);
    EXPECT_EQ(r.result, WZ_OPT_OK) << c.words[0];
    EXPECT_EQ(calls, c.expected) << c.words[0];
  }
}

// Names are recorded instead of ids, since rows that share a letter have the same id and could not
// be told apart.
std::vector<std::string> called_rows;
int record_row(int, const wz_option* option, char*) {
  called_rows.push_back(option->name);
  return 0;
}

// The letter q reaches alpha, a boolean switch, and goes on to beta. That row is WZ_GET_NO_ARG and
// ends the search, so gamma is not called. The letter o goes on from opt to other only if opt got
// no argument of its own.
TEST_F(GetoptTest, ALetterGoesOnToLaterRowsOnlyAfterASwitch) {
  uint8_t alpha = 0, opt = 0;
  // name, id, comment, value, max variable, typelib, type, argument, default, min, max, sub, block, app
  const wz_option table[] = {
      {"alpha", 'q', nullptr, &alpha, nullptr, nullptr, WZ_GET_BOOL, WZ_ARG_NONE, 0, 0, 0, 0, 0, 0},
      {"beta", 'q', nullptr, nullptr, nullptr, nullptr, WZ_GET_NO_ARG, WZ_ARG_NONE, 0, 0, 0, 0, 0, 0},
      {"gamma", 'q', nullptr, nullptr, nullptr, nullptr, WZ_GET_NO_ARG, WZ_ARG_NONE, 0, 0, 0, 0, 0, 0},
      {"opt", 'o', nullptr, &opt, nullptr, nullptr, WZ_GET_BOOL, WZ_ARG_OPTIONAL, 0, 0, 0, 0, 0, 0},
      {"other", 'o', nullptr, nullptr, nullptr, nullptr, WZ_GET_NO_ARG, WZ_ARG_NONE, 0, 0, 0, 0, 0, 0},
      {"after-end", 0, nullptr, nullptr, nullptr, nullptr, WZ_GET_NO_ARG, WZ_ARG_NONE, 0, 0, 0, 0, 0, 0},
      {"late", 'z', nullptr, nullptr, nullptr, nullptr, WZ_GET_NO_ARG, WZ_ARG_NONE, 0, 0, 0, 0, 0, 0},
      {nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  const struct {
    const char* word;
    int result;
    std::vector<std::string> rows;
  } cases[] = {
      {"-q", WZ_OPT_OK, {"alpha", "beta"}},
      {"-o", WZ_OPT_OK, {"opt", "other"}},
      {"-ox", WZ_OPT_OK, {"opt"}},  // "x" is the argument, so the letter is done
      {"-z", WZ_OPT_UNKNOWN_OPTION, {}},  // the letter search stops at the row with id 0
  };
  for (const auto& c : cases) {
    // The recorder only appends, and parse_word() does not clear it as parse() does for its own
    // list.
    called_rows.clear();
    // Keeps the message of the unknown-option case out of the test's output; its text is not
    // checked here. The capture ends before the comparison, so a failure report is not swallowed.
    wz_test::CaptureFd err(2);
    EXPECT_EQ(parse_word(c.word, table, record_row), c.result) << c.word;
    err.finish();
    EXPECT_EQ(called_rows, c.rows) << c.word;
  }
}

// A callback that hides a password overwrites the argument in place.
int hide_argument(int, const wz_option*, char* argument) {
  // The argument may be null, for instance for a switch given by letter, so it is tested before
  // the loop runs through it.
  if (argument)
    for (char* p = argument; *p; p++) *p = 'x';
  return 0;
}

TEST_F(GetoptTest, CallbackMayOverwriteItsArgument) {
  // The words are local strings so that they can be examined after the parse. The first hands the
  // callback a piece of its own word to overwrite, while the other two make the parser supply "0"
  // and "1".
  std::string word1 = "--str=secret", word2 = "--skip-str", word3 = "--debug";
  char* argv_words[] = {const_cast<char*>("prog"), word1.data(), word2.data(), word3.data(), nullptr};
  int argc = 4;
  char** argv = argv_words;
  EXPECT_EQ(handle_options(&argc, &argv, test_options, hide_argument), WZ_OPT_OK);
  EXPECT_EQ(word1, "--str=xxxxxx");
  // The made-up "0" and "1" are private copies: the parser's own texts stay.
  EXPECT_STREQ(disabled_wz_option, "0");
  // The variable received "0" from --skip-str, and the callback's overwriting did not reach that
  // text either.
  EXPECT_STREQ(v_str, "0");
}

// A callback may keep the argument it was handed, as a program keeps a
// text option's value: the "0" and "1" the parser makes up must outlive the
// call, like the argument words themselves.
char* kept_argument;
// Keeps the bare pointer on purpose. Copying the text here would hide an argument that does not
// live long enough.
int keep_argument(int, const wz_option*, char* argument) {
  kept_argument = argument;
  return 0;
}

// Overwrites the stack below the caller's frame, where the parser's frames
// were.
__attribute__((noinline)) void scribble_stack() {
  // Being volatile, the writes may not be dropped although nobody reads the array. Together with
  // noinline this gives the function a real 16 KB frame in the stack area that the finished calls
  // used.
  volatile char junk[16384];
  for (size_t i = 0; i < sizeof junk; i++) junk[i] = 'Z';
}

// In "--skip-debug=0" the two negations cancel, so the text made up is "1". The word itself cannot
// supply the kept text, because parse_word() has destroyed its copy by the time of the check.
TEST_F(GetoptTest, KeptMadeUpArgumentsOutliveTheParse) {
  const struct {
    const char* word;
    const char* argument;
  } cases[] = {
      {"--skip-str", "0"}, {"--enable-str", "1"}, {"--debug", "1"}, {"--skip-debug", "0"}, {"--skip-debug=0", "1"},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so a pointer kept from the case before cannot satisfy the checks if
    // the callback is not called.
    kept_argument = nullptr;
    ASSERT_EQ(parse_word(c.word, test_options, keep_argument), WZ_OPT_OK) << c.word;
    // Must run between the parse and the comparison: text left in a dead stack frame could
    // otherwise still look right by luck.
    scribble_stack();
    ASSERT_NE(kept_argument, nullptr) << c.word;
    EXPECT_STREQ(kept_argument, c.argument) << c.word;
  }
}

TEST_F(GetoptTest, EveryCallResetsTheDefaults) {
  // Moves three kinds of values off their defaults: a number, a switch and a maximum variable. The
  // parse without words must then bring back 5, 0 and 1000.
  parse({"--int-var=50", "--debug", "--maximum-maxed=7"});
  EXPECT_EQ(v_int, 50);
  parse({});
  EXPECT_EQ(v_int, 5);
  EXPECT_EQ(v_debug, 0);
  EXPECT_EQ(v_maxed_max, 1000u);
}

TEST_F(GetoptTest, ErrorStopsAtOnceAndKeepsEarlierValues) {
  ParseResult r = parse({"--int-var=50", "--nosuch", "--int-var=60"});
  EXPECT_EQ(r.result, WZ_OPT_UNKNOWN_OPTION);
  // Neither 60, which stands after the bad word and is not reached, nor the default 5, which would
  // mean the earlier value was undone.
  EXPECT_EQ(v_int, 50);
}

TEST_F(GetoptTest, ThirtyTwoBitVariablesGetExactlyFourBytes) {
  // The guard lies directly behind the value, so a store of eight bytes would change it.
  struct {
    uint32_t value;
    uint32_t guard;
  } cell = {0, 0xA5A5A5A5};
  // Both writes are tested: the default -1 is all ones and the argument needs more than 32 bits,
  // so either would spill into the guard if stored too wide. The maximum of 0 means no limit, so
  // the argument is cut to its low word, 1215752191, and not clamped.
  const wz_option table[] = {
      {"v", 'v', nullptr, &cell.value, nullptr, nullptr, WZ_GET_ULONG, WZ_ARG_REQUIRED, -1, 0, 0, 0, 0, 0},
      {nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  char prog[] = "prog", arg[] = "-v99999999999";
  char* words[] = {prog, arg, nullptr};
  int argc = 2;
  char** argv = words;
  // A null callback is allowed; the parser still stores the value.
  ASSERT_EQ(handle_options(&argc, &argv, table, nullptr), WZ_OPT_OK);
  EXPECT_EQ(cell.guard, 0xA5A5A5A5u);
  EXPECT_EQ(cell.value, static_cast<uint32_t>(99999999999ULL));
}

TEST(GetoptLimit, UnsignedLimitValue) {
  // Zeroed first, so fields the test does not set have no effect on the limits.
  wz_option row{};
  row.min_value = 16;
  row.max_value = 1 << 20;
  row.block_size = 8;
  row.sub_size = 5;  // not applied to unsigned 64-bit values
  // The value is cut to the maximum, rounded down to a multiple of 8 and raised to the minimum. So
  // 0 becomes 16 and 100 becomes 96. The 100 also shows that sub_size is not used, as 95 would
  // round down to 88.
  const std::pair<uint64_t, uint64_t> cases[] = {
      {0, 16}, {17, 16}, {100, 96}, {1 << 20, 1 << 20}, {UINT64_MAX, 1 << 20}};
  for (auto [in, out] : cases) EXPECT_EQ(getopt_ull_limit_value(in, &row), out) << in;
  row.max_value = 0;  // no maximum
  // With a block size of 1 rounding changes nothing. The former 8 would clear the low three bits
  // of UINT64_MAX.
  row.block_size = 1;
  EXPECT_EQ(getopt_ull_limit_value(UINT64_MAX, &row), UINT64_MAX);
}

// Targets for the rows of the help table. The help text shows names, argument marks and comments
// but no values, so their contents do not matter to the layout test.
uint8_t h_quick;
uint32_t h_keys, h_pack, h_buffer;
const char* h_dir;

// name, id, comment, value, max variable, typelib, type, argument, default, min, max, sub, block, app
const wz_option help_options[] = {
    {"analyze", 'a', "Analyze distribution of keys. Will make some joins in Wuzel faster.", nullptr, nullptr,
     nullptr, WZ_GET_NO_ARG, WZ_ARG_NONE, 0, 0, 0, 0, 0, 0},
    {"character-sets-dir", 256, "Directory where character sets are", &h_dir, nullptr, nullptr, WZ_GET_STR,
     WZ_ARG_REQUIRED, 0, 0, 0, 0, 0, 0},
    {"debug", '#', "Output debug log. Often this is 'd:t:o,filename'", nullptr, nullptr, nullptr, WZ_GET_STR,
     WZ_ARG_OPTIONAL, 0, 0, 0, 0, 0, 0},
    {"keys-used", 'k',
     "Used with '-r'. Tell ISAM to update only the first # keys. This can be used to get faster inserts!",
     &h_keys, nullptr, nullptr, WZ_GET_UINT, WZ_ARG_REQUIRED, 16, 0, 0, 0, 0, 0},
    {"quick", 'q',
     "Used with -r to get a faster repair. (The data file isn't touched.) One can give a second '-q' to force "
     "torvane to modify the original datafile.",
     &h_quick, nullptr, nullptr, WZ_GET_BOOL, WZ_ARG_NONE, 0, 0, 0, 0, 0, 0},
    {"packlength", 'p', "Force storage size of recordlength (1, 2 or 3)", &h_pack, nullptr, nullptr, WZ_GET_UINT,
     WZ_ARG_OPTIONAL, 0, 0, 0, 0, 0, 0},
    {"key_buffer_size", 257, "", &h_buffer, nullptr, nullptr, WZ_GET_ULONG, WZ_ARG_REQUIRED, 520192, 8, -1, 8,
     4096, 0},
    {"nohelp", 258, nullptr, nullptr, nullptr, nullptr, WZ_GET_NO_ARG, WZ_ARG_NONE, 0, 0, 0, 0, 0, 0},
    {"a-very-long-option-name-here", 259, nullptr, nullptr, nullptr, nullptr, WZ_GET_STR, WZ_ARG_OPTIONAL, 0, 0,
     0, 0, 0, 0},
    {"nospace", 'n', "0123456789012345678901234567890123456789012345678901234567890123456789", nullptr, nullptr,
     nullptr, WZ_GET_NO_ARG, WZ_ARG_NONE, 0, 0, 0, 0, 0, 0},
    {nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
};

TEST(GetoptHelp, LayoutByteForByte) {
  // Comments start at column 22. The part up to "--packlength[=#]" is itself 22 characters, and
  // its trailing blank makes 23, so that comment moves to the next line. "--debug[=name]" ends at
  // 20 and is padded to 22.
  const std::string pad(22, ' ');
  // A comment line holds up to 57 characters and breaks at a blank. The 70 digits of nospace have
  // none, so they are cut into 57 and 13. A row with an empty or null comment prints only its name
  // part.
  const std::string expected =
      "  -a, --analyze       Analyze distribution of keys. Will make some joins in\n" + pad +
      "Wuzel faster.\n"
      "  --character-sets-dir=name \n" +
      pad +
      "Directory where character sets are\n"
      "  -#, --debug[=name]  Output debug log. Often this is 'd:t:o,filename'\n"
      "  -k, --keys-used=#   Used with '-r'. Tell ISAM to update only the first #\n" +
      pad +
      "keys. This can be used to get faster inserts!\n"
      // A blank exactly at position 57 still ends the first line.
      "  -q, --quick         Used with -r to get a faster repair. (The data file isn't\n" +
      pad + "touched.) One can give a second '-q' to force torvane to\n" + pad +
      "modify the original datafile.\n"
      "  -p, --packlength[=#] \n" +
      pad +
      "Force storage size of recordlength (1, 2 or 3)\n"
      "  --key_buffer_size=# \n"
      "  --nohelp" + std::string(12, ' ') + "\n" +
      "  --a-very-long-option-name-here[=name] \n"
      "  -n, --nospace       012345678901234567890123456789012345678901234567890123456\n" +
      pad + "7890123456789\n";
  wz_test::CaptureFd out(1);
  wz_print_help(help_options);
  EXPECT_EQ(out.finish(), expected);
}

TEST(GetoptHelp, VariablesByteForByte) {
  // Several values reveal a wrong width or sign: 3000000000 would turn negative if printed as
  // signed 32-bit, and -9000000000 does not fit 32 bits at all.
  uint8_t t = 1, f = 0;
  int32_t i = -5, l = -7;
  uint32_t u = 3000000000u, ul = 4294967295u;
  int64_t ll = -9000000000;
  uint64_t ull = UINT64_MAX;
  const char* s = "abc";
  const char* none = nullptr;
  char* alloc = nullptr;
  // Gives the disabled row something to point at, because a row without a variable, like
  // no-variable below, is left out of the listing.
  int32_t dummy = 0;
  // Fills in the fields that do not matter for the listing, so each row states only its name,
  // variable and type.
  auto row = [](const char* name, void* var, uint32_t type) {
    return wz_option{name, 300, nullptr, var, nullptr, nullptr, type, WZ_ARG_REQUIRED, 0, 0, 0, 0, 0, 0};
  };
  const wz_option table[] = {
      row("bool-on", &t, WZ_GET_BOOL),
      row("bool-off", &f, WZ_GET_BOOL),
      row("int", &i, WZ_GET_INT),
      row("uint", &u, WZ_GET_UINT),
      row("long", &l, WZ_GET_LONG),
      row("ulong", &ul, WZ_GET_ULONG),
      row("no-variable", nullptr, WZ_GET_INT),
      row("ll", &ll, WZ_GET_LL),
      row("ull", &ull, WZ_GET_ULL),
      row("str", &s, WZ_GET_STR),
      row("str-none", &none, WZ_GET_STR),
      row("alloc", &alloc, WZ_GET_STR_ALLOC),
      row("disabled", &dummy, WZ_GET_DISABLED),
      row("a-name-that-is-longer-than-the-column", &i, WZ_GET_INT),
      wz_option{},
  };
  // The name column is 34 characters wide. The last name has 37, so its value follows without a
  // blank, and the dash before the 5 is the minus sign. Null text pointers print as "(No default
  // value)".
  const std::string expected =
      "\nVariables (--variable-name=value)\n"
      "and boolean options {FALSE|TRUE}  Value (after reading options)\n"
      "--------------------------------- -----------------------------\n"
      "bool-on                           TRUE\n"
      "bool-off                          FALSE\n"
      "int                               -5\n"
      "uint                              3000000000\n"
      "long                              -7\n"
      "ulong                             4294967295\n"
      "ll                                -9000000000\n"
      "ull                               18446744073709551615\n"
      "str                               abc\n"
      "str-none                          (No default value)\n"
      "alloc                             (No default value)\n"
      "disabled                          (Disabled)\n"
      "a-name-that-is-longer-than-the-column-5\n";
  // File descriptor 1 is captured only around the listing, and finish() ends the capture before
  // the comparison can print a failure.
  wz_test::CaptureFd out(1);
  wz_print_variables(table);
  EXPECT_EQ(out.finish(), expected);
}

}  // namespace

// The command-line options parser, the help listing and the variables table.
//
// A program describes its options in a table of wz_option rows ended by a
// row whose name is null, and hands its command line (already extended by
// the options files, see runtime/wz_default.h) to handle_options.  The
// parser stores each value in the variable the row points to and then calls
// the program's callback with the row's id.
//
// Variable widths by type:
//   WZ_GET_BOOL              1 byte, 0 or 1 (uint8_t or bool)
//   WZ_GET_INT, WZ_GET_LONG  4 bytes (int32_t)
//   WZ_GET_UINT, WZ_GET_ULONG 4 bytes (uint32_t)
//   WZ_GET_LL, WZ_GET_ULL    8 bytes (int64_t, uint64_t)
//   WZ_GET_STR               const char*, pointing into the argument vector
//   WZ_GET_STR_ALLOC         char*, a wz_strdup copy owned by the parser
// The parser writes exactly that many bytes; it never reads or writes
// through the pointer for other widths.
//
// Invariants:
//   * handle_options resets every variable of the table to its default
//     before it reads the first word, so options files and command line are
//     parsed in one call.
//   * A WZ_GET_STR_ALLOC variable is freed only when it still holds a copy
//     that the parser itself made for that variable; a default literal or a
//     pointer the program stored there is never freed.
//   * Number suffixes, the subtracted amount and the block-size rounding use
//     unsigned 64-bit arithmetic, so no input can overflow.
//
// Built by: runtime/getopt.cc, runtime/getopt_print.cc.  Tested by:
// tests/runtime/getopt_test.cc, fuzz/options_file_fuzz.cc.
#pragma once

#include <cstddef>
#include <cstdint>

struct typelib;

// How the variable of a row is stored (low 7 bits of wz_option::var_type).
enum getopt_var_type : uint32_t {
  WZ_GET_NO_ARG = 1,     // a plain switch, no variable written
  WZ_GET_BOOL = 2,       // 8 bits, 0 or 1
  WZ_GET_INT = 3,        // signed 32 bits
  WZ_GET_UINT = 4,       // unsigned 32 bits
  WZ_GET_LONG = 5,       // signed 32 bits
  WZ_GET_ULONG = 6,      // unsigned 32 bits
  WZ_GET_LL = 7,         // signed 64 bits
  WZ_GET_ULL = 8,        // unsigned 64 bits
  WZ_GET_STR = 9,        // the pointer is set to the argument itself
  WZ_GET_STR_ALLOC = 10, // a wz_strdup copy of the argument
  WZ_GET_DISABLED = 11,  // using the option is an error
};
inline constexpr uint32_t WZ_GET_TYPE_MASK = 127;
// The variable's address comes from getopt_get_addr instead of `value`.
inline constexpr uint32_t WZ_GET_ASK_ADDR = 128;

enum getopt_arg_type : int32_t {
  WZ_ARG_NONE = 0,
  WZ_ARG_OPTIONAL = 1,
  WZ_ARG_REQUIRED = 2,
};

// Results of handle_options; the programs exit with them.
enum getopt_result : int {
  WZ_OPT_OK = 0,
  WZ_OPT_UNKNOWN_OPTION = 2,
  WZ_OPT_AMBIGUOUS_OPTION = 3,
  WZ_OPT_ARG_NOT_ALLOWED = 4,
  WZ_OPT_ARG_REQUIRED = 5,
  WZ_OPT_VAR_PREFIX_NOT_UNIQUE = 6,
  WZ_OPT_UNKNOWN_VARIABLE = 7,
  WZ_OPT_OUT_OF_MEMORY = 8,
  WZ_OPT_UNKNOWN_SUFFIX = 9,
  WZ_OPT_NO_MAX_VARIABLE = 10,
  WZ_OPT_DISABLED = 12,
};

// One row of an option table.
struct wz_option {
  const char* name;           // long name; null ends the table
  int32_t id;                 // < 256: also the one-letter option; 0 ends help and letter search
  const char* comment;        // help text or null
  void* value;                // variable that receives the value, or null
  void* max_variable;         // variable the maximum- prefix sets instead, or null
  const typelib* value_names; // not read by the parser
  uint32_t var_type;          // getopt_var_type, possibly | WZ_GET_ASK_ADDR
  int32_t arg_type;           // getopt_arg_type
  int64_t def_value;          // initial value
  int64_t min_value;          // lower bound
  int64_t max_value;          // upper bound; 0 means none
  int64_t sub_size;           // taken off before rounding (WZ_GET_INT .. WZ_GET_LL only)
  int32_t block_size;         // value rounded down to a multiple; 0 counts as 1
  int32_t app_type;           // not read by the parser
};

// Called after each option with the row's id, the row and the argument
// (null when there is none).  An argument taken from the vector is the
// vector's own text, which the callback may overwrite in place (to hide a
// password); "0" and "1" made up by the parser are private copies.  The
// result is ignored.
using wz_get_one_option = int (*)(int optid, const wz_option* option, char* argument);

// Returns the address of the variable of a row with WZ_GET_ASK_ADDR; the key
// is the text before a "." in the option name (empty at initialisation).
using wz_getopt_get_addr_fn = void* (*)(const char* key, size_t length, const wz_option* option);

// Reports a parsing error; level 0 error, 1 warning.
using wz_getopt_reporter_fn = void (*)(int level, const char* format, ...);

extern bool wz_getopt_print_errors;                  // true at start
extern wz_getopt_reporter_fn wz_getopt_error_reporter;  // writes to standard error
extern wz_getopt_get_addr_fn getopt_get_addr;        // null at start
extern const char disabled_wz_option[];              // "0"
extern const char* const special_opt_prefix[];       // skip, disable, enable, maximum, loose, null
extern const size_t special_opt_prefix_lengths[];    // 4, 7, 6, 7, 5

// Parses *argc words of *argv.  On success the vector (without the program
// name) holds the non-option words in their order followed by a null
// pointer, and *argc is their number.  On an error the parse stops at once:
// variables set before keep their values and the vector is left partly
// compacted.
int handle_options(int* argc, char*** argv, const wz_option* longopts,
                   wz_get_one_option get_one_option);

// The help lines of the table on standard output: option names from column
// 2, help text from column 22 wrapped at 57 characters.
void wz_print_help(const wz_option* options);
// The name and current value of every row that has a variable, on
// standard output.
void wz_print_variables(const wz_option* options);

// n clamped to the row's maximum (0: none), rounded down to a multiple of
// its block size and raised to its minimum, all unsigned 64-bit.
uint64_t getopt_ull_limit_value(uint64_t n, const wz_option* option);

void wz_getopt_register_get_addr(wz_getopt_get_addr_fn fn);

// The options help listing and the variables table, both on standard
// output (the parser is in runtime/getopt.cc).
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "runtime/getopt_rows.h"
#include "runtime/wz_getopt.h"

using namespace getopt_rows;

namespace {

constexpr size_t kHelpColumn = 22;  // where help texts start
constexpr size_t kHelpWidth = 57;   // help characters on one line

// Advances the caller's column by reference, so the count stays true after the blanks; a column
// already at or past the target prints nothing.
void pad_to(size_t& column, size_t target) {
  for (; column < target; column++) putchar(' ');
}

}  // namespace

// The table ends at the first row with a null name or a zero id, so the array must carry such a
// row. column mirrors by hand what each printf writes; a changed format needs its count changed
// too.
void wz_print_help(const wz_option* options) {
  for (const wz_option* row = options; row->name && row->id; row++) {
    size_t column;
    // Ids outside 1 to 255 have no one-byte short form, so those rows show the long name alone.
    if (row->id > 0 && row->id < 256) {
      printf("  -%c%s", row->id, row->name ? ", " : "  ");
      column = 6;
    } else {
      printf("  ");
      column = 2;
    }
    if (row->name) {
      printf("--%s", row->name);
      column += strlen(row->name) + 2;
      uint32_t type = var_type_of(row);
      bool optional = row->arg_type == WZ_ARG_OPTIONAL;
      // The counts include the trailing blank: "[=name] " is 8 characters, "=name " is 6.
      if (type == WZ_GET_STR || type == WZ_GET_STR_ALLOC) {
        printf("%s=name%s ", optional ? "[" : "", optional ? "]" : "");
        column += optional ? 8 : 6;
      } else if (type != WZ_GET_NO_ARG && type != WZ_GET_BOOL) {
        printf("%s=#%s ", optional ? "[" : "", optional ? "]" : "");
        column += optional ? 5 : 3;
      } else {
        putchar(' ');
        column++;
      }
    }
    // With a short option and no argument, a 13-letter name ends at 6 + 2 + 13 + 1 = 22 and keeps
    // its text beside it; a 14-letter one reaches 23 and moves the text to the next line.
    if (column > kHelpColumn && row->comment) {
      putchar('\n');
      column = 0;
    }
    pad_to(column, kHelpColumn);
    if (row->comment) {
      const char* text = row->comment;
      while (strlen(text) > kHelpWidth) {
        // The last blank at or before position 57; with none, a hard cut.
        const char* cut = text + kHelpWidth;
        while (cut > text && *cut != ' ') cut--;
        // The blank at a break is dropped, while a hard cut loses no character. Either way text
        // moves forward, so the loop ends.
        bool blank = *cut == ' ';
        if (!blank) cut = text + kHelpWidth;
        fwrite(text, 1, static_cast<size_t>(cut - text), stdout);
        text = blank ? cut + 1 : cut;
        putchar('\n');
        column = 0;
        pad_to(column, kHelpColumn);
      }
      fputs(text, stdout);
    }
    putchar('\n');
  }
}

void wz_print_variables(const wz_option* options) {
  static constexpr size_t kNameWidth = 34;
  fputs("\nVariables (--variable-name=value)\n", stdout);
  fputs("and boolean options {FALSE|TRUE}  Value (after reading options)\n", stdout);
  fputs("--------------------------------- -----------------------------\n", stdout);
  for (const wz_option* row = options; row->name && row->id; row++) {
    // Null means the row has no variable, or asks for a lookup when none is registered.
    const void* variable = variable_of(row, "", 0);
    if (!variable) continue;
    fputs(row->name, stdout);
    size_t column = strlen(row->name);
    pad_to(column, kNameWidth);
    switch (var_type_of(row)) {
      case WZ_GET_BOOL:
        fputs(load_value<uint8_t>(variable) ? "TRUE\n" : "FALSE\n", stdout);
        break;
      // Both types are read as 32 bits, whatever the platform's long is.
      case WZ_GET_INT:
      case WZ_GET_LONG:
        printf("%" PRId32 "\n", load_value<int32_t>(variable));
        break;
      case WZ_GET_UINT:
      case WZ_GET_ULONG:
        printf("%" PRIu32 "\n", load_value<uint32_t>(variable));
        break;
      case WZ_GET_LL:
        printf("%" PRId64 "\n", load_value<int64_t>(variable));
        break;
      case WZ_GET_ULL:
        printf("%" PRIu64 "\n", load_value<uint64_t>(variable));
        break;
      case WZ_GET_STR:
      case WZ_GET_STR_ALLOC: {
        // The variable holds a pointer to the text, which may be null and must not reach %s.
        const char* v = load_text(variable);
        printf("%s\n", v ? v : "(No default value)");
        break;
      }
      default:
        fputs("(Disabled)\n", stdout);
        break;
    }
  }
}

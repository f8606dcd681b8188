// Numbered runtime messages: the message table, the message formatter and
// the default printer.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "latin1/latin1_tables.h"
#include "runtime/wz_error.h"
#include "runtime/wz_strings.h"
#include "runtime/wz_sys.h"

#define WZ_ERRCODE " (Errcode: %d)"

const char* globerrs[WZE_LAST + 1] = {
    "File '%s' not found" WZ_ERRCODE,
    "Can't create/write to file '%s'" WZ_ERRCODE,
    "Error reading file '%s'" WZ_ERRCODE,
    "Error writing file '%s'" WZ_ERRCODE,
    "Error on close of '%s'" WZ_ERRCODE,
    "Out of memory (Needed %u bytes)",
    "Error on delete of '%s'" WZ_ERRCODE,
    "Error on rename of '%s' to '%s'" WZ_ERRCODE,
    "",
    "Unexpected eof found when reading file '%s'" WZ_ERRCODE,
    "Can't lock file" WZ_ERRCODE,
    "Can't unlock file" WZ_ERRCODE,
    "Can't read dir of '%s'" WZ_ERRCODE,
    "Can't get stat of '%s'" WZ_ERRCODE,
    "Can't change size of file" WZ_ERRCODE,
    "Can't open stream from handle" WZ_ERRCODE,
    "Can't get working dirctory" WZ_ERRCODE,
    "Can't change dir to '%s'" WZ_ERRCODE,
    "Warning: '%s' had %d links",
    "%d files and %d streams is left open\n",
    "Disk is full writing '%s' (Errcode: %d). Waiting for someone to free space... Retry in %d secs",
    "Can't create directory '%s'" WZ_ERRCODE,
    "Character set '%s' is not a compiled character set and is not specified in the '%s' file",
    "Out of resources when opening file '%s'" WZ_ERRCODE,
    "Can't read value for symlink '%s' (Error %d)",
    "Can't create symlink '%s' pointing at '%s' (Error %d)",
    "Error on realpath() on '%s' (Error %d)",
    "Can't sync file '%s' to disk" WZ_ERRCODE,
    "Collation '%s' is not a compiled collation and is not specified in the '%s' file",
};

const char** wz_errmsg[4] = {nullptr, nullptr, nullptr, nullptr};

wz_error_hook error_handler_hook = wz_message_no_curses;
wz_error_hook fatal_error_handler_hook = wz_message_no_curses;

namespace {

constexpr size_t kErrBuffSize = 276;
// A substitution is kept only while the estimated text stays below this.
constexpr long kTextBound = 256;

// Text of a number no table knows.  Only a caller bug can ask for one.
constexpr const char* kUnknownMessage = "Unknown error";

const char** registered_table(int index) {
  return std::atomic_ref<const char**>(wz_errmsg[index]).load(std::memory_order_acquire);
}

const char* message_format(int number) {
  if (number < 0 || number >= 4000) return nullptr;
  const char** table = registered_table(number / 1000);
  int index = number % 1000;
  if (table == globerrs) return index <= WZE_LAST ? globerrs[index] : nullptr;
  return nullptr;  // no other table is registered
}

// Composes `format` with `args` into buff (kErrBuffSize bytes).  The running
// length `estimate` starts as the format's length and bounds every
// substitution, so the text stays shorter than 256 characters whenever the
// format does; the hard stop at the buffer's end guards longer formats.
void compose(char* buff, const char* format, va_list args) {
  char* out = buff;
  char* const last = buff + kErrBuffSize - 1;
  long estimate = static_cast<long>(strlen(format));

  auto put = [&](char c) {
    if (out < last) *out++ = c;
  };

  for (const char* p = format; *p; p++) {
    if (*p != '%') {
      put(*p);
      continue;
    }
    if (p[1] == '%') {  // "%%" gives one "%"
      put('%');
      p++;
      estimate--;
      continue;
    }
    p++;  // after the "%"
    bool star = false;
    int precision = 0;
    if (*p == '.') {
      p++;
      estimate--;
      if (*p == '*') {
        p++;
        estimate--;
        precision = va_arg(args, int);
        star = true;
      }
    }
    if (!star) {
      while (wz_latin1_isdigit(static_cast<uchar>(*p)) || *p == '.' || *p == '-') p++;
      if (*p == 'l') p++;
    }
    if (*p == 0) break;  // the format ended inside a conversion

    if (*p == 's') {
      const char* str = va_arg(args, const char*);
      if (!str) str = "(null)";
      long n = static_cast<long>(strlen(str));
      if (star && precision > 0 && precision < n) n = precision;
      if (estimate + n - 2 < kTextBound) {
        for (long i = 0; i < n; i++) put(str[i]);
        estimate += n - 2;
        continue;
      }
    } else if (*p == 'd' || *p == 'u') {
      int32_t value = va_arg(args, int32_t);
      char digits[16];
      long n = int10_to_str(value, digits, *p == 'd' ? -10 : 10) - digits;
      if (estimate + n - 2 < kTextBound) {
        for (long i = 0; i < n; i++) put(digits[i]);
        estimate += n - 2;
        continue;
      }
    }
    // Unknown letter or a substitution that would break the bound: a "%"
    // stands in for the conversion and the letter is copied as it is.
    put('%');
    put(*p);
  }
  *out = 0;
}

}  // namespace

// The table is set on first use; threads reporting their first messages at
// the same moment all store the same pointer, through an atomic reference so
// that the stores and the test before them do not race.
void init_glob_errs() { std::atomic_ref<const char**>(wz_errmsg[0]).store(globerrs, std::memory_order_release); }

int wz_error(int number, int msg_flags, ...) {
  if (number >= 0 && number < 1000 && !registered_table(0)) init_glob_errs();
  char buff[kErrBuffSize];
  const char* format = message_format(number);
  if (!format) {
    strmake(buff, kUnknownMessage, sizeof buff - 1);
  } else {
    va_list args;
    va_start(args, msg_flags);
    compose(buff, format, args);
    va_end(args);
  }
  return (*error_handler_hook)(number, buff, msg_flags);
}

int wz_printf_error(int number, const char* format, int msg_flags, ...) {
  char buff[kErrBuffSize];
  va_list args;
  va_start(args, msg_flags);
  vsnprintf(buff, sizeof buff, format, args);  // truncates a longer text
  va_end(args);
  return (*error_handler_hook)(number, buff, msg_flags);
}

int wz_message(int number, const char* text, int msg_flags) {
  return (*error_handler_hook)(number, text, msg_flags);
}

int wz_message_no_curses(int /*number*/, const char* text, int msg_flags) {
  fflush(stdout);
  if (msg_flags & WZ_MSG_BELL) fputc('\007', stderr);
  if (wz_progname) {
    fputs(wz_progname, stderr);
    fputs(": ", stderr);
  }
  fputs(text, stderr);
  fputc('\n', stderr);
  fflush(stderr);
  return 0;
}

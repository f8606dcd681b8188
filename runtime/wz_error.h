// Numbered runtime messages and the hooks that print them.
//
// A failing runtime call whose flags ask for a report calls wz_error() with
// a message number (wz_error_code) and the values the message needs.  The
// text is composed with a small formatter (%s %d %u, widths ignored) into a
// 276-byte buffer, always shorter than 256 characters, and handed to
// error_handler_hook together with the number and the message flags.
//
// Built by: runtime/errors.cc.  Tested by: tests/runtime/errors_test.cc.
#pragma once

#include <cstdint>

#include "runtime/wz_base.h"

// Message numbers of the runtime's table (globerrs).
enum wz_error_code : int {
  WZE_FILE_NOT_FOUND = 0,
  WZE_CANT_CREATE = 1,
  WZE_READ = 2,
  WZE_WRITE = 3,
  WZE_CLOSE = 4,
  WZE_OUT_OF_MEMORY = 5,
  WZE_DELETE = 6,
  WZE_RENAME = 7,
  WZE_EMPTY = 8,
  WZE_EOF = 9,
  WZE_CANT_LOCK = 10,
  WZE_CANT_UNLOCK = 11,
  WZE_READ_DIR = 12,
  WZE_STAT = 13,
  WZE_CHSIZE = 14,
  WZE_OPEN_STREAM = 15,
  WZE_GETWD = 16,
  WZE_SETWD = 17,
  WZE_LINK_WARNING = 18,
  WZE_OPEN_WARNING = 19,
  WZE_DISK_FULL = 20,
  WZE_MKDIR = 21,
  WZE_UNKNOWN_CHARSET = 22,
  WZE_OUT_OF_FILE_RESOURCES = 23,
  WZE_READLINK = 24,
  WZE_SYMLINK = 25,
  WZE_REALPATH = 26,
  WZE_SYNC = 27,
  WZE_UNKNOWN_COLLATION = 28,
};
inline constexpr int WZE_FIRST = 0;
inline constexpr int WZE_LAST = 28;

// Message flags passed through to the hook.  Only the bell has an effect in
// the default printer.
inline constexpr int WZ_MSG_BELL = 4;
inline constexpr int WZ_MSG_WAIT = 32;
inline constexpr int WZ_MSG_NO_REFRESH = 64;
inline constexpr int WZ_MSG_NO_INPUT = 128;
// What the runtime passes with file, lock, stream, directory and memory messages.
inline constexpr int WZ_MSG_BELL_WAIT = WZ_MSG_BELL | WZ_MSG_WAIT;

using wz_error_hook = int (*)(int number, const char* text, int msg_flags);

extern wz_error_hook error_handler_hook;        // initially wz_message_no_curses
extern wz_error_hook fatal_error_handler_hook;  // initially wz_message_no_curses

extern const char* globerrs[WZE_LAST + 1];
// One message table per thousand numbers; entry 0 is globerrs once
// init_glob_errs() ran.
extern const char** wz_errmsg[4];

int wz_error(int number, int msg_flags, ...);
int wz_printf_error(int number, const char* format, int msg_flags, ...)
    __attribute__((format(printf, 2, 4)));
int wz_message(int number, const char* text, int msg_flags);
int wz_message_no_curses(int number, const char* text, int msg_flags);
void init_glob_errs();

// What the programs print of bytes they do not control (table names, the
// names a log holds, a key's bytes), made safe to show on a terminal.
//
// Such bytes come from files and logs that another user may have written:
// printed raw on a terminal, an escape sequence among them would move the
// cursor, rewrite the screen or set the window title of the person
// reading.  So, on a terminal only, a text is shown with these bytes as
// "\xNN" (a backslash, "x" and two lowercase hexadecimal digits):
//   * the control bytes 0x00 to 0x1f, except tab (0x09) and line feed
//     (0x0a), and 0x7f;
//   * every byte that is not part of a valid UTF-8 character (a stray
//     continuation byte, a lead byte without its continuation, an overlong
//     form, a surrogate, a code point above U+10FFFF), such as a lone
//     0x9b, which terminals that take bytes as latin-1 read as the
//     one-byte CSI;
//   * both bytes of a C1 control character U+0080 to U+009F (its UTF-8
//     form 0xc2 0x80 to 0xc2 0x9f), which UTF-8 terminals act on as they
//     do on the one-byte forms.
// A byte is judged within its valid UTF-8 character or alone: an invalid
// sequence is escaped byte by byte, and the next byte is judged afresh.
// Every other byte, printable text in any script among it, is shown as it
// is.
//
// When the stream is not a terminal (a file, a pipe, a memory stream),
// every byte is written exactly as it is: what scripts read stays the
// same bytes.  A stream counts as a terminal when isatty() says so of its
// descriptor; errno is left as it was.
//
// Messages: a message's own fixed text holds no control byte but tab and
// line feed, so a message function may show its whole formatted text
// (shown_printf); output that is meant as control (the progress counter's
// carriage return, the bell of the runtime's messages) is written apart,
// never through these functions.
//
// The runtime's numbered messages name files: shown_message is the
// runtime's printer (wz_message_no_curses) with the message's text shown
// by this rule on standard error; the programs' frame puts it in place
// for a run (programs/cli/cli.h).
//
// Built by: programs/cli/shown.cc.  Tested by: tests/cli/shown_test.cc.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

// The length (1 to 4) of the valid UTF-8 character that starts text (not
// empty): its second byte's range depends on the lead byte, which rules
// out overlong forms, surrogates and code points above U+10FFFF.  0 when
// the first byte starts none; SHOWN_UTF8_CUT when text ends in the middle
// of a character valid so far (a reader of pieces waits for the next).
inline constexpr size_t SHOWN_UTF8_CUT = static_cast<size_t>(-1);
size_t shown_utf8_length(std::string_view text);

// Whether the stream is a terminal (then what is shown on it is escaped).
bool shown_on_terminal(FILE* stream);

// The text with the bytes above escaped, whatever the stream.
std::string shown_escape(std::string_view text);

// The text as it is to be printed on stream: escaped on a terminal, else
// unchanged.  For a name that is a "%s" argument of a message:
//     fprintf(err, "... '%s' ...\n", shown_name(err, name).c_str());
std::string shown_name(FILE* stream, std::string_view text);

// Writes text on stream: escaped on a terminal, else byte for byte.
void shown_write(FILE* stream, std::string_view text);

// Formats as vfprintf does and writes the result as shown_write does.  Off
// a terminal this is vfprintf itself.  With escape false (a caller that
// knows the stream is no terminal) it is vfprintf.
void shown_vprintf(FILE* stream, bool escape, const char* format, va_list args);
void shown_printf(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The runtime's printer of messages, the text shown by the rule above
// when standard error is a terminal.
int shown_message(int number, const char* text, int msg_flags);

// Bytes the programs do not control, escaped on a terminal (the rule in
// programs/cli/shown.h).
#include "programs/cli/shown.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "runtime/wz_error.h"

namespace {

// Splits text into valid UTF-8 characters and lone bytes, and rewrites as "\xNN" the ones a
// terminal could act on. The length check decides how many bytes are judged together, the control
// check looks only at whole characters, and the escaper works byte by byte. The writers first ask
// whether their stream is a terminal and otherwise pass the text through unchanged.
constexpr char kHex[] = "0123456789abcdef";

bool in(unsigned char byte, unsigned char low, unsigned char high) {
  return byte >= low && byte <= high;
}

// Expects one whole valid character, never empty: a lead byte of 0xc2 then guarantees that
// character[1] exists.
bool is_control(std::string_view character) {
  const auto lead = static_cast<unsigned char>(character[0]);
  if (character.size() == 1) return (lead < 0x20 && lead != '\t' && lead != '\n') || lead == 0x7f;
  // U+0080 to U+009F.
  return lead == 0xc2 && static_cast<unsigned char>(character[1]) <= 0x9f;
}

void escape_bytes(std::string& to, std::string_view bytes) {
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    to += '\\';
    to += 'x';
    to += kHex[byte >> 4];
    to += kHex[byte & 0xf];
  }
}

}  // namespace

size_t shown_utf8_length(std::string_view text) {
  const auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(0);
  if (lead < 0x80) return 1;
  size_t length;
  unsigned char low = 0x80, high = 0xbf;  // the second byte's range
  if (in(lead, 0xc2, 0xdf)) {
    length = 2;
  } else if (in(lead, 0xe0, 0xef)) {
    length = 3;
    // With 0xe0, a second byte below 0xa0 would spell a code point under U+0800, which fits in two
    // bytes.
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (in(lead, 0xf0, 0xf4)) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  for (size_t i = 1; i < length; i++) {
    // The end is tested before the byte is read. "e2 82" is cut at i = 2, while "e2 41" already
    // fails the range check at i = 1 and gives 0.
    if (i == text.size()) return SHOWN_UTF8_CUT;
    if (!in(at(i), i == 1 ? low : 0x80, i == 1 ? high : 0xbf)) return 0;
  }
  return length;
}

bool shown_on_terminal(FILE* stream) {
  // isatty sets errno when the stream is no terminal, which would spoil an error the caller has
  // yet to report.
  const int saved = errno;
  const int fd = fileno(stream);
  const bool terminal = fd >= 0 && isatty(fd);
  errno = saved;
  return terminal;
}

std::string shown_escape(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  while (!text.empty()) {
    // A character cut by the text's end is no character: its bytes are
    // judged alone.
    size_t length = shown_utf8_length(text);
    if (length == SHOWN_UTF8_CUT) length = 0;
    const std::string_view character = text.substr(0, length ? length : 1);
    if (!length || is_control(character))
      escape_bytes(shown, character);
    else
      shown += character;
    text.remove_prefix(character.size());
  }
  return shown;
}

std::string shown_name(FILE* stream, std::string_view text) {
  return shown_on_terminal(stream) ? shown_escape(text) : std::string(text);
}

void shown_write(FILE* stream, std::string_view text) {
  if (shown_on_terminal(stream)) {
    const std::string shown = shown_escape(text);
    fwrite(shown.data(), 1, shown.size(), stream);
  } else {
    fwrite(text.data(), 1, text.size(), stream);
  }
}

void shown_vprintf(FILE* stream, bool escape, const char* format, va_list args) {
  if (!escape) {
    vfprintf(stream, format, args);
    return;
  }
  va_list again;
  // The measuring pass uses up args, so the pass that fills the string needs its own copy, taken
  // beforehand.
  va_copy(again, args);
  const int length = vsnprintf(nullptr, 0, format, args);
  // A formatting error gives a negative length and an empty result gives 0; neither writes
  // anything.
  if (length > 0) {
    std::string text(static_cast<size_t>(length), '\0');
    // The string's terminating NUL takes the formatter's.
    vsnprintf(text.data(), text.size() + 1, format, again);
    const std::string shown = shown_escape(text);
    fwrite(shown.data(), 1, shown.size(), stream);
  }
  va_end(again);
}

void shown_printf(FILE* stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  shown_vprintf(stream, shown_on_terminal(stream), format, args);
  va_end(args);
}

int shown_message(int number, const char* text, int msg_flags) {
  if (!shown_on_terminal(stderr)) return wz_message_no_curses(number, text, msg_flags);
  return wz_message_no_curses(number, shown_escape(text).c_str(), msg_flags);
}

// Feeds arbitrary bytes to the definition-file XML reader.  The handlers
// check what every event promises: the path is NUL-terminated, fits its
// buffer and is the parser's own path (names may hold NUL bytes of their
// own); values lie inside the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "charsets/xml_reader.h"

namespace {

struct Bounds {
  const char* begin;
  const char* end;
};

void check_path(xml_parser* p, const char* path, size_t length) {
  if (path != p->attr || length >= WZ_XML_PATH_SIZE || path[length] != 0 ||
      p->attrend != p->attr + length)
    abort();
}

int on_enter(xml_parser* p, const char* path, size_t length) {
  check_path(p, path, length);
  return 0;
}

int on_leave(xml_parser* p, const char* path, size_t length) {
  check_path(p, path, length);
  return 0;
}

int on_value(xml_parser* p, const char* text, size_t length) {
  const auto* in = static_cast<const Bounds*>(p->user_data);
  if (text < in->begin || text > in->end || length > static_cast<size_t>(in->end - text)) abort();
  // Touch every byte so a bad span shows under the sanitizers.
  volatile unsigned sum = 0;
  for (size_t i = 0; i < length; i++) sum = sum + static_cast<unsigned char>(text[i]);
  // Some values stop the parse, as a loader's callback may.
  return length == 4 && memcmp(text, "stop", 4) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A private copy without slack, so a read past the end is caught.
  std::unique_ptr<char[]> text(new char[size ? size : 1]);
  if (size) memcpy(text.get(), data, size);
  Bounds in{text.get(), text.get() + size};

  xml_parser p;
  wz_xml_parser_create(&p);
  wz_xml_set_enter_handler(&p, on_enter);
  wz_xml_set_value_handler(&p, on_value);
  wz_xml_set_leave_handler(&p, on_leave);
  wz_xml_set_user_data(&p, &in);
  int rc = wz_xml_parse(&p, text.get(), size);
  if (rc != 0 && rc != 1) abort();
  const char* error = wz_xml_error_string(&p);
  if (strnlen(error, WZ_XML_ERROR_SIZE) >= WZ_XML_ERROR_SIZE) abort();
  if (p.cur < in.begin || p.cur > in.end) abort();
  if (wz_xml_error_pos(&p) > size || wz_xml_error_lineno(&p) > size) abort();
  wz_xml_parser_free(&p);
  return 0;
}

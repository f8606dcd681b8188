// A small, strict, event-driven XML reader for the character-set definition
// files.
//
// It knows elements, attributes, text, comments, "<?...?>" and "<!...>"
// declarations, and nothing else: no entities, no DTD, no namespaces, no
// character references.  It never allocates and never recurses; it reads
// only inside [text, text + length).
//
// While it reads, the parser keeps the dotted path of the open elements
// ("charsets.charset.collation") and, while an attribute is being read, of
// that attribute ("charsets.charset.collation.name").  Three handlers see
// the events:
//   * enter (parser, path, path length): an element or attribute opened;
//   * value (parser, text, length): an attribute value, or the text between
//     two tags trimmed of blanks (never called for text that is all blanks);
//   * leave (parser, path, path length): the element or attribute is closed,
//     called while it is still the path's last component.
// A handler returns 0 to go on; any other result stops the parse, except
// that the result of the value handler for text between tags is ignored.
// A null handler counts as returning 0.
//
// Elements still open at the end of the input are not an error and are not
// left.
//
// Built by: charsets/xml_reader.cc.  Tested by:
// tests/charsets/xml_reader_test.cc, fuzz/xml_reader_fuzz.cc.
#pragma once

#include <cstddef>

inline constexpr size_t WZ_XML_ERROR_SIZE = 128;  // error text, NUL included
inline constexpr size_t WZ_XML_PATH_SIZE = 128;   // element path, NUL included

struct xml_parser;
using wz_xml_handler = int (*)(xml_parser* parser, const char* text, size_t length);

struct xml_parser {
  char errstr[WZ_XML_ERROR_SIZE];  // text of the last failure
  char attr[WZ_XML_PATH_SIZE];     // dotted path of what is open
  char* attrend;                   // the path's terminating NUL
  const char* beg;                 // start of the input
  const char* cur;                 // cursor
  const char* end;                 // end of the input
  void* user_data;
  wz_xml_handler enter;
  wz_xml_handler value;
  wz_xml_handler leave;
};

// Zeroes the whole record; returns 0.
int wz_xml_parser_create(xml_parser* p);
// Nothing to release: the reader owns no memory.
void wz_xml_parser_free(xml_parser* p);

void wz_xml_set_enter_handler(xml_parser* p, wz_xml_handler action);
void wz_xml_set_value_handler(xml_parser* p, wz_xml_handler action);
void wz_xml_set_leave_handler(xml_parser* p, wz_xml_handler action);
void wz_xml_set_user_data(xml_parser* p, void* user_data);

// Reads the whole text.  0 when it was read to its end; 1 on a syntax error,
// a path that would not fit WZ_XML_PATH_SIZE, an end tag that does not close
// the open element, or a handler's non-zero result.  The error text is left
// in the parser for the first three.
int wz_xml_parse(xml_parser* p, const char* text, size_t length);

// The text of the last failure ("" when there was none).
const char* wz_xml_error_string(const xml_parser* p);
// The cursor's column: bytes from the last line feed before it (the line
// feed itself is column 0), or from the start of the text when there is none.
size_t wz_xml_error_pos(const xml_parser* p);
// Line feeds before the cursor (0 on the first line).
size_t wz_xml_error_lineno(const xml_parser* p);

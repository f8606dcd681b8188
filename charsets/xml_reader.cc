// The definition-file XML reader: a token scanner and one loop over tags
// and text.  Every read is bounded by the input's end; the only state is
// the element path, whose size bounds the nesting.
#include "charsets/xml_reader.h"

#include <cstring>

#include "runtime/wz_strings.h"

namespace {

// Token kinds.  Punctuation tokens are the character itself.
enum xml_lex : int {
  LEX_EOF = 'E',
  LEX_STRING = 'S',
  LEX_IDENT = 'I',
  LEX_TEXT = 'T',
  LEX_COMMENT = 'C',
  LEX_UNKNOWN = 'U',
};

// A token: [beg, end) in the input.
struct xml_attr {
  const char* beg;
  const char* end;
  size_t length() const { return static_cast<size_t>(end - beg); }
};

// Tag names in error texts are cut to this many characters.
constexpr size_t kNameInError = 31;

constexpr bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

constexpr bool is_punct(char c) {
  return c == '?' || c == '=' || c == '/' || c == '<' || c == '>' || c == '!';
}

// What ends an identifier: a blank, a quote, or punctuation other than '!'.
constexpr bool ends_ident(char c) {
  return is_blank(c) || c == '"' || c == '\'' || (is_punct(c) && c != '!');
}

const char* lex2str(int lex) {
  switch (lex) {
    case '!': return "'!'";
    case '/': return "'/'";
    case '<': return "'<'";
    case '=': return "'='";
    case '>': return "'>'";
    case '?': return "'?'";
    case LEX_COMMENT: return "COMMENT";
    case LEX_EOF: return "EOF";
    case LEX_IDENT: return "IDENT";
    case LEX_STRING: return "STRING";
    case LEX_TEXT: return "TEXT";
    default: return "UNKNOWN";
  }
}

void trim(xml_attr* a) {
  while (a->beg < a->end && is_blank(a->beg[0])) a->beg++;
  while (a->beg < a->end && is_blank(a->end[-1])) a->end--;
}

// First occurrence of "-->" in [from, end), or null.
const char* find_comment_end(const char* from, const char* end) {
  for (const char* s = from; end - s >= 3; s++)
    if (s[0] == '-' && s[1] == '-' && s[2] == '>') return s;
  return nullptr;
}

int wz_xml_scan(xml_parser* p, xml_attr* a) {
  while (p->cur < p->end && is_blank(p->cur[0])) p->cur++;
  a->beg = a->end = p->cur;
  if (p->cur >= p->end) return LEX_EOF;

  const size_t left = static_cast<size_t>(p->end - p->cur);
  if (left >= 4 && memcmp(p->cur, "<!--", 4) == 0) {
    const char* close = find_comment_end(p->cur + 4, p->end);
    p->cur = close != nullptr ? close + 3 : p->end;
    a->end = p->cur;
    return LEX_COMMENT;
  }

  const char c = p->cur[0];
  if (is_punct(c)) {
    p->cur++;
    a->end = p->cur;
    return static_cast<unsigned char>(c);
  }

  if (c == '"' || c == '\'') {
    p->cur++;
    a->beg = p->cur;
    while (p->cur < p->end && p->cur[0] != c) p->cur++;
    a->end = p->cur;
    if (p->cur < p->end) p->cur++;  // the closing quote
    trim(a);
    return LEX_STRING;
  }

  while (p->cur < p->end && !ends_ident(p->cur[0])) p->cur++;
  a->end = p->cur;
  trim(a);
  return LEX_IDENT;
}

int set_error(xml_parser* p, const char* format, int lex) {
  wz_snprintf(p->errstr, sizeof(p->errstr), format, lex2str(lex));
  return 1;
}

// Appends a component to the path and tells the enter handler.
int wz_xml_enter(xml_parser* p, const char* name, size_t length) {
  const size_t used = static_cast<size_t>(p->attrend - p->attr);
  const size_t dot = used != 0 ? 1 : 0;
  if (used + dot + length + 1 > sizeof(p->attr)) {
    strmake(p->errstr, "To deep XML", sizeof(p->errstr) - 1);
    return 1;
  }
  if (dot) *p->attrend++ = '.';
  memcpy(p->attrend, name, length);
  p->attrend += length;
  *p->attrend = 0;
  return p->enter != nullptr ? p->enter(p, p->attr, static_cast<size_t>(p->attrend - p->attr))
                             : 0;
}

// Closes the path's last component.  With a name (an end tag) the name must
// be that component.
int wz_xml_leave(xml_parser* p, const char* name, size_t length) {
  char* dot = p->attrend;
  while (dot > p->attr && dot[-1] != '.') dot--;
  const char* component = dot;  // after the last dot, or the whole path
  const size_t component_length = static_cast<size_t>(p->attrend - component);
  if (dot > p->attr) dot--;  // the dot itself goes too

  if (name != nullptr &&
      (length != component_length || memcmp(name, component, length) != 0)) {
    char given[kNameInError + 1];
    char open[kNameInError + 1];
    strmake(given, name, length < kNameInError ? length : kNameInError);
    strmake(open, component, component_length < kNameInError ? component_length : kNameInError);
    wz_snprintf(p->errstr, sizeof(p->errstr), "'</%s>' unexpected ('</%s>' wanted)", given, open);
    return 1;
  }

  const int rc =
      p->leave != nullptr ? p->leave(p, p->attr, static_cast<size_t>(p->attrend - p->attr)) : 0;
  *dot = 0;
  p->attrend = dot;
  return rc;
}

int call_value(xml_parser* p, const xml_attr& a) {
  return p->value != nullptr ? p->value(p, a.beg, a.length()) : 0;
}

// Reads one tag; the cursor is on its '<'.  0 to go on, 1 to stop.
int parse_tag(xml_parser* p) {
  xml_attr a;
  int lex = wz_xml_scan(p, &a);  // the '<', or a whole comment
  if (lex == LEX_COMMENT) return 0;

  bool question = false;
  bool exclam = false;
  lex = wz_xml_scan(p, &a);
  if (lex == '/') {
    lex = wz_xml_scan(p, &a);
    if (lex != LEX_IDENT) return set_error(p, "1: %s unexpected (ident wanted)", lex);
    if (wz_xml_leave(p, a.beg, a.length())) return 1;
    lex = wz_xml_scan(p, &a);
  } else {
    if (lex == '!') {
      lex = wz_xml_scan(p, &a);
      exclam = true;
    } else if (lex == '?') {
      lex = wz_xml_scan(p, &a);
      question = true;
    }
    if (lex != LEX_IDENT) return set_error(p, "3: %s unexpected (ident or '/' wanted)", lex);
    if (wz_xml_enter(p, a.beg, a.length())) return 1;

    while ((lex = wz_xml_scan(p, &a)) == LEX_IDENT || lex == LEX_STRING) {
      xml_attr b;
      lex = wz_xml_scan(p, &b);
      if (lex == '=') {
        lex = wz_xml_scan(p, &b);
        if (lex != LEX_IDENT && lex != LEX_STRING)
          return set_error(p, "4: %s unexpected (ident or string wanted)", lex);
        if (wz_xml_enter(p, a.beg, a.length()) || call_value(p, b) ||
            wz_xml_leave(p, nullptr, 0))
          return 1;
      } else if (lex == LEX_IDENT || lex == LEX_STRING) {
        // A name without a value; the token after it is used up.
        if (wz_xml_enter(p, a.beg, a.length()) || wz_xml_leave(p, nullptr, 0)) return 1;
      } else {
        break;
      }
    }

    if (lex == '/') {
      if (wz_xml_leave(p, nullptr, 0)) return 1;
      lex = wz_xml_scan(p, &a);
    }
  }

  if (question) {
    if (lex != '?') return set_error(p, "6: %s unexpected ('?' wanted)", lex);
    if (wz_xml_leave(p, nullptr, 0)) return 1;
    lex = wz_xml_scan(p, &a);
  }
  if (exclam && wz_xml_leave(p, nullptr, 0)) return 1;
  if (lex != '>') return set_error(p, "5: %s unexpected ('>' wanted)", lex);
  return 0;
}

// Hands the text up to the next '<' to the value handler; its result does
// not stop the parse.
void parse_text(xml_parser* p) {
  xml_attr a;
  a.beg = p->cur;
  while (p->cur < p->end && p->cur[0] != '<') p->cur++;
  a.end = p->cur;
  trim(&a);
  if (a.beg < a.end) call_value(p, a);
}

}  // namespace

int wz_xml_parser_create(xml_parser* p) {
  memset(p, 0, sizeof(*p));
  return 0;
}

void wz_xml_parser_free(xml_parser*) {}

void wz_xml_set_enter_handler(xml_parser* p, wz_xml_handler action) { p->enter = action; }
void wz_xml_set_value_handler(xml_parser* p, wz_xml_handler action) { p->value = action; }
void wz_xml_set_leave_handler(xml_parser* p, wz_xml_handler action) { p->leave = action; }
void wz_xml_set_user_data(xml_parser* p, void* user_data) { p->user_data = user_data; }

int wz_xml_parse(xml_parser* p, const char* text, size_t length) {
  p->errstr[0] = 0;
  p->attr[0] = 0;
  p->attrend = p->attr;
  p->beg = text;
  p->cur = text;
  p->end = text + length;
  while (p->cur < p->end) {
    if (p->cur[0] == '<') {
      if (parse_tag(p)) return 1;
    } else {
      parse_text(p);
    }
  }
  return 0;
}

const char* wz_xml_error_string(const xml_parser* p) { return p->errstr; }

size_t wz_xml_error_pos(const xml_parser* p) {
  const char* s = p->cur;
  while (s > p->beg && s[-1] != '\n') s--;
  // s is just after the line feed (column 1) or the text begin (column 0).
  return static_cast<size_t>(p->cur - s) + (s > p->beg ? 1 : 0);
}

size_t wz_xml_error_lineno(const xml_parser* p) {
  size_t lines = 0;
  for (const char* s = p->beg; s < p->cur; s++)
    if (s[0] == '\n') lines++;
  return lines;
}

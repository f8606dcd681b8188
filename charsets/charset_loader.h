// Character-set definition files: "Index.xml", which lists the sets and
// their collations, and one file per set named after the set with ".xml"
// added, both in the directory of get_charsets_dir().
//
// File format: a root element charsets; charset elements with the set's
// name, primary-id and binary-id (attributes or child elements),
// description, family and alias, and ctype, upper, lower and unicode
// elements each holding one map element whose text is the table in
// hexadecimal numbers separated by blanks; inside a charset, collation
// elements with name, id, order and flag (attributes or children; flag may
// repeat: primary, binary, compiled or a prefix of one), an optional map
// (the sort order) and an optional rules element of reset, p, s and t
// elements, which become the collation's tailoring text.
//
// Values that do not fit are cut without a report: names at 31 characters,
// the description at 63, a rule's characters at 15; extra map values are
// ignored and rules beyond 127 characters of tailoring are dropped.
//
// Built by: charsets/charset_loader.cc.  Tested by:
// tests/charsets/charset_loader_test.cc, fuzz/charset_loader_fuzz.cc.
#pragma once

#include <cstddef>

#include "charsets/wz_charset.h"
#include "runtime/wz_base.h"

// Called for each finished collation element with the loader's descriptor,
// which stays the loader's: copy what is kept.  Non-zero stops the parse.
using wz_add_collation_fn = int (*)(charset_descriptor* cs);

// Reads a definition file's text and hands each collation to
// add_collation.  Every charset element starts from a cleared descriptor
// (names, numbers and every map buffer zero); every collation element
// starts without a name, number, flags, sort order or tailoring, and keeps
// the set's names, description, maps and primary and binary numbers.
// Returns 0 when the text was read to its end, 1 when the parse stopped (a
// syntax error, too deep a path, a mismatched end tag, or a non-zero
// add_collation); what was handed over before stays handed over.
int wz_parse_charset_xml(const char* text, size_t length, wz_add_collation_fn add_collation);

// The registry's callback: registers one collation element of a file in
// all_charsets (a new slot from the once-only arena, or the named compiled
// collation's number, names and description).  A collation without a name,
// or without a number whose name is unknown, or with a number outside the
// registry, is skipped.  0 when done or skipped, 1 when memory ran out.
// Called with THR_LOCK_charset held.
int add_collation(charset_descriptor* cs);

// Reads one definition file (a regular file of at most 1 MiB) and registers
// the collations it describes.  Returns 0 when the file was read (whatever
// it held), 1 when it could not be read; with WZ_REPORT a failed status,
// allocation or open reports its runtime message.  Called with
// THR_LOCK_charset held.
int wz_read_charset_file(const char* path, wz_flags flags);

// Largest definition file that is read.
inline constexpr size_t WZ_MAX_CHARSET_FILE = 0x100000;

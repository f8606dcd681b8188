// Internal to the engine; programs reach it through engine/nisam_maint.h.
// A key's values as one line of text, for the checker's reports of
// duplicate keys.
//
// The key is an expanded key (engine/key_format.h): the segments of a key
// definition back to back, each `length` bytes, a space-packed one as a
// count byte and that many bytes.  The line is
//
//   Key: "v1-v2-...-vn
//
// (no closing quote), one value per segment up to the end segment:
//   text (1), numeric text (7)     the segment's bytes up to the first
//                                  NUL byte ("%.*s")
//   binary (2)                     the same; a 1-byte segment without
//                                  space packing prints its byte's decimal
//                                  value
//   int8 (14), int16 (3), int24    the signed decimal value
//   (12), int32 (4)
//   uint16 (8), uint24 (13),       the unsigned decimal value
//   uint32 (9)
//   int64 (10), uint64 (11)        the signed or unsigned decimal value
//   float (5), double (6)          printf's "%g"
//   any other type                 nothing (the separator still stands)
// Numbers are read little-endian.
//
// A space-packed count larger than its segment is taken as the segment's
// length, so the printer reads at most the key's expanded width: the sum of
// the segment lengths plus one per space-packed segment.
//
// Built by: engine/key_print.cc.  Tested by: tests/engine/key_print_test.cc.
#pragma once

#include <cstdio>

#include "engine/nisam.h"

// Writes the line for `key` under the segments from `keyseg` (ended by a
// segment of type ISAM_KT_END) to stream.
void _nisam_print_key(FILE* stream, const isam_keyseg* keyseg, const uchar* key);

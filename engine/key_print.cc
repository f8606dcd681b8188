// A key's values as one line of text (layout of the line in
// engine/key_print.h).
#include "engine/key_print.h"

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cstdint>

#include "engine/nisam.h"
#include "runtime/wz_byteorder.h"
#include "runtime/wz_strings.h"

// Walks the segments and the key bytes in step: each pass prints one value by the segment's type,
// then moves key on by length, which is the declared width unless a space-packed segment replaced
// it with its stored count. The key carries no end mark, so it must have been built for these
// segments.
void _nisam_print_key(FILE* stream, const isam_keyseg* keyseg, const uchar* key) {
  fputs("Key: \"", stream);
  for (const isam_keyseg* seg = keyseg; seg->type != ISAM_KT_END; seg++) {
    if (seg != keyseg) putc('-', stream);
    uint32_t length = seg->length;
    switch (seg->type) {
      case ISAM_KT_BINARY:
      case ISAM_KT_TEXT:
      case ISAM_KT_NUM_TEXT:
        if (seg->flag & ISAM_SEG_SPACE_PACKED) {
          // key steps over the count byte here and length becomes the stored count, so the shared
          // advance after the switch lands on the next segment: a count of 3 in a 10-byte segment
          // prints and skips 3 bytes.
          length = std::min<uint32_t>(*key++, seg->length);
        } else if (seg->type == ISAM_KT_BINARY && length == 1) {
          fprintf(stream, "%d", key[0]);
          break;
        }
        fprintf(stream, "%.*s", static_cast<int>(length), reinterpret_cast<const char*>(key));
        break;
      case ISAM_KT_INT8:
        fprintf(stream, "%d", static_cast<int8_t>(key[0]));
        break;
      case ISAM_KT_INT16:
        fprintf(stream, "%d", wz_load_sle2(key));
        break;
      case ISAM_KT_UINT16:
        fprintf(stream, "%u", wz_load_le2(key));
        break;
      case ISAM_KT_INT24:
        fprintf(stream, "%" PRId32, wz_load_sle3(key));
        break;
      case ISAM_KT_UINT24:
        fprintf(stream, "%" PRIu32, wz_load_le3(key));
        break;
      case ISAM_KT_INT32:
        fprintf(stream, "%" PRId32, wz_load_sle4(key));
        break;
      case ISAM_KT_UINT32:
        fprintf(stream, "%" PRIu32, wz_load_le4(key));
        break;
      case ISAM_KT_FLOAT:
        fprintf(stream, "%g", static_cast<double>(std::bit_cast<float>(wz_load_le4(key))));
        break;
      case ISAM_KT_DOUBLE:
        fprintf(stream, "%g", std::bit_cast<double>(wz_load_le8(key)));
        break;
      case ISAM_KT_INT64:
      case ISAM_KT_UINT64: {
        // Room for 20 characters and the NUL: the largest unsigned value has 20 digits, the
        // smallest signed one 19 and a sign.
        char text[22];
        longlong2str(static_cast<int64_t>(wz_load_le8(key)), text,
                     seg->type == ISAM_KT_INT64 ? -10 : 10);
        fputs(text, stream);
        break;
      }
      default:
        break;
    }
    key += length;
  }
  putc('\n', stream);
}

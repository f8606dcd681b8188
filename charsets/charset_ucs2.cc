// Character operations of the UCS-2 sets: every character is one 16-bit
// unit stored high byte first, and every code 0x0000-0xFFFF is valid.
#include "charsets/wz_charset.h"
#include "runtime/wz_byteorder.h"

int wz_ucs2_uni(const charset_descriptor*, wz_wc_t* code, const uchar* pos, const uchar* end) {
  if (end - pos < 2) return -1;
  *code = wz_load_be2(pos);
  return 2;
}

int wz_uni_ucs2(const charset_descriptor*, wz_wc_t code, uchar* pos, uchar* end) {
  if (end - pos < 2) return -1;
  wz_store_be2(pos, code);  // only the low 16 bits are kept
  return 2;
}

uint32_t wz_scan_ucs2(const charset_descriptor*, const char* begin, const char* end, int kind) {
  if (kind != WZ_SEQ_SPACES) return 0;
  const char* s = begin;
  while (end - s >= 2 && s[0] == 0 && s[1] == ' ') s += 2;
  return static_cast<uint32_t>(s - begin);
}

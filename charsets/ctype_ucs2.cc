// Character operations of the UCS-2 sets: every character is one 16-bit
// unit stored high byte first, and every code 0x0000-0xFFFF is valid.
#include "charsets/wz_charset.h"

int wz_ucs2_uni(const charset_descriptor*, wz_wc_t* code, const uchar* pos, const uchar* end) {
  if (end - pos < 2) return -1;
  *code = static_cast<wz_wc_t>(pos[0] << 8 | pos[1]);
  return 2;
}

int wz_uni_ucs2(const charset_descriptor*, wz_wc_t code, uchar* pos, uchar* end) {
  if (end - pos < 2) return -1;
  pos[0] = static_cast<uchar>(code >> 8);  // only the low 16 bits are kept
  pos[1] = static_cast<uchar>(code);
  return 2;
}

uint32_t wz_scan_ucs2(const charset_descriptor*, const char* begin, const char* end, int kind) {
  if (kind != WZ_SEQ_SPACES) return 0;
  const char* s = begin;
  while (end - s >= 2 && s[0] == 0 && s[1] == ' ') s += 2;
  return static_cast<uint32_t>(s - begin);
}

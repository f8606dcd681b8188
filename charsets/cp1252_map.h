// The Unicode map of the latin1 character set (the Windows-1252 code page).
#pragma once

#include <cstdint>

#include "runtime/wz_base.h"

// Unicode code of each byte; 0 for the five bytes the code page leaves
// undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D).
extern const uint16_t latin1_cs_to_uni[256];
// The exact inverse: 256 page pointers indexed by the high byte of a 16-bit
// code, each page indexed by the low byte (0 where no byte maps to the
// code); null for pages no byte maps into.
extern const uchar* const latin1_uni_to_cs[256];

// The compressed row's length prefix (layout in engine/pack_row_format.h).
#include "engine/pack_row_format.h"

#include "engine/nisam.h"
#include "runtime/wz_byteorder.h"

void isam_pack_row_prefix_encode(uchar* to, uint32_t prefix_bytes, uint32_t length) {
  wz_store_le(to, prefix_bytes, length);
}

// The length comes back unchecked; readers pass it to isam_pack_row_check before they touch the
// bit string.
uint32_t isam_pack_row_prefix_decode(const uchar* from, uint32_t prefix_bytes) {
  return wz_load_le(from, prefix_bytes);
}

int isam_pack_row_check(wz_off_t pos, uint32_t prefix_bytes, uint32_t length, uint32_t max_row,
                        uint64_t data_length) {
  // The sign test comes before the cast, which would turn a negative pos into a huge offset. With
  // pos 100, prefix 2 and length 50, data_length 152 passes and 151 fails.
  if (pos < 0 || length > max_row ||
      static_cast<uint64_t>(pos) + prefix_bytes + length > data_length)
    return ISAM_E_DATA_CRASHED;
  return 0;
}

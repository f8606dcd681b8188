// Blob fields of a record: each begins with 1 to 4 length bytes
// (little-endian), followed by its 4-byte slot holding a blob reference
// (engine/nisam.h).
#include "engine/blob.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "runtime/wz_byteorder.h"

namespace {

constexpr uint32_t kMinLengthBytes = 1;
constexpr uint32_t kMaxLengthBytes = 4;

}  // namespace

uint32_t _calc_blob_length(uint32_t length_bytes, const uchar* pos) {
  if (length_bytes < kMinLengthBytes || length_bytes > kMaxLengthBytes) return 0;
  return wz_load_le(pos, length_bytes);
}

uint64_t _calc_total_blob_length(isam_info* info, const uchar* record) {
  uint64_t total = 0;
  isam_blob* blob = info->blobs;
  for (uint32_t b = 0; b < info->share->base.blobs; b++, blob++) {
    blob->length = _calc_blob_length(blob->pack_length, record + blob->offset);
    total += blob->length;
  }
  return total;
}

const uchar* _nisam_blob_bytes(const isam_info* info, const uchar* record, const isam_blob& blob) {
  uint32_t ref = wz_load_le4(record + blob.offset + blob.pack_length);
  return nisam_blob_data(info, ref, blob.length);
}

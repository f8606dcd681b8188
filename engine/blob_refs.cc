// Blob references: what a record's 4-byte blob slot holds on this system
// (the mechanism and its lifetimes are described in engine/nisam.h).
//
// A handle's table starts with room for one entry per blob field, inside
// the handle's own allocation, so row reads never allocate; registrations
// beyond that grow it onto the heap.
#include <cstring>

#include "engine/blob.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "runtime/wz_alloc.h"
#include "runtime/wz_sys.h"

namespace {

constexpr uint32_t kEpochBits = 16;
constexpr uint32_t kMaxEntries = 0xFFFF;
constexpr uint32_t kMaxEpoch = 0xFFFF;
constexpr uint32_t kFirstHeapCapacity = 8;

void new_epoch(isam_blob_refs* refs) {
  refs->count = 0;
  refs->epoch = refs->epoch >= kMaxEpoch ? 1 : refs->epoch + 1;
}

int add(isam_info* info, const uchar* data, uint32_t length, uint32_t* ref) {
  isam_blob_refs* refs = &info->blob_refs;
  if (length == 0) {
    *ref = 0;
    return 0;
  }
  if (refs->count == kMaxEntries) {
    wz_errno = ISAM_E_BAD_ARGUMENT;
    return -1;
  }
  if (refs->count == refs->capacity) {
    uint32_t capacity =
        refs->capacity < kFirstHeapCapacity / 2 ? kFirstHeapCapacity : refs->capacity * 2;
    if (capacity > kMaxEntries) capacity = kMaxEntries;
    auto* grown = static_cast<isam_blob_ref_entry*>(
        wz_realloc(refs->heap ? refs->entries : nullptr, capacity * sizeof(isam_blob_ref_entry),
                   WZ_ALLOW_NULL));
    if (!grown) return -1;  // wz_errno set by the allocator; the old table stays
    if (!refs->heap && refs->count) memcpy(grown, refs->entries, refs->count * sizeof *grown);
    refs->entries = grown;
    refs->capacity = capacity;
    refs->heap = 1;
  }
  refs->entries[refs->count] = isam_blob_ref_entry{data, length};
  refs->count++;
  *ref = refs->epoch << kEpochBits | refs->count;
  return 0;
}

}  // namespace

int nisam_blob_register(isam_info* info, const uchar* data, uint32_t length, uint32_t* ref) {
  return add(info, data, length, ref);
}

void nisam_blob_release(isam_info* info) { new_epoch(&info->blob_refs); }

const uchar* nisam_blob_data(const isam_info* info, uint32_t ref, uint32_t length) {
  static const uchar kEmpty[1] = {0};
  if (ref == 0 && length == 0) return kEmpty;
  const isam_blob_refs& refs = info->blob_refs;
  uint32_t number = ref & kMaxEntries;
  if ((ref >> kEpochBits) != refs.epoch || number == 0 || number > refs.count ||
      refs.entries[number - 1].length < length) {
    wz_errno = ISAM_E_BAD_ARGUMENT;
    return nullptr;
  }
  return refs.entries[number - 1].data;
}

void _nisam_blob_new_read(isam_info* info) { new_epoch(&info->blob_refs); }

int _nisam_blob_add(isam_info* info, const uchar* data, uint32_t length, uint32_t* ref) {
  return add(info, data, length, ref);
}

void _nisam_blob_free(isam_info* info) {
  isam_blob_refs* refs = &info->blob_refs;
  if (refs->heap) wz_no_flags_free(refs->entries);
  *refs = isam_blob_refs{};
}

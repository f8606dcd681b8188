// The fixed-row codec (layout in engine/static_row_format.h).
#include "engine/static_row_format.h"

#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "runtime/wz_byteorder.h"

namespace {

constexpr size_t kMark = 0;
constexpr size_t kNextLink = 1;
constexpr uchar kDeletedMark = 0;

}  // namespace

// Reads a single byte, so a caller may pass just the mark, as reuse_deleted does for the next
// slot.
bool isam_static_row_is_deleted(const uchar* row) { return row[kMark] == kDeletedMark; }

void isam_static_row_deleted_encode(uchar* head, uint32_t next) {
  wz_store_le1(head + kMark, kDeletedMark);
  wz_store_le4(head + kNextLink, next);
}

bool isam_static_slot_is_sound(uint64_t pos, uint32_t record_length, uint64_t data_file_length) {
  // The zero test must come first, as it guards the modulo. With 20-byte rows and 60 bytes of
  // data, 40 passes, 45 is off the slots and 60 is past the last one.
  return record_length != 0 && pos % record_length == 0 && pos < data_file_length;
}

int isam_static_row_deleted_decode(const uchar* head, uint32_t record_length,
                                   uint64_t data_file_length, uint32_t* next) {
  if (!isam_static_row_is_deleted(head)) return ISAM_E_DATA_CRASHED;
  uint32_t link = wz_load_le4(head + kNextLink);
  // The end mark is tested before the slot check, which it could fail. On either error *next is
  // left unset.
  if (link != ISAM_NO_LINK && !isam_static_slot_is_sound(link, record_length, data_file_length))
    return ISAM_E_DATA_CRASHED;
  *next = link;
  return 0;
}

// Reading one or several tables as one stream (see
// programs/pellund/table_group.h).
#include "programs/pellund/table_group.h"

#include <cassert>

#include "engine/nisam_maint.h"
#include "runtime/wz_sys.h"

namespace {

// Bits of a handle's update flags that survive a sequential read.
constexpr uint32_t kKeptUpdate = ISAM_UPD_CHANGED_SOMETIME | ISAM_UPD_WRITTEN;

void start_table(isam_info* info) {
  nisam_extra(info, ISAM_EXTRA_RESET);
  nisam_extra(info, ISAM_EXTRA_READ_CACHE);
}

}  // namespace

void mrg_reset(table_group* group) {
  if (group->current) nisam_extra(*group->current, ISAM_EXTRA_NO_CACHE);
  // Null makes the next mrg_rrnd take the first slot and set end anew.
  group->current = nullptr;
}

int mrg_rrnd(table_group* group, uchar* buffer) {
  wz_off_t pos;
  if (!group->current) {
    assert(group->count > 0);
    group->current = group->tables;
    group->end = group->tables + group->count;
    start_table(*group->current);
    pos = (*group->current)->share->data_start;
  } else {
    // Continues where this handle's last read left off, so nothing else may move its position
    // between calls.
    pos = (*group->current)->next_pos;
  }
  for (;;) {
    isam_info* info = *group->current;
    info->update &= kKeptUpdate;
    int result = info->share->read_rnd(info, buffer, pos, true);
    // Only end of file moves on to the next table; rows, skipped rows and other errors go straight
    // to the caller.
    if (result >= 0 || wz_errno != ISAM_E_END_OF_FILE) return result;
    nisam_extra(info, ISAM_EXTRA_NO_CACHE);
    // current stays on the last slot, so reading again from the start takes mrg_reset.
    if (group->current + 1 == group->end) {
      wz_errno = ISAM_E_END_OF_FILE;
      return -1;
    }
    info = *++group->current;
    pos = info->share->data_start;
    start_table(info);
  }
}

int mrg_close(table_group* group) {
  int error = 0;
  // A failed close doesn't stop the rest; the last failure's code is returned, -1 standing in for
  // a zero wz_errno.
  for (uint32_t i = 0; i < group->count; i++)
    if (nisam_close(group->tables[i])) error = wz_errno ? wz_errno : -1;
  return error;
}

int group_records(const table_group* group, uint32_t* records) {
  // Summed in 64 bits: 3,000,000,000 + 2,000,000,000 rows would wrap to 705,032,704 in 32.
  uint64_t sum = 0;
  for (uint32_t i = 0; i < group->count; i++) sum += group->tables[i]->share->state.records;
  if (sum > UINT32_MAX) return 1;
  *records = static_cast<uint32_t>(sum);
  return 0;
}

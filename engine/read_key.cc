// Reads by key (nisam_rkey) and by data-file position (nisam_rrnd), and the
// row read of key-only mode.
//
// A read by key builds its search key in the middle third of last_key,
// searches under a per-call read lock (unless the handle holds a lock) and
// reads the row through the handle's read_record, which ends that lock.  A
// failed read leaves the search key as the current key, so that a later
// step to the next or previous key starts from the value asked for.
#include <cstring>

#include "engine/key_format.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "engine/read_key.h"
#include "engine/search.h"
#include "engine/table_lock.h"
#include "runtime/wz_iocache.h"
#include "runtime/wz_sys.h"

const uint32_t nisam_read_vec[ISAM_RKEY_MODES] = {
    ISAM_SF_FIND,                         // equal
    ISAM_SF_FIND | ISAM_SF_BIGGER,        // equal, else the next greater
    ISAM_SF_FIND | ISAM_SF_SMALLER,       // equal, else the last smaller
    ISAM_SF_NOT_EQUAL | ISAM_SF_BIGGER,   // greater
    ISAM_SF_NOT_EQUAL | ISAM_SF_SMALLER,  // smaller
    ISAM_SF_FIND,                         // a leading part equal
    ISAM_SF_LAST,                         // the last equal
    ISAM_SF_LAST | ISAM_SF_SMALLER,       // the last equal, else the last smaller
};

namespace {

// The update bits that outlive a new read.
constexpr uint32_t kKeptUpdate = ISAM_UPD_CHANGED_SOMETIME | ISAM_UPD_WRITTEN;

int flush_write_cache(isam_info* info) {
  if (!(info->opt_flag & ISAM_HANDLE_WRITE_CACHE)) return 0;
  return wz_b_flush_io_cache(&info->record_cache, 1) ? -1 : 0;
}

}  // namespace

int _nisam_check_index(isam_info* info, int index) {
  if (index == -1) index = info->last_index;
  if (index < 0 || static_cast<uint32_t>(index) >= info->share->state.keys_in_use) {
    wz_errno = ISAM_E_WRONG_INDEX;
    return -1;
  }
  if (info->last_index != index) {
    info->last_pos = ISAM_NO_POS;
    info->last_index = index;
    info->update = (info->update & kKeptUpdate) | ISAM_UPD_NEXT_FOUND | ISAM_UPD_PREV_FOUND;
  }
  if (flush_write_cache(info)) return -1;
  return index;
}

int nisam_rkey(isam_info* info, uchar* record, int index, const uchar* key, uint32_t key_length,
               int mode) {
  if (mode < 0 || mode >= ISAM_RKEY_MODES) {
    wz_errno = ISAM_E_BAD_ARGUMENT;
    return -1;
  }
  int k = _nisam_check_index(info, index);
  if (k < 0) return -1;
  isam_share* share = info->share;
  isam_keydef* keydef = &share->keydefs[k];
  info->update &= kKeptUpdate;
  // A value as long as every segment is the whole key (a space-packed key
  // has no fixed width to tell).
  uint32_t pointer = keydef->seg[keydef->segment_count].length;
  if (!(keydef->flag & ISAM_KEY_SPACE_PACKED) &&
      key_length >= static_cast<uint32_t>(keydef->key_length - pointer))
    key_length = 0;
  uchar* search_key = info->last_key + share->base.max_key_length;
  uint32_t use_length =
      _nisam_pack_key(info, static_cast<uint32_t>(k), search_key, key, key_length);
  if (_nisam_readinfo(info, ISAM_LOCK_READ, 1)) return -1;
  // A search that fails leaves last_pos at none: the row read then ends
  // the lock and fails with the search's error.
  _nisam_search(info, keydef, search_key, use_length, nisam_read_vec[mode],
                isam_link_pos(share->state.key_root[k]));
  if (info->read_record(info, info->last_pos, record) == 0) {
    info->update |= ISAM_UPD_ROW_ACTIVE;
    return 0;
  }
  // Not found, or a key whose row is deleted (134) or cannot be read.
  info->last_pos = ISAM_NO_POS;
  memcpy(info->last_key, search_key, share->base.max_key_length);
  if (mode == ISAM_RKEY_GREATER) info->update |= ISAM_UPD_NEXT_FOUND;
  return -1;
}

int nisam_rrnd(isam_info* info, uchar* record, wz_off_t pos) {
  bool carry_on = false;
  if (pos == ISAM_NO_POS) {
    pos = info->last_pos == ISAM_NO_POS ? static_cast<wz_off_t>(info->share->data_start)
                                        : info->next_pos;
    carry_on = true;
  }
  info->last_index = -1;
  info->update &= kKeptUpdate;
  if (flush_write_cache(info)) return wz_errno ? wz_errno : -1;
  return info->share->read_rnd(info, record, pos, carry_on);
}

int _nisam_read_key_record(isam_info* info, wz_off_t pos, uchar* record) {
  _nisam_writeinfo(info, ISAM_WRITEINFO_UNLOCK);
  if (pos == ISAM_NO_POS) return -1;
  if (info->last_index < 0) {
    wz_errno = ISAM_E_WRONG_INDEX;
    return -1;
  }
  _nisam_put_key_in_record(info, static_cast<uint32_t>(info->last_index), record);
  info->update |= ISAM_UPD_ROW_ACTIVE;
  return 0;
}

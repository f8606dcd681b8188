// The engine's global data, the choice of row and key operations by
// format, and the table checksum.
#include <cstdint>

#include "engine/dynamic_row.h"
#include "engine/key_format.h"
#include "engine/nisam.h"
#include "engine/nisam_pack.h"
#include "engine/nisam_records.h"
#include "engine/search.h"
#include "engine/setup.h"
#include "engine/static_row.h"
#include "runtime/wz_sys.h"

wz_list* nisam_open_list = nullptr;
int nisam_log_file = -1;

namespace {

// A compressed table's data file is read-only: its change slots refuse.
wz_off_t refuse_write_pos(isam_info*, const uchar*) {
  // ISAM_NO_POS is the failure value here because this operation returns a position, where its
  // siblings return -1; the reason travels in wz_errno in all four.
  wz_errno = ISAM_E_NOT_ALLOWED;
  return ISAM_NO_POS;
}
int refuse_write(isam_info*, const uchar*) {
  wz_errno = ISAM_E_NOT_ALLOWED;
  return -1;
}
int refuse_update(isam_info*, wz_off_t, const uchar*) {
  wz_errno = ISAM_E_NOT_ALLOWED;
  return -1;
}
int refuse_delete(isam_info*) {
  wz_errno = ISAM_E_NOT_ALLOWED;
  return -1;
}

}  // namespace

// Call this once per share. The dynamic branch adds to packed_record_length in place, so with a
// length of 40 and 3 flag bytes the first call gives 43 and a second would give 46.
void setup_functions(isam_share* share) {
  if (share->base.options & ISAM_OPT_COMPRESSED) {
    share->read_record = _nisam_read_pack_record;
    share->write_pos = refuse_write_pos;
    share->write_record = refuse_write;
    share->update_record = refuse_update;
    share->delete_record = refuse_delete;
    share->read_rnd = _nisam_read_rnd_pack_record;
    // The compare slot has the same signature as the write slot, so one refusal serves both. Its
    // -1 reads as an error, not as the 1 that the fixed-row compare returns for a changed row.
    share->compare_record = refuse_write;
  } else if (share->base.options & ISAM_OPT_DYNAMIC_ROWS) {
    share->read_record = _nisam_read_dynamic_record;
    share->write_pos = isam_dynamic_row_write_pos;
    share->write_record = _nisam_write_dynamic_record;
    share->update_record = _nisam_update_dynamic_record;
    share->delete_record = _nisam_delete_dynamic_record;
    share->read_rnd = _nisam_read_rnd_dynamic_record;
    share->compare_record = _nisam_cmp_dynamic_record;
    // Row buffers of dynamic rows hold the flag bytes twice (bounded by the
    // header checks, so the sum cannot wrap).
    share->base.packed_record_length += share->base.flag_bytes;
  } else {
    share->read_record = _nisam_read_static_record;
    share->write_pos = isam_static_row_write_pos;
    share->write_record = _nisam_write_static_record;
    share->update_record = _nisam_update_static_record;
    share->delete_record = _nisam_delete_static_record;
    share->read_rnd = _nisam_read_rnd_static_record;
    share->compare_record = _nisam_cmp_static_record;
  }
}

void setup_key_functions(isam_keydef* keydef) {
  // Keys of varying length have no position that can be computed from their index, so they need
  // the sequential search. Both pointers are set in the same branch, which keeps the search and
  // the key reader in agreement about the layout.
  if (keydef->flag & ISAM_KEY_VARIABLE) {
    keydef->search = _nisam_seq_search;
    keydef->get_key = _nisam_get_key;
  } else {
    keydef->search = _nisam_bin_search;
    keydef->get_key = _nisam_get_static_key;
  }
}

uint32_t _nisam_checksum(const uchar* data, size_t length) {
  uint32_t sum = 0;
  // The rotation carries the top bit round to bit 0, and the unsigned addition wraps at 32 bits.
  // Byte order matters: 1, 2 gives 1, then 2 + 2 = 4, while 2, 1 gives 2, then 4 + 1 = 5. No bytes
  // give 0.
  for (size_t i = 0; i < length; i++) sum = ((sum << 1) | (sum >> 31)) + data[i];
  return sum;
}

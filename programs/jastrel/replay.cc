// Replay of logged writes, updates, deletes, extras and locks.
#include "programs/jastrel/replay.h"

#include <cinttypes>
#include <cstdio>

#include "engine/nisam.h"
#include "engine/nisam_maint.h"
#include "runtime/wz_byteorder.h"
#include "runtime/wz_sys.h"

namespace {

// The operation's outcome differs from the logged result.
bool differs(int outcome, int result) {
  return outcome == 0 ? result != 0 : wz_errno != result;
}

void count_recover_error(int command) { com_count[command].recover_errors++; }

}  // namespace

int replay_fatal(int expected, int command) {
  fflush(jastrel_out());
  fprintf(jastrel_err(), "Got error %d, expected %d on command %s at %" PRIu32 "\n", wz_errno,
          expected, command_name[command], jastrel_filepos);
  fflush(jastrel_err());
  return 1;
}

void fix_blob_pointers(isam_info* info, uchar* row) {
  const isam_share* share = info->share;
  const uchar* data = row + share->base.record_length;
  for (uint32_t b = 0; b < share->base.blobs; b++) {
    const isam_blob& blob = info->blobs[b];
    const uint32_t length = _calc_blob_length(blob.pack_length, row + blob.offset);
    uint32_t ref = 0;
    if (nisam_blob_register(info, data, length, &ref)) ref = 0;
    wz_store_le4(row + blob.offset + blob.pack_length, ref);
    data += length;
  }
}

int find_record_with_key(log_file_info* file_info, const uchar* row) {
  isam_info* info = file_info->handle;
  const isam_share* share = info->share;
  for (uint32_t k = 0; k < share->state.keys_in_use; k++) {
    const isam_keydef& keydef = share->keydefs[k];
    if (!(keydef.flag & ISAM_KEY_UNIQUE)) continue;
    // The search value: the key's segments back to back, as in a row.
    uchar value[ISAM_MAX_KEY_BUFFER];
    uint32_t length = 0;
    for (const isam_keyseg* seg = keydef.seg; seg->type != ISAM_KT_END; seg++) {
      if (length + seg->length > sizeof value) return 1;
      memcpy(value + length, row + seg->start, seg->length);
      length += seg->length;
    }
    return nisam_rkey(info, file_info->record_buffer, static_cast<int>(k), value, 0,
                      ISAM_RKEY_EQUAL);
  }
  return 1;
}

int replay_row(log_file_info* file_info, int command, uint32_t pos, uchar* row, uint64_t length,
               int result) {
  isam_info* info = file_info->handle;
  const isam_share* share = info->share;
  // A row that does not hold its record and the blobs its fields declare
  // is a damaged entry: the engine never sees it.
  if (!isam_log_row_is_whole(row, length, share->base.record_length, info->blobs,
                             share->base.blobs)) {
    wz_errno = -1;
    fflush(jastrel_out());
    fprintf(jastrel_err(), "Got error %d when reading from logfile\n", wz_errno);
    return 1;
  }
  if (command == ISAM_LOG_UPDATE) {
    if (nisam_rrnd(info, file_info->record_buffer, pos)) {
      if (!recover) return replay_fatal(0, command);
      if (verbose) printf_log("error: Didn't find row to update with wi_rrnd");
      if (recover == 1 || result || find_record_with_key(file_info, row)) {
        count_recover_error(command);
        return 0;
      }
    }
    // The references live until the handle's next read: made after it.
    if (share->base.blobs) fix_blob_pointers(info, row);
    int outcome = nisam_update(info, file_info->record_buffer, row);
    if (differs(outcome, result)) {
      if (!recover) return replay_fatal(result, command);
      if (verbose)
        printf_log("error: Got result %d from wi_update instead of %d", outcome, result);
      if (outcome) count_recover_error(command);
    }
    return 0;
  }
  if (share->base.blobs) {
    // The rows written before hold no reference any more.
    nisam_blob_release(info);
    fix_blob_pointers(info, row);
  }
  int outcome = nisam_write(info, row);
  if (differs(outcome, result)) {
    if (!recover) return replay_fatal(result, command);
    if (outcome) count_recover_error(command);
  }
  if (!recover && outcome == 0 && isam_pos_link(info->last_pos) != pos) {
    fprintf(jastrel_out(), "error: Wrote at position: %" PRIu32 ", should have been %" PRIu32,
            isam_pos_link(info->last_pos), pos);
    return 1;
  }
  return 0;
}

int replay_delete(log_file_info* file_info, uint32_t pos, int result) {
  isam_info* info = file_info->handle;
  if (nisam_rrnd(info, file_info->record_buffer, pos)) {
    if (!recover) return replay_fatal(result, ISAM_LOG_DELETE);
    count_recover_error(ISAM_LOG_DELETE);
    return 0;
  }
  int outcome = nisam_delete(info, file_info->record_buffer);
  if (differs(outcome, result)) {
    if (!recover) return replay_fatal(result, ISAM_LOG_DELETE);
    if (outcome) count_recover_error(ISAM_LOG_DELETE);
    if (verbose) printf_log("error: Got result %d from wi_delete instead of %d", outcome, result);
  }
  return 0;
}

int replay_extra(log_file_info* file_info, uint32_t code, int result) {
  // Compared as logged: the low 16 bits of the result.
  int outcome = nisam_extra(file_info->handle, static_cast<int>(code));
  if ((static_cast<uint32_t>(outcome) & 0xFFFF) != static_cast<uint32_t>(result)) {
    fflush(jastrel_out());
    fprintf(jastrel_err(), "Warning: error %d, expected %d on command %s at %" PRIu32 "\n",
            wz_errno, result, command_name[ISAM_LOG_EXTRA], jastrel_filepos);
  }
  return 0;
}

int replay_lock(log_file_info* file_info, uint32_t lock_type, int result) {
  int outcome = nisam_lock_database(file_info->handle, static_cast<int>(lock_type));
  if (outcome != result) return replay_fatal(result, ISAM_LOG_LOCK);
  return 0;
}

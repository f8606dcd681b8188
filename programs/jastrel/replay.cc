// Replay of logged writes, updates, deletes, extras and locks.
#include "programs/jastrel/replay.h"

#include <cinttypes>
#include <cstdio>

#include "engine/nisam.h"
#include "engine/nisam_maint.h"
#include "programs/cli/shown.h"
#include "runtime/wz_byteorder.h"
#include "runtime/wz_sys.h"

namespace {

// The operation's outcome differs from the logged result.
bool differs(int outcome, int result) {
  return outcome == 0 ? result != 0 : wz_errno != result;
}

void count_recover_error(jastrel_state* state, int command) {
  state->com_count[command].recover_errors++;
}

}  // namespace

void name_table(FILE* stream, const char* table) {
  if (table) fprintf(stream, "In table %s:\n", shown_name(stream, table).c_str());
}

int replay_fatal(const jastrel_state* state, int expected, int command, const char* table) {
  fflush(state->out);
  name_table(state->err, table);
  fprintf(state->err, "Got error %d, expected %d on command %s at %" PRIu32 "\n", wz_errno,
          expected, command_name[command], state->jastrel_filepos);
  fflush(state->err);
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

int replay_row(jastrel_state* state, log_file_info* file_info, int command, uint32_t pos,
               uchar* row, uint64_t length, int result) {
  const uint32_t recover = state->options->recover;
  const uint32_t verbose = state->options->verbose;
  isam_info* info = file_info->handle;
  const isam_share* share = info->share;
  // A row that does not hold its record and the blobs its fields declare
  // is a damaged entry: the engine never sees it.
  if (!isam_log_row_is_whole(row, length, share->base.record_length, info->blobs,
                             share->base.blobs)) {
    wz_errno = -1;
    fflush(state->out);
    fprintf(state->err, "Got error %d when reading from logfile\n", wz_errno);
    return 1;
  }
  if (command == ISAM_LOG_UPDATE) {
    if (nisam_rrnd(info, file_info->record_buffer, pos)) {
      if (!recover) return replay_fatal(state, 0, command, file_info->show_name);
      if (verbose) printf_log(state, "error: Didn't find row to update with wi_rrnd");
      if (recover == 1 || result || find_record_with_key(file_info, row)) {
        count_recover_error(state, command);
        return 0;
      }
    }
    // The references live until the handle's next read: made after it.
    if (share->base.blobs) fix_blob_pointers(info, row);
    int outcome = nisam_update(info, file_info->record_buffer, row);
    if (differs(outcome, result)) {
      if (!recover) return replay_fatal(state, result, command, file_info->show_name);
      if (verbose)
        printf_log(state, "error: Got result %d from wi_update instead of %d", outcome, result);
      if (outcome) count_recover_error(state, command);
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
    if (!recover) return replay_fatal(state, result, command, file_info->show_name);
    if (outcome) count_recover_error(state, command);
  }
  if (!recover && outcome == 0 && isam_pos_link(info->last_pos) != pos) {
    name_table(state->out, file_info->show_name);
    fprintf(state->out, "error: Wrote at position: %" PRIu32 ", should have been %" PRIu32,
            isam_pos_link(info->last_pos), pos);
    return 1;
  }
  return 0;
}

int replay_delete(jastrel_state* state, log_file_info* file_info, uint32_t pos, int result) {
  const uint32_t recover = state->options->recover;
  isam_info* info = file_info->handle;
  if (nisam_rrnd(info, file_info->record_buffer, pos)) {
    if (!recover) return replay_fatal(state, result, ISAM_LOG_DELETE, file_info->show_name);
    count_recover_error(state, ISAM_LOG_DELETE);
    return 0;
  }
  int outcome = nisam_delete(info, file_info->record_buffer);
  if (differs(outcome, result)) {
    if (!recover) return replay_fatal(state, result, ISAM_LOG_DELETE, file_info->show_name);
    if (outcome) count_recover_error(state, ISAM_LOG_DELETE);
    if (state->options->verbose)
      printf_log(state, "error: Got result %d from wi_delete instead of %d", outcome, result);
  }
  return 0;
}

int replay_extra(const jastrel_state* state, log_file_table* files, log_file_info* file_info,
                 uint32_t code, int result) {
  isam_info* info = file_info->handle;
  int outcome;
  switch (static_cast<int>(code)) {
    case ISAM_EXTRA_NO_REUSE:
    case ISAM_EXTRA_NO_REUSE_TOO:
      // Later opens of the file may build shares of their own.
      release_share(files, nullptr);
      files->may_hold = false;
      outcome = nisam_extra(info, static_cast<int>(code));
      break;
    case ISAM_EXTRA_READ_CACHE:
    case ISAM_EXTRA_WRITE_CACHE:
    case ISAM_EXTRA_NO_KEYS:
    case ISAM_EXTRA_LOCKED_OUTSIDE:
      // Refused or taken by whether the handle holds a lock.
      release_file(files, file_info);
      outcome = nisam_extra(info, static_cast<int>(code));
      hold_file(files, file_info);
      break;
    default:
      outcome = nisam_extra(info, static_cast<int>(code));
      break;
  }
  // Compared as logged: the low 16 bits of the result.
  if ((static_cast<uint32_t>(outcome) & 0xFFFF) != static_cast<uint32_t>(result)) {
    fflush(state->out);
    name_table(state->err, file_info->show_name);
    fprintf(state->err, "Warning: error %d, expected %d on command %s at %" PRIu32 "\n",
            wz_errno, result, command_name[ISAM_LOG_EXTRA], state->jastrel_filepos);
  }
  return 0;
}

int replay_lock(const jastrel_state* state, log_file_table* files, log_file_info* file_info,
                uint32_t lock_type, int result) {
  // The log's own lock decides for every handle of the share, as it would
  // without the replay's; once the share is free of it, the replay's lock
  // comes back.
  const isam_share* share = file_info->handle->share;
  release_share(files, share);
  int outcome = nisam_lock_database(file_info->handle, static_cast<int>(lock_type));
  if (outcome != result) return replay_fatal(state, result, ISAM_LOG_LOCK, file_info->show_name);
  if (share->read_locks == 0 && share->write_locks == 0) hold_share(files, share);
  return 0;
}

// The compressed table's state (see programs/pellund/pack_state.h).
#include "programs/pellund/pack_state.h"

#include <ctime>

#include "engine/nisam_maint.h"
#include "runtime/wz_alloc.h"
#include "runtime/wz_copy.h"
#include "runtime/wz_file.h"

namespace {

// These bits are added to the options the table already has; none of those is cleared.
constexpr uint32_t kCompressedOptions = ISAM_OPT_COMPRESSED | ISAM_OPT_READ_ONLY_DATA;

// Works on a copy of the share's state, so the open table's own state stays as it is. Fields not
// assigned here carry over, among them the row count, which save_state_mrg then replaces.
isam_state compressed_state(const isam_share* share, const table_group* group, uint32_t data_length,
                            uint32_t checksum) {
  isam_state state = share->state;
  state.empty_bytes = 0;
  state.delete_link = ISAM_NO_LINK;
  state.header.options = static_cast<uint16_t>(state.header.options | kCompressedOptions);
  state.data_file_length = data_length;
  state.deleted = 0;
  // The statistics pass sets group->records, so it must have run before.
  state.split = group->records;
  state.create_version = static_cast<uint32_t>(time(nullptr));
  state.keys_in_use = 0;
  // Equals the number of bytes copy_index_header copies, so the recorded length matches a file
  // holding the header alone.
  state.key_file_length = share->base.key_start;
  state.writer_stamp = checksum;
  return state;
}

// The stored part of the state block, at offset 0.
int write_state(int fd, const isam_share* share, const isam_state& state) {
  uchar image[ISAM_STATE_LENGTH];
  isam_state_encode(state, image);
  // Only state_length bytes are written, so the header bytes behind them stay as copied.
  return wz_pwrite(fd, image, share->state_length, 0,
                   WZ_ALL_OR_ERROR | WZ_REPORT | WZ_WAIT_IF_FULL) != 0;
}

}  // namespace

int copy_index_header(isam_info* info, int fd) {
  const isam_share* share = info->share;
  const uint32_t length = share->base.key_start;
  auto* header = static_cast<uchar*>(wz_malloc(length, WZ_REPORT));
  if (!header) return 1;
  // A failed read skips the write, and the buffer is freed on either path.
  int error = wz_pread(share->index_fd, header, length, 0, WZ_ALL_OR_ERROR | WZ_REPORT) != 0 ||
              wz_pwrite(fd, header, length, 0, WZ_ALL_OR_ERROR | WZ_REPORT | WZ_WAIT_IF_FULL) != 0;
  wz_no_flags_free(header);
  return error;
}

int save_state(isam_info* info, const table_group* group, uint32_t data_length, uint32_t checksum,
               int index_fd) {
  const isam_share* share = info->share;
  const isam_state state = compressed_state(share, group, data_length, checksum);
  // The copied header also starts at offset 0 and includes the old state, so copying it second
  // would undo the new one.
  if (copy_index_header(info, index_fd) || write_state(index_fd, share, state)) return 1;
  return wz_sync(index_fd, WZ_REPORT) != 0;
}

int save_state_mrg(int index_fd, const table_group* group, uint32_t data_length,
                   uint32_t checksum) {
  const isam_share* share = group->tables[0]->share;
  isam_state state = compressed_state(share, group, data_length, checksum);
  // The copied state counts the first table's rows only. No sync happens here, unlike in
  // save_state.
  state.records = group->records;
  return write_state(index_fd, share, state);
}


// The repair's row scanner: the old data file row by row through
// read_cache, past deleted rows and, when the data file is rewritten, past
// damage.
#include <cstdint>

#include "engine/nisam.h"
#include "engine/nisam_pack.h"
#include "engine/pack_row_format.h"
#include "engine/record_cache.h"
#include "engine/static_row_format.h"
#include "programs/torvane/repair_rows.h"
#include "programs/torvane/torvane.h"
#include "runtime/wz_iocache.h"

repair_sort_state sort_info;

namespace {

// The rows of a fixed-length data file: one slot after another.
int next_fixed_row() {
  isam_share* share = sort_info.info->share;
  isam_state& state = share->state;
  const uint32_t length = share->base.record_length;
  for (;;) {
    const uint64_t at = sort_info.next_pos;
    // A slot cut short by the end of the file holds no row.
    if (at + length > sort_info.file_end) return -1;
    // Anything less than a whole slot before the end is a failed read.
    if (wz_b_read(&read_cache, sort_info.record, length)) return 1;
    sort_info.start_pos = static_cast<uint32_t>(at);
    if (!sort_info.rewrite) sort_info.pos = sort_info.start_pos;
    sort_info.next_pos = sort_info.max_pos = static_cast<uint32_t>(at + length);
    state.split++;
    if (!isam_static_row_is_deleted(sort_info.record)) return 0;
    if (!sort_info.rewrite) {
      state.deleted++;
      state.empty_bytes += length;
    }
  }
}

// The rows of a compressed data file: a length prefix and a bit string
// each, one after another, ended by the 7 closing zero bytes.  A row that
// does not decode is stepped over one byte at a time until one does.
int next_packed_row() {
  isam_info* info = sort_info.info;
  isam_share* share = info->share;
  const uint32_t width = share->pack_prefix_bytes;
  bool bad = false;  // a bad row was met in this call
  for (;;) {
    // A kept data file cannot step over damage: the first bad row fails
    // the pass, even when nothing follows it.
    if (bad && !sort_info.rewrite) {
      error_printed = 1;
      return 1;
    }
    const uint64_t at = sort_info.next_pos;
    if (at + width > sort_info.file_end) return -1;
    dyn_block_info block;
    if (_nisam_read_cache(&read_cache, block.header, static_cast<wz_off_t>(at), width,
                          ISAM_READ_CACHE_CONTINUE))
      return 1;
    sort_info.start_pos = static_cast<uint32_t>(at);
    _nisam_pack_get_block_info(&block, width, -1, static_cast<wz_off_t>(at));
    const uint32_t length = block.row_length;
    if (!length && at + PACKED_FILE_TAIL == read_cache.file_end) return -1;

    if (length < share->min_pack_row || length > share->max_pack_row) {
      if (!bad) print_info("Found block with wrong recordlength: %d at %lu\n",
                           static_cast<int>(length), static_cast<unsigned long>(at));
    } else if (packed_row_check(static_cast<wz_off_t>(at), width, length, share->max_pack_row,
                                sort_info.file_end)) {
      if (!bad) print_info("Couldn't read hole record from %lu", static_cast<unsigned long>(at));
    } else if (_nisam_read_cache(&read_cache, info->row_buffer, block.data_pos, length,
                                 ISAM_READ_CACHE_CONTINUE)) {
      return 1;  // the row lies inside the file: a read error, not damage
    } else if (_nisam_pack_rec_unpack(info, sort_info.record, info->row_buffer, length)) {
      if (!bad) print_info("Found wrong record at %lu", static_cast<unsigned long>(at));
    } else {
      if (!sort_info.rewrite) sort_info.pos = sort_info.start_pos;
      sort_info.next_pos = sort_info.max_pos = static_cast<uint32_t>(at + width + length);
      share->state.split++;
      info->packed_length = length;
      return 0;
    }
    bad = true;
    sort_info.next_pos = static_cast<uint32_t>(at + 1);
  }
}

}  // namespace

int sort_get_next_record() {
  switch (sort_info.info->share->data_type) {
    case ISAM_DATA_FIXED:
      return next_fixed_row();
    case ISAM_DATA_COMPRESSED:
      return next_packed_row();
    default:
      return 1;
  }
}

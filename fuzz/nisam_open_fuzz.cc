// Feeds arbitrary bytes to nisam_open as an index file (with an empty data
// file beside it), in both modes.  An open must fail with an error number
// or give a handle whose share keeps the invariants the rest of the engine
// relies on (engine/nisam_records.h); the handle is then closed again.  Every
// allocation and descriptor must be given back.
//
// The files live in a private temporary directory, removed at exit.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/keypage_format.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "fuzz/fuzz_files.h"
#include "runtime/wz_sys.h"

namespace {

std::string table;

void set_up() {
  table = fuzz_private_table("wz_open_fuzz");
  fuzz_write_whole(table + ".ISD", nullptr, 0);
  wz_init();
  wz_progname = "fuzz";
}

void check(const isam_info* info) {
  const isam_share* share = info->share;
  const isam_base& base = share->base;
  if (base.keys > ISAM_MAX_KEYS || share->state.keys_in_use > base.keys) abort();
  if (base.max_key_length > ISAM_MAX_KEY_LENGTH + 2) abort();
  if (base.max_block_length > ISAM_MAX_BLOCK_LENGTH) abort();
  if (share->state_length > 200 || share->block_size == 0) abort();
  uint64_t record = 0;
  uint32_t blobs = 0, flagged = 0;
  for (uint32_t f = 0; f < base.fields; f++) {
    const isam_recinfo& field = share->fields[f];
    if (field.type < FT_NORMAL || field.type > FT_LAST) abort();
    if (field.type >= FT_END_SPACE && field.type <= FT_BLOB) flagged++;
    if (field.type == FT_BLOB) {
      if (field.length < 1 || field.length > 4 || share->blobs[blobs].offset != record) abort();
      blobs++;
      record += field.length + ISAM_BLOB_SLOT;
    } else {
      record += field.length;
    }
  }
  if (share->fields[base.fields].type != FT_END || record != base.record_length ||
      blobs != base.blobs)
    abort();
  if (!(base.options & ISAM_OPT_COMPRESSED) && base.flag_bytes != (flagged + 7) / 8) abort();
  for (uint32_t k = 0; k < base.keys; k++) {
    const isam_keydef& key = share->keydefs[k];
    if (key.segment_count > ISAM_MAX_KEY_SEGS || key.block_length == 0 ||
        key.block_length > base.max_block_length || key.key_length > base.max_key_length ||
        !key.search || !key.get_key)
      abort();
    // The key as built, with its data and child pointers, fits a key buffer.
    uint64_t built = std::max<uint32_t>(key.seg[key.segment_count].length, base.data_pointer_bytes);
    for (uint32_t s = 0; s < key.segment_count; s++) {
      if (key.seg[s].type == 0 ||
          uint64_t{key.seg[s].start} + key.seg[s].length > base.record_length)
        abort();
      built += key.seg[s].length + (key.seg[s].flag & ISAM_SEG_SPACE_PACKED ? 1 : 0);
    }
    if (key.seg[key.segment_count].type != 0) abort();
    if (std::max<uint64_t>({built, key.key_length, key.max_length}) + base.child_pointer_bytes >
        base.max_key_length)
      abort();
  }
  if (!share->read_record || !share->write_record || !share->update_record ||
      !share->delete_record || !share->read_rnd || !share->compare_record)
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (set_up(), true);
  (void)ready;
  fuzz_write_whole(table + ".ISM", data, size);
  int32_t files = wz_file_opened;
  for (int mode : {ISAM_MODE_READ_ONLY, ISAM_MODE_READ_WRITE}) {
    if (isam_info* info = nisam_open(table.c_str(), mode, ISAM_OPEN_IGNORE_LOCK)) {
      check(info);
      if (nisam_close(info) != 0) abort();
    } else if (wz_errno == 0) {
      abort();
    }
    if (wz_file_opened != files || nisam_open_list != nullptr) abort();
  }
  return 0;
}

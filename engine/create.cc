// nisam_create: works out a new table's options, field and key adjustments,
// pointer widths and limits, checks them, and only then writes the index
// file (with its whole header) and an empty data file.
//
// The definitions are adjusted on copies and given back to the caller only
// when the table was written, so a refused or failed creation leaves them
// as they were.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "engine/header_format.h"
#include "engine/key_format.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "engine/static_row_format.h"
#include "runtime/wz_file.h"
#include "runtime/wz_filename.h"
#include "runtime/wz_fsops.h"
#include "runtime/wz_sys.h"

namespace {

constexpr uint32_t kAllOnes = 0xFFFFFFFFu;
constexpr uint32_t kMaxHeaderLength = 0xFFFF;
// Longest segment that may be space- or prefix-packed (a count byte of 7 bits).
constexpr uint32_t kMaxPackedSegment = ISAM_MAX_PACKED_SEGMENT;
// A blob is given as its length bytes (1..4) plus the 4-byte slot.
constexpr uint32_t kMinBlobField = 1 + ISAM_BLOB_SLOT;
constexpr uint32_t kMaxBlobField = 4 + ISAM_BLOB_SLOT;
constexpr uint32_t kBlobOverhead = 4;  // bytes a blob's packed form may add to its data
constexpr uint32_t kSkipZeroFlagByte = 1;
// Data-pointer widths by row estimate.
constexpr uint32_t kShortRowLimit = 255;
constexpr uint32_t kManyRows = 16000000;
constexpr uint32_t kFewRows = 65000;
// Child-pointer widths by the estimated index size.
constexpr uint64_t kLargeIndex = 30000000;
constexpr uint64_t kMediumIndex = 120000;
constexpr uint32_t kMaxKeyRounding = 11;
constexpr uint32_t kPageHeaderAllowance = 5;
constexpr uint32_t kSmallBlockLimit = 20;
constexpr uint32_t kBlockHeaderBytes = 3;
constexpr uint32_t kMinSmallBlock = 8;
constexpr uint32_t kChildPointerUnit = 512;

constexpr bool space_packable(uint8_t type) {
  return type == ISAM_KT_TEXT || type == ISAM_KT_BINARY || type == ISAM_KT_NUM_TEXT;
}

constexpr uint64_t width_range(uint32_t bytes) { return uint64_t{1} << (8 * bytes); }

uint32_t cap32(uint64_t v) { return v > kAllOnes ? kAllOnes : static_cast<uint32_t>(v); }

// Everything creation decides, before a file exists.
struct table_plan {
  std::vector<isam_recinfo> fields;
  std::array<isam_keydef, ISAM_MAX_KEYS> keydefs{};
  isam_state state{};
  isam_base base{};
  // Totals of the fields.
  uint64_t record_length = 0;
  uint64_t min_packed = 0;  // bytes every packed row holds, before the flag bytes
  uint64_t grow = 0;        // bytes a packed row may hold beyond the record and flags
  bool unlimited = false;   // a blob with a 4-byte length: packed rows have no bound
  uint32_t flag_bits = 0;
  // Totals of the keys.
  uint32_t segments = 0;    // without the end segments
  uint32_t longest = 0;     // the largest max_length
  uint64_t estimate = 0;    // index size from the row estimate
};

// Fields: record length, flag bits, packed-row bounds.  0 or the error.
int plan_fields(const isam_recinfo* given, table_plan* plan) {
  // The field definitions take 4 header bytes each: more than this many
  // cannot fit a 16-bit header length.
  const size_t most_fields = (kMaxHeaderLength - isam_header_length(0, 0, 0)) / ISAM_RECINFO_LENGTH;
  for (const isam_recinfo* r = given; r->type != FT_END; r++) {
    if (plan->fields.size() == most_fields) return ISAM_E_BAD_ARGUMENT;
    isam_recinfo field = *r;
    if (field.type < FT_NORMAL || field.type > FT_LAST) return ISAM_E_BAD_ARGUMENT;
    plan->record_length += field.length;
    switch (field.type) {
      case FT_NORMAL:
      case FT_CONSTANT:
      case FT_VALUE_LIST:
        plan->min_packed += field.length;
        break;
      case FT_END_SPACE:
      case FT_PRE_SPACE:
        ++plan->flag_bits;
        ++plan->min_packed;
        plan->grow += field.length > 255 ? 2 : 1;
        break;
      case FT_SKIP_ZERO:
        ++plan->flag_bits;
        break;
      case FT_BLOB:
        if (field.length < kMinBlobField || field.length > kMaxBlobField)
          return ISAM_E_BAD_ARGUMENT;
        ++plan->flag_bits;
        plan->base.blobs++;
        field.length = static_cast<uint16_t>(field.length - ISAM_BLOB_SLOT);
        if (field.length == 4)
          plan->unlimited = true;
        else
          plan->grow += width_range(field.length) + kBlobOverhead;
        break;
      default:  // FT_ALWAYS_ZERO: nothing stored
        break;
    }
    plan->fields.push_back(field);
  }
  // A lone bit in the last flag byte is saved by storing a one-byte
  // skip-zero field whole.
  if ((plan->flag_bits & 7) == 1) {
    for (size_t i = plan->fields.size(); i-- > 0;) {
      isam_recinfo& field = plan->fields[i];
      if (field.type == FT_SKIP_ZERO && field.length == kSkipZeroFlagByte) {
        field.type = FT_NORMAL;
        --plan->flag_bits;
        ++plan->min_packed;
        break;
      }
    }
  }
  return 0;
}

// Keys: flags, lengths, the size estimate.  0 or the error.
int plan_keys(uint32_t keys, const isam_keydef* given, uint32_t records, table_plan* plan) {
  isam_base& base = plan->base;
  for (uint32_t k = 0; k < keys; k++) {
    isam_keydef& key = plan->keydefs[k];
    key = given[k];
    plan->state.key_root[k] = kAllOnes;
    plan->state.key_free[k] = kAllOnes;
    base.rows_per_key[k] = (key.flag & ISAM_KEY_UNIQUE) ? 1 : 0;

    uint32_t count = 0;
    while (key.seg[count].type != ISAM_KT_END) {
      if (++count > ISAM_MAX_KEY_SEGS) return ISAM_E_BAD_ARGUMENT;
    }
    if (key.flag & ISAM_KEY_PREFIX_PACKED) {
      if (count == 0 || key.seg[0].length > kMaxPackedSegment) {
        key.flag &= static_cast<uint8_t>(~ISAM_KEY_PREFIX_PACKED);
      } else {
        if (key.seg[0].type == ISAM_KT_NUM_TEXT)
          key.seg[0].flag &= static_cast<uint8_t>(~ISAM_SEG_SPACE_PACKED);
        key.seg[0].flag |= ISAM_SEG_PREFIX_PACKED;
        base.options |= ISAM_OPT_PACKED_KEYS;
      }
    }
    uint64_t key_length = base.data_pointer_bytes;
    uint64_t packed_extra = 0;  // length bytes of the packed segments
    uint64_t packed_bytes = 0;  // the packed segments' own lengths
    for (uint32_t s = 0; s < count; s++) {
      isam_keyseg& seg = key.seg[s];
      if (seg.type > ISAM_KT_LAST || static_cast<uint64_t>(seg.start) + seg.length > plan->record_length)
        return ISAM_E_BAD_ARGUMENT;
      if ((seg.flag & ISAM_SEG_SPACE_PACKED) && !space_packable(seg.type))
        return ISAM_E_BAD_ARGUMENT;
      if (seg.length > kMaxPackedSegment)
        seg.flag &= static_cast<uint8_t>(~(ISAM_SEG_SPACE_PACKED | ISAM_SEG_PREFIX_PACKED));
      if (!isam_keyseg_is_sound(seg)) return ISAM_E_BAD_ARGUMENT;
      if (seg.flag & ISAM_SEG_SPACE_PACKED) {
        key.flag |= ISAM_KEY_SPACE_PACKED;
        base.options |= ISAM_OPT_PACKED_KEYS;
        packed_extra++;
        packed_bytes += seg.length;
      }
      key_length += seg.length;
    }
    if (count && (key.seg[0].flag & ISAM_SEG_PREFIX_PACKED) &&
        !(key.seg[0].flag & ISAM_SEG_SPACE_PACKED)) {
      packed_extra++;
      packed_bytes += key.seg[0].length;
    }
    key.segment_count = static_cast<uint8_t>(count);
    key.seg[count] = isam_keyseg{ISAM_KT_END, 0, 0, static_cast<uint16_t>(base.data_pointer_bytes)};
    uint64_t max_length = key_length + packed_extra;
    // Refused below when too long; until then only the longest counts.
    plan->longest = std::max<uint32_t>(plan->longest, cap32(max_length));
    if (((max_length + kMaxKeyRounding) & ~uint64_t{7}) > ISAM_MAX_KEY_LENGTH) continue;
    key.block_length = static_cast<uint16_t>(nisam_block_size);
    key.key_length = static_cast<uint16_t>(key_length);
    key.max_length = static_cast<uint16_t>(max_length);
    key.min_length = static_cast<uint16_t>(max_length - packed_bytes);
    uint64_t keys_per_page = (key.block_length - kPageHeaderAllowance) / (2 * max_length);
    plan->estimate += key.block_length * (records / keys_per_page);
    plan->segments += count;
  }
  return 0;
}

int plan_table(uint32_t keys, const isam_keydef* keydefs, const isam_recinfo* fields,
               uint32_t records, uint32_t reserve, uint32_t create_flags, uint32_t options,
               wz_off_t data_length, table_plan* plan) {
  isam_base& base = plan->base;
  if (keys > ISAM_MAX_KEYS) return ISAM_E_BAD_ARGUMENT;
  uint32_t table_options = 0;
  if ((create_flags & ISAM_CREATE_INDEX_ONLY) && !(options & ISAM_OPT_UNPACKING))
    table_options =
        options & (ISAM_OPT_READ_ONLY_DATA | ISAM_OPT_COMPRESSED | ISAM_OPT_DYNAMIC_ROWS);
  reserve = std::min(reserve, records);

  if (int error = plan_fields(fields, plan)) return error;
  const uint64_t record_length = plan->record_length;
  if (plan->flag_bits && !(table_options & ISAM_OPT_COMPRESSED))
    table_options |= ISAM_OPT_DYNAMIC_ROWS;
  uint32_t flag_bytes = (plan->flag_bits + 7) / 8;
  uint32_t max_packed = plan->unlimited ? kAllOnes : cap32(plan->grow + flag_bytes + record_length);
  bool fixed = !(table_options & (ISAM_OPT_DYNAMIC_ROWS | ISAM_OPT_COMPRESSED));
  if (record_length == 0 || (fixed && record_length < ISAM_DELETED_ROW_HEAD))
    return ISAM_E_BAD_ARGUMENT;

  uint32_t pointer;
  if (table_options & ISAM_OPT_COMPRESSED) {
    pointer = data_length >= static_cast<wz_off_t>(width_range(3))   ? 4
              : data_length >= static_cast<wz_off_t>(width_range(2)) ? 3
                                                                     : 2;
  } else if ((records == 0 && max_packed < kShortRowLimit) || !fixed || records >= kManyRows ||
             max_packed == kAllOnes) {
    pointer = 4;
  } else {
    pointer = records == 0 ? 3 : records < kFewRows ? 2 : 3;
  }
  base.data_pointer_bytes = pointer;
  base.options = table_options;

  if (int error = plan_keys(keys, keydefs, records, plan)) return error;
  uint32_t max_key_length =
      static_cast<uint32_t>((uint64_t{plan->longest} + kMaxKeyRounding) & ~uint64_t{7});
  if (max_key_length > ISAM_MAX_KEY_LENGTH) return ISAM_E_KEY_TOO_LONG;
  const uint64_t estimate = plan->estimate;
  uint32_t child = estimate == 0 || estimate > kLargeIndex ? 3 : estimate > kMediumIndex ? 2 : 1;

  uint64_t header_length = isam_header_length(keys, plan->segments, plan->fields.size());
  if (header_length > kMaxHeaderLength) return ISAM_E_BAD_ARGUMENT;
  table_options = base.options;  // with the packed-keys bit the keys added

  isam_file_header& header = plan->state.header;
  header.format_version = nisam_file_magic[3];
  header.options = static_cast<uint16_t>(
      table_options |
      ((options & ISAM_OPT_UNPACKING) ? ISAM_OPT_UNPACKING | ISAM_OPT_COMPRESSED : 0));
  header.header_length = static_cast<uint16_t>(header_length);
  header.state_length = ISAM_STATE_LENGTH;
  header.base_length = ISAM_BASE_LENGTH;
  header.base_pos = ISAM_STATE_AREA;

  uint32_t key_start = static_cast<uint32_t>((header_length + nisam_block_size - 1) /
                                             nisam_block_size * nisam_block_size);
  uint32_t now = static_cast<uint32_t>(time(nullptr));
  isam_state& state = plan->state;
  state.delete_link = kAllOnes;
  state.writer_pid = static_cast<uint32_t>(getpid());
  state.create_version = now;
  state.keys_in_use = keys;
  state.key_file_length = key_start;

  uint32_t record = static_cast<uint32_t>(record_length);
  base.key_start = key_start;
  base.max_records = records;
  base.reserved_records = reserve;
  base.max_packed_length = max_packed;
  if (pointer == 4)
    base.max_data_file_length = kAllOnes;
  else if (!fixed)
    base.max_data_file_length = static_cast<uint32_t>(width_range(pointer));
  else if (pointer == 3 && record >= 256)
    base.max_data_file_length = kAllOnes;
  else
    base.max_data_file_length = cap32(width_range(pointer) * record);
  base.max_key_file_length =
      child == 3 ? kAllOnes : static_cast<uint32_t>(width_range(child) * kChildPointerUnit);
  base.record_length = record;
  base.packed_record_length = record + flag_bytes - ISAM_BLOB_SLOT * base.blobs;
  base.min_packed_length = static_cast<uint32_t>(plan->min_packed + flag_bytes);
  base.min_block_length =
      base.packed_record_length + kBlockHeaderBytes >= kSmallBlockLimit || base.blobs
          ? kSmallBlockLimit
          : std::max(base.packed_record_length, kMinSmallBlock);
  base.child_pointer_bytes = child;
  base.keys = keys;
  base.max_block_length = keys ? nisam_block_size : 0;
  base.max_key_length = max_key_length;
  base.fields = static_cast<uint32_t>(plan->fields.size());
  base.flag_bytes = base.flag_bytes_copy = flag_bytes;
  base.create_time = (create_flags & ISAM_CREATE_INDEX_ONLY) ? 0 : now;
  base.sort_key = ISAM_NO_SORT_KEY;
  return 0;
}

// A file of the new table, created in the folder open on dir_fd: never
// over anything that stands under its name (a link included), with `mode`
// exactly (0: the runtime's file mode less the umask).  A failed creation
// removes it again, but only while its name still denotes the file made,
// which is remembered so that it can be removed after its close (which
// may be what failed).
struct new_file {
  int dir_fd;
  const char* name;
  int mode;
  int fd = -1;
  wz_file_id made{false, 0, 0};

  bool create() {
    fd = wz_create_new_at(dir_fd, name, name, mode, O_RDWR, 0, &made);
    return fd >= 0;
  }
  void remove() const {
    if (made.exists) wz_remove_made_at(dir_fd, name, made);
  }
  int close() {
    const int result = fd >= 0 ? wz_close(fd, 0) : 0;
    fd = -1;
    return result;
  }
};

}  // namespace

int nisam_create(const char* name, uint32_t keys, isam_keydef* keydefs, isam_recinfo* fields,
                 uint32_t records, uint32_t reserve, uint32_t create_flags, uint32_t options,
                 wz_off_t data_length) {
  return nisam_create_at(AT_FDCWD, name, 0, keys, keydefs, fields, records, reserve, create_flags,
                         options, data_length);
}

int nisam_create_at(int dir_fd, const char* name, int mode, uint32_t keys, isam_keydef* keydefs,
                    isam_recinfo* fields, uint32_t records, uint32_t reserve,
                    uint32_t create_flags, uint32_t options, wz_off_t data_length) {
  bool index_only = create_flags & ISAM_CREATE_INDEX_ONLY;
  // In a folder of the caller's, the name is one component: a folder in it
  // (or a "~" made absolute) would be looked up by path again.
  if (dir_fd != AT_FDCWD && (strchr(name, '/') || name[0] == '~')) {
    wz_errno = EINVAL;
    return -1;
  }
  char index_name[WZ_NAME_LEN], data_name[WZ_NAME_LEN];
  if (!fn_format(index_name, name, "", ".ISM", FNF_UNPACK_DIR | FNF_SAFE) ||
      (!index_only &&
       !fn_format(data_name, name, "", ".ISD", FNF_REPLACE_EXT | FNF_UNPACK_DIR | FNF_SAFE))) {
    wz_errno = ENAMETOOLONG;
    return -1;
  }

  wz_mutex_guard guard(&THR_LOCK_isam);
  table_plan plan;
  if (int error = plan_table(keys, keydefs, fields, records, reserve, create_flags, options,
                             data_length, &plan)) {
    wz_errno = error;
    return -1;
  }

  new_file index{dir_fd, index_name, mode}, data{dir_fd, data_name, mode};
  int error = 0;
  std::vector<uchar> header(plan.state.header.header_length);
  if (!index.create()) {
    error = wz_errno;
  } else if (!index_only && !data.create()) {
    error = wz_errno;
  } else {
    plan.state.writer_stamp = static_cast<uint32_t>(index.fd);
    isam_header_encode(plan.state, plan.base, plan.keydefs.data(), plan.fields.data(),
                       header.data());
    if (wz_write(index.fd, header.data(), header.size(), WZ_ALL_OR_ERROR) == WZ_IO_ERROR ||
        wz_chsize(index.fd, plan.base.key_start, 0, 0))
      error = wz_errno;
  }
  if (data.close() && !error) error = wz_errno;
  if (index.close() && !error) error = wz_errno;
  if (error) {
    index.remove();
    data.remove();
    wz_errno = error;
    return -1;
  }
  std::copy(plan.keydefs.begin(), plan.keydefs.begin() + keys, keydefs);
  std::copy(plan.fields.begin(), plan.fields.end(), fields);
  return 0;
}

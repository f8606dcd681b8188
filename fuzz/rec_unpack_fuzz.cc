// Feeds arbitrary packed rows to _nisam_rec_unpack under field layouts
// that the input chooses.  The unpacker must stay inside the row and the
// record (both exact-size buffers here) and fail with 134 or succeed; a row
// it accepts must survive a round trip: packing the record and unpacking
// that again gives the same values, and the check accepts the record
// against its packed form.  The check also runs on every input row against
// whatever the record then holds, which must merely stay in bounds.
//
// Input: byte 0 chooses the number of fields (1 to 12); two bytes per field
// choose its type (0 to 7) and length; one byte chooses whether the least
// packed length is the layout's own or two further bytes; the rest is the
// packed row.
//
// The handle is built in memory as open builds it for a table with dynamic
// rows: the fields tile the record, one flag bit per field of types 1 to 4,
// one blob descriptor and one reference entry per blob field.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "engine/blob.h"
#include "engine/dynamic_row_format.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "runtime/wz_byteorder.h"
#include "runtime/wz_sys.h"

namespace {

constexpr size_t kMaxFields = 12;
constexpr uchar kRecordFill = 0xA5;
// Lengths of space-stripped fields: short ones, both sides of 255/256, and
// both sides of the longest stripped length.
constexpr uint16_t kStrippedLengths[] = {1,   2,   3,   5,   9,     10,    16,    127,
                                         128, 129, 254, 255, 256,   257,   300,   32767,
                                         32768, 32769, 32770, 40000};

struct table {
  std::vector<isam_recinfo> fields;
  std::vector<isam_blob> blobs;
  std::vector<isam_blob_ref_entry> entries;
  isam_share share{};
  isam_info info{};
};

// Reads the layout from the input; false when the input is too short.
bool make_table(const uint8_t*& data, size_t& size, table* t) {
  if (size < 1) return false;
  size_t count = 1 + data[0] % kMaxFields;
  data++, size--;
  if (size < 2 * count + 1) return false;
  isam_base& base = t->share.base;
  uint64_t record = 0, min_packed = 0;
  uint32_t flagged = 0;
  for (size_t i = 0; i < count; i++, data += 2, size -= 2) {
    isam_recinfo field{};
    field.type = static_cast<int16_t>(data[0] % (FT_LAST + 1));
    uint8_t choice = data[1];
    switch (field.type) {
      case FT_BLOB:
        field.length = static_cast<uint16_t>(1 + choice % 4);
        t->blobs.push_back(isam_blob{static_cast<uint32_t>(record), field.length, 0});
        record += field.length + ISAM_BLOB_SLOT;
        flagged++;
        break;
      case FT_END_SPACE:
      case FT_PRE_SPACE:
        field.length = kStrippedLengths[choice % std::size(kStrippedLengths)];
        record += field.length;
        min_packed++;
        flagged++;
        break;
      case FT_SKIP_ZERO:
        field.length = static_cast<uint16_t>(1 + choice % 24);
        record += field.length;
        flagged++;
        break;
      case FT_ALWAYS_ZERO:
        field.length = static_cast<uint16_t>(1 + choice % 8);
        record += field.length;
        break;
      default:
        field.length = static_cast<uint16_t>(1 + choice % 16);
        record += field.length;
        min_packed += field.length;
        break;
    }
    t->fields.push_back(field);
  }
  isam_recinfo end{};
  end.type = FT_END;
  t->fields.push_back(end);

  base.fields = static_cast<uint32_t>(count);
  base.blobs = static_cast<uint32_t>(t->blobs.size());
  base.record_length = static_cast<uint32_t>(record);
  base.flag_bytes = (flagged + 7) / 8;
  base.packed_record_length =
      base.record_length + 2 * base.flag_bytes - ISAM_BLOB_SLOT * base.blobs;
  base.min_packed_length = static_cast<uint32_t>(min_packed + base.flag_bytes);
  uint8_t min_choice = data[0];
  data++, size--;
  if (min_choice & 1) {
    if (size < 2) return false;
    base.min_packed_length = wz_load_le2(data);
    data += 2, size -= 2;
  }
  t->share.fields = t->fields.data();
  t->share.blobs = t->blobs.data();
  t->share.data_type = ISAM_DATA_DYNAMIC;
  t->entries.resize(t->blobs.size());
  t->info.share = &t->share;
  t->info.blobs = t->blobs.data();
  t->info.blob_refs = isam_blob_refs{t->entries.data(), 0, base.blobs, 1, 0};
  return true;
}

// The values of a record: plain fields' bytes, and each blob's data
// resolved through its slot (type 7 fields as the record holds them).
std::vector<std::string> values_of(table* t, const uchar* record) {
  std::vector<std::string> out;
  const isam_blob* blob = t->blobs.data();
  for (const isam_recinfo* f = t->fields.data(); f->type != FT_END; f++) {
    if (f->type == FT_BLOB) {
      std::string v(reinterpret_cast<const char*>(record), f->length);
      uint32_t length = _calc_blob_length(f->length, record);
      const uchar* bytes = _nisam_blob_bytes(&t->info, record - blob->offset, *blob);
      if (length != blob->length || !bytes) abort();
      v.append(reinterpret_cast<const char*>(bytes), length);
      out.push_back(v);
      record += f->length + ISAM_BLOB_SLOT;
      blob++;
    } else {
      out.emplace_back(reinterpret_cast<const char*>(record), f->length);
      record += f->length;
    }
  }
  return out;
}

int check_against(table* t, const uchar* row, uint32_t length, const uchar* record) {
  t->info.row_buffer = const_cast<uchar*>(row);
  t->info.packed_length = length;
  return _nisam_rec_check(&t->info, record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (wz_init(), true);
  (void)ready;
  table t;
  if (!make_table(data, size, &t) || size > UINT32_MAX) return 0;
  const isam_base& base = t.share.base;
  const uint32_t length = static_cast<uint32_t>(size);
  std::vector<uchar> row(data, data + size);
  std::vector<uchar> record(base.record_length, kRecordFill);

  wz_errno = 0;
  uint32_t result = _nisam_rec_unpack(&t.info, record.data(), row.data(), length);
  check_against(&t, row.data(), length, record.data());
  if (result == ISAM_UNPACK_ERROR) {
    if (wz_errno != ISAM_E_ROW_DELETED) abort();
    return 0;
  }
  if (result != length || t.info.packed_length != length) abort();

  std::vector<std::string> values = values_of(&t, record.data());
  uint64_t blobs = _calc_total_blob_length(&t.info, record.data());
  std::vector<uchar> packed(base.packed_record_length + blobs);
  size_t packed_length = _nisam_rec_pack(&t.info, packed.data(), record.data());
  if (packed_length == ISAM_PACK_ERROR || packed_length > packed.size()) abort();
  packed.resize(packed_length);

  std::vector<uchar> again(base.record_length, kRecordFill);
  if (_nisam_rec_unpack(&t.info, again.data(), packed.data(),
                        static_cast<uint32_t>(packed_length)) != packed_length)
    abort();
  if (values_of(&t, again.data()) != values) abort();
  if (check_against(&t, packed.data(), static_cast<uint32_t>(packed_length), again.data()) != 0)
    abort();
  return 0;
}

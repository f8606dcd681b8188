// Seeded random records (see tests/support/row_maker.h).
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "tests/support/row_maker.h"

#include <algorithm>
#include <cstring>

namespace wz_test {

namespace {

// Overwrites bytes in place, so the string must already reach at + width. With width 2, 300 is
// stored as 2C 01.
void put_le(std::string* s, size_t at, unsigned width, uint64_t v) {
  for (unsigned i = 0; i < width; i++, v >>= 8) (*s)[at + i] = static_cast<char>(v & 0xFF);
}

uint64_t get_le(const std::string& s, size_t at, unsigned width) {
  uint64_t v = 0;
  // Goes from the highest byte down: 2C 01 gives 1, then 1 * 256 + 44 = 300. The unsigned cast
  // keeps bytes from 80 up from being sign-extended.
  for (unsigned i = width; i-- > 0;) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

}  // namespace

// Fields are appended in table order, each at its full length, so offsets match those content()
// walks. The draws share one generator, so adding or reordering one changes the later values for a
// given seed.
std::string RowMaker::make() {
  blobs_.clear();
  std::string record;
  for (const isam_recinfo* f = info_->share->fields; f->type != FT_END; f++) {
    const uint32_t length = f->length;
    switch (f->type) {
      case FT_BLOB: {
        uint32_t roll = below(10), size;
        if (roll < 3)
          size = 0;
        else if (roll < 7)
          size = below(100);
        else if (roll < 9)
          size = below(5000);
        else
          size = below(max_blob_ + 1);
        // Keeps the size within what the length bytes can express: at most 255 for one byte and
        // 65535 for two, below the default blob limit of 70000.
        if (length < 4) size = static_cast<uint32_t>(std::min<uint64_t>(size, (1ull << (8 * length)) - 1));
        std::string data(size, '\0');
        for (char& c : data) c = static_cast<char>(gen_());
        // A deque does not move its elements on push_back, so data() pointers of earlier blobs
        // stay valid, even for short strings stored inside the object.
        blobs_.push_back(std::move(data));
        uint32_t ref = 0;
        if (nisam_blob_register(info_, reinterpret_cast<const uchar*>(blobs_.back().data()), size,
                                &ref))
          ref = 0;
        std::string field(length + ISAM_BLOB_SLOT, '\0');
        put_le(&field, 0, length, size);
        put_le(&field, length, ISAM_BLOB_SLOT, ref);
        record += field;
        continue;
      }
      case FT_END_SPACE:
      case FT_PRE_SPACE: {
        // Ranges from 0 to length, so all-space and completely filled fields both occur. With
        // length 5 and kept 2, a field is two letters and three spaces, or the reverse.
        uint32_t kept = below(length + 1);
        std::string letters(kept, 'a');
        for (char& c : letters) c = static_cast<char>('a' + below(26));
        std::string pad(length - kept, ' ');
        record += f->type == FT_END_SPACE ? letters + pad : pad + letters;
        continue;
      }
      case FT_SKIP_ZERO:
        if (below(3) == 0) {
          record += std::string(length, '\0');
          continue;
        }
        // The other two times in three, the field gets random bytes below.
        break;
      case FT_ALWAYS_ZERO:
        record += std::string(length, '\0');
        continue;
      default:
        break;
    }
    std::string field(length, '\0');
    for (char& c : field) c = static_cast<char>(gen_());
    record += field;
  }
  if (!record.empty() && record[0] == '\0') record[0] = 1;
  return record;
}

std::string RowMaker::content(const std::string& record) const {
  std::string out;
  size_t at = 0;
  for (const isam_recinfo* f = info_->share->fields; f->type != FT_END; f++) {
    const uint32_t length = f->length;
    if (f->type != FT_BLOB) {
      out += record.substr(at, length);
      at += length;
      continue;
    }
    uint32_t size = static_cast<uint32_t>(get_le(record, at, length));
    uint32_t ref = static_cast<uint32_t>(get_le(record, at + length, ISAM_BLOB_SLOT));
    // The length bytes are kept but the slot number is left out, so records with equal data
    // compare equal whatever their slots. A two-byte length with data "abc" yields 03 00 and then
    // "abc".
    out += record.substr(at, length);
    const uchar* data = nisam_blob_data(info_, ref, size);
    out += data ? std::string(reinterpret_cast<const char*>(data), size) : std::string("?");
    at += length + ISAM_BLOB_SLOT;
  }
  return out;
}

}  // namespace wz_test

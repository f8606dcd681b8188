// Blob fields of a record: their lengths from the length bytes, the sum
// stored in the handle's descriptors, and their bytes found through the
// slots.
#include <gtest/gtest.h>

#include <string>

#include "engine/blob.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "runtime/wz_byteorder.h"
#include "runtime/wz_sys.h"
#include "tests/engine/engine_fixture.h"

namespace {

using engine_test::EngineTest;

TEST(BlobLength, WidthsOneToFour) {
  const uchar bytes[] = {0x11, 0x22, 0x33, 0x44, 0x55};
  struct {
    uint32_t width;
    uint32_t length;
  } cases[] = {{0, 0}, {1, 0x11}, {2, 0x2211}, {3, 0x332211}, {4, 0x44332211}, {5, 0}};
  for (const auto& c : cases) EXPECT_EQ(_calc_blob_length(c.width, bytes), c.length) << c.width;
}

class BlobFields : public EngineTest {};

// Three blobs of length widths 1, 3 and 4 between normal fields: the total
// and each descriptor's length, then the bytes behind each slot.
TEST_F(BlobFields, LengthsAndBytesOfARecord) {
  create("fields n2 b1 n3 b3 b4");  // 2 + 5 + 3 + 7 + 8 = 25 bytes
  isam_info* info = nisam_open(table().c_str(), ISAM_MODE_READ_WRITE, 0);
  ASSERT_NE(info, nullptr) << wz_errno;
  ASSERT_EQ(info->share->base.record_length, 25u);
  ASSERT_EQ(info->share->base.blobs, 3u);
  std::string first(200, 'f'), third(70000, 't');
  uint32_t first_ref = 0, third_ref = 0;
  ASSERT_EQ(
      nisam_blob_register(info, reinterpret_cast<const uchar*>(first.data()), 200, &first_ref), 0);
  ASSERT_EQ(
      nisam_blob_register(info, reinterpret_cast<const uchar*>(third.data()), 70000, &third_ref),
      0);
  uchar record[25] = {};
  wz_store_le1(record + 2, 200);
  wz_store_le4(record + 3, first_ref);
  wz_store_le(record + 10, 3, 0);  // an empty blob: reference 0
  wz_store_le4(record + 17, 70000);
  wz_store_le4(record + 21, third_ref);

  EXPECT_EQ(_calc_total_blob_length(info, record), 70200u);
  EXPECT_EQ(info->blobs[0].length, 200u);
  EXPECT_EQ(info->blobs[1].length, 0u);
  EXPECT_EQ(info->blobs[2].length, 70000u);
  EXPECT_EQ(info->share->blobs[0].length, 0u);  // the share's template stays
  EXPECT_EQ(_nisam_blob_bytes(info, record, info->blobs[0]),
            reinterpret_cast<const uchar*>(first.data()));
  EXPECT_NE(_nisam_blob_bytes(info, record, info->blobs[1]), nullptr);
  EXPECT_EQ(_nisam_blob_bytes(info, record, info->blobs[2]),
            reinterpret_cast<const uchar*>(third.data()));

  // A length byte asking for more than was registered is refused.
  wz_store_le1(record + 2, 201);
  _calc_total_blob_length(info, record);
  wz_errno = 0;
  EXPECT_EQ(_nisam_blob_bytes(info, record, info->blobs[0]), nullptr);
  EXPECT_EQ(wz_errno, ISAM_E_BAD_ARGUMENT);
  EXPECT_EQ(nisam_close(info), 0);
}

}  // namespace

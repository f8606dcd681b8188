// Blob references: what a record's 4-byte blob slot holds, and how long a
// reference lives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/blob.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "tests/engine/engine_fixture.h"

namespace {

using engine_test::EngineTest;

class BlobRefs : public EngineTest {
 protected:
  void SetUp() override {
    create("fields n4 b2 b3");
    info_ = nisam_open(table().c_str(), ISAM_MODE_READ_WRITE, 0);
    ASSERT_NE(info_, nullptr);
    other_ = nisam_open(table().c_str(), ISAM_MODE_READ_WRITE, 0);
    ASSERT_NE(other_, nullptr);
  }
  void TearDown() override {
    if (info_) nisam_close(info_);
    if (other_) nisam_close(other_);
  }
  uint32_t reg(const std::string& bytes) {
    uint32_t ref = 0xDEAD;
    EXPECT_EQ(nisam_blob_register(info_, reinterpret_cast<const uchar*>(bytes.data()),
                                  static_cast<uint32_t>(bytes.size()), &ref),
              0);
    return ref;
  }
  bool refused(const isam_info* info, uint32_t ref, uint32_t length) {
    wz_errno = 0;
    return nisam_blob_data(info, ref, length) == nullptr && wz_errno == ISAM_E_BAD_ARGUMENT;
  }

  isam_info* info_ = nullptr;
  isam_info* other_ = nullptr;
};

TEST_F(BlobRefs, RegisteredBuffersResolveUntilReleased) {
  std::string first = "first blob", second = "second";
  uint32_t a = reg(first), b = reg(second);
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(nisam_blob_data(info_, a, 10), reinterpret_cast<const uchar*>(first.data()));
  EXPECT_EQ(nisam_blob_data(info_, b, 3), reinterpret_cast<const uchar*>(second.data()));
  // Asking for more bytes than were registered, another handle, or a
  // made-up reference.
  EXPECT_TRUE(refused(info_, b, 7));
  EXPECT_TRUE(refused(other_, a, 1));
  EXPECT_TRUE(refused(info_, b + 1, 1));
  EXPECT_TRUE(refused(info_, 0, 1));
  // Nothing registered: 0 means no data.
  EXPECT_EQ(reg(""), 0u);
  EXPECT_NE(nisam_blob_data(info_, 0, 0), nullptr);

  nisam_blob_release(info_);
  EXPECT_TRUE(refused(info_, a, 1));
  EXPECT_TRUE(refused(info_, b, 1));
  // A new reference after the release is not mistaken for an old one.
  uint32_t c = reg(second);
  EXPECT_NE(c, a);
  EXPECT_TRUE(refused(info_, a, 1));
  EXPECT_NE(nisam_blob_data(info_, c, 6), nullptr);
}

TEST_F(BlobRefs, ARowReadEndsTheReferencesBeforeIt) {
  std::string written = "written";
  uint32_t mine = reg(written);
  _nisam_blob_new_read(info_);
  EXPECT_TRUE(refused(info_, mine, 1));
  uint32_t read_ref = 0;
  ASSERT_EQ(_nisam_blob_add(info_, info_->row_buffer, 4, &read_ref), 0);
  EXPECT_EQ(nisam_blob_data(info_, read_ref, 4), info_->row_buffer);
  _nisam_blob_new_read(info_);
  EXPECT_TRUE(refused(info_, read_ref, 4));
}

// The table starts with room for the table's blob fields; more
// registrations grow it, and the old references stay good.
TEST_F(BlobRefs, ManyReferences) {
  EXPECT_EQ(info_->blob_refs.capacity, 2u);
  std::vector<std::string> blobs;
  for (int i = 0; i < 300; i++) blobs.push_back("blob " + std::to_string(i));
  std::vector<uint32_t> refs;
  for (const std::string& b : blobs) refs.push_back(reg(b));
  for (size_t i = 0; i < blobs.size(); i++)
    EXPECT_EQ(nisam_blob_data(info_, refs[i], static_cast<uint32_t>(blobs[i].size())),
              reinterpret_cast<const uchar*>(blobs[i].data()));
  EXPECT_TRUE(info_->blob_refs.heap);
}

// Epochs wrap after 65535 releases; a reference stays refused for the
// whole cycle in between.
TEST_F(BlobRefs, EpochsWrap) {
  std::string bytes = "x";
  uint32_t old = reg(bytes);
  for (int i = 0; i < 65534; i++) {
    nisam_blob_release(info_);
    ASSERT_TRUE(refused(info_, old, 1)) << i;
  }
  nisam_blob_release(info_);
  EXPECT_EQ(info_->blob_refs.epoch, old >> 16);
}

}  // namespace

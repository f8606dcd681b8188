// Tables whose indexes the engine fills by key insertion, read back by the
// test-side walker (tests/support/key_tree.h), which knows nothing of the
// engine's code: keys are built from records by _nisam_make_key with the
// record's row number as data pointer, inserted with _nisam_ck_write, and
// the whole index file is then checked from its bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/key_format.h"
#include "engine/key_insert.h"
#include "engine/keypage_format.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/key_tree.h"
#include "tests/support/test_support.h"

namespace engine_test {

class InsertTable : public EngineTest {
 protected:
  void TearDown() override { close(); }
  void close() {
    if (info_) {
      EXPECT_EQ(nisam_close(info_), 0);
    }
    info_ = nullptr;
  }
  void open() {
    close();
    info_ = nisam_open(table().c_str(), ISAM_MODE_READ_WRITE, 0);
    ASSERT_NE(info_, nullptr) << wz_errno;
    share_ = info_->share;
    layouts_.clear();
    for (uint32_t k = 0; k < share_->base.keys; k++)
      layouts_.push_back(wz_test::key_layout(share_, k));
  }
  // A new table of the description, opened.
  void make(const std::string& description) {
    close();
    std::remove(index_file().c_str());
    std::remove(data_file().c_str());
    create(description);
    open();
  }

  isam_keydef* keydef(uint32_t k) { return &share_->keydefs[k]; }
  wz_off_t position(uint32_t row) const {
    return static_cast<wz_off_t>(row) * share_->base.record_length;
  }
  // The expanded key of index k of a record stored as row `row`.
  std::string key_of(uint32_t k, const std::string& record, uint32_t row) {
    uchar key[ISAM_MAX_KEY_BUFFER];
    uint32_t length = _nisam_make_key(info_, k, key, reinterpret_cast<const uchar*>(record.data()),
                                      position(row));
    return std::string(reinterpret_cast<const char*>(key), length);
  }
  int insert(uint32_t k, const std::string& record, uint32_t row) {
    std::string key = key_of(k, record, row);
    return _nisam_ck_write(info_, k, reinterpret_cast<const uchar*>(key.data()));
  }
  // The key as the walker gives it back.
  wz_test::TreeKey tree_key(uint32_t k, const std::string& record, uint32_t row) const {
    return {wz_test::key_from_record(layouts_[k], reinterpret_cast<const uchar*>(record.data())),
            row};
  }

  std::string image() const { return wz_test::read_file(index_file()); }
  std::string page_image(wz_off_t pos, uint32_t k = 0) const {
    return image().substr(static_cast<size_t>(pos), keydef_length(k));
  }
  uint32_t keydef_length(uint32_t k) const { return share_->keydefs[k].block_length; }
  // The used bytes of a page.
  std::string used_bytes(wz_off_t pos, uint32_t k = 0) const {
    std::string page = page_image(pos, k);
    size_t used = (static_cast<unsigned char>(page[0]) | static_cast<unsigned char>(page[1]) << 8) &
                  ISAM_PAGE_USED_MASK;
    return page.substr(0, used);
  }

  // The whole key area as the walker reads it from the file, with the
  // roots, free chains and length of the state in memory (the engine
  // writes pages through, the state at the end of a locked call).
  wz_test::IndexFileCheck check_file() const {
    std::vector<uint32_t> roots, frees;
    for (uint32_t k = 0; k < share_->base.keys; k++) {
      roots.push_back(share_->state.key_root[k]);
      frees.push_back(share_->state.key_free[k]);
    }
    return wz_test::check_index_file(layouts_, image(), roots, frees,
                                     share_->state.key_file_length);
  }

  isam_info* info_ = nullptr;
  isam_share* share_ = nullptr;
  std::vector<wz_test::KeyLayout> layouts_;
};

// A table with one index of fixed-length keys: one binary segment holding
// a record's first `field` bytes.  The record of value v starts with v in
// six digits, so a page reads back as the values of its keys.
class FixedKeyTable : public InsertTable {
 protected:
  void make_fixed_keys(uint32_t field) {
    make("fields n" + std::to_string(field) + "; key 2@f0");
    kl_ = keydef(0)->key_length;
    cpb_ = share_->base.child_pointer_bytes;
  }
  // The record of value v: its number in six digits, then filler.
  std::string record(int v) const {
    char digits[16];
    snprintf(digits, sizeof digits, "%06d", v);
    std::string r(share_->base.record_length, '.');
    r.replace(0, 6, digits);
    return r;
  }
  int put(int v) { return insert(0, record(v), static_cast<uint32_t>(v)); }

  struct Page {
    bool node = false;
    std::vector<int> keys;  // the values, in page order
    std::vector<uint64_t> children;
  };
  // A page read from the file by the layout.
  Page page(uint64_t pos) const {
    std::string bytes = used_bytes(static_cast<wz_off_t>(pos));
    Page p;
    p.node = static_cast<unsigned char>(bytes[1]) & 0x80;
    uint32_t w = p.node ? cpb_ : 0;
    size_t at = 2;
    auto child = [&] {
      p.children.push_back(get_le(bytes, at, w) * 512);
      at += w;
    };
    if (p.node) child();
    while (at < bytes.size()) {
      p.keys.push_back(std::stoi(bytes.substr(at, 6)));
      at += kl_;
      if (p.node) child();
    }
    return p;
  }
  uint64_t root() const { return share_->state.key_root[0]; }
  // Damages a node root so that its first child is the root itself, and
  // opens the table again.
  void point_root_at_itself() {
    const uint64_t top = root();
    std::string root_page = page_image(static_cast<wz_off_t>(top));
    put_le(&root_page, 2, cpb_, top / 512);
    close();
    std::string file = image();
    file.replace(static_cast<size_t>(top), root_page.size(), root_page);
    wz_test::write_file(index_file(), file);
    open();
  }

  uint32_t kl_ = 0, cpb_ = 0;
};

}  // namespace engine_test

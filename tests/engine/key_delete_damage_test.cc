// Key deletion on damaged trees of packed keys, written page by page from
// the layout: what the deletion reads before it changes a page (a count
// above its segment, a neighbour about to be joined, a page's first key, a
// key about to be re-encoded) is checked, and a page that does not pass
// gives 126 with the pages of that step as they were, never an overrun or
// a damaged page written as a success.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/key_delete.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "tests/engine/insert_fixture.h"

namespace {

using engine_test::InsertTable;
using engine_test::le_bytes;

// Damaged trees of prefix- and space-packed keys (one binary segment of
// up to 127 bytes, 4-byte data pointers), written page by page from the
// layout: a key stored whole is its count, its value and its data pointer;
// a node page begins with a child pointer (page position / 512).
class DamagedPackedDelete : public InsertTable {
 protected:
  static constexpr const char* kTable = "fields n127; key packed 2@f0s";
  void SetUp() override {
    make(kTable);
    ASSERT_EQ(layouts_[0].data_pointer_bytes, 4u);
    ASSERT_EQ(keydef_length(0), 1024u);
    cpb_ = share_->base.child_pointer_bytes;
    key_start_ = share_->base.key_start;
  }
  // A new table holding `pages` (stored keys; node or leaf) at page(0),
  // page(1), ...; the last one is the root.
  void install(const std::vector<std::pair<std::string, bool>>& pages) {
    make(kTable);
    wz_test::BuiltTree tree;
    for (const auto& [body, node] : pages) {
      std::string bytes = le_bytes((2 + body.size()) | (node ? 0x8000 : 0), 2) + body;
      bytes.resize(1024, '\0');
      tree.pages.push_back({page(tree.pages.size()), bytes});
    }
    tree.root = static_cast<uint32_t>(tree.pages.back().pos);
    tree.end = tree.pages.back().pos + 1024;
    close();
    wz_test::install_tree(index_file(), 0, tree);
    open();
  }
  uint64_t page(size_t i) const { return key_start_ + 1024 * i; }
  std::string child(size_t i) const { return le_bytes(page(i) / 512, cpb_); }
  static std::string whole(const std::string& text, uint32_t row) {
    return std::string(1, static_cast<char>(text.size())) + text + le_bytes(row, 4);
  }
  int remove(const std::string& text, uint32_t row) {
    std::string key = key_of(0, text + std::string(127 - text.size(), ' '), row);
    return _nisam_ck_delete(info_, 0, reinterpret_cast<const uchar*>(key.data()));
  }
  // A delete refused as damage: the pages `unchanged` as in `before`, no
  // page freed.
  void expect_refused(int result, const std::string& before, const std::vector<size_t>& unchanged) {
    EXPECT_EQ(result, -1);
    EXPECT_EQ(wz_errno, ISAM_E_INDEX_CRASHED);
    std::string after = image();
    for (size_t i : unchanged)
      EXPECT_TRUE(after.substr(static_cast<size_t>(page(i)), 1024) ==
                  before.substr(static_cast<size_t>(page(i)), 1024))
          << "page " << i;
    EXPECT_EQ(share_->state.key_free[0], ISAM_NO_LINK);
  }
  uint32_t cpb_ = 0;
  uint64_t key_start_ = 0;
};

// A count above the segment's length is read as 0 by the page decoder, and
// the removal of the key that holds it must read it the same way.  "a"/2
// keeps 1 byte of "a"/1 and has a count of 200: when the key after it
// claims 7 more of its bytes, it has none (126, nothing written); when the
// key after it is equal to it, that key takes over its head.
TEST_F(DamagedPackedDelete, ACountAboveTheSegmentReadsAsNoBytes) {
  struct Case {
    const char* what;
    std::string next;                    // the stored key after "a"/2
    int result;                          // of deleting "a"/2
    std::vector<std::string> remaining;  // texts after a delete that succeeds
  };
  const std::vector<Case> cases = {
      {"next keeps 8 bytes", std::string("\x88\x02", 2) + "xy" + le_bytes(3, 4), -1, {}},
      {"next is equal", std::string("\x80", 1) + le_bytes(3, 4), 0, {"a", "a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    install({{whole("a", 1) + std::string("\x81\xC8", 2) + le_bytes(2, 4) + c.next, false}});
    std::string before = image();
    int result = remove("a", 2);
    if (c.result < 0) {
      expect_refused(result, before, {0});
      continue;
    }
    EXPECT_EQ(result, 0);
    wz_test::IndexFileCheck check = check_file();
    ASSERT_EQ(check.error, "");
    std::vector<std::string> texts;
    std::vector<uint32_t> rows;
    for (const wz_test::TreeKey& k : check.trees[0].keys) {
      texts.push_back(k.segments.substr(1));
      rows.push_back(k.data_pointer);
    }
    EXPECT_EQ(texts, c.remaining);
    EXPECT_EQ(rows, (std::vector<uint32_t>{1, 3}));
  }
}

// A right neighbour read for a join is checked before its keys are joined
// (its first key re-encoded against the separator, the others carried
// over): a key of it that does not decode within its used bytes, or a
// first key that refers to a key before it, is 126 with the father and
// the neighbour as they were.  A root over a leaf of "a"/1 "b"/2, the
// separator "c"/3 and the damaged neighbour; deleting "a"/1 leaves the
// first leaf under half a block.
TEST_F(DamagedPackedDelete, ADamagedRightNeighbourIsNotJoined) {
  struct Case {
    const char* what;
    std::string keys;  // the neighbour's stored keys
  };
  const std::vector<Case> cases = {
      {"first key longer than the page", std::string("\x0A", 1) + "d"},
      {"first key refers to a key before it", std::string("\x81\x01", 2) + "d" + le_bytes(4, 4)},
      {"second key longer than the page", whole("d", 4) + std::string("\x0A", 1) + "e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    install({{whole("a", 1) + whole("b", 2), false},
             {c.keys, false},
             {child(0) + whole("c", 3) + child(1), true}});
    std::string before = image();
    share_->balance_turn = 0;
    expect_refused(remove("a", 1), before, {1, 2});
    EXPECT_EQ(share_->state.key_root[0], page(2));
  }
}

// A page's first key is stored whole.  A root whose first key (a
// separator) and the key after it both keep 5 bytes of a key before them
// is damaged, and a delete that mends an underflow under it must not carry
// the second one to the front still referring back (after a merge), nor
// re-encode it against nothing when the new separator goes first (after a
// share-out): 126, root and neighbour as they were.  The first leaf holds
// two empty values; its neighbour eight keys of 120 bytes (the join fits
// one page) or of 121 bytes (it does not).
TEST_F(DamagedPackedDelete, AFirstKeyReferringBackIs126) {
  for (size_t length : {120u, 121u}) {
    SCOPED_TRACE(length);
    std::string neighbour;
    for (char letter = 'b'; letter <= 'i'; letter++)
      neighbour += whole(std::string(length, letter), static_cast<uint32_t>(letter));
    install({{whole("", 1) + whole("", 2), false},
             {neighbour, false},
             {whole("z", 12), false},
             {child(0) + std::string("\x85\x01x", 3) + le_bytes(10, 4) + child(1) +
                  std::string("\x85\x01y", 3) + le_bytes(11, 4) + child(2),
              true}});
    std::string before = image();
    expect_refused(remove("", 1), before, {1, 3});
  }
}

// A key put into a father page re-encodes the key after it, which no
// search has read: that key must decode within the page.  A root whose
// last key claims ten bytes of which one is there; the key put before it
// is the predecessor of a deleted root key ("b"/2 for "c"/3), or the new
// separator of a share-out (the first leaf's two empty values and eight
// keys of 122 bytes do not fit one page): 126, and the root and the
// neighbour as they were.
TEST_F(DamagedPackedDelete, AKeyPutBeforeADamagedKeyIs126) {
  const std::string damaged = std::string("\x0A", 1) + "z";
  std::string long_keys;
  for (char letter = 'b'; letter <= 'i'; letter++)
    long_keys += whole(std::string(122, letter), static_cast<uint32_t>(letter));
  struct Case {
    const char* what;
    std::string left, right, separator, removed;
    uint32_t row;
    std::vector<size_t> unchanged;
  };
  const std::vector<Case> cases = {
      {"predecessor", whole("a", 1) + whole("b", 2), whole("d", 4), whole("c", 3), "c", 3,
       {0, 1, 2}},
      {"new separator", whole("", 1) + whole("", 2), long_keys, whole("a", 3), "", 1, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    install({{c.left, false},
             {c.right, false},
             {child(0) + c.separator + child(1) + damaged, true}});
    std::string before = image();
    expect_refused(remove(c.removed, c.row), before, c.unchanged);
  }
}

}  // namespace

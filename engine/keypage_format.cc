// The key-page codec (layout in engine/keypage_format.h).
//
// Pointer widths come from a header that open has checked (child pointers
// 1 to 3 bytes, data pointers 2 to 4); the storing operations store nothing
// for a width outside those, the reading ones give their "none".
#include "engine/keypage_format.h"

#include <cstring>

#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "runtime/wz_byteorder.h"
#include "runtime/wz_sys.h"

namespace {

constexpr size_t kUsed = 0;
// The link shares offset 0 with the used length, so linking a page into the free chain overwrites
// its header and the two bytes after it. A freed page's first bytes must not be read as a used
// length.
constexpr size_t kFreeLink = 0;

constexpr uint32_t kMinChildWidth = 1;
constexpr uint32_t kMaxChildWidth = 3;
constexpr uint32_t kMinDataWidth = 2;
constexpr uint32_t kMaxDataWidth = 4;

// Either option makes a data pointer a plain file position. Loading and storing both ask here, so
// they agree on the unit.
bool fixed_rows(const isam_share* share) {
  return !(share->base.options & (ISAM_OPT_DYNAMIC_ROWS | ISAM_OPT_COMPRESSED));
}

}  // namespace

uint32_t isam_page_used(const uchar* page) {
  return wz_load_le2(page + kUsed) & ISAM_PAGE_USED_MASK;
}

bool isam_page_is_node(const uchar* page) { return wz_load_le2(page + kUsed) & ISAM_PAGE_NODE; }

// The mask keeps an oversized length from setting the node bit, but shortens it: 32768 would be
// stored as 0. A node page with 300 bytes used stores 0x812C.
void isam_page_set_header(uchar* page, uint32_t used, bool node) {
  wz_store_le2(page + kUsed, (used & ISAM_PAGE_USED_MASK) | (node ? ISAM_PAGE_NODE : 0));
}

uint32_t isam_page_child_width(const isam_share* share, const uchar* page) {
  return isam_page_is_node(page) ? share->base.child_pointer_bytes : 0;
}

uchar* isam_page_first_key(uchar* page, uint32_t child_width) {
  return page + ISAM_PAGE_HEADER_LENGTH + child_width;
}

uchar* isam_page_used_end(uchar* page) { return page + isam_page_used(page); }

// A used length of 2, the header alone, is refused here, though the cursor accepts it on a leaf.
// Room for child 0 is not tested; isam_page_cursor_start does that.
bool isam_page_is_sound(const uchar* page, uint32_t block_length) {
  uint32_t used = isam_page_used(page);
  return used > ISAM_PAGE_HEADER_LENGTH && used <= block_length;
}

bool isam_page_pos_on_grid(const isam_share* share, wz_off_t pos) {
  // key_start comes from the file: a damaged one must not put pages over
  // the header (state, base and definitions).
  wz_off_t start = share->base.key_start;
  return pos >= start && pos >= share->state.header.header_length &&
         (pos - start) % nisam_block_size == 0;
}

bool isam_page_pos_is_sound(const isam_share* share, uint32_t block_length, wz_off_t pos) {
  // The grid test covers only where the page starts. One that ends exactly at key_file_length
  // passes.
  return isam_page_pos_on_grid(share, pos) &&
         pos + static_cast<wz_off_t>(block_length) <= share->state.key_file_length;
}

uint32_t isam_free_link_decode(const uchar* page) { return wz_load_le4(page + kFreeLink); }

void isam_free_link_encode(uchar* page, uint32_t link) { wz_store_le4(page + kFreeLink, link); }

// Reads backwards from the end of the pointer: with width 2, bytes 03 01 give 259, position
// 132608. The cast precedes the multiplication because 0xFFFFFF x 512 exceeds 32 bits.
wz_off_t _nisam_kpos(uint32_t width, const uchar* after) {
  if (width < kMinChildWidth || width > kMaxChildWidth) return ISAM_NO_POS;
  return static_cast<wz_off_t>(wz_load_le(after - width, width)) * ISAM_CHILD_POINTER_UNIT;
}

// pos must be a multiple of 512, as the division drops any remainder: 1300 is stored as 2 and
// reads back as 1024.
void _nisam_kpointer(const isam_info* info, uchar* to, wz_off_t pos) {
  uint32_t width = info->share->base.child_pointer_bytes;
  if (width < kMinChildWidth || width > kMaxChildWidth) return;
  wz_store_le(to, width,
              static_cast<uint32_t>(static_cast<uint64_t>(pos) / ISAM_CHILD_POINTER_UNIT));
}

wz_off_t _nisam_dpos(const isam_info* info, uint32_t child_width, const uchar* after) {
  const isam_share* share = info->share;
  uint32_t width = share->active_pointer_bytes;
  if (width < kMinDataWidth || width > kMaxDataWidth) return 0;
  // With a 2-byte child pointer and a 3-byte data pointer, this reads the bytes from after - 5 up
  // to after - 2. For fixed rows of 100 bytes, pointer 7 then gives position 700.
  wz_off_t pointer = wz_load_le(after - child_width - width, width);
  return fixed_rows(share) ? pointer * share->base.record_length : pointer;
}

void _nisam_dpointer(const isam_info* info, uchar* to, wz_off_t pos) {
  const isam_share* share = info->share;
  uint32_t width = share->active_pointer_bytes;
  if (width < kMinDataWidth || width > kMaxDataWidth) return;
  uint64_t pointer = static_cast<uint64_t>(pos);
  // A position inside a row rounds down to that row's number.
  if (fixed_rows(share)) pointer /= share->base.record_length;
  wz_store_le(to, width, static_cast<uint32_t>(pointer));
}

namespace {

// Leaves cursor->at alone and returns false, so a caller can record the fault and stop in one
// statement.
bool cursor_refuse(isam_page_cursor* cursor, key_page_fault fault, const uchar* where) {
  wz_errno = ISAM_E_INDEX_CRASHED;
  cursor->fault = fault;
  cursor->fault_offset = static_cast<uint32_t>(where - cursor->page);
  return false;
}

}  // namespace

bool isam_page_cursor_start(isam_page_cursor* cursor, const isam_info* info,
                            isam_keydef* keydef, uchar* page, uchar* key_buffer) {
  *cursor = isam_page_cursor{};
  cursor->info = info;
  cursor->keydef = keydef;
  cursor->page = page;
  cursor->key = key_buffer;
  cursor->child_width = isam_page_child_width(info->share, page);
  cursor->data_pos = ISAM_NO_POS;
  cursor->child = ISAM_NO_POS;
  memset(key_buffer, 0, info->share->base.max_key_length);
  const uint32_t used = isam_page_used(page);
  cursor->end = page + used;
  cursor->at = isam_page_first_key(page, cursor->child_width);
  // Tested first, so that from here on a bound of cursor->end also keeps reads inside the block.
  if (used > keydef->block_length)
    return cursor_refuse(cursor, key_page_fault::kUsedPastBlock, cursor->end);
  // Equality passes: with 3-byte child pointers a used length of 5 holds child 0 and no keys,
  // while 4 is refused before child 0 is read.
  if (cursor->at > cursor->end)
    return cursor_refuse(cursor, key_page_fault::kUsedTooShort, cursor->end);
  if (cursor->child_width) {
    cursor->child = _nisam_kpos(cursor->child_width, cursor->at);
    cursor->child_at = cursor->at - cursor->child_width;
  }
  return true;
}

bool isam_page_cursor_next(isam_page_cursor* cursor) {
  if (cursor->at >= cursor->end) return false;
  uchar* from = cursor->at;
  // get_key advances a copy, so a refused key leaves the cursor at its start. The key buffer still
  // holds the previous key, whose bytes a packed key may reuse; callers must not alter it between
  // calls.
  uint32_t length =
      cursor->keydef->get_key(cursor->keydef, cursor->child_width, &from, cursor->end, cursor->key);
  if (length == 0) return cursor_refuse(cursor, key_page_fault::kBadKey, cursor->at);
  cursor->at = from;
  cursor->key_length = length;
  cursor->data_pos = _nisam_dpos(cursor->info, cursor->child_width, from);
  cursor->data_at = from - cursor->child_width - cursor->info->share->active_pointer_bytes;
  if (cursor->child_width) {
    cursor->child = _nisam_kpos(cursor->child_width, from);
    cursor->child_at = from - cursor->child_width;
  }
  return true;
}

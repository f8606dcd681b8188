// Internal to the engine; programs reach it through engine/nisam_maint.h.
// Key pages and the pointers they hold, on disk.
//
// Each index is a B-tree of pages of its block_length (isam_keydef), in the
// index file from base.key_start on.  All integers little-endian.
//
// Page:
//   0   2  bits 0-14: used length of the page, these two bytes included;
//          bit 15 (0x8000): node page
//   2   .  entries.  Leaf: key, key, ...  Node: child 0, key 1, child 1,
//          ..., key n, child n; the child before a key leads to the keys
//          that sort before it, the last child to those after the last key.
//          A key is its key bytes (fixed or packed, see the key format)
//          followed by its data pointer.
//   used   not used, contents undefined
//
// Child pointer: 1 to 3 bytes (base.child_pointer_bytes; taken as 0 on a
// leaf), the page position divided by 512.
//
// Data pointer: 2 to 4 bytes (the share's active_pointer_bytes; 3 bytes
// hold the low three bytes): for fixed-length rows (table options without
// dynamic rows or compression) the row number, data-file position divided
// by record_length; otherwise the data-file position itself.
//
// Free page: a page taken out of an index heads that index's chain of free
// pages (state.key_free[k], all ones when empty):
//   0   4  position of the next free page, all ones for none
//   4   .  left as it was
//
// Where pages lie: at key_start + i x nisam_block_size, never inside the
// header (before header_length), ending at or before
// state.key_file_length (the end of the last page in use or free).  The
// index file grows by whole pages at key_file_length while the new end
// stays within base.max_key_file_length.
//
// A page read from the file is checked here before anyone walks it: its
// used length must lie above the 2-byte header and within block_length.
//
// A page cursor walks one page's entries in order: child 0 on a node page,
// then each key expanded (engine/key_format.h) with its data position and,
// on a node page, the child after it, never reading at or past the used
// end.  Whatever it refuses it names (key_page_fault) with the offset in
// the page where it stopped, beside 126, so that a checker can tell its
// message without decoding the page again.
//
// Built by: engine/keypage_format.cc.  Tested by: tests/engine/keypage_test.cc,
// tests/engine/search_test.cc, fuzz/page_cursor_fuzz.cc.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/nisam.h"
#include "engine/nisam_records.h"

inline constexpr uint32_t ISAM_PAGE_HEADER_LENGTH = 2;
// Longest key page: the page's used length is a 15-bit field.
inline constexpr uint32_t ISAM_MAX_BLOCK_LENGTH = 31744;
inline constexpr uint32_t ISAM_PAGE_NODE = 0x8000;
inline constexpr uint32_t ISAM_PAGE_USED_MASK = 0x7FFF;
// Child pointers count pages in these units.
inline constexpr uint32_t ISAM_CHILD_POINTER_UNIT = 512;
inline constexpr size_t ISAM_FREE_LINK_LENGTH = 4;

// The page header.
uint32_t isam_page_used(const uchar* page);
bool isam_page_is_node(const uchar* page);
void isam_page_set_header(uchar* page, uint32_t used, bool node);
// The child-pointer width of this page: base.child_pointer_bytes on a node
// page, 0 on a leaf.
uint32_t isam_page_child_width(const isam_share* share, const uchar* page);

// Where a page's keys begin (after the header and, on a node page, child
// 0) and where its used bytes end.
uchar* isam_page_first_key(uchar* page, uint32_t child_width);
uchar* isam_page_used_end(uchar* page);

// True when a page read from the file has a used length above its header
// and at most block_length.
bool isam_page_is_sound(const uchar* page, uint32_t block_length);
// True when pos lies on the page grid from base.key_start, past the end of
// the header.
bool isam_page_pos_on_grid(const isam_share* share, wz_off_t pos);
// True when a page of block_length bytes at pos lies on the page grid from
// base.key_start and ends within state.key_file_length.
bool isam_page_pos_is_sound(const isam_share* share, uint32_t block_length, wz_off_t pos);

// The link of a free page.
uint32_t isam_free_link_decode(const uchar* page);
void isam_free_link_encode(uchar* page, uint32_t link);

// The page position of the child pointer of `width` bytes that ends at
// `after`; -1 for a width other than 1, 2 or 3 (so a leaf's 0 gives -1).
wz_off_t _nisam_kpos(uint32_t width, const uchar* after);
// Stores the child pointer of page position pos (base.child_pointer_bytes
// wide) at to.
void _nisam_kpointer(const isam_info* info, uchar* to, wz_off_t pos);
// The data-file position of the data pointer that ends child_width bytes
// before `after` (the child pointer behind it on a node page); 0 for a
// data-pointer width other than 2, 3 or 4.
wz_off_t _nisam_dpos(const isam_info* info, uint32_t child_width, const uchar* after);
// Stores the data pointer of data-file position pos (active_pointer_bytes
// wide) at to.
void _nisam_dpointer(const isam_info* info, uchar* to, wz_off_t pos);

// Why a page cursor stopped short of the page's used end.
enum class key_page_fault : uint8_t {
  kNone = 0,
  kUsedTooShort,   // the used length does not cover the header (and child 0
                   // on a node page)
  kUsedPastBlock,  // the used length is above the index's page length
  kBadKey,         // a key that does not decode inside the used part
};

// A walk over the entries of one key page.  The page and the key buffer
// are the caller's; the cursor reads the page only below its used end.
struct isam_page_cursor {
  const isam_info* info;
  isam_keydef* keydef;
  uchar* page;
  uchar* end;             // the page's used end
  uint32_t child_width;   // 0 on a leaf
  uchar* at;              // the next key's stored form (the used end after the last)
  // The key last read (before the first: none, and the page's child 0):
  uchar* key;             // expanded, then its data pointer and (node pages) child
                          // pointer: the caller's buffer of base.max_key_length
                          // bytes (as each of the handle's key buffers is)
  uint32_t key_length;    // its length, data pointer included
  wz_off_t data_pos;      // the data-file position of its row
  uchar* data_at;         // its data pointer's bytes in the page
  wz_off_t child;         // the page after it (child 0 before the first key);
                          // ISAM_NO_POS on a leaf
  uchar* child_at;        // that child pointer's bytes in the page; null on a leaf
  key_page_fault fault;   // why the walk stopped short, kNone when it did not
  uint32_t fault_offset;  // the offset in the page where it stopped
};

// Starts a walk over `page`, a page of the index keydef (one of the share's
// key definitions) read into a buffer of at least its block_length bytes.
// The key buffer is cleared (a damaged first key that claims bytes of a
// previous key takes zeros).  A page that holds its header (and child 0)
// alone is walked without keys.  False with 126 when the used length is
// refused: kUsedTooShort, kUsedPastBlock (fault_offset the used length).
bool isam_page_cursor_start(isam_page_cursor* cursor, const isam_info* info,
                            isam_keydef* keydef, uchar* page, uchar* key_buffer);
// Reads the next key: true with key, key_length, data_pos, data_at and,
// on a node page, child and child_at.  False at the used end (fault kNone,
// at == end), or with 126 for a key that does not decode before it
// (kBadKey, fault_offset the key's offset; the cursor stays there).
bool isam_page_cursor_next(isam_page_cursor* cursor);

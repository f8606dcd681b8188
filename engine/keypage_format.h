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
// Built by: engine/CMakeLists.txt.  Tested by: tests/engine/keypage_test.cc,
// tests/engine/search_test.cc.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/nisam.h"

inline constexpr uint32_t ISAM_PAGE_HEADER_LENGTH = 2;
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

// Internal to the engine; programs reach it through engine/nisam_maint.h.
// Key pages through the key cache: reading, writing, freeing and
// allocating them (layout and pointer codecs in engine/keypage_format.h).
// keydef is one of the share's keydefs; page positions are file positions.
//
// Built by: engine/keypage.cc.  Tested by: tests/engine/keypage_test.cc,
// tests/engine/table_lock_test.cc.
#pragma once

#include <cstdint>

#include "engine/nisam.h"
#include "runtime/wz_keycache.h"

// Reads the page at pos into buffer (block_length bytes) through the key
// cache and returns buffer; return_buffer is accepted and ignored (the
// cache always copies).  Reading into the handle's page_buffer sets
// page_not_buffered and update bit 0x200 (another buffer clears the bit).
// A position off the page grid or past key_file_length, a failed read or a
// used length not above the 2-byte header or above block_length: null,
// last_page -1 and wz_errno 126.  Otherwise last_page := pos.
uchar* _nisam_fetch_keypage(isam_info* info, isam_keydef* keydef, wz_off_t pos, uchar* buffer,
                            int return_buffer);
// As _nisam_fetch_keypage, but takes the page's contents as they are (the
// position is checked, the used length is not): for a checker that names
// what is wrong with a page itself, through the page cursor.
uchar* _nisam_read_keypage(isam_info* info, isam_keydef* keydef, wz_off_t pos, uchar* buffer);
// A key page read where it lies in the key cache, for a search that only
// reads it: the cache's block stays pinned to the page until end() or the
// end of the loan's scope, and no pointer into the page may be kept past
// that.  A page that is to be changed is fetched into a buffer of its own
// with _nisam_fetch_keypage instead.
class isam_page_loan {
 public:
  isam_page_loan() = default;
  ~isam_page_loan() { end(); }
  isam_page_loan(const isam_page_loan&) = delete;
  isam_page_loan& operator=(const isam_page_loan&) = delete;
  // Ends any earlier loan, then reads the page at pos as
  // _nisam_fetch_keypage does (the same checks, errors and last_page),
  // except that the page is returned where it lies in the cache when the
  // cache can lend it; only otherwise is it copied into buffer (and then
  // page_not_buffered set when buffer is the handle's page_buffer).
  uchar* lend(isam_info* info, isam_keydef* keydef, wz_off_t pos, uchar* buffer);
  // Whether the page lies in the cache (pinned) rather than in the buffer.
  bool lent() const { return loan_.block != nullptr; }
  void end();

 private:
  key_cache_loan loan_{nullptr, nullptr};
};
// Writes the whole page at pos (delayed in the cache while the handle
// holds a lock).  0; -1 with wz_errno 22 for a position before key_start,
// off the page grid or ending past key_file_length (nothing written); -1
// with the cache's error.
int _nisam_write_keypage(isam_info* info, isam_keydef* keydef, wz_off_t pos, const uchar* page);
// Frees the page at pos: it becomes the head of the index's free chain,
// its first 4 bytes the old head.  0; -1 with wz_errno 22 as for a page
// write; -1 with the cache's error (the chain is then unchanged).
int _nisam_dispose(isam_info* info, isam_keydef* keydef, wz_off_t pos);
// A page for the index: the head of its free chain (the next link becomes
// the head), or a new page at key_file_length, which grows by block_length
// while the new end stays within max_key_file_length.  The position, or
// ISAM_NO_POS with wz_errno 136 (index file full), 126 (a chain head off
// the page grid or past key_file_length, or a key_file_length off the
// grid) or the cache's error.
wz_off_t _nisam_new(isam_info* info, isam_keydef* keydef);
// 0 when `count` calls of _nisam_new for the index would all get a page:
// from the room below max_key_file_length (in 64 bits) and, for the rest,
// from its free chain, followed no further than needed.  Otherwise -1 with
// wz_errno 136 (126 for a chain link off the page grid, or the cache's
// error); nothing is changed either way.
int _nisam_check_new_pages(isam_info* info, isam_keydef* keydef, uint32_t count);

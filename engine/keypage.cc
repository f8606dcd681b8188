// Reading, writing, freeing and allocating key pages through the key cache
// (page layout in engine/keypage_format.h).
//
// Pages go through dflt_key_cache at level 3.  While the handle holds a
// table lock its writes stay in the cache (the last write unlock or a
// downgrade flushes them); without one they are written through, so other
// processes see them when the file lock goes.  Pages are always read and
// written whole, so the index file never ends inside a page.
#include <cstdint>

#include "engine/keypage.h"
#include "engine/keypage_format.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "runtime/wz_keycache.h"
#include "runtime/wz_sys.h"

namespace {

constexpr int kPageLevel = 3;

uint32_t index_number(const isam_info* info, const isam_keydef* keydef) {
  return static_cast<uint32_t>(keydef - info->share->keydefs);
}

bool delay_writes(const isam_info* info) { return info->lock_type != ISAM_LOCK_NONE; }

int cache_error() { return wz_errno ? wz_errno : -1; }

// The distance between the lines asked for ahead of a page search: a
// cache line on the processors we build for.
constexpr uint32_t kPrefetchStride = 64;

// Reads the page at pos when the position is sound; judges its used
// length only when asked.  With a loan the page may stay where it lies in
// the key cache (the buffer then keeps what it held).
uchar* read_page(isam_info* info, isam_keydef* keydef, wz_off_t pos, uchar* buffer,
                 int return_buffer, bool judge, key_cache_loan* loan = nullptr) {
  isam_share* share = info->share;
  uint32_t length = keydef->block_length;
  uchar* page = nullptr;
  if (isam_page_pos_is_sound(share, length, pos)) {
    if (loan) {
      // The cache's blocks are only read through a lent page.
      page = const_cast<uchar*>(key_cache_lend(dflt_key_cache, share->index_fd, pos, kPageLevel,
                                               buffer, length, loan));
      // A lent page is searched where it lies, and a binary search reaches
      // its lines one after another, each address known only once the line
      // before has come in (header, then the middle key, then a quarter...).
      // Asking for every line of the page at once turns those dependent
      // misses into one wait.  A page in the processor's caches costs a few
      // instructions.
      if (page && loan->block)
        for (uint32_t at = 0; at < length; at += kPrefetchStride) __builtin_prefetch(page + at);
    } else {
      page = key_cache_read(dflt_key_cache, share->index_fd, pos, kPageLevel, buffer, length,
                            length, return_buffer);
    }
    // A copy into the handle's page buffer: it no longer holds the current
    // key's page.
    if (buffer == info->page_buffer && !(loan && loan->block)) info->page_not_buffered = 1;
    if (page && judge && !isam_page_is_sound(page, length)) {
      if (loan) key_cache_end_loan(loan);
      page = nullptr;
    }
  }
  if (!page) {
    if (buffer == info->page_buffer) info->update &= ~ISAM_UPD_PAGE_FETCHED;
    info->last_page = ISAM_NO_POS;
    wz_errno = ISAM_E_INDEX_CRASHED;
    return nullptr;
  }
  if (page == info->page_buffer)
    info->update |= ISAM_UPD_PAGE_FETCHED;
  else
    info->update &= ~ISAM_UPD_PAGE_FETCHED;
  info->last_page = pos;
  return page;
}

}  // namespace

uchar* _nisam_fetch_keypage(isam_info* info, isam_keydef* keydef, wz_off_t pos, uchar* buffer,
                            int return_buffer) {
  return read_page(info, keydef, pos, buffer, return_buffer, true);
}

uchar* _nisam_read_keypage(isam_info* info, isam_keydef* keydef, wz_off_t pos, uchar* buffer) {
  return read_page(info, keydef, pos, buffer, 0, false);
}

uchar* isam_page_loan::lend(isam_info* info, isam_keydef* keydef, wz_off_t pos, uchar* buffer) {
  end();
  return read_page(info, keydef, pos, buffer, 1, true, &loan_);
}

void isam_page_loan::end() { key_cache_end_loan(&loan_); }

int _nisam_write_keypage(isam_info* info, isam_keydef* keydef, wz_off_t pos, const uchar* page) {
  isam_share* share = info->share;
  uint32_t length = keydef->block_length;
  if (!isam_page_pos_is_sound(share, length, pos)) {
    wz_errno = ISAM_E_BAD_ARGUMENT;
    return -1;
  }
  wz_errno = 0;
  if (key_cache_write(dflt_key_cache, share->index_fd, pos, kPageLevel, page, length, length,
                      delay_writes(info))) {
    wz_errno = cache_error();
    return -1;
  }
  return 0;
}

int _nisam_dispose(isam_info* info, isam_keydef* keydef, wz_off_t pos) {
  isam_share* share = info->share;
  uint32_t k = index_number(info, keydef);
  if (!isam_page_pos_is_sound(share, keydef->block_length, pos)) {
    wz_errno = ISAM_E_BAD_ARGUMENT;
    return -1;
  }
  uchar link[ISAM_FREE_LINK_LENGTH];
  isam_free_link_encode(link, share->state.key_free[k]);
  wz_errno = 0;
  if (key_cache_write(dflt_key_cache, share->index_fd, pos, kPageLevel, link, sizeof link,
                      keydef->block_length, delay_writes(info))) {
    wz_errno = cache_error();
    return -1;
  }
  share->state.key_free[k] = static_cast<uint32_t>(pos);
  return 0;
}

wz_off_t _nisam_new(isam_info* info, isam_keydef* keydef) {
  isam_share* share = info->share;
  isam_state& state = share->state;
  uint32_t k = index_number(info, keydef);
  uint32_t length = keydef->block_length;
  wz_off_t head = isam_link_pos(state.key_free[k]);
  if (head == ISAM_NO_POS) {
    // Summed in 64 bits: a file near 4 GiB must not wrap to a small end.
    if (uint64_t{state.key_file_length} + length > share->base.max_key_file_length) {
      wz_errno = ISAM_E_INDEX_FULL;
      return ISAM_NO_POS;
    }
    // A damaged end off the page grid names no place for a page.
    wz_off_t pos = state.key_file_length;
    if (!isam_page_pos_on_grid(share, pos)) {
      wz_errno = ISAM_E_INDEX_CRASHED;
      return ISAM_NO_POS;
    }
    state.key_file_length += length;
    return pos;
  }
  if (!isam_page_pos_is_sound(share, length, head)) {
    wz_errno = ISAM_E_INDEX_CRASHED;
    return ISAM_NO_POS;
  }
  uchar link[ISAM_FREE_LINK_LENGTH];
  wz_errno = 0;
  if (!key_cache_read(dflt_key_cache, share->index_fd, head, kPageLevel, link, sizeof link, length,
                      0)) {
    wz_errno = cache_error();
    return ISAM_NO_POS;
  }
  state.key_free[k] = isam_free_link_decode(link);
  return head;
}

int _nisam_check_new_pages(isam_info* info, isam_keydef* keydef, uint32_t count) {
  isam_share* share = info->share;
  const isam_state& state = share->state;
  uint32_t k = index_number(info, keydef);
  uint32_t length = keydef->block_length;
  // Pages that fit below the file's maximum length, in 64 bits.
  uint64_t end = state.key_file_length, max = share->base.max_key_file_length;
  uint64_t room = end < max ? (max - end) / length : 0;
  if (room >= count) return 0;
  // The rest must come from the free chain, followed no further than
  // needed.
  wz_off_t link = isam_link_pos(state.key_free[k]);
  for (uint64_t have = room; have < count; have++) {
    if (link == ISAM_NO_POS) {
      wz_errno = ISAM_E_INDEX_FULL;
      return -1;
    }
    if (!isam_page_pos_is_sound(share, length, link)) {
      wz_errno = ISAM_E_INDEX_CRASHED;
      return -1;
    }
    uchar bytes[ISAM_FREE_LINK_LENGTH];
    wz_errno = 0;
    if (!key_cache_read(dflt_key_cache, share->index_fd, link, kPageLevel, bytes, sizeof bytes,
                        length, 0)) {
      wz_errno = cache_error();
      return -1;
    }
    link = isam_link_pos(isam_free_link_decode(bytes));
  }
  return 0;
}

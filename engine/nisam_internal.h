// The engine's internal operations, shared by its files and by the
// programs that work on tables below the public operations (the checker,
// the compressor, the log tool).
//
// Row operations by format, as setup_functions installs them (tested in
// this order):
//
//   compressed rows: read_record _nisam_read_pack_record, read_rnd
//     _nisam_read_rnd_pack_record; write, update, delete and compare
//     refuse with 13 (the data file is read-only);
//   dynamic rows: _nisam_read_dynamic_record, _nisam_write_blob_record
//     (with blobs) or _nisam_write_dynamic_record, _nisam_update_blob_record
//     (with blobs) or _nisam_update_dynamic_record,
//     _nisam_delete_dynamic_record, _nisam_read_rnd_dynamic_record,
//     _nisam_cmp_dynamic_record;
//   fixed rows: _nisam_read_static_record, _nisam_write_static_record,
//     _nisam_update_static_record, _nisam_delete_static_record,
//     _nisam_read_rnd_static_record, _nisam_cmp_static_record;
//
// and setup_key_functions: variable-length keys (flag & ISAM_KEY_VARIABLE)
// _nisam_seq_search and _nisam_get_key, else _nisam_bin_search and
// _nisam_get_static_key.
//
// Built by: engine/CMakeLists.txt.  Tested by:
// tests/engine/open_close_test.cc, tests/engine/table_lock_test.cc,
// tests/engine/log_test.cc, tests/engine/keypage_test.cc,
// tests/engine/extra_test.cc, tests/engine/record_cache_test.cc,
// tests/engine/key_compare_test.cc, tests/engine/search_test.cc,
// tests/engine/read_key_test.cc, tests/engine/static_row_test.cc,
// tests/engine/key_insert_test.cc, tests/engine/key_insert_model_test.cc,
// tests/engine/dyn_block_test.cc, tests/engine/row_write_test.cc, tests/engine/row_undo_test.cc,
// tests/engine/pack_rows_test.cc, tests/engine/key_delete_test.cc,
// tests/engine/key_delete_model_test.cc, tests/engine/key_delete_damage_test.cc,
// tests/engine/engine_model_test.cc, tests/engine/engine_model_pack_test.cc,
// tests/engine/engine_damage_test.cc, fuzz/dyn_block_fuzz.cc.
// Measured by: bench/key_compare_bench.cc, bench/engine_vs_stores_bench.cc.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/key_format.h"
#include "engine/log_format.h"
#include "engine/nisam.h"
#include "runtime/wz_keycache.h"

class isam_key_writes;  // engine/key_writes.h

// A stored position or link (all ones: none) as a file position
// (ISAM_NO_POS: none), and back; stored positions are 32-bit.
constexpr wz_off_t isam_link_pos(uint32_t link) {
  return link == ISAM_NO_LINK ? ISAM_NO_POS : static_cast<wz_off_t>(link);
}
constexpr uint32_t isam_pos_link(wz_off_t pos) {
  return pos == ISAM_NO_POS ? ISAM_NO_LINK : static_cast<uint32_t>(pos);
}

// A deleted fixed row holds a 0 byte and the 4-byte link to the next deleted
// row: a shorter row would spill the link into the next slot.
inline constexpr uint32_t ISAM_MIN_FIXED_RECORD = 5;

// Fills the share's six row operations from base.options; for dynamic rows
// also adds base.flag_bytes to the in-memory base.packed_record_length.
void setup_functions(isam_share* share);
// Fills a key definition's search and get_key.
void setup_key_functions(isam_keydef* keydef);

// Decodes the first share->state_length bytes of a state block read from
// the index file into share->state (the file header in memory is kept),
// with the rules every reader of the state follows: a stored state of 196
// bytes or less keeps all keys in use; keys_in_use above base.keys is
// damage.  0, or ISAM_E_INDEX_CRASHED with share->state unchanged.
int _nisam_decode_state(isam_share* share, const uchar* image);
// Reads the state block back from the index file and decodes it (engine/
// table_lock.cc).  0 or the error number: the read's, -1 for a file
// shorter than the state, 126 for a damaged state.
int _nisam_read_state(isam_share* share);

// The table checksum: start at 0; per byte, rotate left by one bit and add
// the byte.
uint32_t _nisam_checksum(const uchar* data, size_t length);

// Reads the compressed header and trees of a compressed table whose data
// file the handle has open, fills the share's data_start, pack_prefix_bytes,
// min_pack_row, max_pack_row, decode_trees and decode_tables and the fields'
// compressed parts, and raises base.packed_record_length to the longest
// row; with fix_keys, also makes the keys carry the compressed file's
// data-pointer width (active_pointer_bytes).  0, or 1 with wz_errno: 137
// for a file shorter than the 32-byte header, 127 for a header that breaks
// its layout (nothing of it is then left allocated), the allocator's error.
int _nisam_read_pack_info(isam_info* info, bool fix_keys);
// Unmaps a share's mapped data file: 0, or -1 with wz_errno.
int _nisam_unmap_file(isam_info* info);

// Per-call locks and state write-back (engine/table_lock.cc).  A change or read
// through a handle brackets its work with these two when it holds no lock
// of its own.
//
// _nisam_readinfo: when the handle holds no lock and no handle of its share
// does, locks the index file (lock_type ISAM_LOCK_READ or ISAM_LOCK_WRITE,
// waiting as the handle's lock_wait says; the lock is not counted), reads
// the state back and, with check_changed, runs _nisam_test_if_changed.  A
// write asked on a read-locked handle, or on an unlocked one while its
// siblings hold only read locks, is refused: -1 with wz_errno 13.
// Otherwise (a lock of its own, a sibling's write lock, or locked from
// outside) nothing is done.  0; 1 with wz_errno when the file could not be
// locked or the state not read.
int _nisam_readinfo(isam_info* info, int lock_type, int check_changed);
// _nisam_writeinfo: while some handle of the share holds a counted lock,
// only marks the state changed (operation non-zero): it is written at the
// last unlock.  Otherwise stamps and writes the state (operation non-zero)
// and unlocks the file (unless the operation is ISAM_WRITEINFO_KEEP_LOCK).
// 0, or 1 when the state write (or else the unlock) failed; wz_errno keeps
// the caller's error number unless one of these failed.
int _nisam_writeinfo(isam_info* info, int operation);
inline constexpr int ISAM_WRITEINFO_UNLOCK = 0;
inline constexpr int ISAM_WRITEINFO_WRITE = 1;
inline constexpr int ISAM_WRITEINFO_KEEP_LOCK = 2;
// Ends a row read's per-call lock (_nisam_writeinfo with
// ISAM_WRITEINFO_UNLOCK), keeping the read's wz_errno whatever the unlock
// leaves.
void _nisam_end_call_lock(isam_info* info);
// 0 when the handle may keep its current row and positions: the state's
// stamp is the one the handle saw last, and it has a current row that is
// neither doubtful nor deleted.  Otherwise 1; when the stamp changed the
// handle takes the new one, gets update bit 4 and data_changed, and when
// the writer was another process this index file's cached pages are
// dropped.
int _nisam_test_if_changed(isam_info* info);

// Writes the index file's changed pages out of dflt_key_cache (FLUSH_KEEP),
// or writes them out and drops every page of the file (FLUSH_RELEASE).  0,
// or the first failed write's error number: the pages not written stay
// changed in the cache and the share's unwritten_pages holds the error
// until a flush succeeds.  Caller holds the share's mutex (or closes its
// last handle).
int _nisam_flush_pages(isam_share* share, key_cache_flush_type type);
// Before a change through the share: when a flush of its pages failed,
// tries it again.  0 once no change made through the share waits for the
// disk, else -1 with wz_errno the write's error: a change must not be
// taken while pages it may build on are neither on disk nor sure to get
// there.
int _nisam_unwritten_pages(isam_share* share);

// Operations-log entries (engine/log.cc; layout in engine/log_format.h).
// Callers write them only while nisam_log_file >= 0; writing never changes
// wz_errno.
//
// An open entry: the name (the share's unique_name) and its length.
void _nisam_log(int command, isam_info* info, const char* name, uint32_t length);
// An entry whose arguments are given as bytes: the u32 of an extra or
// delete entry (4 bytes, little-endian), none for close.  A close entry is
// written after the share may have been freed (info->share is then null):
// it may use only the handle's own fields.
void _nisam_log_command(int command, isam_info* info, const uchar* argument, uint32_t length,
                        int result);
// A write or update entry: the row's data-file position, the record and
// the data of its blobs (measured with _calc_total_blob_length, found
// through the record's blob slots).  A blob that cannot be found is logged
// as zeros, and the entry's result becomes 22 when it was 0.
void _nisam_log_record(int command, isam_info* info, const uchar* record, wz_off_t pos,
                       int result);

// Key pages (engine/keypage.cc; layout and pointer codecs in
// engine/keypage_format.h).  keydef is one of the share's keydefs; page
// positions are file positions.
//
// Reads the page at pos into buffer (block_length bytes) through the key
// cache and returns buffer; return_buffer is accepted and ignored (the
// cache always copies).  Reading into the handle's page_buffer sets
// page_not_buffered and update bit 0x200 (another buffer clears the bit).
// A position off the page grid or past key_file_length, a failed read or a
// used length not above the 2-byte header or above block_length: null,
// last_page -1 and wz_errno 126.  Otherwise last_page := pos.
uchar* _nisam_fetch_keypage(isam_info* info, isam_keydef* keydef, wz_off_t pos, uchar* buffer,
                            int return_buffer);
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

// Blob lengths (engine/blob_length.cc): the length of a blob field from
// its length_bytes (1 to 4) at pos, 0 for another width; the sum of the
// record's blob lengths, each stored in the handle's blob descriptors (so
// it runs before anything that reads them).
uint32_t _calc_blob_length(uint32_t length_bytes, const uchar* pos);
uint64_t _calc_total_blob_length(isam_info* info, const uchar* record);
// The bytes of a blob field of a record: its slot resolved with
// nisam_blob_data for the descriptor's length; null (wz_errno 22) when the
// reference is refused.
const uchar* _nisam_blob_bytes(const isam_info* info, const uchar* record, const isam_blob& blob);

// Blob references made by the row readers (see the blob slot in
// engine/nisam.h).  A row read starts a new epoch first: every reference
// the handle gave out before dies.
void _nisam_blob_new_read(isam_info* info);
// Gives in *ref a reference to `length` bytes of the handle's row buffer,
// valid until the next row read (0 for length 0).  0, or -1 with wz_errno
// 12 or 22 when no entry can be had (the read then fails).
int _nisam_blob_add(isam_info* info, const uchar* data, uint32_t length, uint32_t* ref);
// Frees what the reference table took from the heap (close).
void _nisam_blob_free(isam_info* info);

// Record read cache (engine/record_cache.cc).  Reads `length` bytes of the
// data file at pos into buffer through a handle's record read cache: what
// lies before the cache's buffer and, without ISAM_READ_CACHE_CONTINUE,
// what lies after it is read directly; what the buffer holds is copied.
// With ISAM_READ_CACHE_CONTINUE the cache goes on reading from pos
// (sequential reads) when pos is a 32-bit file position.  0 when the buffer was filled, else 1; a block header
// (ISAM_READ_CACHE_HEADER) that meets the end of the file after at least 3
// bytes without an I/O error is filled up with zeros and gives 0.
inline constexpr int ISAM_READ_CACHE_CONTINUE = 1;
inline constexpr int ISAM_READ_CACHE_HEADER = 2;
// Fewest bytes of a block header that a short header read accepts.
inline constexpr uint32_t ISAM_MIN_HEADER_READ = 3;
int _nisam_read_cache(io_cache* cache, uchar* buffer, wz_off_t pos, uint32_t length, int flags);

// Fixed-length rows (engine/static_row.cc; the slot layout in
// engine/static_row_format.h).
//
// write: appends, or reuses the most recently deleted slot (the row is
// written before the delete chain moves on).  0; 1 on a read or write error
// (127 for a delete link, or the link read from its slot, that does not
// name another deleted slot of the file: nothing written); 2 with 135 when the file cannot take another row.
// update: writes the record over the slot at pos.  0, or 1.
// delete: marks the slot at last_pos deleted and makes it the head of the
// delete chain.  0, or 1 (nothing changed).
// compare: 0 when the slot at last_pos holds the record or read check is
// off; 1 with 123 when it changed; -1 on a read or cache error.
// read: 0 live row (update bit 2); 1 deleted (134); -1 for ISAM_NO_POS or
// an error (127 for a slot past the end of the file).  Ends a per-call
// lock.
// read_rnd: as read, through the record read cache when the read carries on
// from the previous one; 137 at or past the data's end, after refreshing the
// state when the handle holds no lock (another process may have appended
// rows).  Sets last_pos and next_pos.
int _nisam_read_static_record(isam_info* info, wz_off_t pos, uchar* record);
int _nisam_write_static_record(isam_info* info, const uchar* record);
int _nisam_update_static_record(isam_info* info, wz_off_t pos, const uchar* record);
int _nisam_delete_static_record(isam_info* info);
int _nisam_read_rnd_static_record(isam_info* info, uchar* record, wz_off_t pos, bool continue_flag);
int _nisam_cmp_static_record(isam_info* info, const uchar* record);

// Dynamic rows (engine/dynamic_row.cc; the packed form in
// engine/dynamic_row_format.h, blocks and their placement below and in
// engine/dyn_block_format.h).  Rows are packed into the row buffer, or,
// in tables with blobs, into a buffer of their own (_nisam_pack_buffer).
//
// write: stores the record's row as a new chain.  0; 1 with wz_errno (135
// when no chain can take the row or appends could carry the file past
// 4 GiB - 1, both before any block is written; 127 for a damaged delete
// chain; 22 for a blob reference the handle refuses; a write's error,
// the blocks written so far staying); -1 (blob
// variant) with 12 or 135 when no packing buffer can be had.
// update: rewrites the row at pos over its old chain, taking more blocks
// or freeing those it no longer needs.  As write; 127 for a damaged old
// chain.
// delete: frees the chain at last_pos.  0, or 1 with 127 or the write's
// error.
// read: the row whose chain starts at pos.  0 (update bit 2); -1 for
// ISAM_NO_POS, or with 134 (a deleted or continuation block on the way),
// 127 (lengths beyond the row, the row buffer or the file; a failed read)
// or 12.  Ends a per-call lock.
// read_rnd: the row at pos or, with continue_flag, the next row from pos
// on, passing over deleted and continuation blocks.  0 (update bits 2 and
// 0x80; last_pos the row, next_pos behind its first block); 1 with 134
// for such a block at pos without continue_flag (last_pos and next_pos
// around it); -1 with 137 at or past the data's end (the state is read
// again first when the handle holds no lock), 127 for a damaged chain, or
// the error of the lock or the state read.
// compare: 0 when the chain at last_pos holds the record's packed row, or
// read check is off; else the error number, also left in wz_errno (123
// changed, deleted or out of sequence; 127; 22; 12); -1 when flushing the
// write cache fails.
int _nisam_read_dynamic_record(isam_info* info, wz_off_t pos, uchar* record);
int _nisam_write_dynamic_record(isam_info* info, const uchar* record);
int _nisam_write_blob_record(isam_info* info, const uchar* record);
int _nisam_update_dynamic_record(isam_info* info, wz_off_t pos, const uchar* record);
int _nisam_update_blob_record(isam_info* info, wz_off_t pos, const uchar* record);
int _nisam_delete_dynamic_record(isam_info* info);
int _nisam_read_rnd_dynamic_record(isam_info* info, uchar* record, wz_off_t pos,
                                   bool continue_flag);
int _nisam_cmp_dynamic_record(isam_info* info, const uchar* record);

// The decoded header of one data-file block.  Compressed rows fill only
// the header bytes (their length prefix), row_length and data_pos.
inline constexpr size_t ISAM_BLOCK_HEADER_LENGTH = 11;
struct dyn_block_info {
  uchar header[ISAM_BLOCK_HEADER_LENGTH];  // the header bytes as read
  uint32_t row_length;
  uint32_t data_length;
  uint32_t block_length;
  wz_off_t data_pos;            // the byte after the header
  wz_off_t next_pos;            // next block of the row, ISAM_NO_POS when none
  uint8_t expect_continuation;  // a linked block was decoded: a continuation must follow
};

// Dynamic-row blocks and their placement (engine/dyn_block.cc; the block
// layout and the result bits in engine/dyn_block_format.h).
//
// Reads the 11 header bytes at pos (fd >= 0; fewer than 3: 127 and
// ISAM_BLOCK_FATAL_ERROR, 3 to 10 at the end of the file: zero-filled) or
// takes those already in block (fd -1), and decodes them.
uint32_t _nisam_get_block_info(dyn_block_info* block, int fd, wz_off_t pos);
// Where the next block of a row goes: the delete chain's head, or an
// append (the data-file length grows, split += 1, update bit 0x100).  0, or
// -1 with 135 (the file full) or 127 (the head is not a deleted block).
// A head that cannot take the part is passed over for an append (a first
// block under ISAM_MIN_FIRST_BLOCK bytes must hold the whole row).
int _nisam_find_writepos(isam_info* info, uint64_t rest, bool continuation, wz_off_t* pos,
                         uint64_t* block_length);
// The position where the first block of the record's row will go (the key
// position of a new row), or ISAM_NO_POS with wz_errno.
wz_off_t _nisam_dyn_write_pos(isam_info* info, const uchar* record);
// Writes the next part of a row into the block at pos of block_length
// bytes, cutting off what it does not need; next_block is the link of a
// linked block (ISAM_NO_LINK: the delete chain's head, else the data-file
// length).  *record and *rest advance; *flag becomes 8 (continuation).  The
// row buffer has ISAM_BLOCK_ROOM_BEFORE bytes in front of *record and
// ISAM_BLOCK_ROOM_AFTER behind the row's end.  0, or 1 (127 for a block too
// short for its header and a byte of the row, nothing written).
int _nisam_write_part_record(isam_info* info, wz_off_t pos, uint64_t block_length,
                             uint32_t next_block, uchar** record, uint64_t* rest, uint32_t* flag);
// The packed row of `length` bytes (with room around it as above) stored
// as a new chain; rewritten in place of the chain at pos; the chain at pos
// freed (continuation: pos is a later block of a row).  0, or 1.
int write_dynamic_record(isam_info* info, uchar* record, uint64_t length);
int update_dynamic_record(isam_info* info, wz_off_t pos, uchar* record, uint64_t length);
int delete_dynamic_record(isam_info* info, wz_off_t pos, bool continuation);
// A buffer to pack the record's row into, with its blobs (measured here,
// so the blob descriptors are set): the blobs' lengths + the in-memory
// base.packed_record_length + ISAM_BLOCK_ROOM_BEFORE + ISAM_BLOCK_ROOM_AFTER
// bytes, the row to go ISAM_BLOCK_ROOM_BEFORE bytes in; wz_no_flags_free
// frees it.  Null with 12, or 135 when the blobs alone are longer than any
// row.
uchar* _nisam_pack_buffer(isam_info* info, const uchar* record);
// Grows the row buffer of a table with blobs to hold a row of `length`
// bytes; the row buffer, or null (12) when memory is short.
uchar* fix_rec_buff_for_blob(isam_info* info, uint64_t length);
// 0 when the file holds `length` bytes at pos equal to buffer, else 1.
int _nisam_cmp_buffer(int fd, const uchar* buffer, wz_off_t pos, uint64_t length);

// Compressed rows (engine/nisam_pack.h has the rest).  A position of
// ISAM_NO_POS fails without a new error number; a sequential read at or past
// the data length fails with 137.
int _nisam_read_pack_record(isam_info* info, wz_off_t pos, uchar* record);
int _nisam_read_rnd_pack_record(isam_info* info, uchar* record, wz_off_t pos, bool continue_flag);

// Key order (engine/key_compare.cc).  Compares key a (the stored key: of a
// page, or the current key) with key b (the searched key), both expanded,
// segment by segment from `seg` (a key definition's first segment) over
// key_length bytes of the segments' widths (0: the whole key), and then, by
// search_flags, by their data pointers.  Negative, 0 or positive as a sorts
// before, with or after b.  Text and binary segments give the difference of
// their first unequal bytes, or of their space-packed counts; numbers -1, 0
// or 1.  Without ISAM_SF_FIND, ISAM_SF_NOT_EQUAL and ISAM_SF_LAST the whole
// key is compared, whatever key_length says.
int _nisam_key_cmp(const isam_keyseg* seg, const uchar* a, const uchar* b, uint32_t key_length,
                   uint32_t search_flags);

// B-tree search (engine/search.cc).  keydef is one of the share's keydefs;
// page positions are file positions, ISAM_NO_POS for none.  The searches
// take no locks: their callers hold one (or a per-call lock).  Descents
// stop at ISAM_MAX_TREE_DEPTH levels with 126, so a cycle of child
// pointers ends.
inline constexpr uint32_t ISAM_MAX_TREE_DEPTH = 64;

// Page searches (a key definition's `search` slot): in the page of a key
// definition, the position of the first key that does not sort before
// `key` under search_flags (or the end of the keys) in *result_pos, and the
// comparison of the key there with `key`.  _nisam_seq_search (variable-
// length keys) leaves in key_buffer the key before that position, or the
// key at it when it compares equal; _nisam_bin_search (fixed-length keys)
// leaves key_buffer alone.  A page without keys or a key the decoder
// refuses: *result_pos null and wz_errno 126.
int _nisam_bin_search(isam_info* info, isam_keydef* keydef, uchar* page, const uchar* key,
                      uint32_t key_length, uint32_t search_flags, uchar** result_pos,
                      uchar* key_buffer);
int _nisam_seq_search(isam_info* info, isam_keydef* keydef, uchar* page, const uchar* key,
                      uint32_t key_length, uint32_t search_flags, uchar** result_pos,
                      uchar* key_buffer);
// The last key of `page` that begins before `end` (on a key boundary: the
// key that ends there), expanded into key_buffer with its child pointer on
// a node page; its position, or null (wz_errno 126) when no key begins
// before `end` or a key the decoder refuses lies in the way.
uchar* _nisam_get_last_key(isam_info* info, isam_keydef* keydef, uchar* page, uchar* key_buffer,
                           const uchar* end);
// Searches the tree below page position pos for `key` (key_length as in
// _nisam_key_cmp) under search_flags.  Found: 0, with the key expanded in
// last_key, last_pos its row, and key_cursor, page_end, found_page,
// cursor_stale and page_not_buffered describing where it lies in
// page_buffer.  Not found: 1 when the flags have ISAM_SF_BIGGER,
// ISAM_SF_SMALLER or ISAM_SF_LAST and the caller may look on, else -1; both
// with wz_errno 120.  -1 with 126 for a page that cannot be read or
// decoded.  Every failure leaves last_pos ISAM_NO_POS.
int _nisam_search(isam_info* info, isam_keydef* keydef, const uchar* key, uint32_t key_length,
                  uint32_t search_flags, wz_off_t pos);
// The first or last key of the tree at root: 0 with the search state set
// as by _nisam_search, or -1 (120 for an empty index, 126 for damage).
int _nisam_search_first(isam_info* info, isam_keydef* keydef, wz_off_t root);
int _nisam_search_last(isam_info* info, isam_keydef* keydef, wz_off_t root);
// The key after (ISAM_SF_BIGGER) or before (ISAM_SF_SMALLER) the current
// key `key` (normally last_key) of the tree at root, from the page of the
// current key when it is still there, else by a new search.  0, or the
// result of _nisam_search; -1 with 126 when the key reached does not lie
// beyond `key` in the walk's direction (keys out of order), so that a walk
// over a damaged index ends.
int _nisam_search_next(isam_info* info, isam_keydef* keydef, const uchar* key,
                       uint32_t search_flags, wz_off_t root);

// Key insertion (engine/key_insert.cc).  The caller holds the table's
// write lock (or a per-call one) and built the key with _nisam_make_key.
// Page buffers handed to these operations have ISAM_INSERT_ROOM bytes
// behind the block: room for one insertion into a full page (the new key,
// its prefix byte, and the next key's re-encoding).
inline constexpr uint32_t ISAM_INSERT_ROOM = 2 * ISAM_MAX_KEY_BUFFER;
//
// Inserts the expanded key into index k (the caller's key is not
// changed).  0; -1 with wz_errno 121 and duplicate_pos the row of the
// equal key (a unique index: the same key; otherwise the same key and data
// pointer); 136 when the index cannot get one new page per level plus one,
// checked before any change; 126 for a damaged tree (pages that cannot be
// read or decoded, deeper than ISAM_MAX_TREE_DEPTH), 12, or the key
// cache's error.  The pages are written in the order of
// engine/key_writes.h: a failure before the first page of the tree is
// rewritten (every failure but a later page write) leaves the index as it
// was, new pages given back; after it, every key the index held is still
// found.  With ISAM_KEY_AFTER_EQUAL in the key's flag, a key goes behind
// the equal keys whose data pointers are not greater, and is never a
// duplicate.
int _nisam_ck_write(isam_info* info, uint32_t k, const uchar* key);
// The operations below note the pages of the tree they change in `writes`
// (engine/key_writes.h), made for keydef; their new pages are written at
// once.
//
// Puts `key` (with the child pointer of its right page behind it on a node
// page) into `page`, the page at page_pos, at key_pos; key_buff holds the
// key before key_pos (variable-length keys).  A page that then holds more
// than block_length bytes is split (variable-length keys, or the root:
// father_buff null) or balanced against a neighbour under father_buff.  0
// the page holds the key; 1 three pages were made; 2 the page was split:
// in both cases `key` now holds the key to insert into the father at
// father_key_pos.  -1 with wz_errno.
int _nisam_insert(isam_info* info, isam_keydef* keydef, isam_key_writes* writes, uchar* key,
                  wz_off_t page_pos, uchar* page, uchar* key_pos, uchar* key_buff,
                  uchar* father_buff, uchar* father_key_pos, wz_off_t father_page);
// Splits an overfull page (at page_pos): it keeps the keys before the
// middle key, the middle key goes up (in `key`, with the new page's
// position behind it) and the keys after it go to a new page built in
// page_buffer and written there, its first key stored whole.  2, or -1
// with wz_errno.  key_buff is scratch.
int _nisam_splitt_page(isam_info* info, isam_keydef* keydef, isam_key_writes* writes, uchar* key,
                       wz_off_t page_pos, uchar* page, uchar* key_buff);
// The key of an overfull page that goes up in a split: for fixed-length
// keys the one after the first half of the keys (keys / 2 stay); for
// variable-length keys the first whose end reaches half the page's key
// bytes, left expanded in key_buff.  Null (126) for a key that does not
// decode.
uchar* _nisam_find_half_pos(isam_info* info, isam_keydef* keydef, uchar* page, uchar* key_buff);
// Balances an overfull page of fixed-length keys (at page_pos) against a
// neighbour under the same father (the father's last child takes its left
// neighbour, the first its right one, the others alternate by
// balance_turn): the two pages share the keys, or, when the neighbour is
// full too, they become three, the middle one a new page.  0 (two pages;
// the father's separator changed), 1 (three pages; `key` holds the key to
// insert into the father), -1 with wz_errno.
int _nisam_balance_page(isam_info* info, isam_keydef* keydef, isam_key_writes* writes, uchar* key,
                        wz_off_t page_pos, uchar* page, uchar* father_buff, uchar* father_key_pos,
                        wz_off_t father_page);
// Makes a new root of index k holding `key`, the old root (if any) as its
// first child: the page is written at once, and key_root changes when
// `writes` commits.  0, or -1 with wz_errno.
int _nisam_enlarge_root(isam_info* info, isam_key_writes* writes, uint32_t k, const uchar* key);

// Key deletion (engine/key_delete.cc).  Removes the expanded key (key and
// data pointer, built with _nisam_make_key) from index k.  0; -1 with
// wz_errno 126 when the key is not there (or the index is empty) and no
// page written, or for a damaged tree (a key, prefix or length pointing
// outside its page, deeper than ISAM_MAX_TREE_DEPTH); 12 with no page
// changed; 136 when a longer replacement key could need a page the index
// cannot supply, checked before any change; or the key cache's error.
// The pages are written in the order of engine/key_writes.h, as for an
// insertion.  A page at half its block length or less merges with a
// neighbour or shares keys with it; a root left without keys gives way to
// its only child, an index left without keys gets no root.
int _nisam_ck_delete(isam_info* info, uint32_t k, const uchar* key);

// Reads by key and by position (engine/read_key.cc).
//
// The index a read by key uses: index, or last_index for -1.  An index
// outside 0..keys_in_use-1 gives -1 with wz_errno 124.  Changing the index
// forgets the current row (last_pos ISAM_NO_POS, update reset to its kept
// bits plus "next" and "previous" found).  A pending record write cache is
// flushed first (failure: -1).
int _nisam_check_index(isam_info* info, int index);
// The row read of a handle in key-only mode: fills the record's key fields
// from the current key (last_key of last_index).  Ends a per-call lock.  0
// (update bit 2 set); -1 for position ISAM_NO_POS, or with 124 when no key
// was read.
int _nisam_read_key_record(isam_info* info, wz_off_t pos, uchar* record);

// Whether some handle of the share holds a counted lock: the process then
// holds the file lock and the state in memory is the current one (a
// sibling's changes may not have reached the file yet).  Read it under the
// share's mutex where it must not change before the caller acts on it.
inline bool isam_share_locked(const isam_share* share) {
  return share->read_locks != 0 || share->write_locks != 0;
}
// Read-locks the index file for one call of a handle that holds no lock,
// when no handle of its share holds a counted one; the state is not read
// back.  _nisam_writeinfo(info, ISAM_WRITEINFO_UNLOCK) ends it.  0, or -1
// with wz_errno (engine/table_lock.cc).
int _nisam_lock_file_for_read(isam_info* info);

// The ISAM table engine's public operations: opening, locking, reading,
// changing and closing tables, the operations log, and creation; their
// error numbers, modes and codes, and the definitions nisam_create takes.
//
// A table is an index file ("name.ISM") and a data file ("name.ISD").
// Where their bytes, and the operations log's, are laid out:
//
//   index file   0 .. header_length: the file header, the state block, the
//                  base block, the key and field definitions
//                  (engine/header_format.h);
//                base.key_start on: key pages and free pages
//                  (engine/keypage_format.h), the keys in them
//                  (engine/key_format.h)
//   data file    fixed rows: slots and the delete chain
//                  (engine/static_row_format.h);
//                dynamic rows: block chains and the delete chain
//                  (engine/dyn_block_format.h), each row's packed form
//                  (engine/dynamic_row_format.h);
//                compressed rows: the header, field descriptions and trees
//                  (engine/pack_header_format.h), then the rows
//                  (engine/pack_row_format.h)
//   log          "isam.log": entries back to back (engine/log_format.h)
//
// The records these operations work on (the share of an index file, the
// handle of an open, the decoded state and base) are in
// engine/nisam_records.h, for the engine and the programs that work below
// the public operations; those programs reach it, and the rest of what
// they may use, through engine/nisam_maint.h.
//
// Every operation returns 0 for success and -1 for failure with the reason
// in wz_errno (isam_error_code, or the system's own number passed through);
// the engine prints nothing (it never asks the runtime to report a failure:
// the caller chooses the message).
//
// The blob slot.  The record layout keeps a 4-byte slot behind each blob
// field's length bytes (record offsets, key segments and logged records
// depend on that width).  On this 64-bit system the slot cannot hold a
// pointer: it holds a 32-bit blob reference (little-endian), resolved
// through the handle that made it:
//   * 0 means no data (an empty blob);
//   * a row read through a handle (the row readers of the formats with
//     blobs) fills each blob slot with a reference to the blob's bytes in the
//     handle's row buffer; those references live until the handle's next
//     row read, nisam_blob_release or its close;
//   * a writer registers its blob buffers on the handle it writes through
//     (nisam_blob_register) and stores the references it gets in the
//     record's slots; they live under the same rule (so: register, then
//     write or update, before the next read on that handle);
//   * nisam_blob_data resolves a reference to its bytes; a reference made
//     by another handle, before the handle's last read or release, or for
//     fewer bytes than the record's length bytes ask, is refused.  Every
//     engine path that follows a slot (row packing, the operations log)
//     resolves it this way and fails with 22 on a refused reference.
// References carry the handle's epoch (bumped by every read and release) in
// their high 16 bits and the entry number + 1 in their low 16 bits, so a
// stale reference is caught as long as fewer than 65536 epochs passed.
//
// Built by: engine/open.cc, engine/close.cc, engine/create.cc,
// engine/table_lock.cc, engine/read_key.cc, engine/row_write.cc,
// engine/extra.cc, engine/log.cc, engine/blob_refs.cc.  Tested by:
// tests/engine/open_close_test.cc, tests/engine/create_test.cc,
// tests/engine/blob_refs_test.cc, tests/engine/table_lock_test.cc,
// tests/engine/log_test.cc, tests/engine/extra_test.cc,
// tests/engine/read_key_test.cc, tests/engine/static_row_test.cc,
// tests/engine/row_write_test.cc, tests/engine/row_undo_test.cc,
// tests/engine/pack_info_test.cc, tests/engine/pack_rows_test.cc,
// tests/engine/engine_model_test.cc, tests/engine/engine_model_pack_test.cc,
// tests/engine/engine_damage_test.cc, tests/engine/replaced_files_test.cc,
// tests/torvane/concurrency_test.cc, fuzz/nisam_open_fuzz.cc,
// fuzz/pack_info_fuzz.cc.  Measured by: bench/engine_vs_stores_bench.cc.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/wz_base.h"

// ---------------------------------------------------------------------------
// Limits and error numbers.

// Key pages are multiples of this length and lie on this grid.
inline constexpr uint32_t nisam_block_size = 1024;

inline constexpr uint32_t ISAM_MAX_KEYS = 16;
inline constexpr uint32_t ISAM_MAX_KEY_SEGS = 16;
// Longest key with its data pointer, rounded as base.max_key_length is.
inline constexpr uint32_t ISAM_MAX_KEY_LENGTH = 279;
// In-memory "no position" of the handle's positions.
inline constexpr wz_off_t ISAM_NO_POS = -1;

// The engine's numbers in wz_errno (the system's pass through unchanged).
enum isam_error_code : int {
  ISAM_E_OUT_OF_MEMORY = 12,
  ISAM_E_NOT_ALLOWED = 13,      // change on read-only data, read-write open of a read-only share
  ISAM_E_BAD_ARGUMENT = 22,     // key page off its area, refused blob reference, bad definitions
  ISAM_E_KEY_NOT_FOUND = 120,   // also: no current row
  ISAM_E_DUPLICATE_KEY = 121,
  ISAM_E_ROW_CHANGED = 123,
  ISAM_E_WRONG_INDEX = 124,
  ISAM_E_INDEX_CRASHED = 126,   // index file damaged or not a table
  ISAM_E_DATA_CRASHED = 127,
  ISAM_E_UNSUPPORTED = 132,     // unknown table options
  ISAM_E_ROW_DELETED = 134,
  ISAM_E_DATA_FULL = 135,
  ISAM_E_INDEX_FULL = 136,
  ISAM_E_END_OF_FILE = 137,
  ISAM_E_KEY_TOO_LONG = 138,
  // The table's index or data file under its name is no longer the one the
  // handle has open (a repair, sort or compression put new files in its
  // place, or the name was removed): close the handle and open the table
  // again.  Nothing was changed through the handle.
  ISAM_E_FILES_REPLACED = 139,
};

// ---------------------------------------------------------------------------
// Table and key definitions (nisam_create takes them; open decodes them).

// table_options: header u16, also base.options.
inline constexpr uint32_t ISAM_OPT_DYNAMIC_ROWS = 0x0001;
inline constexpr uint32_t ISAM_OPT_PACKED_KEYS = 0x0002;
inline constexpr uint32_t ISAM_OPT_COMPRESSED = 0x0004;
inline constexpr uint32_t ISAM_OPT_UNPACKING = 0x4000;      // index re-created for unpacking
inline constexpr uint32_t ISAM_OPT_READ_ONLY_DATA = 0x8000;
inline constexpr uint32_t ISAM_OPT_UNKNOWN = 0x3FF8;        // any of these: open fails with 132

// key_flags of isam_keydef::flag.
inline constexpr uint8_t ISAM_KEY_UNIQUE = 0x01;
inline constexpr uint8_t ISAM_KEY_PREFIX_PACKED = 0x02;
inline constexpr uint8_t ISAM_KEY_SPACE_PACKED = 0x04;   // some segment is space-packed
inline constexpr uint8_t ISAM_KEY_VARIABLE = 0x06;       // either: keys of variable length
inline constexpr uint8_t ISAM_KEY_AFTER_EQUAL = 0x80;    // in memory only (the checker's row sort)

// key_seg_flags of isam_keyseg::flag.
inline constexpr uint8_t ISAM_SEG_SPACE_PACKED = 0x01;
inline constexpr uint8_t ISAM_SEG_PREFIX_PACKED = 0x02;
inline constexpr uint8_t ISAM_SEG_DESCENDING = 0x80;

// Types of key segments (0 ends a key's list).
enum isam_key_type : uint8_t {
  ISAM_KT_END = 0,
  ISAM_KT_TEXT = 1,
  ISAM_KT_BINARY = 2,
  ISAM_KT_INT16 = 3,
  ISAM_KT_INT32 = 4,
  ISAM_KT_FLOAT = 5,
  ISAM_KT_DOUBLE = 6,
  ISAM_KT_NUM_TEXT = 7,
  ISAM_KT_UINT16 = 8,
  ISAM_KT_UINT32 = 9,
  ISAM_KT_INT64 = 10,
  ISAM_KT_UINT64 = 11,
  ISAM_KT_INT24 = 12,
  ISAM_KT_UINT24 = 13,
  ISAM_KT_INT8 = 14,
};
inline constexpr uint8_t ISAM_KT_LAST = ISAM_KT_INT8;

// field_type of isam_recinfo::type.
enum field_type : int16_t {
  FT_END = -1,           // ends an array of field definitions
  FT_NORMAL = 0,
  FT_END_SPACE = 1,      // trailing spaces left out when packed
  FT_PRE_SPACE = 2,      // leading spaces left out when packed
  FT_SKIP_ZERO = 3,      // an all-zero field left out when packed
  FT_BLOB = 4,
  FT_CONSTANT = 5,       // compressed tables only
  FT_VALUE_LIST = 6,     // compressed tables only: one of a tree's values
  FT_ALWAYS_ZERO = 7,
};
inline constexpr int16_t FT_LAST = FT_ALWAYS_ZERO;
// Bytes a blob field takes in the record behind its length bytes.
inline constexpr uint32_t ISAM_BLOB_SLOT = 4;

struct isam_info;
struct isam_keydef;
struct isam_recinfo;
struct decode_tree;        // Huffman decoding tree of a compressed table (engine/nisam_pack.h)
struct unpack_bit_buffer;  // bit reader of compressed rows (engine/nisam_records.h)

// One key segment (6 bytes in the file).
struct isam_keyseg {
  uint8_t type;     // isam_key_type; 0 ends the list
  uint8_t flag;     // key_seg_flags
  uint16_t start;   // offset in the record
  uint16_t length;  // bytes; the end segment holds the data-pointer width
};

// The key operations of an index, chosen by setup_key_functions
// (engine/setup.h).
//
// Page search: the position of the first key that does not sort before
// `key` (or the end of the keys) in *result_pos, the key before it in
// key_buffer (variable-length keys), and the comparison of the key at the
// result position with `key`.
using isam_search_fn = int (*)(isam_info* info, isam_keydef* keydef, uchar* page, const uchar* key,
                               uint32_t key_length, uint32_t search_flags, uchar** result_pos,
                               uchar* key_buffer);
// Key expansion: expands the key at *cursor (never reading at or past
// page_end) into key, moves the cursor past it; returns the key's length
// without the child pointer, 0 for a key that runs off the page.
using isam_get_key_fn = uint32_t (*)(isam_keydef* keydef, uint32_t child_width, uchar** cursor,
                                     const uchar* page_end, uchar* key);
// Decoder of one field of a compressed row.
using isam_unpack_fn = void (*)(isam_recinfo* field, unpack_bit_buffer* bits, uchar* start,
                                uchar* end);

// One index: the 10 stored bytes, its segments and its two operations.
struct isam_keydef {
  uint8_t flag;            // key_flags
  uint8_t segment_count;   // segments before the end segment
  uint16_t block_length;   // length of this index's key pages
  uint16_t key_length;     // longest key, data pointer included
  uint16_t min_length;     // shortest key, data pointer included
  uint16_t max_length;     // longest stored key, data pointer included
  isam_keyseg seg[ISAM_MAX_KEY_SEGS + 1];  // segment_count segments, then the end segment
  isam_search_fn search;
  isam_get_key_fn get_key;
};

// One field (4 bytes in the file) and, for compressed tables, how it is
// decoded.
struct isam_recinfo {
  int16_t type;        // field_type; FT_END ends the array
  uint16_t length;     // bytes in the record; a blob: the width of its length bytes
  // Compressed tables only; cleared by open for the others.
  isam_unpack_fn unpack;
  uint32_t base_type;
  uint32_t space_length_bits;
  uint32_t pack_type;
  decode_tree* huff_tree;
};

// ---------------------------------------------------------------------------
// Modes and codes of the operations.

// open_lock_flags of nisam_open.
inline constexpr int ISAM_OPEN_WAIT_IF_LOCKED = 1;
inline constexpr int ISAM_OPEN_IGNORE_LOCK = 2;
inline constexpr int ISAM_OPEN_TEMPORARY = 4;

// Open modes.
inline constexpr int ISAM_MODE_READ_ONLY = 0;
inline constexpr int ISAM_MODE_READ_WRITE = 2;

// Lock types of a handle (isam_info::lock_type) and of nisam_lock_database.
inline constexpr int ISAM_LOCK_READ = 1;
inline constexpr int ISAM_LOCK_WRITE = 2;
inline constexpr int ISAM_LOCK_NONE = 3;
inline constexpr int ISAM_LOCK_EXTERNAL = -1;

// Read modes of nisam_rkey.
inline constexpr int ISAM_RKEY_EQUAL = 0;                  // the first key equal to the value
inline constexpr int ISAM_RKEY_EQUAL_OR_GREATER = 1;       // ... else the first greater one
inline constexpr int ISAM_RKEY_EQUAL_OR_SMALLER = 2;       // an equal key, else the last smaller
inline constexpr int ISAM_RKEY_GREATER = 3;                // the first key greater than the value
inline constexpr int ISAM_RKEY_SMALLER = 4;                // the last key smaller than the value
inline constexpr int ISAM_RKEY_LEADING_PART = 5;           // as 0, for a leading part of the key
inline constexpr int ISAM_RKEY_LAST_EQUAL = 6;             // the last key equal to the value
inline constexpr int ISAM_RKEY_LAST_EQUAL_OR_SMALLER = 7;  // ... else the last smaller one
inline constexpr int ISAM_RKEY_MODES = 8;

// ---------------------------------------------------------------------------
// The operations log's settings.

// Descriptor of the operations log, -1 while logging is off.
extern int nisam_log_file;
// Name of the operations log ("isam.log"; ".log" is added to a name without
// an extension, and a relative name lies in the current directory).
extern const char* nisam_log_filename;
// The argument of the last nisam_log: 1, entries carry the process id; any
// other non-zero value, the calling thread's runtime id (wz_thread_id).
extern int log_type;

// ---------------------------------------------------------------------------
// Public operations.

// Opens a table by name (with or without directory and extension) in mode
// ISAM_MODE_READ_ONLY or ISAM_MODE_READ_WRITE with open_lock_flags.  A
// second open of the same index name shares the first open's isam_share.
// Returns the handle, or null with wz_errno set, always a positive number:
// 126 and 132 for a header that is damaged or of an unknown kind, 126 too
// for an index file shorter than its header (no table) and for an index or
// data file that is not a regular file, 138 for too long keys, or the
// system's number of a call that failed.
isam_info* nisam_open(const char* name, int mode, int open_flags);
// Closes and frees the handle in every case; 0, or -1 with wz_errno the
// last failure.
int nisam_close(isam_info* info);
// Takes (ISAM_LOCK_READ, ISAM_LOCK_WRITE) or releases (ISAM_LOCK_NONE) a
// handle's table lock; 0 or the error number (also left in wz_errno).  The
// handles of one share count their locks in the share: the first lock
// locks the index file and re-reads the state, the last unlock writes the
// changed pages and a changed state and unlocks; the last writer going down
// to a read lock writes them too.  Tables with read-only data are never
// locked (0).  Unlocking a handle locked from outside (ISAM_LOCK_EXTERNAL)
// only marks it unlocked; other lock types are ignored (0).
//
// A lock that a handle takes from having none (this one, and the lock
// that a change or a read by key takes for its call on a handle without
// one; not the row reads in file order, which go on in the files they
// read) first makes sure that the files it has open are still the table's:
// the device and inode of the index file and of its own data file against
// those of the names it opened them by.  When either differs, or a name is
// gone, the lock fails with 139 (ISAM_E_FILES_REPLACED), takes nothing and
// reads and writes nothing: the handle is left as it was, and nisam_close
// closes it.  The check is made also under a sibling's lock (the sibling
// may have opened after the replacement, with newer files), but not again
// while the handle keeps its lock: no program that locks the table can
// replace its files meanwhile.  Tables with read-only data take no lock
// and are not checked (nothing can change through them); neither is a
// handle locked from outside.
//
// An unlock whose write of the changed pages fails returns the write's
// error; the pages stay in the key cache, and every change through the
// share fails with that error until a write of them succeeds (each change,
// unlock or the last close tries again; the last close drops them,
// failing).
//
// Threads.  The index file's lock keeps processes apart, not the threads
// of one process: a file lock belongs to the process, and a thread whose
// handle asks for a write lock while another thread's handle of the same
// table holds one gets it too, at once.  Threads of one process that use a
// table while another of them changes it must also take the table-lock
// manager's locks (runtime/wz_thr_lock.h): thr_lock on the handle's
// lock_data (TL_WRITE to change, TL_READ to read; nisam_open makes it for
// the opening thread) before nisam_lock_database, and thr_unlock after the
// unlock.  A handle is used by one thread at a time.
int nisam_lock_database(isam_info* info, int lock_type);

// Reads the row of a key: builds the search key from `key` (the index's
// segments back to back as in a row; key_length 0, or at least the key's
// width, for the whole key, else a leading part of it), searches index
// `index` (-1: the last one read) in read mode `mode` (0..7,
// ISAM_RKEY_*) and reads the row the found key points to into record.
// Locks for the call when the handle holds no lock.  0, or -1 with wz_errno:
// 120 no such key, 124 an index outside keys_in_use (or -1 before any read
// by key), 22 a mode outside 0..7, 134 a key whose row is deleted, 126 a
// damaged index, or the row read's error.  After a failure the current key
// is the search key and last_pos is -1; read mode 3 then also sets update
// bit 0x10.
int nisam_rkey(isam_info* info, uchar* record, int index, const uchar* key, uint32_t key_length,
               int mode);
// Reads the row at data-file position pos, or with ISAM_NO_POS the row
// after the last one read (the first row when none was read).  0 row read;
// 1 the slot holds a deleted row (wz_errno 134); -1 with wz_errno (137 at
// or past the end of the data); the error number when a pending record
// write cache cannot be flushed.
int nisam_rrnd(isam_info* info, uchar* record, wz_off_t pos);

// The row changes.  Each keeps every index in use in step with the data
// file, locks for the call when the handle holds no lock, logs the change
// (its result included) when logging is on, and on a failure after the
// first key change puts the changed keys back.  A handle opened read-only
// or a table with read-only data refuses at once with 13 (not logged).
//
// nisam_write adds a row: 0 (the row becomes the current row), or -1 with
// wz_errno: 121 a duplicate key (error_key its index, duplicate_pos the
// row holding it), 135 data file full (a one-row table holding its row
// too), 136 index file full, or a key-page or data-file error.
int nisam_write(isam_info* info, const uchar* record);
// nisam_update replaces the current row (old_record as it was read; with
// read check on it must still be what the file holds) by new_record,
// changing only the keys that differ.  0, or -1 with wz_errno: 120 no
// current row, 123 the row changed since it was read, 121 (error_key),
// 135, 136, 126 a damaged index, or another error.  When the row's
// rewrite fails (a fixed row's slot, a dynamic row's first block), the
// old row is written back and the write's error returned; 127 when that
// fails too: the row may be damaged, and the table wants a check.
int nisam_update(isam_info* info, const uchar* old_record, const uchar* new_record);
// nisam_delete removes the current row (record as it was read); after it
// there is no current row.  0, or -1 with wz_errno: 120, 123, 126, or
// another error (a row that could not be removed gets its keys back).
int nisam_delete(isam_info* info, const uchar* record);

// Starts (type non-zero) or stops (0) the operations log.  Starting opens
// nisam_log_filename for appending, creating it when missing; a log that is
// already open stays.  The log must be a regular file and is not reached
// through a symbolic link.  0, or 1 when the log cannot be opened (logging
// stays off); stopping gives the close's result.  log_type := type.
int nisam_log(int type);

// Codes of nisam_extra (extra_function).  The codes 0, 1, 10, 11, 23 and
// 25 to 28, and every code above 30, are accepted and do nothing.
enum extra_function : int {
  ISAM_EXTRA_RESET = 2,             // end the caches, forget key-only reads and a saved
                                    // position, then as ISAM_EXTRA_RESET_POSITION
  ISAM_EXTRA_READ_CACHE = 3,        // record read cache for sequential reads
  ISAM_EXTRA_NO_CACHE = 4,          // end the record read or write cache
  ISAM_EXTRA_NO_READ_CHECK = 5,     // no compare before update and delete
  ISAM_EXTRA_READ_CHECK = 6,        // compare before update and delete
  ISAM_EXTRA_SAVE_KEY_ONLY = 7,     // save the position, then key-only reads
  ISAM_EXTRA_RESTORE_ROW_READS = 8, // restore the saved position, rows read again
  ISAM_EXTRA_LOCKED_OUTSIDE = 9,    // the caller locks the table's files itself
  ISAM_EXTRA_WAIT_LOCK = 12,        // file locks wait until free
  ISAM_EXTRA_NO_WAIT_LOCK = 13,     // file locks wait a bounded time (WZ_NO_WAIT)
  ISAM_EXTRA_WRITE_CACHE = 14,      // record write cache for appends
  ISAM_EXTRA_FLUSH_CACHE = 15,      // write out the record write cache
  ISAM_EXTRA_NO_KEYS = 16,          // drop every index from use
  ISAM_EXTRA_KEY_ONLY = 17,         // key reads fill rows from the key alone
  ISAM_EXTRA_SAVE_POSITION = 18,    // save the current key, row and index
  ISAM_EXTRA_RESTORE_POSITION = 19, // restore them; rows read again
  ISAM_EXTRA_REPOINT_CACHE = 20,    // the read cache goes on at next_pos
  ISAM_EXTRA_NO_REUSE = 21,         // later opens build a share of their own
  ISAM_EXTRA_SYNC = 22,             // sync both files when data was written
  ISAM_EXTRA_RESET_POSITION = 24,   // no current row or key; the read cache back at 0
  ISAM_EXTRA_NO_REUSE_TOO = 29,     // as ISAM_EXTRA_NO_REUSE
  ISAM_EXTRA_END_DYNAMIC_CACHE = 30,// as ISAM_EXTRA_NO_CACHE for dynamic rows only
};

// Applies one extra_function code to a handle and logs it (the code and the
// result) when the operations log is on, refusals included.  Returns 0; 1
// when refused, with wz_errno 13: a read cache on an unlocked handle of a
// dynamic-row table, a write cache or no keys on an unlocked handle; -1
// when ending or flushing a record cache failed; the error number of a
// failed sync.
int nisam_extra(isam_info* info, int function);

// Modes of nisam_panic.
inline constexpr int ISAM_PANIC_CLOSE = 0;   // close every handle, then stop the log
inline constexpr int ISAM_PANIC_FLUSH = 1;   // write everything out, give the locks back
                                             // and take them again
inline constexpr int ISAM_PANIC_RELOCK = 2;  // take again the locks mode 1 gave back

// Acts on every open handle; the walk visits every handle whatever fails.
// 0, or -1 with wz_errno the last error number met.
int nisam_panic(int mode);

// Create flags of nisam_create.
inline constexpr uint32_t ISAM_CREATE_INDEX_ONLY = 1;

// Writes a new, empty table: the index file with its whole header and,
// unless ISAM_CREATE_INDEX_ONLY, an empty data file; neither may exist.
// keydefs (keys entries, segment lists ended by type 0) and fields (ended
// by FT_END) are adjusted in place as they are stored.  options: those of a
// table being re-created (ISAM_OPT_UNPACKING asks for the unpacking
// variant); data_length: the data file's length, for compressed tables.
// Definitions are checked before any file is made: 22 for more than
// ISAM_MAX_KEYS keys or ISAM_MAX_KEY_SEGS segments, a segment outside the
// record, space packing on a numeric segment, a numeric segment shorter
// than its value, a field type outside 0..7, a blob length not of 5..8, a
// header longer than 65535 bytes, or a fixed-row record under 5 bytes; 138 for keys longer than
// ISAM_MAX_KEY_LENGTH.  A failure after that removes the files it created.  0, or -1 with wz_errno.
int nisam_create(const char* name, uint32_t keys, isam_keydef* keydefs, isam_recinfo* fields,
                 uint32_t records, uint32_t reserve, uint32_t create_flags, uint32_t options,
                 wz_off_t data_length);
// The same in the folder open on dir_fd (AT_FDCWD: the current directory),
// name one component in it (a name with a folder, or one beginning with
// "~", fails with 22 unless dir_fd is AT_FDCWD), each file created
// exclusively, never through a symbolic link, with permission bits `mode`
// exactly (0: the runtime's file mode less the umask, as nisam_create).
// A program that works through folders it holds creates a table's files
// with it, private until they are complete.
int nisam_create_at(int dir_fd, const char* name, int mode, uint32_t keys, isam_keydef* keydefs,
                    isam_recinfo* fields, uint32_t records, uint32_t reserve,
                    uint32_t create_flags, uint32_t options, wz_off_t data_length);

// Registers `length` bytes at data as a blob of this handle; *ref receives
// the reference to store in a record's blob slot (0 for length 0).  0, or
// -1 with wz_errno 12 (no memory) or 22 (65535 references this epoch).
int nisam_blob_register(isam_info* info, const uchar* data, uint32_t length, uint32_t* ref);
// Ends every blob reference of the handle (registered or read).
void nisam_blob_release(isam_info* info);
// The bytes of a reference with at least `length` bytes behind them, or
// null (wz_errno 22) for a reference the handle does not know or that is
// too short.  Reference 0 with length 0 gives a non-null empty range.
const uchar* nisam_blob_data(const isam_info* info, uint32_t ref, uint32_t length);

// Internal to the engine; programs reach it through engine/nisam_maint.h.
// The engine's records: the share of an open index file, the handle of an
// open table, the decoded state and base blocks, and what hangs off them;
// for the engine and the programs that work below the public operations
// (the checker, the compressor, the log tool).  The public operations and
// the definitions of keys and fields are in engine/nisam.h.
//
// In memory, one isam_share exists per open index file and one isam_info
// per open of a table.  The share holds the decoded header: isam_state and
// isam_base are decoded records, not byte images of the file blocks (the
// layout is in engine/header_format.h).  Only the first share->state_length
// bytes of the state block (at most 200) are ever read from or written to
// the file; the encoder produces exactly the bytes the file holds, so a
// state write changes nothing outside that length.
//
// Invariants after a successful open:
//   * base.keys <= ISAM_MAX_KEYS, every key has at most ISAM_MAX_KEY_SEGS
//     segments and an end segment of type 0 whose length is a data-pointer
//     width (2-4); every segment lies inside the record and suits its
//     type (a number at least as long as its value; space packing only on
//     text, binary and numeric text, and any packing only on segments of
//     at most 127 bytes);
//   * base.max_key_length <= ISAM_MAX_KEY_LENGTH (+2 for compressed
//     tables), and every key fits it with a child pointer
//     (base.child_pointer_bytes) behind: its key_length, min_length and
//     max_length, and the key as built from its segments (a length byte
//     more per space-packed segment) with a data pointer of the wider of
//     its end segment's and base.data_pointer_bytes;
//   * base.key_start is a multiple of nisam_block_size, at least the
//     header's header_length;
//   * every block_length is a multiple of nisam_block_size, at most
//     base.max_block_length and at most ISAM_MAX_BLOCK_LENGTH;
//   * the fields tile the record exactly (a blob field takes its length
//     bytes plus the 4-byte blob slot), base.blobs is the number of type-4
//     fields, each with a length width of 1 to 4;
//   * state.keys_in_use <= base.keys;
//   * compressed tables: base.packed_record_length is at most
//     record_length + flag_bytes as stored, then raised to the data file's
//     longest row (max_pack_row); every field has a decoder and a decoding
//     tree of the kind it needs (engine/nisam_pack.h); keys carry the data
//     file's pointer width and still fit base.max_key_length as above;
//   * for uncompressed tables base.flag_bytes holds one bit per field of
//     types 1 to 4, rounded up to whole bytes, and
//     base.packed_record_length lies between record_length + flag_bytes -
//     4 x blobs and record_length + flag_bytes (before open adds flag_bytes
//     for dynamic rows); flag_bytes is at most one byte per 8 fields.  Row
//     buffers may rely on these bounds.
//
// Built by: engine/open.cc (shares and handles), engine/setup.cc,
// engine/close.cc.  Tested by: tests/engine/open_close_test.cc,
// tests/engine/engine_model_test.cc, tests/engine/engine_damage_test.cc,
// fuzz/nisam_open_fuzz.cc.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "engine/nisam.h"
#include "runtime/wz_base.h"
#include "runtime/wz_iocache.h"
#include "runtime/wz_list.h"
#include "runtime/wz_sys.h"
#include "runtime/wz_thr_lock.h"

// Stored "none" of roots, links and free chains.
inline constexpr uint32_t ISAM_NO_LINK = 0xFFFFFFFFu;
// A stored position or link (all ones: none) as a file position
// (ISAM_NO_POS: none), and back; stored positions are 32-bit.
constexpr wz_off_t isam_link_pos(uint32_t link) {
  return link == ISAM_NO_LINK ? ISAM_NO_POS : static_cast<wz_off_t>(link);
}
constexpr uint32_t isam_pos_link(wz_off_t pos) {
  return pos == ISAM_NO_POS ? ISAM_NO_LINK : static_cast<uint32_t>(pos);
}

// share->data_type.
inline constexpr uint32_t ISAM_DATA_FIXED = 0;
inline constexpr uint32_t ISAM_DATA_DYNAMIC = 1;
inline constexpr uint32_t ISAM_DATA_COMPRESSED = 2;

// isam_info::opt_flag bits.  Their values overlap the table options
// (ISAM_OPT_*, a different field): hence a prefix of their own.
inline constexpr uint32_t ISAM_HANDLE_READ_CACHE = 0x02;
inline constexpr uint32_t ISAM_HANDLE_READ_CHECK = 0x04;
inline constexpr uint32_t ISAM_HANDLE_KEY_ONLY = 0x08;
inline constexpr uint32_t ISAM_HANDLE_WRITE_CACHE = 0x10;
inline constexpr uint32_t ISAM_HANDLE_MAPPED = 0x20;
inline constexpr uint32_t ISAM_HANDLE_SAVED_POS = 0x40;

// info_update_flags of isam_info::update.
inline constexpr uint32_t ISAM_UPD_CHANGED_SOMETIME = 0x001;
inline constexpr uint32_t ISAM_UPD_ROW_ACTIVE = 0x002;
inline constexpr uint32_t ISAM_UPD_TABLE_CHANGED = 0x004;
inline constexpr uint32_t ISAM_UPD_ROW_DELETED = 0x008;
inline constexpr uint32_t ISAM_UPD_NEXT_FOUND = 0x010;
inline constexpr uint32_t ISAM_UPD_PREV_FOUND = 0x020;
inline constexpr uint32_t ISAM_UPD_READ_BY_POS = 0x080;
inline constexpr uint32_t ISAM_UPD_APPENDED = 0x100;
inline constexpr uint32_t ISAM_UPD_PAGE_FETCHED = 0x200;
inline constexpr uint32_t ISAM_UPD_WRITTEN = 0x400;

// ---------------------------------------------------------------------------
// Decoded header records.

// The 16-byte file header (also the start of the state block).
struct isam_file_header {
  uint8_t format_version;   // 1..3 accepted
  uint16_t options;         // table_options
  uint16_t header_length;   // state, base, key and field definitions
  uint16_t state_length;    // stored length of the state block, from offset 0
  uint16_t base_length;     // stored length of the base block
  uint16_t base_pos;        // offset of the base block
};

// The state block.  header holds the file header as read, so that a state
// write puts back exactly the bytes the file had.
struct isam_state {
  isam_file_header header;
  uint32_t records;           // rows in the table
  uint32_t deleted;           // deleted rows (fixed) or blocks (dynamic)
  uint32_t delete_link;       // first deleted row or block, ISAM_NO_LINK when none
  uint32_t key_file_length;   // used length of the index file
  uint32_t data_file_length;  // used length of the data file
  uint32_t split;             // rows or blocks ever appended
  uint32_t empty_bytes;       // bytes in deleted rows or blocks
  uint32_t writer_pid;        // stamp of the last state write: process id,
  uint32_t writer_count;      //   that writer's count of state writes,
  uint32_t writer_stamp;      //   its handle's stamp (a compressed table: its row checksum)
  uint32_t key_root[ISAM_MAX_KEYS];  // root page of each index, ISAM_NO_LINK when empty
  uint32_t key_free[ISAM_MAX_KEYS];  // head of each index's free pages, ISAM_NO_LINK when none
  uint32_t create_version;    // creation time; identifies one creation
  uint32_t keys_in_use;       // the first keys_in_use indexes are kept up to date
};

// The base block.
struct isam_base {
  uint32_t key_start;             // first key page: header length rounded up to nisam_block_size
  uint32_t max_records;           // row estimate given at creation
  uint32_t reserved_records;      // reserve estimate, at most max_records
  uint32_t max_packed_length;     // longest packed row, ISAM_NO_LINK when unlimited
  uint32_t max_data_file_length;  // largest data file the data pointers address
  uint32_t max_key_file_length;   // largest index file the child pointers address
  uint32_t record_length;         // record buffer length
  uint32_t options;               // table_options (open puts the header's u16 here)
  uint32_t packed_record_length;  // record_length + flag_bytes - 4 x blobs (dynamic, in memory:
                                  // + flag_bytes again)
  uint32_t min_packed_length;     // bytes every packed row holds
  uint32_t min_block_length;      // smallest data-file block
  uint32_t data_pointer_bytes;    // 2..4
  uint32_t child_pointer_bytes;   // 1..3
  uint32_t keys;                  // indexes, at most ISAM_MAX_KEYS
  uint32_t blobs;                 // blob fields
  uint32_t max_block_length;      // largest key-page length
  uint32_t max_key_length;        // (longest max_length + 11) & ~7
  uint32_t fields;                // field definitions
  uint32_t flag_bytes_copy;       // second copy of flag_bytes, written by creation, never read
  uint32_t flag_bytes;            // flag bytes of a packed row
  uint32_t create_time;           // 0 when only the index was created
  uint32_t check_time;            // last check or repair
  uint32_t rows_per_key[ISAM_MAX_KEYS];
  uint32_t sort_key;              // index of the last row sort, 0xFFFF when none
};

class isam_key_memory;  // a handle's memory for key changes (engine/key_writes.h)
struct isam_index_file;  // the process's one descriptor of an index file (engine/index_file.h)
enum class isam_file_lock : int32_t;  // a hold on its lock (engine/index_file.h)

// The row operations of a table, chosen by setup_functions
// (engine/setup.h).  Positions are data-file positions, ISAM_NO_POS for
// none.
using isam_read_record_fn = int (*)(isam_info* info, wz_off_t pos, uchar* record);
// Where write_record will put the record's row (the position a new row's
// keys point at), nothing changed; ISAM_NO_POS with wz_errno when that
// cannot be told.
using isam_write_pos_fn = wz_off_t (*)(isam_info* info, const uchar* record);
using isam_write_record_fn = int (*)(isam_info* info, const uchar* record);
using isam_update_record_fn = int (*)(isam_info* info, wz_off_t pos, const uchar* record);
using isam_delete_record_fn = int (*)(isam_info* info);
// continue_flag: reading on from the row after the last one read.
using isam_read_rnd_fn = int (*)(isam_info* info, uchar* record, wz_off_t pos, bool continue_flag);
using isam_compare_record_fn = int (*)(isam_info* info, const uchar* record);

// One blob field.
struct isam_blob {
  uint32_t offset;       // start of the field in the record
  uint32_t pack_length;  // width of its length bytes (1..4)
  uint32_t length;       // data length found when the row was last unpacked
};

// Bit reader of compressed rows and headers (operations in
// engine/pack_bits.h).  Positions are offsets into data, so that a reader
// that runs past the end never forms a pointer outside its buffer.
struct unpack_bit_buffer {
  uint32_t current_word;  // the low bits_left bits are still to be read
  uint32_t bits_left;
  const uchar* data;      // the stream
  size_t pos;             // offset of the next byte to load; may pass end
  size_t end;             // length of the stream
  uint8_t error;          // a load at or past the end, or a count that does not fit
};

// A handle's blob references (see the blob slot in engine/nisam.h).
struct isam_blob_ref_entry {
  const uchar* data;
  uint32_t length;
};
struct isam_blob_refs {
  isam_blob_ref_entry* entries;
  uint32_t count;
  uint32_t capacity;
  uint32_t epoch;      // 1..0xFFFF
  uint8_t heap;        // entries was grown onto the heap (freed at close)
};

// One open index file.
struct isam_share {
  isam_state state;
  isam_base base;
  isam_keydef* keydefs;          // base.keys
  isam_recinfo* fields;          // base.fields + 1 (the last of type FT_END)
  uint32_t data_start;           // position of the first row
  uint32_t pack_prefix_bytes;    // compressed rows: width of the length prefix
  isam_blob* blobs;              // base.blobs (template of the handles' copies)
  char* unique_name;             // index file's name as formed by open (key of share reuse)
  uchar* mapped_data;            // memory-mapped data file, null when not mapped
  size_t mapped_length;          // bytes mapped at mapped_data
  uint32_t own_pid;
  uint32_t seen_pid;             // state.writer_pid as last seen
  uint32_t reuse_version;        // non-zero while later opens may reuse this share
  uint32_t active_pointer_bytes; // data-pointer width in use
  int32_t index_fd;              // index_file's descriptor
  int32_t index_mode;            // ISAM_MODE_READ_WRITE or ISAM_MODE_READ_ONLY
  isam_index_file* index_file;   // shared with any other share of the same file
  isam_file_lock file_lock;      // this share's hold on the index file's lock
  uint32_t open_count;
  uint32_t state_length;         // header's state_length capped at 200: the bytes state I/O moves
  uint32_t write_locks;
  uint32_t read_locks;
  uint32_t min_pack_row, max_pack_row;
  uint32_t block_size;           // smallest block_length, at most nisam_block_size
  uint8_t changed;               // state changed under a lock, written at the last unlock
  uint8_t not_flushed;
  int32_t unwritten_pages;       // error number of a failed flush of the index file's pages
                                 // (they stay changed in the key cache), 0 when none
  uint32_t balance_turn;
  decode_tree* decode_trees;
  uint16_t* decode_tables;
  uint32_t data_type;            // ISAM_DATA_FIXED, _DYNAMIC or _COMPRESSED
  isam_read_record_fn read_record;
  isam_write_pos_fn write_pos;
  isam_write_record_fn write_record;
  isam_update_record_fn update_record;
  isam_delete_record_fn delete_record;
  isam_read_rnd_fn read_rnd;
  isam_compare_record_fn compare_record;
  thr_lock_info lock;
  pthread_mutex_t mutex;         // guards open_count, read_locks, write_locks, unwritten_pages
};

// One open of a table; the caller owns it from nisam_open to nisam_close.
struct isam_info {
  isam_share* share;
  isam_blob* blobs;              // this handle's copy of share->blobs
  int32_t data_fd;
  unpack_bit_buffer bit_reader;
  uint32_t options;              // share options, + ISAM_OPT_READ_ONLY_DATA when opened with mode 0
  uint32_t opt_flag;             // ISAM_HANDLE_*
  uint32_t update;               // info_update_flags
  char* open_name;               // the name given to nisam_open
  char* index_path;              // the names the index file and data_fd were opened by, made
  char* data_path;               //   absolute: a lock checks the files are still theirs
  uint32_t own_stamp;            // this handle's stamp (its data descriptor)
  uint32_t seen_stamp;
  uint32_t own_count;
  uint32_t seen_count;
  wz_off_t last_pos;             // current row, ISAM_NO_POS when none
  wz_off_t next_pos;             // position after the current row
  wz_off_t last_page;            // key page last fetched, ISAM_NO_POS when none
  wz_off_t duplicate_pos;        // row holding the duplicate key (after 121)
  wz_off_t found_page;           // page holding the current key
  wz_off_t saved_pos;
  uint32_t packed_length;        // length of the packed row last read
  const uchar* undo_record;      // while nisam_update's row operation runs: the old record, which
                                 // a rewrite in place that fails puts back; else null
  uint32_t row_buffer_length;    // bytes allocated at row_alloc
  uchar* page_buffer;            // 2 x max_block_length + max_key_length bytes
  uchar* last_key;               // 3 x max_key_length + 1: current, search and saved key
  uchar* row_buffer;             // row_alloc, + 16 for dynamic rows
  uchar* row_alloc;
  uchar* key_cursor;             // just after the current key in page_buffer
  uchar* page_end;               // last used byte of the page in page_buffer
  int32_t last_index;            // index of the last key read, -1 when none
  int32_t error_key;             // index of a duplicate key, -1 when none
  uint32_t data_changed;         // table found changed by another process
  int32_t lock_type;             // ISAM_LOCK_*
  int32_t panic_lock_type;
  uint32_t lock_wait;            // wz_flags of file locks: 0 or WZ_NO_WAIT
  uint8_t cursor_stale;
  uint8_t page_not_buffered;
  uint32_t saved_update;
  int32_t saved_index;
  isam_read_record_fn read_record;  // row read of key reads
  wz_list open_list;             // node in nisam_open_list (data: this handle)
  io_cache record_cache;
  thr_lock_data lock_data;
  isam_key_memory* key_memory;   // made on the first key change, freed at close
  isam_blob_refs blob_refs;
};

// Every open handle, newest first; guarded by THR_LOCK_isam.
extern wz_list* nisam_open_list;

// Fails with an error number, mostly a damaged file's (ISAM_E_INDEX_CRASHED,
// ISAM_E_DATA_CRASHED): leaves it in wz_errno and returns `failure`, the
// caller's failure value (-1 unless another is given: 0, 1, a null
// pointer, or a value passed on).
template <typename T = int>
inline T isam_fail(int error, T failure = -1) {
  wz_errno = error;
  return failure;
}

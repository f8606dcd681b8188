// Internal to the engine; programs reach it through engine/nisam_maint.h.
// The operations log on disk: entries back to back, no padding, all
// integers little-endian.
//
// Head (9 bytes):
//   0   1  command: 0 open, 1 write, 2 update, 3 delete, 4 close, 5 extra,
//          6 lock (the engine writes every command but lock)
//   1   2  file id: the handle's data-file descriptor, low 16 bits
//   3   4  process id, or the thread's runtime id (by log_type)
//   7   2  result: 0, or the error number of the failed operation (low 16
//          bits); an open entry always holds 0
//
// Arguments, from offset 9, by command:
//   open           9  2  name length n; then n bytes: the index file's real
//                        absolute path with its extension, no NUL
//   write, update  9  4  data-file position of the row (write: the new row;
//                        update: the current row)
//                 13  4  length L; then L bytes: the record (record_length
//                        bytes; each blob field holds its length bytes and
//                        its 4-byte slot as in memory), then the data of
//                        each blob field in field order, as many bytes as
//                        its length bytes say; L = record_length + the
//                        blobs' lengths
//   delete         9  4  data-file position of the row
//   close          -     nothing
//   extra          9  4  extra operation code
//   lock           9  4  lock type
//
// A log is read entry by entry over the bytes available (isam_log_entry_read):
// a log may end anywhere, and every length in it is untrusted.  An entry
// is taken only when all of it is there; otherwise the reader says why
// and how long the entry would be, so that a reader of a stream knows how
// many bytes to fetch before it asks again.
//
// Built by: engine/log_format.cc.  Tested by: tests/engine/log_test.cc
// (against tests/engine/log_oracle.py, an independent reader),
// fuzz/log_entry_fuzz.cc.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/nisam_records.h"

inline constexpr int ISAM_LOG_OPEN = 0;
inline constexpr int ISAM_LOG_WRITE = 1;
inline constexpr int ISAM_LOG_UPDATE = 2;
inline constexpr int ISAM_LOG_DELETE = 3;
inline constexpr int ISAM_LOG_CLOSE = 4;
inline constexpr int ISAM_LOG_EXTRA = 5;
inline constexpr int ISAM_LOG_LOCK = 6;
inline constexpr int ISAM_LOG_LAST_COMMAND = ISAM_LOG_LOCK;

inline constexpr size_t ISAM_LOG_HEAD_LENGTH = 9;
// The longest arguments (write and update: position and length).
inline constexpr size_t ISAM_LOG_MAX_ARGS_LENGTH = 8;
// Longest name an open entry can carry.
inline constexpr uint32_t ISAM_LOG_MAX_NAME_LENGTH = 0xFFFF;

struct isam_log_head {
  uint8_t command;
  uint16_t file_id;
  uint32_t process;
  uint16_t result;
};

// The arguments of an entry: `value` is the position (write, update,
// delete), the extra code or the lock type; `length` the name length (open)
// or L (write, update).
struct isam_log_args {
  uint32_t value;
  uint32_t length;
};

void isam_log_head_encode(const isam_log_head& head, uchar* to);
// Decodes a head.  0, or -1 for a command above ISAM_LOG_LAST_COMMAND (the
// head is filled all the same, so that a reader can name the command).
int isam_log_head_decode(const uchar* from, isam_log_head* head);

// Bytes of arguments that follow the head of `command` (0..6): 2 open, 8
// write and update, 4 delete, extra and lock, 0 close.
size_t isam_log_args_length(int command);
void isam_log_args_encode(int command, const isam_log_args& args, uchar* to);
void isam_log_args_decode(int command, const uchar* from, isam_log_args* args);

// Checks the L bytes of a logged write or update against the table they
// are replayed on: L must be the record length plus the lengths that the
// record's blob fields name (blobs: the table's blob fields, each lying
// inside the record).  Returns true when the row is whole.
bool isam_log_row_is_whole(const uchar* row, uint64_t length, uint32_t record_length,
                           const isam_blob* blobs, uint32_t blob_count);

// Why an entry could not be taken.
enum class log_entry_fault : uint8_t {
  kNone = 0,
  kHeadCut,          // the bytes end inside the head
  kArgumentsCut,     // ... inside the command's arguments
  kLengthPastEnd,    // the name or row length reaches past the bytes available
  kUnknownCommand,   // a command above ISAM_LOG_LAST_COMMAND: the arguments
                     // and the entry's length are unknown
};

// One entry read from a log.
struct isam_log_entry {
  isam_log_head head;    // decoded once the head is whole
  isam_log_args args;    // decoded once the arguments are whole
  const uchar* body;     // open: the name; write, update: the row; null when
                         // empty and for the other commands
  uint64_t body_length;  // its length (args.length; 0 without a body)
  uint64_t length;       // the whole entry: head, arguments and body, as far as
                         // the bytes tell (the head alone before it is whole)
  log_entry_fault fault;
  uint64_t fault_offset; // the offset in the entry of the part that is cut or
                         // refused: 0 the head, 9 the arguments, past them the body
};

// Reads the entry at the start of the `available` bytes (the log from the
// entry's head on; a caller reading a stream may give fewer and ask again
// with entry->length bytes).  0 when the entry is whole (entry->length
// bytes); -1 with the fault (no error number: what a cut log means is the
// caller's to say).
int isam_log_entry_read(const uchar* bytes, size_t available, isam_log_entry* entry);

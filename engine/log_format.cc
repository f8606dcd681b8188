// The operations log's entry codec (layout in engine/log_format.h).
#include "engine/log_format.h"

#include "engine/blob.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "runtime/wz_byteorder.h"

namespace {

// Head.
constexpr size_t kCommand = 0;
// Each head offset is the one before plus that field's width: 0+1=1, 1+2=3, 3+4=7, and 7+2 gives
// the 9 of ISAM_LOG_HEAD_LENGTH, so these change together.
constexpr size_t kFileId = 1;
constexpr size_t kProcess = 3;
constexpr size_t kResult = 7;

// Arguments, counted from the end of the head.
constexpr size_t kNameLength = 0;  // open: u16
constexpr size_t kValue = 0;       // position, extra code or lock type: u32
constexpr size_t kRowLength = 4;   // write, update: u32 after the position

// These three must stay distinct: the encoder and decoder use them as case labels to tell the
// layouts apart.
constexpr size_t kOpenArgs = 2;
constexpr size_t kRowArgs = 8;
constexpr size_t kValueArgs = 4;

}  // namespace

void isam_log_head_encode(const isam_log_head& head, uchar* to) {
  wz_store_le1(to + kCommand, head.command);
  wz_store_le2(to + kFileId, head.file_id);
  wz_store_le4(to + kProcess, head.process);
  wz_store_le2(to + kResult, head.result);
}

int isam_log_head_decode(const uchar* from, isam_log_head* head) {
  head->command = static_cast<uint8_t>(wz_load_le1(from + kCommand));
  head->file_id = static_cast<uint16_t>(wz_load_le2(from + kFileId));
  head->process = wz_load_le4(from + kProcess);
  head->result = static_cast<uint16_t>(wz_load_le2(from + kResult));
  return head->command > ISAM_LOG_LAST_COMMAND ? -1 : 0;
}

size_t isam_log_args_length(int command) {
  switch (command) {
    case ISAM_LOG_OPEN:
      return kOpenArgs;
    case ISAM_LOG_WRITE:
    case ISAM_LOG_UPDATE:
      return kRowArgs;
    case ISAM_LOG_DELETE:
    case ISAM_LOG_EXTRA:
    case ISAM_LOG_LOCK:
      return kValueArgs;
    default:
      return 0;
  }
}

void isam_log_args_encode(int command, const isam_log_args& args, uchar* to) {
  switch (isam_log_args_length(command)) {
    case kOpenArgs:
      // Only the low 16 bits are stored, so 65536 would become 0; _nisam_log cuts the name to
      // 65535 bytes first.
      wz_store_le2(to + kNameLength, static_cast<uint16_t>(args.length));
      break;
    case kRowArgs:
      wz_store_le4(to + kValue, args.value);
      wz_store_le4(to + kRowLength, args.length);
      break;
    case kValueArgs:
      wz_store_le4(to + kValue, args.value);
      break;
    default:
      break;
  }
}

void isam_log_args_decode(int command, const uchar* from, isam_log_args* args) {
  *args = isam_log_args{};
  // A field that the command's layout lacks stays 0 from the reset above, such as the length of a
  // delete.
  switch (isam_log_args_length(command)) {
    case kOpenArgs:
      args->length = wz_load_le2(from + kNameLength);
      break;
    case kRowArgs:
      args->value = wz_load_le4(from + kValue);
      args->length = wz_load_le4(from + kRowLength);
      break;
    case kValueArgs:
      args->value = wz_load_le4(from + kValue);
      break;
    default:
      break;
  }
}

bool isam_log_row_is_whole(const uchar* row, uint64_t length, uint32_t record_length,
                           const isam_blob* blobs, uint32_t blob_count) {
  // Must come first: the loop reads blob length bytes inside the first record_length bytes of row.
  if (length < record_length) return false;
  uint64_t expected = record_length;
  for (uint32_t b = 0; b < blob_count; b++) {
    // Summed in 64 bits so that it cannot wrap. A blob at offset 10 with 2 length bytes needs a
    // record of at least 10+2+4=16 bytes.
    if (uint64_t{blobs[b].offset} + blobs[b].pack_length + ISAM_BLOB_SLOT > record_length)
      return false;
    expected += _calc_blob_length(blobs[b].pack_length, row + blobs[b].offset);
  }
  // Extra bytes fail as missing ones do: a 20-byte record with blobs of 5 and 7 passes only with
  // length 32.
  return expected == length;
}

int isam_log_entry_read(const uchar* bytes, size_t available, isam_log_entry* entry) {
  *entry = isam_log_entry{};
  entry->length = ISAM_LOG_HEAD_LENGTH;
  auto refuse = [&](log_entry_fault fault, uint64_t offset) {
    entry->fault = fault;
    entry->fault_offset = offset;
    return -1;
  };
  if (available < ISAM_LOG_HEAD_LENGTH) return refuse(log_entry_fault::kHeadCut, 0);
  // The length stays 9 here, which does not lead to the next entry.
  if (isam_log_head_decode(bytes, &entry->head) != 0)
    return refuse(log_entry_fault::kUnknownCommand, kCommand);

  const int command = entry->head.command;
  const uint64_t args_at = ISAM_LOG_HEAD_LENGTH;
  entry->length = args_at + isam_log_args_length(command);
  // The length is raised before each check, so a refusal reports the bytes needed so far. A write
  // with L=20 goes 9, 17, 37; with 30 bytes available it fails at offset 17 and asks for 37.
  if (available < entry->length) return refuse(log_entry_fault::kArgumentsCut, args_at);
  isam_log_args_decode(command, bytes + args_at, &entry->args);

  const uint64_t body_at = entry->length;
  if (command == ISAM_LOG_OPEN || command == ISAM_LOG_WRITE || command == ISAM_LOG_UPDATE)
    entry->body_length = entry->args.length;
  entry->length = body_at + entry->body_length;
  if (available < entry->length) return refuse(log_entry_fault::kLengthPastEnd, body_at);
  // The body points into the caller's bytes, so it lasts only as long as they do.
  if (entry->body_length) entry->body = bytes + body_at;
  return 0;
}

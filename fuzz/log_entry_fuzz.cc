// Feeds arbitrary bytes to the operations log's entry reader as a whole
// log, and again as a stream read in pieces.  Every entry taken must lie
// inside the bytes with its body; a refusal must name a fault and, for a
// cut, a length past the bytes given; a stream reader that fetches the
// length the reader asks for must take exactly the entries of the whole
// log and stop where it stops.  The row of each write or update is also
// measured against a table layout with a blob field.
//
// Input: byte 0 sets the stream's piece length (1 to 256 bytes); the rest
// is the log.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/log_format.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"

namespace {

// A record of 10 bytes whose blob field has 2 length bytes at offset 4.
constexpr uint32_t kRecordLength = 10;
const isam_blob kBlob{4, 2, 0};

struct Taken {
  uint64_t at, length;
  bool operator==(const Taken&) const = default;
};

// Reads the whole log at once: the entries taken, and where it stopped.
std::vector<Taken> read_whole(const uint8_t* log, size_t size, uint64_t* stop) {
  std::vector<Taken> taken;
  uint64_t at = 0;
  isam_log_entry entry;
  while (at < size && isam_log_entry_read(log + at, size - at, &entry) == 0) {
    if (entry.length < ISAM_LOG_HEAD_LENGTH || entry.length > size - at) abort();
    if (entry.body && (entry.body < log + at + ISAM_LOG_HEAD_LENGTH ||
                       entry.body + entry.body_length != log + at + entry.length))
      abort();
    if (entry.head.command == ISAM_LOG_WRITE || entry.head.command == ISAM_LOG_UPDATE)
      isam_log_row_is_whole(entry.body, entry.body_length, kRecordLength, &kBlob, 1);
    taken.push_back({at, entry.length});
    at += entry.length;
  }
  if (at < size) {
    if (entry.fault == log_entry_fault::kNone) abort();
    if (entry.fault != log_entry_fault::kUnknownCommand && entry.length <= size - at) abort();
  }
  *stop = at;
  return taken;
}

// Reads the log as a stream of `piece`-byte reads: each entry is asked for
// with the bytes at hand, and again with more while the reader says it is
// cut and the log still has them.
std::vector<Taken> read_stream(const uint8_t* log, size_t size, size_t piece, uint64_t* stop) {
  std::vector<Taken> taken;
  uint64_t at = 0;
  for (;;) {
    uint64_t have = std::min<uint64_t>(piece, size - at);
    isam_log_entry entry;
    int read;
    while ((read = isam_log_entry_read(log + at, have, &entry)) != 0 &&
           entry.fault != log_entry_fault::kUnknownCommand && entry.length <= size - at) {
      if (entry.length <= have) abort();  // cut, yet all of it was there
      have = entry.length;
    }
    if (read != 0) break;
    taken.push_back({at, entry.length});
    at += entry.length;
  }
  *stop = at;
  return taken;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + data[0];
  const uint8_t* log = data + 1;
  const size_t length = size - 1;
  uint64_t whole_stop = 0, stream_stop = 0;
  std::vector<Taken> whole = read_whole(log, length, &whole_stop);
  std::vector<Taken> stream = read_stream(log, length, piece, &stream_stop);
  if (whole != stream || whole_stop != stream_stop) abort();
  return 0;
}

// The data file's check: a walk over every row from the first to the
// state's data length, through the read cache the driver hands it, counting rows, deleted blocks,
// parts and bytes against the state and the key references chk_key
// summed (check.h), and under --extend-check looking every row's keys up.
//
// The walk always moves forward: a fixed row by its length, a compressed
// row by its prefix and length, a dynamic row's first block by its header
// and block, a deleted block by its length (at least a deleted header), a
// block that cannot start a row by its header and block; a header that
// does not decode, or a read that fails, ends the walk.  Every position
// and end is taken in 64 bits.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>

#include "engine/nisam.h"
#include "engine/nisam_maint.h"
#include "programs/torvane/check.h"
#include "programs/torvane/torvane.h"
#include "runtime/wz_iocache.h"
#include "runtime/wz_sys.h"

namespace {

unsigned long ul(uint64_t value) { return static_cast<unsigned long>(value); }

// How reading a row ended.
enum class row_read {
  kGood,     // a row, unpacked into the walk's record
  kDeleted,  // a deleted block or row, counted
  kSkipped,  // a block that cannot start a row
  kBad,      // a row error, reported: the walk goes on unless too many
  kStop,     // damage that ends the walk, reported
};

class data_walk {
 public:
  data_walk(torvane_job* job, torvane_check* check, isam_info* info, io_cache* rows, uchar* record,
            bool extend)
      : job_(job),
        check_(check),
        info_(info),
        rows_(rows),
        share_(info->share),
        record_(record),
        extend_(extend),
        data_length_(share_->state.data_file_length),
        pos_(share_->data_start),
        lost_(share_->data_start) {}

  // Walks the rows; 0, the count of errors, or 1 when the walk stopped.
  int run();

 private:
  row_read read_fixed();
  row_read read_dynamic();
  row_read read_dynamic_row();
  row_read read_compressed();

  // Counts a row error (reported); kStop when the walk stops there: at
  // once without --verbose, at the 22nd with it; else kBad.
  row_read counted();
  // A row error named by the row's position (row_pos_).
  row_read row_error(const char* format) __attribute__((format(printf, 2, 0)));
  row_read read_failed();
  bool find_keys();
  int report();
  void print_statistics();

  torvane_job* job_;
  torvane_check* check_;
  isam_info* info_;
  io_cache* rows_;  // the data file's read cache
  isam_share* share_;
  uchar* record_;
  bool extend_;
  isam_dyn_scan scan_{};
  const uint64_t data_length_;
  uint64_t pos_;  // the next row's position
  uint64_t row_pos_ = 0;
  // The counters (check.h); byte sums in 64 bits.
  uint32_t records_ = 0, position_sum_ = 0, deleted_ = 0, parts_ = 0, errors_ = 0;
  uint64_t deleted_bytes_ = 0, used_ = 0, link_bytes_ = 0, lost_;
};

row_read data_walk::counted() {
  const bool stop = !(job_->opt.testflag & TEST_VERBOSE) || errors_ > 20;
  errors_++;
  return stop ? row_read::kStop : row_read::kBad;
}

row_read data_walk::row_error(const char* format) {
  print_error(job_, format, ul(row_pos_));
  return counted();
}

row_read data_walk::read_failed() {
  print_error(job_, "got error: %d when reading datafile",
              wz_errno ? wz_errno : ISAM_E_END_OF_FILE);
  return row_read::kStop;
}

row_read data_walk::read_fixed() {
  const uint32_t length = share_->base.record_length;
  wz_errno = 0;
  if (_nisam_read_cache(rows_, record_, static_cast<wz_off_t>(pos_), length,
                        ISAM_READ_CACHE_CONTINUE))
    return read_failed();
  row_pos_ = pos_;
  pos_ += length;
  parts_++;
  if (isam_static_row_is_deleted(record_)) {
    deleted_++;
    deleted_bytes_ += length;
    return row_read::kDeleted;
  }
  used_ += length;
  return row_read::kGood;
}

row_read data_walk::read_dynamic() {
  const isam_base& base = share_->base;
  scan_.pos = static_cast<wz_off_t>(pos_);
  const dyn_scan_found found = isam_dyn_scan_block(&scan_);
  isam_dyn_chain& chain = scan_.chain;
  row_pos_ = pos_;
  switch (found) {
    case dyn_scan_found::kRow:
      return read_dynamic_row();
    case dyn_scan_found::kContinuation:
      pos_ = static_cast<uint64_t>(scan_.after);
      return row_read::kSkipped;
    case dyn_scan_found::kDeleted:
      if (chain.block.block_length >= base.min_block_length &&
          chain.block.block_length <= uint64_t{base.max_packed_length} + 4) {
        deleted_++;
        deleted_bytes_ += chain.block.block_length;
        parts_++;
        pos_ = static_cast<uint64_t>(scan_.after);
        return row_read::kDeleted;
      }
      [[fallthrough]];
    case dyn_scan_found::kDamaged:
      break;
  }
  switch (chain.fault) {
    case dyn_block_fault::kIoError:
    case dyn_block_fault::kShortHeader:
      return read_failed();
    case dyn_block_fault::kDeleted:
    case dyn_block_fault::kShortDeleted:
      print_error(job_, "Deleted block with impossible length %u at %lu", chain.block.block_length,
                  ul(pos_));
      return row_read::kStop;
    default:
      print_error(job_, "Wrong bytesec: %d-%d-%d at linkstart: %lu", chain.block.header[0],
                  chain.block.header[1], chain.block.header[2], ul(pos_));
      return row_read::kStop;
  }
}

// The row whose first block the scan has read: its blocks in turn, each
// inside the data, their data no more than the row misses, their links
// inside the data, then the row unpacked.  The walk goes on right after
// the first block whatever the row holds.
row_read data_walk::read_dynamic_row() {
  isam_dyn_chain& chain = scan_.chain;
  pos_ = static_cast<uint64_t>(scan_.after);
  uchar* row = nullptr;
  for (;;) {
    const dyn_block_info& block = chain.block;
    if (static_cast<uint64_t>(block.data_pos) + block.block_length > data_length_)
      return row_error("Recordlink that points outside datafile at %lu");
    parts_++;
    if (!row && !(row = isam_dyn_row_room(&chain))) {
      return chain.fault == dyn_block_fault::kRowTooLong
                 ? row_error("Found too long record at %lu")
                 : row_error("Not enough memory for blob at %lu");
    }
    const wz_off_t block_pos = chain.block_pos;
    if (!isam_dyn_chain_take(&chain, row)) {
      switch (chain.fault) {
        case dyn_block_fault::kDataUnread:
          return read_failed();
        case dyn_block_fault::kDataTooLong:
          return row_error("Found too long record at %lu");
        case dyn_block_fault::kPastEnd:
          return row_error("Recordlink that points outside datafile at %lu");
        default:  // no data in the block, or no link while the row misses bytes
          return row_error("Record link to short for record at %lu");
      }
    }
    const uint64_t header = static_cast<uint64_t>(block.data_pos - block_pos);
    link_bytes_ += header;
    used_ += header + block.data_length;
    lost_ += block.block_length - block.data_length;
    if (chain.pos == ISAM_NO_POS) break;
    if (static_cast<uint64_t>(chain.pos) >= data_length_) {
      print_error(job_, "Found next-recordlink that points outside datafile at %lu",
                  ul(static_cast<uint64_t>(block.data_pos)));
      return counted();
    }
    if (!isam_dyn_chain_next(&chain)) {
      switch (chain.fault) {
        case dyn_block_fault::kIoError:
        case dyn_block_fault::kShortHeader:
          return read_failed();
        case dyn_block_fault::kOutOfSequence:
        case dyn_block_fault::kDeleted:
        case dyn_block_fault::kShortDeleted:
          print_error(job_, "Unexpected byte: %d at link: %lu", chain.block.header[0],
                      ul(static_cast<uint64_t>(chain.block_pos)));
          return row_read::kStop;
        default:
          print_error(job_, "Wrong bytesec: %d-%d-%d at linkstart: %lu", chain.block.header[0],
                      chain.block.header[1], chain.block.header[2],
                      ul(static_cast<uint64_t>(chain.block_pos)));
          return row_read::kStop;
      }
    }
  }
  if (_nisam_rec_unpack(info_, record_, row, chain.row_length) == ISAM_UNPACK_ERROR)
    return row_error("Found wrong record at %lu");
  if ((job_->opt.testflag & TEST_VERBOSE) || extend_) {
    if (_nisam_rec_check(info_, record_)) return row_error("Found wrong packed record at %lu");
  }
  return row_read::kGood;
}

row_read data_walk::read_compressed() {
  const uint32_t prefix = share_->pack_prefix_bytes;
  dyn_block_info block{};
  // Only the prefix: the last row may end where the file does.
  wz_errno = 0;
  if (_nisam_read_cache(rows_, block.header, static_cast<wz_off_t>(pos_), prefix,
                        ISAM_READ_CACHE_CONTINUE))
    return read_failed();
  parts_++;
  _nisam_pack_get_block_info(&block, prefix, -1, static_cast<wz_off_t>(pos_));
  row_pos_ = pos_;
  pos_ = static_cast<uint64_t>(block.data_pos) + block.row_length;
  if (block.row_length < share_->min_pack_row || block.row_length > share_->max_pack_row) {
    print_error(job_, "Found block with wrong recordlength: %d at %lu",
                static_cast<int>(block.row_length), ul(row_pos_));
    return counted();
  }
  wz_errno = 0;
  if (_nisam_read_cache(rows_, info_->row_buffer, block.data_pos, block.row_length,
                        ISAM_READ_CACHE_CONTINUE))
    return read_failed();
  const bool unpacked =
      _nisam_pack_rec_unpack(info_, record_, info_->row_buffer, block.row_length) == 0;
  check_->crc ^= _nisam_checksum(record_, share_->base.record_length);
  link_bytes_ += prefix;
  used_ += uint64_t{prefix} + block.row_length;
  if (!unpacked) return row_error("Found wrong record at %lu");
  return row_read::kGood;
}

// Looks every key of the row at row_pos_ up in its tree; false when the
// walk stops.
bool data_walk::find_keys() {
  const isam_state& state = share_->state;
  for (uint32_t k = 0; k < state.keys_in_use; k++) {
    uchar key[ISAM_MAX_KEY_BUFFER];
    _nisam_make_key(info_, k, key, record_, static_cast<wz_off_t>(row_pos_));
    if (_nisam_search(info_, &share_->keydefs[k], key, 0, ISAM_SF_SAME,
                      isam_link_pos(state.key_root[k])) == 0)
      continue;
    print_error(job_, "Record at: %10lu  Can't find key for index: %2u", ul(row_pos_), k + 1);
    if (counted() == row_read::kStop) return false;
  }
  return true;
}

int data_walk::run() {
  FILE* out = job_->out;
  if (share_->data_type == ISAM_DATA_DYNAMIC) isam_dyn_scan_start(&scan_, info_, 0, rows_);
  while (pos_ < data_length_) {
    row_read read;
    switch (share_->data_type) {
      case ISAM_DATA_FIXED:
        read = read_fixed();
        break;
      case ISAM_DATA_DYNAMIC:
        read = read_dynamic();
        break;
      default:
        read = read_compressed();
        break;
    }
    if (read == row_read::kStop) return 1;
    if (read != row_read::kGood) continue;
    position_sum_ += static_cast<uint32_t>(row_pos_);
    records_++;
    if ((job_->opt.testflag & TEST_PROGRESS) && records_ % 1000 == 0) {
      fprintf(out, "%lu\r", ul(records_));
      fflush(out);
    }
    if (extend_ && !find_keys()) return 1;
  }
  return report();
}

// The walk's findings against the state.
int data_walk::report() {
  const isam_state& state = share_->state;
  FILE* out = job_->out;
  if (job_->opt.testflag & TEST_PROGRESS) {
    fputs("          \r", out);
    fflush(out);
  }
  if (records_ != state.records) {
    print_error(job_, "Record-count is not ok; is %-10lu   Should be: %lu", ul(records_),
                ul(state.records));
    errors_ = 1;
  } else if (state.keys_in_use && position_sum_ != check_->record_checksum) {
    print_error(job_, "Keypointers and records don't match");
    errors_ = 1;
  }
  const uint64_t total = used_ + lost_ + deleted_bytes_;
  if (total != state.data_file_length)
    print_warning(
        job_,
        "Found %lu record-data and %lu unused data and %lu deleted-data\nTotal %lu, Should be: %lu",
        ul(used_), ul(lost_), ul(deleted_bytes_), ul(total), ul(state.data_file_length));
  if (deleted_ != state.deleted)
    print_warning(job_, "Found %10lu deleted blocks       Should be: %lu", ul(deleted_),
                  ul(state.deleted));
  if (parts_ != state.split)
    print_warning(job_, "Found %10lu parts                Should be: %lu parts", ul(parts_),
                  ul(state.split));
  if (share_->data_type == ISAM_DATA_COMPRESSED && check_->crc != state.writer_stamp)
    print_warning(job_, "Wrong checksum for records; Restore uncompressed table");
  if (job_->opt.testflag & TEST_INFO) print_statistics();
  return static_cast<int>(errors_);
}

void data_walk::print_statistics() {
  FILE* out = job_->out;
  if (job_->warning_printed || any_error(job_)) putc('\n', out);
  const uint64_t data = used_ - link_bytes_;
  if (used_ && !any_error(job_)) {
    const double rows = records_;
    const double row_bytes = rows * share_->base.record_length;
    const double packed =
        share_->base.blobs || !records_ ? 0.0 : (row_bytes - double(used_)) / row_bytes * 100.0;
    fprintf(out, "Records:%17lu    M.recordlength:%8lu   Packed:%14.0f%%\n", ul(records_),
            ul(records_ ? data / records_ : 0), packed);
    const double space = data + lost_ ? double(data) / double(data + lost_) * 100.0 : 0.0;
    const int empty =
        records_ ? static_cast<int>(double(lost_ + deleted_bytes_) / double(used_) * 100.0) : 100;
    const double blocks = records_ ? double(parts_ - deleted_) / rows : 0.0;
    fprintf(out, "Recordspace used:%8.0f%%   Empty space:%11d%%  Blocks/Record: %6.2f\n", space,
            empty, blocks);
  }
  fprintf(out, "Record blocks:%12lu    Delete blocks:%10lu\n", ul(parts_ - deleted_), ul(deleted_));
  fprintf(out, "Record data:  %12lu    Deleted data :%10lu\n", ul(data), ul(deleted_bytes_));
  fprintf(out, "Lost space:   %12lu    Linkdata:    %10lu\n", ul(lost_), ul(link_bytes_));
}

}  // namespace

int chk_data_link(torvane_job* job, torvane_check* check, isam_info* info, io_cache* rows,
                  int extend) {
  isam_share* share = info->share;
  if (share->data_type == ISAM_DATA_FIXED && !extend) return 0;
  if (!(job->opt.testflag & TEST_SILENT))
    print_info(job, "%s", extend ? "- check records and index references" : "- check record links");
  std::unique_ptr<uchar[]> record(new (std::nothrow) uchar[share->base.record_length]);
  if (!record) {
    print_error(job, "Not Enough memory");
    return -1;
  }
  check->crc = 0;
  data_walk walk(job, check, info, rows, record.get(), extend != 0);
  return walk.run();
}

// The repair's row scanner: the old data file row by row through
// read_cache, past deleted rows and, when the data file is rewritten, past
// damage.  Dynamic rows are found block by block through the engine's
// block scanner and chain reader; damage is stepped over with a message,
// and, when the data file is kept, the first damage ends the pass.
#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "engine/dyn_block_format.h"
#include "engine/dyn_chain.h"
#include "engine/dynamic_row.h"
#include "engine/dynamic_row_format.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "engine/nisam_pack.h"
#include "engine/pack_row_format.h"
#include "engine/record_cache.h"
#include "engine/static_row_format.h"
#include "programs/torvane/repair_rows.h"
#include "programs/torvane/torvane.h"
#include "runtime/wz_iocache.h"
#include "runtime/wz_sys.h"

repair_sort_state sort_info;

namespace {

// The rows of a fixed-length data file: one slot after another.
int next_fixed_row() {
  isam_share* share = sort_info.info->share;
  isam_state& state = share->state;
  const uint32_t length = share->base.record_length;
  for (;;) {
    const uint64_t at = sort_info.next_pos;
    // A slot cut short by the end of the file holds no row.
    if (at + length > sort_info.file_end) return -1;
    // Anything less than a whole slot before the end is a failed read.
    if (wz_b_read(&read_cache, sort_info.record, length)) return 1;
    sort_info.start_pos = static_cast<uint32_t>(at);
    if (!sort_info.rewrite) sort_info.pos = sort_info.start_pos;
    sort_info.next_pos = sort_info.max_pos = static_cast<uint32_t>(at + length);
    state.split++;
    if (!isam_static_row_is_deleted(sort_info.record)) return 0;
    if (!sort_info.rewrite) {
      state.deleted++;
      state.empty_bytes += length;
    }
  }
}

// The rows of a compressed data file: a length prefix and a bit string
// each, one after another, ended by the 7 closing zero bytes.  A row that
// does not decode is stepped over one byte at a time until one does.
int next_packed_row() {
  isam_info* info = sort_info.info;
  isam_share* share = info->share;
  const uint32_t width = share->pack_prefix_bytes;
  bool bad = false;  // a bad row was met in this call
  for (;;) {
    // A kept data file cannot step over damage: the first bad row fails
    // the pass, even when nothing follows it.
    if (bad && !sort_info.rewrite) {
      error_printed = 1;
      return 1;
    }
    const uint64_t at = sort_info.next_pos;
    if (at + width > sort_info.file_end) return -1;
    dyn_block_info block;
    if (_nisam_read_cache(&read_cache, block.header, static_cast<wz_off_t>(at), width,
                          ISAM_READ_CACHE_CONTINUE))
      return 1;
    sort_info.start_pos = static_cast<uint32_t>(at);
    _nisam_pack_get_block_info(&block, width, -1, static_cast<wz_off_t>(at));
    const uint32_t length = block.row_length;
    if (!length && at + ISAM_PACK_FILE_TAIL == read_cache.file_end) return -1;

    if (length < share->min_pack_row || length > share->max_pack_row) {
      if (!bad) print_info("Found block with wrong recordlength: %d at %lu\n",
                           static_cast<int>(length), static_cast<unsigned long>(at));
    } else if (isam_pack_row_check(static_cast<wz_off_t>(at), width, length, share->max_pack_row,
                                sort_info.file_end)) {
      if (!bad) print_info("Couldn't read hole record from %lu", static_cast<unsigned long>(at));
    } else if (_nisam_read_cache(&read_cache, info->row_buffer, block.data_pos, length,
                                 ISAM_READ_CACHE_CONTINUE)) {
      return 1;  // the row lies inside the file: a read error, not damage
    } else if (_nisam_pack_rec_unpack(info, sort_info.record, info->row_buffer, length)) {
      if (!bad) print_info("Found wrong record at %lu", static_cast<unsigned long>(at));
    } else {
      if (!sort_info.rewrite) sort_info.pos = sort_info.start_pos;
      sort_info.next_pos = sort_info.max_pos = static_cast<uint32_t>(at + width + length);
      share->state.split++;
      info->packed_length = length;
      return 0;
    }
    bad = true;
    sort_info.next_pos = static_cast<uint32_t>(at + 1);
  }
}

unsigned long ul(uint64_t value) { return static_cast<unsigned long>(value); }

// How a look at a block or a row ended.
enum class outcome {
  kGood,     // a block of the row, or the whole row
  kSkip,     // not a row's start: look further on (the position moved)
  kAbandon,  // the row cannot be had: look again one byte after its start
  kEnd,      // the end of the data
  kFail,     // the pass must fail
};

class dynamic_scan {
 public:
  dynamic_scan()
      : info_(sort_info.info),
        share_(info_->share),
        careful_(sort_info.rewrite && (testflag & TEST_EXTEND)) {}

  int next_row();

 private:
  outcome find_first_block(uint64_t* at);
  outcome read_rest_of_row(uchar* row);
  outcome unpack_row(const uchar* row);
  bool sound_length(uint64_t at);
  void wrong_bytes(uint64_t at);
  void note_deleted();
  void raise_max_pos(uint64_t at) {
    sort_info.max_pos = static_cast<uint32_t>(std::max<uint64_t>(sort_info.max_pos, at));
  }
  const dyn_block_info& block() const { return scan_.chain.block; }

  isam_info* info_;
  isam_share* share_;
  bool careful_;  // a problem was met in this call (or the whole pass is careful)
  isam_dyn_scan scan_;
};

// "Wrong bytesec", unless stepping carefully over damage already.
void dynamic_scan::wrong_bytes(uint64_t at) {
  if ((testflag & TEST_VERBOSE) || !careful_) {
    const uchar* h = block().header;
    print_info("Wrong bytesec: %3d-%3d-%3d at %10lu; Skipped", h[0], h[1], h[2], ul(at));
  }
}

// A block whose length no block of this table can have.  True when the
// length is sound.
bool dynamic_scan::sound_length(uint64_t at) {
  const uint64_t whole = isam_dyn_chain_whole(&scan_.chain);
  if (whole >= share_->base.min_block_length &&
      uint64_t{block().block_length} <= uint64_t{share_->base.max_packed_length} + 4)
    return true;
  if (!careful_)
    print_info("Found block with impossible length %u at %lu; Skipped",
               static_cast<unsigned>(whole), ul(at));
  return false;
}

// A deleted block met while the data file is kept: counted in the state.
void dynamic_scan::note_deleted() {
  if (sort_info.rewrite) return;
  isam_state& state = share_->state;
  state.empty_bytes += block().block_length;
  state.deleted++;
  state.split++;
}

// From *at on, the first block that starts a sound row; *at is left at it.
outcome dynamic_scan::find_first_block(uint64_t* at) {
  for (;;) {
    // A kept data file cannot step over damage: the first problem fails
    // the pass, even when nothing follows it.
    if (careful_ && !sort_info.rewrite) {
      error_printed = 1;
      return outcome::kFail;
    }
    // Where the data ends counts as examined: a pass that keeps the data
    // file takes the highest position for the data's length.
    raise_max_pos(*at);
    // Fewer bytes than the shortest header: the end of the data.
    if (*at + ISAM_MIN_HEADER_READ > sort_info.file_end) return outcome::kEnd;
    isam_dyn_scan_start(&scan_, info_, static_cast<wz_off_t>(*at), &read_cache);
    const dyn_scan_found found = isam_dyn_scan_block(&scan_);
    if (found == dyn_scan_found::kDamaged) {
      // Inside the file a header that cannot be read is a read error,
      // never the end of the data.
      const dyn_block_fault fault = scan_.chain.fault;
      if (fault == dyn_block_fault::kIoError || fault == dyn_block_fault::kShortHeader)
        return outcome::kFail;
      wrong_bytes(*at);
      careful_ = true;
      *at = static_cast<uint64_t>(scan_.resync);
      continue;
    }
    // A row longer than the whole data file cannot lie in it: no buffer is
    // taken for it (with long blobs the table's own bound is 4 GB).
    const uint64_t row_length = block().row_length;
    if (found == dyn_scan_found::kRow &&
        (row_length < share_->base.min_packed_length ||
         row_length > share_->base.max_packed_length || row_length > sort_info.file_end)) {
      wrong_bytes(*at);
      careful_ = true;
      *at = static_cast<uint64_t>(scan_.resync);
      continue;
    }
    if (!sound_length(*at)) {
      careful_ = true;
      *at += 1;
      continue;
    }
    if (found == dyn_scan_found::kRow) return outcome::kGood;
    // A deleted block, or a block that continues some row.
    if (found == dyn_scan_found::kDeleted) note_deleted();
    *at = careful_ ? *at + 1 : static_cast<uint64_t>(scan_.after);
  }
}

// Takes the row's blocks along its chain into `row`, the first block's
// header already read.
outcome dynamic_scan::read_rest_of_row(uchar* row) {
  isam_dyn_chain* chain = &scan_.chain;
  const unsigned long start = sort_info.start_pos;
  for (;;) {
    if (!isam_dyn_chain_take(chain, row)) {
      switch (chain->fault) {
        case dyn_block_fault::kNoData:
        case dyn_block_fault::kDataTooLong:
          print_info("Found block with too small length at %lu; Skipped", start);
          return outcome::kAbandon;
        case dyn_block_fault::kPastEnd:
          print_info("Found block that points outside data file at %lu", start);
          return outcome::kAbandon;
        case dyn_block_fault::kChainCut:
          print_info("Wrong block with wrong total length starting at %lu", start);
          return outcome::kAbandon;
        default:
          // The block lies inside the file: its bytes could not be read.
          print_info("Read error for block at: %lu (error: %d); Skipped",
                     ul(static_cast<uint64_t>(block().data_pos)), wz_errno);
          return outcome::kFail;
      }
    }
    if (chain->pos == ISAM_NO_POS) return outcome::kGood;
    const uint64_t link = static_cast<uint64_t>(chain->pos);
    // The next block's header must lie in the file (a short one at its end
    // is read as the engine reads it).
    if (link + ISAM_MIN_HEADER_READ > sort_info.file_end) {
      print_info("Found link that points at %lu (outside data file) at %lu", ul(link), start);
      return outcome::kAbandon;
    }
    raise_max_pos(link);
    if (link == search_after_block)
      print_info("Block: %lu used by record at %lu", ul(link), start);
    if (!isam_dyn_chain_next(chain)) {
      switch (chain->fault) {
        case dyn_block_fault::kIoError:
        case dyn_block_fault::kShortHeader:
          print_info("Can't read whole record at %lu (errno: %d)", start, errno);
          return outcome::kFail;
        case dyn_block_fault::kDeleted:
          if (sound_length(link)) note_deleted();
          return outcome::kAbandon;
        case dyn_block_fault::kOutOfSequence:
          sound_length(link);
          return outcome::kAbandon;
        default:
          wrong_bytes(link);
          return outcome::kAbandon;
      }
    }
    if (!sound_length(link)) return outcome::kAbandon;
    share_->state.split++;
  }
}

// The whole packed row into sort_info.record, checked against its packing
// when the pass asks for it or damage was met.
outcome dynamic_scan::unpack_row(const uchar* row) {
  const unsigned long start = sort_info.start_pos;
  if (_nisam_rec_unpack(info_, sort_info.record, row, sort_info.row_length) ==
      ISAM_UNPACK_ERROR) {
    if (!careful_) print_info("Found wrong packed record at %lu", start);
    return outcome::kAbandon;
  }
  if (read_cache.error == -1) return outcome::kFail;
  if (((testflag & (TEST_EXTEND | TEST_SAFE_REPAIR)) || careful_) &&
      _nisam_rec_check(info_, sort_info.record)) {
    print_info("Found wrong packed record at %lu", start);
    return outcome::kAbandon;
  }
  return outcome::kGood;
}

int dynamic_scan::next_row() {
  isam_state& state = share_->state;
  for (;;) {
    uint64_t at = sort_info.next_pos;
    switch (find_first_block(&at)) {
      case outcome::kEnd:
        return -1;
      case outcome::kFail:
        return 1;
      default:
        break;
    }
    state.split++;
    sort_info.start_pos = static_cast<uint32_t>(at);
    sort_info.row_length = block().row_length;
    if (!sort_info.rewrite) sort_info.pos = sort_info.start_pos;
    // Under --extend-check every byte after a row's first header is looked
    // at again as a possible block start.
    sort_info.next_pos = static_cast<uint32_t>(
        sort_info.rewrite && (testflag & TEST_EXTEND) ? block().data_pos + 1 : scan_.after);
    uchar* row = info_->row_buffer;
    if (share_->base.blobs && !(row = fix_rec_buff_for_blob(info_, sort_info.row_length))) {
      // The rows after it would be lost: the pass fails.
      print_error("Not enough memory for blob at %lu", ul(at));
      return 1;
    }
    outcome got = read_rest_of_row(row);
    if (got == outcome::kGood) got = unpack_row(row);
    if (got == outcome::kGood) return 0;
    if (got == outcome::kFail) return 1;
    sort_info.next_pos = sort_info.start_pos + 1;
    careful_ = true;
  }
}

}  // namespace

int sort_get_next_record() {
  switch (sort_info.info->share->data_type) {
    case ISAM_DATA_FIXED:
      return next_fixed_row();
    case ISAM_DATA_DYNAMIC: {
      dynamic_scan scan;
      return scan.next_row();
    }
    case ISAM_DATA_COMPRESSED:
      return next_packed_row();
    default:
      return 1;
  }
}

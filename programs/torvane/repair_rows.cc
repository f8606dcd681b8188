// The repair's row scanner: the old data file row by row through
// the session's read_cache, past deleted rows and, when the data file is rewritten, past
// damage.  Dynamic rows are found block by block through the engine's
// block scanner and chain reader; damage is stepped over with a message,
// and, when the data file is kept, the first damage ends the pass.
#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "engine/nisam.h"
#include "engine/nisam_maint.h"
#include "programs/torvane/packed_scan.h"
#include "programs/torvane/repair_rows.h"
#include "programs/torvane/torvane.h"
#include "runtime/wz_iocache.h"
#include "runtime/wz_sys.h"

namespace {

// The rows of a fixed-length data file: one slot after another.
int next_fixed_row(repair_session* session) {
  repair_sort_state& sort_info = session->sort_info;
  isam_share* share = sort_info.info->share;
  isam_state& state = share->state;
  const uint32_t length = share->base.record_length;
  for (;;) {
    const uint64_t at = sort_info.next_pos;
    // A slot cut short by the end of the file holds no row.
    if (at + length > sort_info.file_end) return -1;
    // Anything less than a whole slot before the end is a failed read.
    if (wz_b_read(&session->read_cache, sort_info.record, length)) return 1;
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

unsigned long ul(uint64_t value) { return static_cast<unsigned long>(value); }

// How a look at a block or a row ended.
enum class outcome {
  kGood,     // a block of the row, or the whole row
  kSkip,     // not a row's start: look further on (the position moved)
  kAbandon,  // the row cannot be had: look again one byte after its start
  kEnd,      // the end of the data
  kFail,     // the pass must fail
};

// After damage the scan looks for a row start byte by byte, and a row
// with a blob takes almost any bytes: a row found may be damaged bytes
// whose first block [p, e) runs over intact blocks (damaged bytes may also
// hold sound-looking blocks, a copy of others, the last of which does the
// same).  When the scan passes a row's first block whole (a rewrite
// without --extend-check), every row met after damage in a pass is taken
// only when a sound block (or the end of the data) lies at e, or when no
// better start lies inside it: a q in (p, e) where a sound row starts and
// a sound block (or the end) follows it.  Otherwise the scan goes on at q.
// A block at e that no sound block (nor the end) follows vouches for
// nothing: any header-like bytes where a damaged length lands would do.
// The row is then given up only for a q backed by one block more (a sound
// row, a sound block, and a sound block or the end behind that), so that a
// sound row followed by a sound row that damage follows is still kept.
// A row so taken is looked into once more: a q in (p, e) where a sound row
// starts whose first block ends at e too is read next (the row taken may
// be a copied header whose length lands where an intact block begins).
// A block passed over whole before any damage was met in the call (a
// deleted or continuing one, or the first block of the row the last call
// returned) is looked into the same way when damage lies where it ends:
// its length may be what is damaged, or it may be a sound copy of another
// row, left by the damage in front of intact rows.  Each look inside a block
// covers bytes no other look covers, and reads headers only, so the cost
// stays linear; an undamaged file is read as before.
class dynamic_scan {
 public:
  explicit dynamic_scan(repair_session* session)
      : session_(session),
        job_(session->job),
        sort_info(session->sort_info),
        info_(sort_info.info),
        share_(info_->share),
        careful_(sort_info.rewrite && (job_->opt.testflag & TEST_EXTEND)),
        passes_rows_(sort_info.rewrite && !(job_->opt.testflag & TEST_EXTEND)) {
    // The row the last call returned was passed over whole too: this call
    // starts where its first block ends.
    if (passes_rows_ &&
        uint64_t{sort_info.next_pos} != static_cast<uint64_t>(share_->data_start)) {
      jumped_from_ = kLastRow;
      jumped_to_ = sort_info.next_pos;
    }
  }

  int next_row();

 private:
  // What a look ahead finds at a position.
  enum class found {
    kRow,    // a sound row's first block
    kBlock,  // another sound block: deleted, or continuing a row
    kEnd,    // the end of the data
    kNone,   // no sound block
    kFail,   // a read error
  };
  found look(uint64_t at, uint64_t* after);
  outcome better_start(uint64_t from, uint64_t end, uint64_t* better, bool twice);
  outcome runs_over(uint64_t at, uint64_t end, uint64_t* better);
  outcome row_inside(uint64_t from, uint64_t end, uint64_t* inner);
  outcome met_damage(uint64_t* at, uint64_t resume);
  outcome find_first_block(uint64_t* at);
  outcome read_rest_of_row(uchar* row);
  outcome unpack_row(const uchar* row);
  bool length_fits(const isam_dyn_chain& chain) const {
    return isam_dyn_chain_whole(&chain) >= share_->base.min_block_length &&
           uint64_t{chain.block.block_length} <= uint64_t{share_->base.max_packed_length} + 4;
  }
  bool row_length_fits(uint64_t row_length) const {
    return row_length >= share_->base.min_packed_length &&
           row_length <= share_->base.max_packed_length && row_length <= sort_info.file_end;
  }
  bool sound_length(uint64_t at);
  void wrong_bytes(uint64_t at);
  void note_deleted();
  void raise_max_pos(uint64_t at) {
    sort_info.max_pos = static_cast<uint32_t>(std::max<uint64_t>(sort_info.max_pos, at));
  }
  const dyn_block_info& block() const { return scan_.chain.block; }

  static constexpr uint64_t kNowhere = ~uint64_t{0};
  static constexpr uint64_t kLastRow = kNowhere - 1;  // jumped_from_: the last call's row

  repair_session* session_;
  torvane_job* job_;
  repair_sort_state& sort_info;  // the session's
  isam_info* info_;
  isam_share* share_;
  bool careful_;  // a problem was met in this call (or the whole pass is careful)
  bool passes_rows_;         // the scan goes on behind a row's first block
  bool resyncing_ = sort_info.damage_met;  // a problem was met in this pass: rows are checked
  uint64_t vouched_ = kNowhere;     // a row start better_start found followed by a block
  uint64_t jumped_from_ = kNowhere;  // the block last passed over whole before any problem ...
  uint64_t jumped_to_ = kNowhere;    // ... and where it ends
  isam_dyn_scan scan_;
};

dynamic_scan::found dynamic_scan::look(uint64_t at, uint64_t* after) {
  if (at == sort_info.file_end) return found::kEnd;
  if (at + ISAM_MIN_HEADER_READ > sort_info.file_end) return found::kNone;
  isam_dyn_scan probe;
  isam_dyn_scan_start(&probe, info_, static_cast<wz_off_t>(at), &session_->read_cache);
  const dyn_scan_found kind = isam_dyn_scan_block(&probe);
  const isam_dyn_chain& chain = probe.chain;
  if (kind == dyn_scan_found::kDamaged)
    return chain.fault == dyn_block_fault::kIoError || chain.fault == dyn_block_fault::kShortHeader
               ? found::kFail
               : found::kNone;
  if (!length_fits(chain)) return found::kNone;
  *after = static_cast<uint64_t>(probe.after);
  if (kind != dyn_scan_found::kRow) return found::kBlock;
  return row_length_fits(chain.block.row_length) ? found::kRow : found::kNone;
}

// The first q in (from, end) where a sound row starts and a sound block
// (or the end of the data) follows it, and, when `twice`, a sound block (or
// the end) follows that block too: kGood with *better := q, kSkip when
// there is none, kFail on a read error.
outcome dynamic_scan::better_start(uint64_t from, uint64_t end, uint64_t* better, bool twice) {
  const uint64_t last = std::min<uint64_t>(end, sort_info.file_end);
  for (uint64_t q = from + 1; q < last; q++) {
    uint64_t after = 0, next = 0;
    found kind = look(q, &after);
    if (kind == found::kFail) return outcome::kFail;
    if (kind != found::kRow) continue;
    kind = look(after, &next);
    if (kind == found::kFail) return outcome::kFail;
    if (kind == found::kNone) continue;
    if (twice && kind != found::kEnd) {
      uint64_t beyond = 0;
      kind = look(next, &beyond);
      if (kind == found::kFail) return outcome::kFail;
      if (kind == found::kNone) continue;
    }
    *better = q;
    return outcome::kGood;
  }
  return outcome::kSkip;
}

// A row met after damage whose first block is [at, end): kGood with
// *better := a better start inside it when no sound block (nor the end of
// the data) follows it, or when the block that follows it is followed by
// none and a better start is backed by one block more; kSkip to keep the
// row; kFail on a read error.
outcome dynamic_scan::runs_over(uint64_t at, uint64_t end, uint64_t* better) {
  uint64_t after = 0;
  const found next = look(end, &after);
  if (next == found::kFail) return outcome::kFail;
  if (next == found::kEnd) return outcome::kSkip;
  if (next == found::kNone) return better_start(at, end, better, false);
  // A header that only looks sound may stand where a damaged length lands
  // by chance, inside an intact block: what follows it tells.
  uint64_t beyond = 0;
  const found then = look(after, &beyond);
  if (then == found::kFail) return outcome::kFail;
  if (then != found::kNone) return outcome::kSkip;
  return better_start(at, end, better, true);
}

// The first q in (from, end) where a sound row starts whose first block
// ends at `end` too: kGood with *inner := q, kSkip when there is none,
// kFail on a read error.
outcome dynamic_scan::row_inside(uint64_t from, uint64_t end, uint64_t* inner) {
  const uint64_t last = std::min<uint64_t>(end, sort_info.file_end);
  for (uint64_t q = from + 1; q < last; q++) {
    uint64_t after = 0;
    const found kind = look(q, &after);
    if (kind == found::kFail) return outcome::kFail;
    if (kind == found::kRow && after == end) {
      *inner = q;
      return outcome::kGood;
    }
  }
  return outcome::kSkip;
}

// Damage met at *at, its message printed: the scan goes on at `resume`, or,
// when *at is where a block passed over whole before ends, at a better
// start inside that block (its length may be what is damaged).  kSkip, or
// kFail on a read error.
outcome dynamic_scan::met_damage(uint64_t* at, uint64_t resume) {
  const bool behind_jump = !careful_ && jumped_to_ == *at;
  careful_ = resyncing_ = true;
  sort_info.damage_met = 1;
  jumped_to_ = kNowhere;
  if (behind_jump && sort_info.rewrite) {
    // The last call's row is looked into whole: it may be a copy of
    // another row that damage left in front of intact rows, sound from
    // its header to its end and running over them (a block may also be
    // longer than its data).
    const uint64_t from = jumped_from_ == kLastRow ? sort_info.start_pos : jumped_from_;
    uint64_t better = 0;
    const outcome got = better_start(from, *at, &better, false);
    if (got == outcome::kFail) return got;
    if (got == outcome::kGood) {
      *at = vouched_ = better;
      return outcome::kSkip;
    }
  }
  *at = resume;
  return outcome::kSkip;
}

// "Wrong bytesec", unless stepping carefully over damage already.
void dynamic_scan::wrong_bytes(uint64_t at) {
  if ((job_->opt.testflag & TEST_VERBOSE) || !careful_) {
    const uchar* h = block().header;
    print_info(job_, "Wrong bytesec: %3d-%3d-%3d at %10lu; Skipped", h[0], h[1], h[2], ul(at));
  }
}

// A block whose length no block of this table can have.  True when the
// length is sound.
bool dynamic_scan::sound_length(uint64_t at) {
  if (length_fits(scan_.chain)) return true;
  if (!careful_)
    print_info(job_, "Found block with impossible length %u at %lu; Skipped",
               static_cast<unsigned>(isam_dyn_chain_whole(&scan_.chain)), ul(at));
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
      mark_error(job_);
      return outcome::kFail;
    }
    // Where the data ends counts as examined: a pass that keeps the data
    // file takes the highest position for the data's length.
    raise_max_pos(*at);
    // Fewer bytes than the shortest header: the end of the data.
    if (*at + ISAM_MIN_HEADER_READ > sort_info.file_end) return outcome::kEnd;
    isam_dyn_scan_start(&scan_, info_, static_cast<wz_off_t>(*at), &session_->read_cache);
    const dyn_scan_found found = isam_dyn_scan_block(&scan_);
    if (found == dyn_scan_found::kDamaged) {
      // Inside the file a header that cannot be read is a read error,
      // never the end of the data.
      const dyn_block_fault fault = scan_.chain.fault;
      if (fault == dyn_block_fault::kIoError || fault == dyn_block_fault::kShortHeader)
        return outcome::kFail;
      wrong_bytes(*at);
      if (met_damage(at, static_cast<uint64_t>(scan_.resync)) == outcome::kFail)
        return outcome::kFail;
      continue;
    }
    // A row longer than the whole data file cannot lie in it: no buffer is
    // taken for it (with long blobs the table's own bound is 4 GB).
    const uint64_t row_length = block().row_length;
    if (found == dyn_scan_found::kRow && !row_length_fits(row_length)) {
      wrong_bytes(*at);
      if (met_damage(at, static_cast<uint64_t>(scan_.resync)) == outcome::kFail)
        return outcome::kFail;
      continue;
    }
    if (!sound_length(*at)) {
      if (met_damage(at, *at + 1) == outcome::kFail) return outcome::kFail;
      continue;
    }
    if (found == dyn_scan_found::kRow) return outcome::kGood;
    // A deleted block, or a block that continues some row.
    if (found == dyn_scan_found::kDeleted) note_deleted();
    if (careful_) {
      *at += 1;
    } else {
      jumped_from_ = *at;
      *at = jumped_to_ = static_cast<uint64_t>(scan_.after);
    }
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
          print_info(job_, "Found block with too small length at %lu; Skipped", start);
          return outcome::kAbandon;
        case dyn_block_fault::kPastEnd:
          print_info(job_, "Found block that points outside data file at %lu", start);
          return outcome::kAbandon;
        case dyn_block_fault::kChainCut:
          print_info(job_, "Wrong block with wrong total length starting at %lu", start);
          return outcome::kAbandon;
        default:
          // The block lies inside the file: its bytes could not be read.
          print_info(job_, "Read error for block at: %lu (error: %d); Skipped",
                     ul(static_cast<uint64_t>(block().data_pos)), wz_errno);
          return outcome::kFail;
      }
    }
    if (chain->pos == ISAM_NO_POS) return outcome::kGood;
    const uint64_t link = static_cast<uint64_t>(chain->pos);
    // The next block's header must lie in the file (a short one at its end
    // is read as the engine reads it).
    if (link + ISAM_MIN_HEADER_READ > sort_info.file_end) {
      print_info(job_, "Found link that points at %lu (outside data file) at %lu", ul(link), start);
      return outcome::kAbandon;
    }
    raise_max_pos(link);
    if (link == job_->opt.search_after_block)
      print_info(job_, "Block: %lu used by record at %lu", ul(link), start);
    if (!isam_dyn_chain_next(chain)) {
      switch (chain->fault) {
        case dyn_block_fault::kIoError:
        case dyn_block_fault::kShortHeader:
          print_info(job_, "Can't read whole record at %lu (errno: %d)", start, errno);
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
    if (!careful_) print_info(job_, "Found wrong packed record at %lu", start);
    return outcome::kAbandon;
  }
  if (session_->read_cache.error == -1) return outcome::kFail;
  if (((job_->opt.testflag & (TEST_EXTEND | TEST_SAFE_REPAIR)) || careful_) &&
      _nisam_rec_check(info_, sort_info.record)) {
    print_info(job_, "Found wrong packed record at %lu", start);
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
        sort_info.rewrite && (job_->opt.testflag & TEST_EXTEND) ? block().data_pos + 1
                                                                : scan_.after);
    uchar* row = info_->row_buffer;
    if (share_->base.blobs && !(row = fix_rec_buff_for_blob(info_, sort_info.row_length))) {
      // The rows after it would be lost: the pass fails.
      print_error(job_, "Not enough memory for blob at %lu", ul(at));
      return 1;
    }
    const uint64_t row_end = static_cast<uint64_t>(scan_.after);
    outcome got = read_rest_of_row(row);
    if (got == outcome::kGood) got = unpack_row(row);
    if (got == outcome::kGood && resyncing_ && passes_rows_ && at != vouched_) {
      uint64_t better = 0;
      const outcome check = runs_over(at, row_end, &better);
      if (check == outcome::kFail) return 1;
      if (check == outcome::kGood) {
        sort_info.next_pos = static_cast<uint32_t>(vouched_ = better);
        continue;
      }
      // Kept, yet it may be a copy of another row's header that damage left
      // in front of intact rows, its length landing by chance where an
      // intact block begins: the last intact row before that block then
      // ends where the row's first block ends.  The scan reads such a row
      // next, so both are had.
      uint64_t inner = 0;
      const outcome nested = row_inside(at, row_end, &inner);
      if (nested == outcome::kFail) return 1;
      if (nested == outcome::kGood) sort_info.next_pos = static_cast<uint32_t>(vouched_ = inner);
    }
    if (got == outcome::kGood) return 0;
    if (got == outcome::kFail) return 1;
    if (met_damage(&at, at + 1) == outcome::kFail) return 1;
    sort_info.next_pos = static_cast<uint32_t>(at);
  }
}

}  // namespace

int sort_get_next_record(repair_session* session) {
  repair_sort_state& sort_info = session->sort_info;
  const isam_share* share = sort_info.info->share;
  // A pass begins at the start of the rows; no later call is there.
  if (uint64_t{sort_info.next_pos} == static_cast<uint64_t>(share->data_start))
    sort_info.damage_met = 0;
  switch (share->data_type) {
    case ISAM_DATA_FIXED:
      return next_fixed_row(session);
    case ISAM_DATA_DYNAMIC: {
      dynamic_scan scan(session);
      return scan.next_row();
    }
    case ISAM_DATA_COMPRESSED:
      return packed_next_row(session);
    default:
      return 1;
  }
}

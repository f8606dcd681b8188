// The repair's scanner of compressed rows: the old data file row by row
// through the session's read_cache, past damage when the data file is rewritten.
#include <cstdint>

#include "engine/nisam.h"
#include "engine/nisam_maint.h"
#include "programs/torvane/packed_scan.h"
#include "programs/torvane/repair_session.h"
#include "programs/torvane/torvane.h"
#include "runtime/wz_iocache.h"

namespace {

// How a look for a better start ended.
enum class outcome {
  kGood,  // a start was found
  kSkip,  // there is none
  kFail,  // a read error: the pass must fail
};

// The rows of a compressed data file: a length prefix and a bit string
// each, one after another, ended by the 7 closing zero bytes.  A row that
// does not decode is stepped over one byte at a time until one does.
//
// A compressed row has no mark of its start, so after damage the first
// bytes that decode may be damaged bytes running over the intact rows
// behind them; and damaged bytes may hold whole rows (a copy of other
// rows), the last of which runs over them too.  So once damage was met in
// a pass, every row [p, e) is taken only when a row that decodes (or the
// end of the data) lies at e, or when no better start lies inside it: a q
// in (p, e) where a row decodes and is followed by another one (or the
// end).  A row with a better start is dropped and the scan goes on at q.
// A row whose bits alone are damaged (its length fits and a row that
// decodes follows it) or that the end of a cut file falls in counts as a
// row, behind the row at e as behind a start q alike: the framing holds
// there.
// Damage met right where the last row ends sends the scan back to such a
// q inside that row, when there is one: the row may be a sound copy of
// another, left by the damage in front of intact rows.  A row there that
// is dropped for a better start counts as such damage: it was what the
// last row was taken for, and damaged bytes may hold a chain of rows each
// one byte off the intact rows' ends (a row whose last byte reads as a
// length).
// A row taken where the scan did not go on from the last row's end (past
// damage, or at a better start) may be damaged bytes whose length lands
// right where an intact row ends: a q in (p, e) where a row decodes that
// ends at e too is read next, so both are had.
// Each look inside a row covers bytes no other look of its kind covers,
// so the cost stays linear in the data; an undamaged file is read as
// before.
class packed_scan {
 public:
  explicit packed_scan(repair_session* session)
      : session_(session),
        job_(session->job),
        sort_info(session->sort_info),
        info_(sort_info.info),
        share_(info_->share),
        width_(share_->pack_prefix_bytes) {}

  int next_row();

 private:
  // What lies at a position.
  enum class found {
    kRow,          // a row that decodes (in the handle's row buffer and sort_info.record)
    kEnd,          // the end of the data
    kWrongLength,  // a length no row of the table has
    kHole,         // a row that does not fit the file
    kWrongRecord,  // a bit string that does not decode
    kFail,         // a read error
  };
  found look(uint64_t at, uint32_t* length);
  found look_behind(uint64_t at);
  found row_behind(uint64_t at);
  outcome better_start(uint64_t from, uint64_t end, uint64_t* better);
  outcome runs_over(uint64_t at, uint64_t end, uint64_t* better);
  outcome same_end(uint64_t from, uint64_t end, uint64_t* inner);

  repair_session* session_;
  torvane_job* job_;
  repair_sort_state& sort_info;  // the session's
  isam_info* info_;
  isam_share* share_;
  uint32_t width_;  // bytes of the length prefix
};

packed_scan::found packed_scan::look(uint64_t at, uint32_t* length) {
  if (at + width_ > sort_info.file_end) return found::kEnd;
  dyn_block_info block;
  if (_nisam_read_cache(&session_->read_cache, block.header, static_cast<wz_off_t>(at), width_,
                        ISAM_READ_CACHE_CONTINUE))
    return found::kFail;
  _nisam_pack_get_block_info(&block, width_, -1, static_cast<wz_off_t>(at));
  *length = block.row_length;
  if (!*length && at + ISAM_PACK_FILE_TAIL == session_->read_cache.file_end) return found::kEnd;
  if (*length < share_->min_pack_row || *length > share_->max_pack_row)
    return found::kWrongLength;
  if (isam_pack_row_check(static_cast<wz_off_t>(at), width_, *length, share_->max_pack_row,
                          sort_info.file_end))
    return found::kHole;
  // The row lies inside the file: a failed read is a read error, not damage.
  if (_nisam_read_cache(&session_->read_cache, info_->row_buffer, block.data_pos, *length,
                        ISAM_READ_CACHE_CONTINUE))
    return found::kFail;
  if (_nisam_pack_rec_unpack(info_, sort_info.record, info_->row_buffer, *length))
    return found::kWrongRecord;
  return found::kRow;
}

// What follows a row ending at `at`: kRow and kEnd (the closing bytes, or
// the end of a file cut right behind the row) are what follows a sound row.
packed_scan::found packed_scan::look_behind(uint64_t at) {
  if (at == sort_info.file_end) return found::kEnd;
  if (at + width_ > sort_info.file_end) return found::kHole;
  uint32_t length = 0;
  return look(at, &length);
}

// What follows a row ending at `at`, a row whose bits alone are damaged
// or cut counted as a row: kRow when a row decodes there or the data ends
// there, and when the row there, though its bit string does not decode,
// has a length that fits the table and either a row that decodes (or the
// end) behind it or the end of a cut file inside it.  The row framing then
// holds at `at`: a row ending there ends where a row begins, and only that
// row's bits are damaged or cut.  kFail on a read error; else what lies at
// `at`.
packed_scan::found packed_scan::row_behind(uint64_t at) {
  if (at == sort_info.file_end) return found::kRow;
  if (at + width_ > sort_info.file_end) return found::kHole;
  uint32_t length = 0;
  const found here = look(at, &length);
  // kEnd: the closing bytes.  kHole: a length that fits the table but runs
  // past the end of the file, which was cut inside that row.
  if (here == found::kRow || here == found::kEnd || here == found::kHole) return found::kRow;
  if (here != found::kWrongRecord) return here;
  const found next = look_behind(at + width_ + length);
  if (next == found::kFail) return found::kFail;
  return next == found::kRow || next == found::kEnd ? found::kRow : here;
}

// The first q in (from, end) where a row decodes that another row (or the
// end) follows, one whose bits alone are damaged or cut included
// (row_behind): kGood with *better := q, kSkip when there is none, kFail
// on a read error.  A start is so judged as runs_over judges the row it
// may replace.  The handle's row buffer and sort_info.record are left
// holding anything.
outcome packed_scan::better_start(uint64_t from, uint64_t end, uint64_t* better) {
  for (uint64_t q = from + 1; q < end; q++) {
    uint32_t length = 0;
    found next = look(q, &length);
    if (next == found::kFail) return outcome::kFail;
    if (next != found::kRow) continue;
    next = row_behind(q + width_ + length);
    if (next == found::kFail) return outcome::kFail;
    if (next == found::kRow) {
      *better = q;
      return outcome::kGood;
    }
  }
  return outcome::kSkip;
}

// A row [at, end) met after damage: kGood with *better := a better start
// inside it (better_start) when no row (nor the end) follows the row
// itself, not even one whose bits alone are damaged or cut (row_behind);
// kSkip to take the row; kFail on a read error.  A sound row whose
// successor's bits are damaged or cut is taken so: a start inside it that
// decodes into those bits and lands on a row (or the end) is no better
// than the row itself.  Should the row be damaged bytes after all, the
// damage met where it ends sends the scan back inside it (next_row).
outcome packed_scan::runs_over(uint64_t at, uint64_t end, uint64_t* better) {
  const found next = row_behind(end);
  if (next == found::kFail) return outcome::kFail;
  if (next == found::kRow) return outcome::kSkip;
  return better_start(at, end, better);
}

// The first q in (from, end) where a row decodes that ends at `end` too:
// kGood with *inner := q, kSkip when there is none, kFail on a read error.
// Only a length prefix that lands at `end` is decoded.  The handle's row
// buffer and sort_info.record are left holding anything.
outcome packed_scan::same_end(uint64_t from, uint64_t end, uint64_t* inner) {
  for (uint64_t q = from + 1; q + width_ < end; q++) {
    dyn_block_info block;
    if (_nisam_read_cache(&session_->read_cache, block.header, static_cast<wz_off_t>(q), width_,
                          ISAM_READ_CACHE_CONTINUE))
      return outcome::kFail;
    _nisam_pack_get_block_info(&block, width_, -1, static_cast<wz_off_t>(q));
    if (q + width_ + block.row_length != end) continue;
    uint32_t length = 0;
    const found here = look(q, &length);
    if (here == found::kFail) return outcome::kFail;
    if (here == found::kRow) {
      *inner = q;
      return outcome::kGood;
    }
  }
  return outcome::kSkip;
}

int packed_scan::next_row() {
  bool bad = false;  // a bad row was met in this call
  uint64_t vouched = ~uint64_t{0};  // a row start runs_over found followed by a row
  // The row the last call returned in this pass, if any, and where it ends.
  const uint64_t call_start = sort_info.next_pos;
  const bool after_row = call_start != static_cast<uint64_t>(share_->data_start);
  const uint64_t last_start = sort_info.start_pos;
  for (;;) {
    // A kept data file cannot step over damage: the first bad row fails
    // the pass, even when nothing follows it.
    if (bad && !sort_info.rewrite) {
      mark_error(job_);
      return 1;
    }
    const uint64_t at = sort_info.next_pos;
    uint32_t length = 0;
    found got = look(at, &length);
    uint64_t inner = 0;  // a start inside the row that ends where it ends
    if (got == found::kRow && (bad || sort_info.damage_met)) {
      const uint64_t end = at + width_ + length;
      if (at != vouched) {
        uint64_t better = 0;
        const outcome check = runs_over(at, end, &better);
        if (check == outcome::kFail) return 1;
        if (check == outcome::kGood) {
          // Damaged bytes that run over sound rows: go on at the first.
          // Right where the last row ends, that row was taken for these
          // bytes: a better start inside it comes first.
          if (!bad && after_row && at == call_start) {
            uint64_t back = 0;
            const outcome inside = better_start(last_start, at, &back);
            if (inside == outcome::kFail) return 1;
            if (inside == outcome::kGood) better = back;
          }
          sort_info.next_pos = static_cast<uint32_t>(better);
          vouched = better;
          continue;
        }
      }
      if (at != call_start && same_end(at, end, &inner) == outcome::kFail) return 1;
      // The looks inside and behind it used the buffers: the row again.
      got = look(at, &length);
    }
    switch (got) {
      case found::kEnd:
        return -1;
      case found::kFail:
        return 1;
      case found::kRow:
        sort_info.start_pos = static_cast<uint32_t>(at);
        if (!sort_info.rewrite) sort_info.pos = sort_info.start_pos;
        sort_info.next_pos = sort_info.max_pos = static_cast<uint32_t>(at + width_ + length);
        if (inner) sort_info.next_pos = static_cast<uint32_t>(inner);
        share_->state.split++;
        info_->packed_length = length;
        return 0;
      case found::kWrongLength:
        if (!bad)
          print_info(job_, "Found block with wrong recordlength: %d at %lu\n",
                     static_cast<int>(length), static_cast<unsigned long>(at));
        break;
      case found::kHole:
        if (!bad)
          print_info(job_, "Couldn't read hole record from %lu", static_cast<unsigned long>(at));
        break;
      case found::kWrongRecord:
        if (!bad) print_info(job_, "Found wrong record at %lu", static_cast<unsigned long>(at));
        break;
    }
    sort_info.start_pos = static_cast<uint32_t>(at);
    sort_info.damage_met = 1;
    sort_info.next_pos = static_cast<uint32_t>(at + 1);
    if (!bad && after_row && at == call_start) {
      // Damage right where the last row ends: that row may be a sound
      // copy of another, left by the damage in front of intact rows and
      // running over them.  Go on at a better start inside it, if any.
      uint64_t better = 0;
      const outcome check = better_start(last_start, at, &better);
      if (check == outcome::kFail) return 1;
      if (check == outcome::kGood) sort_info.next_pos = static_cast<uint32_t>(vouched = better);
    }
    bad = true;
  }
}


}  // namespace

int packed_next_row(repair_session* session) {
  packed_scan scan(session);
  return scan.next_row();
}

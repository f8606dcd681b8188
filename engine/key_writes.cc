// The page writes of one key insertion or deletion, and the memory a
// handle keeps for them (see engine/key_writes.h).
#include "engine/key_writes.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/key_insert.h"
#include "engine/keypage.h"
#include "engine/keypage_format.h"
#include "engine/nisam_records.h"
#include "runtime/wz_alloc.h"
#include "runtime/wz_sys.h"

namespace {

// Spare buffers are chained through a link in front of each.
constexpr size_t kSpareLink = 16;

}  // namespace

// ---- The handle's memory ------------------------------------------------------

isam_key_memory::isam_key_memory(size_t page_room, uint32_t block_length)
    : page_room_(page_room), arena_(block_length, 3 * page_room) {}

// Only spares on the free chain are freed here, so spares still lent out must come back first.
// Each link is copied out before its block is freed.
isam_key_memory::~isam_key_memory() {
  while (uchar* block = free_spares_) {
    memcpy(&free_spares_, block, sizeof free_spares_);
    wz_no_flags_free(block);
  }
}

// Made on first use and kept on the handle until release. Null on failure, which the
// isam_key_writes constructor stores and spare and commit check for.
isam_key_memory* isam_key_memory::of(isam_info* info) {
  if (info->key_memory) return info->key_memory;
  const uint32_t block_length = info->share->base.max_block_length;
  void* place = wz_malloc(sizeof(isam_key_memory), 0);
  if (!place) return isam_fail(ISAM_E_OUT_OF_MEMORY, static_cast<isam_key_memory*>(nullptr));
  info->key_memory =
      new (place) isam_key_memory(size_t{block_length} + ISAM_INSERT_ROOM, block_length);
  return info->key_memory;
}

void isam_key_memory::release(isam_info* info) {
  if (!info->key_memory) return;
  info->key_memory->~isam_key_memory();
  wz_no_flags_free(info->key_memory);
  info->key_memory = nullptr;
}

uchar* isam_key_memory::take_spare() {
  uchar* block = free_spares_;
  if (block) {
    memcpy(&free_spares_, block, sizeof free_spares_);
    free_count_--;
  } else if (!(block = static_cast<uchar*>(wz_malloc(kSpareLink + page_room_, 0)))) {
    return isam_fail(ISAM_E_OUT_OF_MEMORY, static_cast<uchar*>(nullptr));
  }
  return block + kSpareLink;
}

void isam_key_memory::give_spare(uchar* spare) {
  uchar* block = spare - kSpareLink;
  memcpy(block, &free_spares_, sizeof free_spares_);
  free_spares_ = block;
  free_count_++;
}

// Only spares on the chain count, not those lent out: with 2 free and 5 asked for, 3 are
// allocated. Those gained before a failure stay on the chain for later.
bool isam_key_memory::reserve(uint32_t levels, uint32_t spares) {
  if (!arena_.reserve(levels)) return false;
  while (free_count_ < spares) {
    auto* block = static_cast<uchar*>(wz_malloc(kSpareLink + page_room_, 0));
    if (!block) return isam_fail(ISAM_E_OUT_OF_MEMORY, false);
    give_spare(block + kSpareLink);
  }
  return true;
}

// ---- The writes of one change ---------------------------------------------------

isam_key_writes::isam_key_writes(isam_info* info, isam_keydef* keydef)
    : info_(info), keydef_(keydef), memory_(isam_key_memory::of(info)) {}

isam_key_writes::~isam_key_writes() {
  if (!committed_) give_back();
  for (size_t i = 0; i < spare_count_; i++) memory_->give_spare(spares_[i]);
}

// The limit is checked before a page is taken, since a page that is not recorded could not be
// given back.
wz_off_t isam_key_writes::new_page() {
  if (new_count_ == kMaxNewPages)  // deeper than any tree the descents allow
    return isam_fail(ISAM_E_INDEX_CRASHED, ISAM_NO_POS);
  const wz_off_t pos = _nisam_new(info_, keydef_);
  if (pos != ISAM_NO_POS) new_pages_[new_count_++] = pos;
  return pos;
}

int isam_key_writes::write_new(wz_off_t pos, const uchar* page) {
  return _nisam_write_keypage(info_, keydef_, pos, page);
}

uchar* isam_key_writes::spare() {
  if (!memory_ || spare_count_ == kMaxSpares)
    return isam_fail(ISAM_E_OUT_OF_MEMORY, static_cast<uchar*>(nullptr));
  uchar* spare = memory_->take_spare();
  if (spare) spares_[spare_count_++] = spare;
  return spare;
}

// Copies the page, so the caller may go on changing its buffer. Having no return value, it leaves
// a failure in out_of_room_, and commit then refuses before writing anything.
void isam_key_writes::first(wz_off_t pos, const uchar* page) {
  uchar* copy = spare();
  if (!copy) {
    out_of_room_ = true;
    return;
  }
  memcpy(copy, page, keydef_->block_length);
  add(pos, copy, kFirst);
}

// Keeps the pointer only, so the buffer must live, and hold the final page, until commit.
void isam_key_writes::gains(wz_off_t pos, const uchar* page) { add(pos, page, kGains); }
void isam_key_writes::loses(wz_off_t pos, const uchar* page) { add(pos, page, kLoses); }
void isam_key_writes::frees(wz_off_t pos) { add(pos, nullptr, kFrees); }

void isam_key_writes::sets_root(uint32_t k, wz_off_t root) {
  root_changes_ = true;
  root_k_ = k;
  root_ = root;
}

// A page has at most one note besides its kFirst ones: a later one replaces the earlier and goes
// to the end. After gains(A), loses(B), loses(A) the notes are loses B, loses A.
void isam_key_writes::add(wz_off_t pos, const uchar* page, role kind) {
  if (kind != kFirst) {
    for (size_t i = 0; i < note_count_; i++) {
      if (notes_[i].pos == pos && notes_[i].kind != kFirst) {
        memmove(&notes_[i], &notes_[i + 1], (note_count_ - i - 1) * sizeof(note));
        note_count_--;
        break;
      }
    }
  }
  if (note_count_ == kMaxNotes) {
    out_of_room_ = true;
    return;
  }
  notes_[note_count_++] = note{pos, page, kind};
}

// Skips the write when a kFirst image of the same page, written earlier in write_all, already
// holds the same used bytes.
int isam_key_writes::write_noted(const note& n) {
  const uint32_t used = isam_page_used(n.page);
  for (size_t i = 0; i < note_count_; i++) {
    const note& f = notes_[i];
    if (f.kind == kFirst && f.pos == n.pos && isam_page_used(f.page) == used &&
        memcmp(f.page, n.page, used) == 0)
      return 0;
  }
  return _nisam_write_keypage(info_, keydef_, n.pos, n.page);
}

int isam_key_writes::commit() {
  // Nothing is written yet: a failure here gives the new pages back as
  // any failure before the first write does.
  const uint32_t originals = note_count_ > 1 ? static_cast<uint32_t>(note_count_) : 0;
  if (out_of_room_ || !memory_ ||
      !memory_->reserve(levels_ + 2, std::max(spares_for(levels_ + 2), originals)))
    return isam_fail(ISAM_E_OUT_OF_MEMORY);
  if (note_count_ > 1 && keep_originals()) return -1;
  // Set before the first write, because from then on pages in the file may refer to the new ones
  // and the destructor must not give them back.
  committed_ = true;
  if (write_all() == 0) return 0;
  const int error = wz_errno;
  if (roll_back()) committed_ = false;  // nothing refers to the new pages
  wz_errno = error;
  return -1;
}

int isam_key_writes::keep_originals() {
  for (size_t i = 0; i < note_count_; i++) {
    const wz_off_t pos = notes_[i].pos;
    bool kept = false;
    for (size_t j = 0; j < original_count_ && !kept; j++) kept = originals_[j].pos == pos;
    if (kept) continue;
    uchar* page = spare();
    if (!page || !_nisam_fetch_keypage(info_, keydef_, pos, page, 0)) return -1;
    originals_[original_count_++] = original{pos, page};
  }
  return 0;
}

// The touch is recorded before the write, so roll_back also restores a page whose own write
// failed. It holds the free chain's head from before, for undoing a dispose, and points to the
// note, so the notes must not change from here on.
int isam_key_writes::write_one(const note& n) {
  const uint32_t k = static_cast<uint32_t>(keydef_ - info_->share->keydefs);
  touches_[touch_count_++] = touch{&n, info_->share->state.key_free[k]};
  switch (n.kind) {
    case kFirst:
      return _nisam_write_keypage(info_, keydef_, n.pos, n.page);
    case kFrees:
      return _nisam_dispose(info_, keydef_, n.pos);
    default:
      return write_noted(n);
  }
}

// Pages that gain keys are written before the pages that lose them, so a stop in between leaves a
// key in two places rather than in none. Freed pages come last, once the pages and root that led
// to them are rewritten.
int isam_key_writes::write_all() {
  for (size_t i = 0; i < note_count_; i++)
    if (notes_[i].kind == kFirst && write_one(notes_[i])) return -1;
  for (size_t i = 0; i < note_count_; i++)
    if (notes_[i].kind == kGains && write_one(notes_[i])) return -1;
  if (root_changes_) {
    uint32_t& root = info_->share->state.key_root[root_k_];
    root_before_ = root;
    root = isam_pos_link(root_);
    root_set_ = true;
    root_touches_ = touch_count_;
  }
  for (size_t i = note_count_; i-- > 0;)
    if (notes_[i].kind == kLoses && write_one(notes_[i])) return -1;
  for (size_t i = 0; i < note_count_; i++)
    if (notes_[i].kind == kFrees && write_one(notes_[i])) return -1;
  return 0;
}

bool isam_key_writes::roll_back() {
  isam_state& state = info_->share->state;
  const uint32_t k = static_cast<uint32_t>(keydef_ - info_->share->keydefs);
  // Last write first, so that each step goes back to a state the writes
  // passed through.  With one note there is no image: its write failed
  // and nothing else was written.
  for (size_t t = touch_count_; t-- > 0;) {
    // The root goes back once the touches made after its change are undone: with root_touches_ 2
    // of 4 touches, 3 and 2 are undone, then the root, then 1 and 0.
    if (t < root_touches_) restore_root();
    const touch& done = touches_[t];
    // Without the old head the free chain would still offer a page that is back in the tree.
    if (done.n->kind == kFrees) state.key_free[k] = done.free_before;
    for (size_t j = 0; j < original_count_; j++)
      if (originals_[j].pos == done.n->pos &&
          _nisam_write_keypage(info_, keydef_, originals_[j].pos, originals_[j].page))
        return false;
  }
  // Covers a root set before any touch, when the test in the loop is never true.
  restore_root();
  return true;
}

void isam_key_writes::restore_root() {
  if (!root_set_) return;
  info_->share->state.key_root[root_k_] = root_before_;
  root_set_ = false;
}

void isam_key_writes::give_back() {
  isam_state& state = info_->share->state;
  const int error = wz_errno;
  // Last page first, so that pages at the file's end shorten it: with 1024-byte blocks and a
  // length of 5120, new pages at 3072 and 4096 bring it to 4096 and then 3072. The other way
  // round, 3072 would go on the free chain.
  for (size_t i = new_count_; i-- > 0;) {
    const wz_off_t pos = new_pages_[i];
    if (uint64_t{state.key_file_length} == static_cast<uint64_t>(pos) + keydef_->block_length)
      state.key_file_length = static_cast<uint32_t>(pos);
    else
      _nisam_dispose(info_, keydef_, pos);  // back on the free chain it came from
  }
  new_count_ = 0;
  wz_errno = error;
}

// The page writes of one key insertion or deletion (see
// engine/key_writes.h).
#include "engine/key_writes.h"

#include <cstring>

#include "engine/key_insert.h"
#include "engine/keypage.h"
#include "engine/keypage_format.h"
#include "runtime/wz_alloc.h"
#include "runtime/wz_sys.h"

namespace {

// Grows an array of `room` elements that starts in inline storage to twice
// its size; false (nothing changed) when no memory can be had.
template <typename T>
bool grow(T** items, size_t count, size_t* room, T* inline_items) {
  auto* bigger = static_cast<T*>(wz_malloc(2 * *room * sizeof(T), 0));
  if (!bigger) return false;
  memcpy(bigger, *items, count * sizeof(T));
  if (*items != inline_items) wz_no_flags_free(*items);
  *items = bigger;
  *room *= 2;
  return true;
}

// Spare buffers are chained through a link in front of each.
constexpr size_t kSpareLink = 16;

}  // namespace

isam_key_writes::~isam_key_writes() {
  if (!committed_) give_back();
  while (uchar* spare = spares_) {
    memcpy(&spares_, spare, sizeof spares_);
    wz_no_flags_free(spare);
  }
  if (notes_ != inline_notes_) wz_no_flags_free(notes_);
  if (new_pages_ != inline_pages_) wz_no_flags_free(new_pages_);
}

wz_off_t isam_key_writes::new_page() {
  if (new_count_ == new_room_ && !grow(&new_pages_, new_count_, &new_room_, inline_pages_)) {
    wz_errno = ISAM_E_OUT_OF_MEMORY;
    return ISAM_NO_POS;
  }
  const wz_off_t pos = _nisam_new(info_, keydef_);
  if (pos != ISAM_NO_POS) new_pages_[new_count_++] = pos;
  return pos;
}

int isam_key_writes::write_new(wz_off_t pos, const uchar* page) {
  return _nisam_write_keypage(info_, keydef_, pos, page);
}

uchar* isam_key_writes::spare() {
  const size_t room = size_t{keydef_->block_length} + ISAM_INSERT_ROOM;
  auto* block = static_cast<uchar*>(wz_malloc(kSpareLink + room, 0));
  if (!block) {
    wz_errno = ISAM_E_OUT_OF_MEMORY;
    return nullptr;
  }
  memcpy(block, &spares_, sizeof spares_);
  spares_ = block;
  return block + kSpareLink;
}

void isam_key_writes::first(wz_off_t pos, const uchar* page) {
  uchar* copy = spare();
  if (!copy) {
    out_of_memory_ = true;
    return;
  }
  memcpy(copy, page, keydef_->block_length);
  add(pos, copy, kFirst);
}

void isam_key_writes::gains(wz_off_t pos, const uchar* page) { add(pos, page, kGains); }
void isam_key_writes::loses(wz_off_t pos, const uchar* page) { add(pos, page, kLoses); }
void isam_key_writes::frees(wz_off_t pos) { add(pos, nullptr, kFrees); }

void isam_key_writes::sets_root(uint32_t k, wz_off_t root) {
  root_changes_ = true;
  root_k_ = k;
  root_ = root;
}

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
  if (note_count_ == note_room_ && !grow(&notes_, note_count_, &note_room_, inline_notes_)) {
    out_of_memory_ = true;
    return;
  }
  notes_[note_count_++] = note{pos, page, kind};
}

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
  if (out_of_memory_) {
    // Nothing is written yet: the new pages go back as for any failure
    // before the first write.
    wz_errno = ISAM_E_OUT_OF_MEMORY;
    return -1;
  }
  committed_ = true;
  for (size_t i = 0; i < note_count_; i++)
    if (notes_[i].kind == kFirst &&
        _nisam_write_keypage(info_, keydef_, notes_[i].pos, notes_[i].page))
      return -1;
  for (size_t i = 0; i < note_count_; i++)
    if (notes_[i].kind == kGains && write_noted(notes_[i])) return -1;
  if (root_changes_) info_->share->state.key_root[root_k_] = isam_pos_link(root_);
  for (size_t i = note_count_; i-- > 0;)
    if (notes_[i].kind == kLoses && write_noted(notes_[i])) return -1;
  for (size_t i = 0; i < note_count_; i++)
    if (notes_[i].kind == kFrees && _nisam_dispose(info_, keydef_, notes_[i].pos)) return -1;
  return 0;
}

void isam_key_writes::give_back() {
  isam_state& state = info_->share->state;
  const int error = wz_errno;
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

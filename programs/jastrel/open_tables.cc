// The table of open tables: one log_file_info per logged open, keyed by
// (process, file id), its indexes, the least-recently-used rule that keeps
// at most max_files tables open while replaying, and the replay's lock on
// the tables it opens.
#include <cstring>
#include <string_view>

#include "engine/nisam.h"
#include "engine/nisam_maint.h"
#include "programs/jastrel/jastrel.h"
#include "programs/jastrel/table_names.h"
#include "runtime/wz_alloc.h"
#include "runtime/wz_sys.h"

namespace {

// Entries last referred to at or after this entry number are never taken
// as the least recently used (the rule compares against it as the oldest
// access before any is met).
constexpr uint32_t kNoAccessYet = 0x7FFFFFFF;

void index_instance(log_file_table* files, const log_file_info* info) {
  auto at = files->instances.find(std::string_view(info->log_name));
  if (at == files->instances.end())
    at = files->instances.emplace(info->log_name, std::set<int32_t>{}).first;
  at->second.insert(info->instance);
}

void unindex_instance(log_file_table* files, const log_file_info* info) {
  auto at = files->instances.find(std::string_view(info->log_name));
  if (at == files->instances.end()) return;
  at->second.erase(info->instance);
  if (at->second.empty()) files->instances.erase(at);
}

// The index's node of exactly this entry: a copy of a stored entry (the
// one an open under a known key made) has its key and access.
std::set<log_file_info*, least_used_first>::iterator open_node(log_file_table* files,
                                                               log_file_info* info) {
  auto at = files->open.find(info);
  return at != files->open.end() && *at == info ? at : files->open.end();
}

// The entry is open: into the index of open entries, with the replay's lock.
void mark_open(log_file_table* files, log_file_info* info) {
  info->closed = 0;
  files->open.insert(info);
  hold_file(files, info);
}

// Closes the entry's table: 0, or 1 when the close failed (the handle is
// gone all the same).
int close_file(log_file_table* files, log_file_info* info) {
  if (info->closed || !info->handle) return 0;
  int error = 0;
  if (files) {
    if (auto at = open_node(files, info); at != files->open.end()) files->open.erase(at);
    // The unlock writes the table's pages and state: its failure is the
    // close's.
    error = release_file(files, info);
  }
  if (nisam_close(info->handle) && !error) error = wz_errno ? wz_errno : -1;
  info->handle = nullptr;
  info->closed = 1;
  if (error) wz_errno = error;
  return error ? 1 : 0;
}

bool holds_allowed(const log_file_table* files, const log_file_info* info) {
  if (!files->may_hold || info->held || info->closed || !info->handle) return false;
  const isam_info* handle = info->handle;
  const isam_share* share = handle->share;
  // Tables with read-only data are never file-locked.
  if (handle->lock_type != ISAM_LOCK_NONE || (share->base.options & ISAM_OPT_READ_ONLY_DATA))
    return false;
  // A lock the log took on a sibling: the share goes on as the log has it.
  auto ours = files->holds.find(share);
  const uint32_t held = ours == files->holds.end() ? 0 : ours->second;
  return share->read_locks == 0 && share->write_locks == held;
}

}  // namespace

bool least_used_first::operator()(const log_file_info* a, const log_file_info* b) const {
  if (a->last_access != b->last_access) return a->last_access < b->last_access;
  return file_info_compare(nullptr, a, b) < 0;
}

void init_file_tree(log_file_table* files) {
  init_tree(&files->tree, 0, 0, static_cast<int32_t>(sizeof(log_file_info)), file_info_compare,
            true, file_info_free, files);
  files->instances.clear();
  files->open.clear();
  files->holds.clear();
  files->may_hold = true;
  files->re_open_count = 0;
}

int file_info_compare(void*, const void* a, const void* b) {
  const auto* x = static_cast<const log_file_info*>(a);
  const auto* y = static_cast<const log_file_info*>(b);
  if (x->process != y->process) return x->process < y->process ? -1 : 1;
  if (x->file_id != y->file_id) return x->file_id < y->file_id ? -1 : 1;
  return 0;
}

void file_info_free(void* key, int, void* arg) {
  auto* info = static_cast<log_file_info*>(key);
  auto* files = static_cast<log_file_table*>(arg);
  if (files) unindex_instance(files, info);
  // Without a replay the entry holds neither a handle nor a row buffer.
  close_file(files, info);
  info->handle = nullptr;
  info->closed = 1;
  wz_no_flags_free(info->record_buffer);
  info->record_buffer = nullptr;
  wz_no_flags_free(info->log_name);
  wz_no_flags_free(info->show_name);
  wz_no_flags_free(info->open_name);
  info->log_name = info->show_name = info->open_name = nullptr;
}

log_file_info* find_file(log_file_table* files, uint32_t process, uint32_t file_id) {
  log_file_info key{};
  key.process = process;
  key.file_id = file_id;
  return static_cast<log_file_info*>(tree_search(&files->tree, &key, nullptr));
}

int32_t next_instance(const log_file_table* files, const char* log_name) {
  auto at = files->instances.find(std::string_view(log_name));
  return at == files->instances.end() || at->second.empty() ? 1 : *at->second.rbegin() + 1;
}

log_file_info* add_file(log_file_table* files, const log_file_info* file_info) {
  const uint32_t count = files->tree.element_count;
  rb_tree_element* element = tree_insert(&files->tree, file_info, 0, nullptr);
  if (!element) return nullptr;
  auto* stored = static_cast<log_file_info*>(element_key(&files->tree, element));
  if (files->tree.element_count == count) return stored;  // the key was there
  index_instance(files, stored);
  if (!stored->closed) mark_open(files, stored);
  return stored;
}

void touch_file(log_file_table* files, log_file_info* file_info, uint32_t number) {
  auto at = open_node(files, file_info);
  if (at == files->open.end()) {
    file_info->last_access = number;
    return;
  }
  // Re-keyed in place: the node moves, nothing is allocated.
  auto node = files->open.extract(at);
  file_info->last_access = number;
  files->open.insert(std::move(node));
}

int remove_file(log_file_table* files, log_file_info* file_info, std::string* failed) {
  int result = close_file(files, file_info);
  if (result) *failed = file_info->show_name;
  log_file_info key{};
  key.process = file_info->process;
  key.file_id = file_info->file_id;
  tree_delete(&files->tree, &key, 0, nullptr);
  return result;
}

int delete_file_tree(log_file_table* files, std::string* failed) {
  int error = 0;
  while (!files->open.empty()) {
    log_file_info* info = *files->open.begin();
    if (close_file(files, info) && !error) {
      error = wz_errno;
      if (failed) *failed = info->show_name;
    }
  }
  delete_tree(&files->tree);
  files->instances.clear();
  files->holds.clear();
  if (error) wz_errno = error;
  return error ? 1 : 0;
}

int close_some_file(log_file_table* files) {
  if (files->open.empty()) return 1;
  log_file_info* oldest = *files->open.begin();
  if (oldest->last_access >= kNoAccessYet) return 1;
  return close_file(files, oldest);
}

int reopen_closed_file(log_file_table* files, log_file_info* file_info) {
  if (close_some_file(files)) return 1;
  return open_closed_file(files, file_info);
}

int open_closed_file(log_file_table* files, log_file_info* file_info) {
  isam_info* handle = nullptr;
  switch (open_replay_table(files->state, files->folder, file_info->log_name,
                            file_info->open_name, &handle)) {
    case replay_open::kOpened:
      break;
    case replay_open::kFailed:
      return 1;
    case replay_open::kRefused:
      file_info->used = 0;
      return kOpenRefused;
  }
  file_info->handle = handle;
  mark_open(files, file_info);
  files->re_open_count++;
  return 0;
}

int cmp_filename(const log_file_info* file_info, const char* name) {
  if (!file_info) return 1;
  return strcmp(file_info->log_name, name) ? 1 : 0;
}

void hold_file(log_file_table* files, log_file_info* file_info) {
  if (!holds_allowed(files, file_info)) return;
  const int kept = wz_errno;
  if (nisam_lock_database(file_info->handle, ISAM_LOCK_WRITE) == 0) {
    file_info->held = 1;
    files->holds[file_info->handle->share]++;
  }
  wz_errno = kept;
}

int release_file(log_file_table* files, log_file_info* file_info) {
  if (!file_info->held) return 0;
  file_info->held = 0;
  auto ours = files->holds.find(file_info->handle->share);
  if (ours != files->holds.end() && --ours->second == 0) files->holds.erase(ours);
  return nisam_lock_database(file_info->handle, ISAM_LOCK_NONE);
}

void release_share(log_file_table* files, const isam_share* share) {
  if (share ? !files->holds.count(share) : files->holds.empty()) return;
  for (log_file_info* info : files->open)
    if (!share || info->handle->share == share) release_file(files, info);
}

void hold_share(log_file_table* files, const isam_share* share) {
  // Only entries of this share change; the index of open entries does not.
  for (log_file_info* info : files->open)
    if (info->handle->share == share) hold_file(files, info);
}

// The table of open tables: one log_file_info per logged open, keyed by
// (process, file id), and the least-recently-used rule that keeps at most
// max_files tables open while replaying.
#include <cstring>

#include "engine/nisam.h"
#include "programs/jastrel/jastrel.h"
#include "runtime/wz_alloc.h"

uint32_t re_open_count = 0;

namespace {

// Above every entry number a log can reach in the walk for the oldest one.
constexpr uint32_t kNoAccessYet = 0x7FFFFFFF;

}  // namespace

void init_file_tree(rb_tree* tree) {
  init_tree(tree, 0, 0, static_cast<int32_t>(sizeof(log_file_info)), file_info_compare, true,
            file_info_free, nullptr);
}

int file_info_compare(void*, const void* a, const void* b) {
  const auto* x = static_cast<const log_file_info*>(a);
  const auto* y = static_cast<const log_file_info*>(b);
  if (x->process != y->process) return x->process < y->process ? -1 : 1;
  if (x->file_id != y->file_id) return x->file_id < y->file_id ? -1 : 1;
  return 0;
}

int test_if_open(void* key, uint32_t, void* arg) {
  const auto* info = static_cast<const log_file_info*>(key);
  auto* search = static_cast<open_file_search*>(arg);
  if (!strcmp(info->log_name, search->name) && info->instance > search->max_id)
    search->max_id = info->instance;
  return 0;
}

int test_when_accessed(void* key, uint32_t, void* arg) {
  auto* info = static_cast<log_file_info*>(key);
  auto* search = static_cast<access_search*>(arg);
  if (!info->closed && info->last_access < search->min_accessed) {
    search->min_accessed = info->last_access;
    search->found = info;
  }
  return 0;
}

void file_info_free(void* key, int, void*) {
  auto* info = static_cast<log_file_info*>(key);
  if (update) {
    if (!info->closed && info->handle) nisam_close(info->handle);
    info->handle = nullptr;
    info->closed = 1;
    wz_no_flags_free(info->record_buffer);
    info->record_buffer = nullptr;
  }
  wz_no_flags_free(info->log_name);
  wz_no_flags_free(info->show_name);
  info->log_name = info->show_name = nullptr;
}

int close_some_file(rb_tree* tree) {
  access_search search{kNoAccessYet, nullptr};
  tree_walk(tree, test_when_accessed, &search, 0);
  if (!search.found) return 1;
  // The engine frees the handle whether or not its close succeeds, so the
  // entry is closed from here on either way.
  int result = nisam_close(search.found->handle);
  search.found->handle = nullptr;
  search.found->closed = 1;
  return result ? 1 : 0;
}

int reopen_closed_file(rb_tree* tree, log_file_info* file_info) {
  if (close_some_file(tree)) return 1;
  return open_closed_file(file_info);
}

int open_closed_file(log_file_info* file_info) {
  // The table's name is the display name without its "<%d>" suffix.
  size_t length = strlen(file_info->show_name);
  if (file_info->instance > 1) {
    if (const char* mark = strrchr(file_info->show_name, '<'))
      length = static_cast<size_t>(mark - file_info->show_name);
  }
  char* name = wz_strdup_with_length(file_info->show_name, length, WZ_REPORT);
  if (!name) return 1;
  isam_info* handle = nisam_open(name, ISAM_MODE_READ_WRITE, ISAM_OPEN_WAIT_IF_LOCKED);
  wz_no_flags_free(name);
  if (!handle) return 1;
  file_info->handle = handle;
  file_info->closed = 0;
  re_open_count++;
  return 0;
}

int cmp_filename(const log_file_info* file_info, const char* name) {
  if (!file_info) return 1;
  return strcmp(file_info->log_name, name) ? 1 : 0;
}

// Sorted directory listing.
#include <dirent.h>
#include <limits.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "runtime/wz_alloc.h"
#include "runtime/wz_array.h"
#include "runtime/wz_error.h"
#include "runtime/wz_fsops.h"
#include "runtime/wz_sort.h"
#include "runtime/wz_strings.h"
#include "runtime/wz_sys.h"

namespace {

// Entry array: 1024 entries at first, then 8192 more at a time.  The pool
// holding names and status records starts with one 32 KB block.
constexpr uint32_t kInitialEntries = 1024;
constexpr uint32_t kEntryGrowth = 8192;
constexpr size_t kPoolBlock = 32768;

int compare_entries(const void* a, const void* b) {
  return comp_names(static_cast<const wz_dir_entry*>(a), static_cast<const wz_dir_entry*>(b));
}

// Reads every entry of an open directory into the listing.  False on an
// allocation or read failure, with wz_errno set.
bool read_entries(DIR* dir, const char* dir_name, struct wz_dir* listing, wz_flags flags) {
  // The directory name (at most WZ_NAME_LEN - 1 with its "/") and an entry
  // name (at most NAME_MAX) always fit.
  char path[WZ_NAME_LEN + NAME_MAX + 1];
  char* path_end = strmov(path, dir_name);
  for (;;) {
    errno = 0;
    const struct dirent* found = readdir(dir);
    if (!found) {
      if (errno == 0) return true;
      wz_errno = errno;
      return false;
    }
    wz_dir_entry entry;
    entry.status = nullptr;
    entry.name = strdup_root(&listing->root, found->d_name);
    if (!entry.name) {
      wz_errno = ENOMEM;
      return false;
    }
    if (flags & WZ_WANT_STAT) {
      entry.status = static_cast<struct stat*>(alloc_root(&listing->root, sizeof(struct stat)));
      if (!entry.status) {
        wz_errno = ENOMEM;
        return false;
      }
      strmake(path_end, found->d_name, NAME_MAX);
      // An entry that vanished or cannot be examined keeps a zeroed record.
      if (!wz_stat(path, entry.status, flags)) memset(entry.status, 0, sizeof(struct stat));
    }
    if (insert_dynamic(&listing->array, &entry)) {
      wz_errno = ENOMEM;
      return false;
    }
  }
}

struct dir_closer {
  void operator()(DIR* dir) const {
    int saved = wz_errno;  // a failure already recorded must survive the close
    closedir(dir);
    wz_errno = saved;
  }
};

// The listing of name, or null with wz_errno set.
struct wz_dir* build_listing(const char* name, wz_flags flags) {
  if (strlen(name) > WZ_NAME_LEN - 2) {
    // A cut name could list some other directory.
    wz_errno = ENAMETOOLONG;
    return nullptr;
  }
  char dir_name[WZ_NAME_LEN];
  directory_file_name(dir_name, name);
  std::unique_ptr<DIR, dir_closer> dir(opendir(dir_name));
  if (!dir) {
    wz_errno = errno;
    return nullptr;
  }
  auto* listing = static_cast<struct wz_dir*>(wz_malloc(sizeof(struct wz_dir), flags));
  if (!listing) return nullptr;
  init_alloc_root(&listing->root, kPoolBlock, kPoolBlock);
  if (init_dynamic_array(&listing->array, sizeof(wz_dir_entry), kInitialEntries, kEntryGrowth)) {
    wz_errno = ENOMEM;
    free_root(&listing->root, 0);
    wz_no_flags_free(listing);
    return nullptr;
  }
  if (!read_entries(dir.get(), dir_name, listing, flags)) {
    wz_dirend(listing);
    return nullptr;
  }
  listing->entries = reinterpret_cast<wz_dir_entry*>(listing->array.buffer);
  listing->count = listing->array.count;
  if (!(flags & WZ_DONT_SORT)) qsort(listing->entries, listing->count, sizeof(wz_dir_entry), compare_entries);
  return listing;
}

}  // namespace

char* directory_file_name(char* to, const char* name) {
  char* end = strmake(to, *name ? name : ".", WZ_NAME_LEN - 2);
  if (end[-1] != '/') {
    end[0] = '/';
    end[1] = 0;
  }
  return to;
}

int comp_names(const wz_dir_entry* a, const wz_dir_entry* b) { return strcmp(a->name, b->name); }

struct wz_dir* wz_dir(const char* name, wz_flags flags) {
  struct wz_dir* listing = build_listing(name, flags);
  if (!listing && (flags & (WZ_FATAL | WZ_REPORT))) wz_error(WZE_READ_DIR, WZ_MSG_BELL_WAIT, name, wz_errno);
  return listing;
}

void wz_dirend(struct wz_dir* listing) {
  if (!listing) return;
  delete_dynamic(&listing->array);
  free_root(&listing->root, 0);
  wz_no_flags_free(listing);
}

// nisam_open: the shared descriptor of an index file (read once, reused by
// every later open of the same file) and one handle per open.
//
// The index file is named by its real absolute path (symbolic links and
// "." and ".." resolved), so every spelling of one table's name gives one
// name for the log.  A share is reused by the file itself (device and
// inode, engine/index_file.h): one file has one share, and one in-memory
// state, as long as its reuse is allowed; a later share of the same file
// uses the same descriptor.
//
// The handle keeps the names it reached both files by, made absolute but
// not resolved: a lock compares them with its open files
// (engine/table_lock.cc), and a symbolic link replaced by a file, or a
// later change of the current directory, must not pass for the same file.
//
// Both files must be regular files: a FIFO, a device or a directory in
// their place is no table (126), found without waiting (the opens are
// non-blocking until the check).
//
// Everything runs under THR_LOCK_isam, so share reuse, header reading and
// list insertion never race.  A failure unwinds what was done in reverse
// order and leaves the failing step's error number in wz_errno (137 when
// that step left none).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/blob.h"
#include "engine/header_format.h"
#include "engine/index_file.h"
#include "engine/log.h"
#include "engine/log_format.h"
#include "engine/nisam.h"
#include "engine/nisam_pack.h"
#include "engine/nisam_records.h"
#include "engine/setup.h"
#include "engine/static_row_format.h"
#include "runtime/wz_alloc.h"
#include "runtime/wz_file.h"
#include "runtime/wz_filename.h"
#include "runtime/wz_sys.h"

namespace {

// Row buffers of dynamic rows leave room for a block header in front of
// the packed row and for a block's tail behind it.
constexpr size_t kRowBufferSlack = 6;
constexpr size_t kDynamicRowSlack = 70;
constexpr size_t kDynamicRowOffset = 16;
// Largest key-page block the share's block_size may name.
constexpr uint32_t kMaxShareBlockSize = 4096;
// Compressed rows may carry a data pointer up to 2 bytes longer in keys.
constexpr uint32_t kCompressedKeyAllowance = 2;
constexpr uint32_t kUpdateAfterOpen = ISAM_UPD_NEXT_FOUND | ISAM_UPD_PREV_FOUND;

// The error number of a failing step: its own, or 137 when it left none
// (0, or the -1 of a read that found no error of the system's).
int failed(int error) { return error > 0 ? error : ISAM_E_END_OF_FILE; }
// A read of the header that failed: the system's error, or, when the file
// ends inside the header, 126: the file is too short to be a table.
int header_read_failed() { return wz_errno > 0 ? wz_errno : ISAM_E_INDEX_CRASHED; }

// What an open has done so far, for unwinding.
struct open_work {
  isam_share* new_share = nullptr;
  bool share_lock_set_up = false;
  isam_index_file* index_file = nullptr;
  // The header read's hold on the file lock.
  isam_file_lock header_lock = isam_file_lock::kUnlocked;
  uchar* header = nullptr;
  int data_fd = -1;
  isam_info* info = nullptr;
  uchar* row_alloc = nullptr;
};

// Reads and checks the header of the index file of work->index_file and
// builds a new share from it.  0, or the error number (126 for a file
// shorter than its header).  Every step below returns 0 or a non-zero
// error number.
int read_share(open_work* work, const char* index_name, int open_flags) {
  int fd = work->index_file->fd;
  uchar head[ISAM_FILE_HEADER_LENGTH];
  // The descriptor may be an earlier share's, read before.
  if (wz_seek(fd, 0, SEEK_SET, 0) == WZ_POS_ERROR) return failed(wz_errno);
  if (wz_read(fd, head, sizeof head, WZ_ALL_OR_ERROR) == WZ_IO_ERROR) return header_read_failed();
  isam_file_header header;
  if (int error = isam_file_header_decode(head, &header)) return error;

  work->header = static_cast<uchar*>(wz_malloc(header.header_length, 0));
  if (!work->header) return ISAM_E_OUT_OF_MEMORY;
  if (wz_seek(fd, 0, SEEK_SET, 0) == WZ_POS_ERROR) return failed(wz_errno);
  if (!(open_flags & ISAM_OPEN_TEMPORARY)) {
    wz_flags wait = (open_flags & ISAM_OPEN_WAIT_IF_LOCKED) ? 0 : WZ_NO_WAIT;
    if (_nisam_index_file_lock(work->index_file, &work->header_lock, isam_file_lock::kRead, wait) &&
        !(open_flags & ISAM_OPEN_IGNORE_LOCK))
      return failed(wz_errno);
  }
  if (wz_read(fd, work->header, header.header_length, WZ_ALL_OR_ERROR) == WZ_IO_ERROR)
    return header_read_failed();
  if (int error = isam_check_layout(header)) return error;

  isam_base base{};
  isam_base_decode(work->header + header.base_pos, header.base_length, &base);
  base.options = header.options;

  if (base.max_key_length > ISAM_MAX_KEY_LENGTH) return ISAM_E_KEY_TOO_LONG;
  if (base.options & ISAM_OPT_COMPRESSED) base.max_key_length += kCompressedKeyAllowance;
  if (int error = isam_check_base(base, header)) return error;

  isam_share* share;
  isam_keydef* keydefs;
  isam_recinfo* fields;
  isam_blob* blobs;
  char* unique_name;
  size_t name_length = strlen(index_name) + 1;
  if (!wz_multi_malloc(WZ_ZERO_FILL, &share, sizeof(isam_share), &keydefs,
                       base.keys * sizeof(isam_keydef), &fields,
                       (base.fields + 1) * sizeof(isam_recinfo), &blobs,
                       base.blobs * sizeof(isam_blob), &unique_name, name_length))
    return ISAM_E_OUT_OF_MEMORY;
  work->new_share = share;
  share->keydefs = keydefs;
  share->fields = fields;
  share->blobs = blobs;
  share->unique_name = unique_name;
  memcpy(unique_name, index_name, name_length);
  share->state.header = header;
  share->base = base;
  share->state_length = std::min<uint32_t>(header.state_length, ISAM_STATE_LENGTH);
  _nisam_decode_state(share, work->header);

  size_t definitions = static_cast<size_t>(header.base_pos) + header.base_length;
  if (int error = isam_decode_definitions(work->header, header.header_length, definitions,
                                          share->base, keydefs, fields, blobs))
    return error;
  share->block_size = std::min(nisam_block_size, kMaxShareBlockSize);
  for (uint32_t k = 0; k < share->base.keys; k++) {
    setup_key_functions(&keydefs[k]);
    share->block_size = std::min<uint32_t>(share->block_size, keydefs[k].block_length);
  }
  // A fixed-row table whose rows cannot hold a delete link gets read-only
  // data: a delete would spill into the next row.
  if (!(share->base.options & (ISAM_OPT_DYNAMIC_ROWS | ISAM_OPT_COMPRESSED)) &&
      share->base.record_length < ISAM_DELETED_ROW_HEAD)
    share->base.options |= ISAM_OPT_READ_ONLY_DATA;

  _nisam_index_file_lock(work->index_file, &work->header_lock, isam_file_lock::kUnlocked, 0);
  wz_no_flags_free(work->header);
  work->header = nullptr;
  return 0;
}

// Fills the parts of a new share that do not come from the header.
void start_share(isam_share* share, isam_index_file* index_file) {
  uint32_t pid = static_cast<uint32_t>(getpid());
  share->index_file = index_file;
  share->file_lock = isam_file_lock::kUnlocked;
  share->index_fd = index_file->fd;
  share->index_mode = index_file->mode;
  share->own_pid = pid;
  share->balance_turn = pid;
  share->seen_pid = share->state.writer_pid;
  share->reuse_version = share->state.create_version ? share->state.create_version : 1;
  share->active_pointer_bytes = share->base.data_pointer_bytes;
  share->data_type = ISAM_DATA_FIXED;
  if (share->base.options & ISAM_OPT_COMPRESSED) {
    share->data_type = ISAM_DATA_COMPRESSED;
    share->base.options |= ISAM_OPT_READ_ONLY_DATA;
  } else if (share->base.options & ISAM_OPT_DYNAMIC_ROWS) {
    share->data_type = ISAM_DATA_DYNAMIC;
  }
}

// Puts the current directory before a relative name in its WZ_NAME_LEN
// buffer: the system's, which the opens just used (the runtime's cached
// one is not told of a caller's chdir).  A name that would not fit, or a
// current directory that cannot be told, leaves the name as it is.
void make_absolute(char* name) {
  if (name[0] == '/') return;
  char dir[WZ_NAME_LEN];
  if (!getcwd(dir, sizeof dir)) return;
  const size_t dir_length = strlen(dir), name_length = strlen(name);
  if (dir_length + 1 + name_length >= WZ_NAME_LEN) return;
  memmove(name + dir_length + 1, name, name_length + 1);
  memcpy(name, dir, dir_length);
  name[dir_length] = '/';
}

// Allocates the handle with its buffers and fills it.  0 or the error.
int make_handle(open_work* work, isam_share* share, const char* name, const char* index_path,
                const char* data_path, int mode) {
  const isam_base& base = share->base;
  isam_info* info;
  isam_blob* blobs;
  uchar* page_buffer;
  uchar* last_key;
  char* open_name;
  char* index_copy;
  char* data_copy;
  isam_blob_ref_entry* blob_entries;
  size_t name_length = strlen(name) + 1;
  size_t index_length = strlen(index_path) + 1;
  size_t data_length = strlen(data_path) + 1;
  if (!wz_multi_malloc(WZ_ZERO_FILL, &info, sizeof(isam_info), &blobs,
                       base.blobs * sizeof(isam_blob), &page_buffer,
                       2 * static_cast<size_t>(base.max_block_length) + base.max_key_length,
                       &last_key, 3 * static_cast<size_t>(base.max_key_length) + 1, &open_name,
                       name_length, &index_copy, index_length, &data_copy, data_length,
                       &blob_entries, base.blobs * sizeof(isam_blob_ref_entry)))
    return ISAM_E_OUT_OF_MEMORY;
  work->info = info;
  info->share = share;
  info->blobs = blobs;
  if (base.blobs) memcpy(blobs, share->blobs, base.blobs * sizeof(isam_blob));
  info->page_buffer = page_buffer;
  info->last_key = last_key;
  info->open_name = open_name;
  memcpy(open_name, name, name_length);
  info->index_path = static_cast<char*>(memcpy(index_copy, index_path, index_length));
  info->data_path = static_cast<char*>(memcpy(data_copy, data_path, data_length));
  info->blob_refs = isam_blob_refs{blob_entries, 0, base.blobs, 1, 0};
  info->data_fd = work->data_fd;
  info->options = base.options | (mode == ISAM_MODE_READ_WRITE ? 0 : ISAM_OPT_READ_ONLY_DATA);
  info->last_pos = ISAM_NO_POS;
  info->last_page = ISAM_NO_POS;
  info->duplicate_pos = ISAM_NO_POS;
  info->found_page = ISAM_NO_POS;
  info->saved_pos = ISAM_NO_POS;
  info->last_index = -1;
  info->error_key = -1;
  info->update = kUpdateAfterOpen;
  info->opt_flag = ISAM_HANDLE_READ_CHECK;
  info->own_stamp = static_cast<uint32_t>(work->data_fd);
  info->seen_stamp = share->state.writer_stamp;
  info->seen_count = share->state.writer_count;
  info->lock_type = ISAM_LOCK_NONE;
  info->read_record = share->read_record;
  info->open_list.data = info;
  return 0;
}

// Allocates the row buffer once the share's base is final.  0 or the error.
int make_row_buffer(open_work* work, isam_info* info) {
  const isam_share* share = info->share;
  bool dynamic = share->data_type == ISAM_DATA_DYNAMIC;
  size_t length = static_cast<size_t>(share->base.packed_record_length) + kRowBufferSlack +
                  (dynamic ? kDynamicRowSlack : 0);
  work->row_alloc = static_cast<uchar*>(wz_malloc(length, WZ_ZERO_FILL));
  if (!work->row_alloc) return ISAM_E_OUT_OF_MEMORY;
  info->row_alloc = work->row_alloc;
  info->row_buffer = work->row_alloc + (dynamic ? kDynamicRowOffset : 0);
  info->row_buffer_length = static_cast<uint32_t>(length);
  return 0;
}

void unwind(open_work* work) {
  if (work->info) {
    _nisam_blob_free(work->info);
    wz_no_flags_free(work->info);
  }
  wz_no_flags_free(work->row_alloc);
  if (work->data_fd >= 0) wz_close(work->data_fd, 0);
  if (isam_share* share = work->new_share) {
    // A compressed header read before a later step failed.
    wz_no_flags_free(share->decode_trees);
    wz_no_flags_free(share->decode_tables);
    if (work->share_lock_set_up) {
      thr_lock_delete(&share->lock);
      pthread_mutex_destroy(&share->mutex);
    }
    wz_no_flags_free(share);
  }
  wz_no_flags_free(work->header);
  if (work->index_file) _nisam_index_file_close(work->index_file, &work->header_lock);
}

// A handle of a share of this index file that may be reused.
isam_info* find_share_user(const isam_index_file* index_file) {
  for (wz_list* node = nisam_open_list; node; node = node->next) {
    auto* other = static_cast<isam_info*>(node->data);
    if (other->share->reuse_version && other->share->index_file == index_file) return other;
  }
  return nullptr;
}

int open_under_lock(open_work* work, const char* name, const char* index_name, int mode,
                    int open_flags) {
  isam_share* share;
  const char* data_base_name = name;
  isam_index_file* index_file;
  if (int error = _nisam_index_file_open(index_name, mode, &index_file)) return error;
  if (isam_info* user = find_share_user(index_file)) {
    _nisam_index_file_close(index_file, nullptr);  // the share holds its own use
    share = user->share;
    if (mode == ISAM_MODE_READ_WRITE && share->index_mode == ISAM_MODE_READ_ONLY)
      return ISAM_E_NOT_ALLOWED;
    data_base_name = user->open_name;
  } else {
    work->index_file = index_file;
    if (int error = read_share(work, index_name, open_flags)) return error;
    share = work->new_share;
    start_share(share, index_file);
  }

  char data_name[WZ_NAME_LEN];
  if (!fn_format(data_name, data_base_name, "", ".ISD",
                 FNF_REPLACE_EXT | FNF_UNPACK_DIR | FNF_SAFE))
    return ENAMETOOLONG;
  work->data_fd =
      wz_open(data_name, (mode == ISAM_MODE_READ_WRITE ? O_RDWR : O_RDONLY) | O_NONBLOCK, 0);
  if (work->data_fd < 0) return failed(wz_errno);
  if (int error = _nisam_check_regular_file(work->data_fd)) return error;
  char index_path[WZ_NAME_LEN], data_path[WZ_NAME_LEN];
  if (!fn_format(index_path, name, "", ".ISM", FNF_UNPACK_DIR | FNF_SAFE)) return ENAMETOOLONG;
  make_absolute(index_path);
  strcpy(data_path, data_name);
  make_absolute(data_path);

  if (work->new_share) {
    setup_functions(share);
    thr_lock_init(&share->lock);
    pthread_mutex_init(&share->mutex, nullptr);
    work->share_lock_set_up = true;
  }
  if (int error = make_handle(work, share, name, index_path, data_path, mode)) return error;
  isam_info* info = work->info;
  if (work->new_share && share->data_type == ISAM_DATA_COMPRESSED) {
    bool fix_keys = !(share->state.header.options & (ISAM_OPT_DYNAMIC_ROWS | ISAM_OPT_UNPACKING));
    if (_nisam_read_pack_info(info, fix_keys)) return failed(wz_errno);
  }
  if (int error = make_row_buffer(work, info)) return error;

  // Nothing fails from here on: the counts need no undoing.
  {
    wz_mutex_guard guard(&share->mutex);
    share->open_count++;
    if (share->base.options & ISAM_OPT_READ_ONLY_DATA) {
      share->read_locks++;
      info->lock_type = ISAM_LOCK_READ;
      info->own_stamp = share->state.writer_stamp;
    }
    if (open_flags & ISAM_OPEN_TEMPORARY) {
      share->write_locks++;
      info->lock_type = ISAM_LOCK_WRITE;
    }
  }
  thr_lock_data_init(&share->lock, &info->lock_data, nullptr);
  nisam_open_list = list_add(nisam_open_list, &info->open_list);
  return 0;
}

}  // namespace

isam_info* nisam_open(const char* name, int mode, int open_flags) {
  char index_name[WZ_NAME_LEN];
  if (!fn_format(index_name, name, "", ".ISM", FNF_UNPACK_DIR | FNF_REAL_PATH | FNF_SAFE)) {
    wz_errno = ENAMETOOLONG;
    return nullptr;
  }
  open_work work;
  pthread_mutex_lock(&THR_LOCK_isam);
  int error = open_under_lock(&work, name, index_name, mode, open_flags);
  if (error) {
    unwind(&work);
    pthread_mutex_unlock(&THR_LOCK_isam);
    wz_errno = error;
    return nullptr;
  }
  pthread_mutex_unlock(&THR_LOCK_isam);
  isam_info* info = work.info;
  if (nisam_log_file >= 0)
    _nisam_log(ISAM_LOG_OPEN, info, info->share->unique_name,
               static_cast<uint32_t>(strlen(info->share->unique_name)));
  return info;
}

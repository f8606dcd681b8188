// The names of the tables a log opens, and the folder a replay keeps to.
#include "programs/jastrel/table_names.h"

#include <fcntl.h>

#include <cstdio>
#include <cstring>

#include "engine/nisam_maint.h"
#include "programs/cli/path_walk.h"
#include "programs/cli/shown.h"
#include "programs/cli/table_files.h"
#include "programs/cli/table_names.h"
#include "programs/jastrel/jastrel.h"
#include "runtime/wz_filename.h"
#include "runtime/wz_sys.h"

namespace {

// The part of a logged name kept after prefix_remove components.
const char* kept_part(const jastrel_options& options, const char* log_name) {
  const char* kept = log_name;
  for (int32_t i = 0; i < options.prefix_remove; i++) {
    const char* slash = strchr(kept, '/');
    if (!slash) break;
    kept = slash + 1;
  }
  return kept;
}

// filepath as a directory, then the kept part, its extension cut.
std::string compose(const jastrel_options& options, const char* kept) {
  std::string name;
  if (options.filepath) {
    char dir[WZ_NAME_LEN];
    convert_dirname(dir, options.filepath, nullptr);
    name = dir;
  }
  name += kept;
  name.resize(static_cast<size_t>(fn_ext(name.c_str()) - name.c_str()));
  return name;
}

bool has_parent_component(const char* name) {
  for (const char* at = name;;) {
    const char* end = strchrnul(at, '/');
    if (end - at == 2 && at[0] == '.' && at[1] == '.') return true;
    if (!*end) return false;
    at = end + 1;
  }
}

const std::string& folder_real_path(const jastrel_options& options, table_folder* folder) {
  if (!folder->resolved) {
    folder->resolved = true;
    char real[WZ_NAME_LEN];
    if (wz_realpath(real, options.filepath ? options.filepath : ".", 0) == 0) folder->real = real;
  }
  return folder->real;
}

bool under(const std::string& folder, const char* path) {
  if (folder == "/") return true;
  return strncmp(path, folder.c_str(), folder.size()) == 0 &&
         (path[folder.size()] == '/' || path[folder.size()] == 0);
}

// One of a table's two files named as the engine's open names it ("~"
// expanded): cli_index_name or cli_data_name (programs/cli/table_names.h);
// null with wz_errno ENAMETOOLONG when the name does not fit.
using table_file_name = char* (*)(char* to, const char* table);

// Whether the file the engine would open by this name, when it exists,
// lies under the folder.
bool file_inside(const std::string& folder, const char* name, table_file_name file_name) {
  char formed[WZ_NAME_LEN], real[WZ_NAME_LEN];
  if (!file_name(formed, name)) return true;  // too long: the open refuses it
  if (wz_realpath(real, formed, 0)) return true;  // none: the open fails
  return under(folder, real);
}

bool stays_inside(const jastrel_options& options, table_folder* folder, const char* name) {
  const std::string& real = folder_real_path(options, folder);
  // A folder that cannot be resolved holds no table to open.
  if (real.empty()) return true;
  return file_inside(real, name, cli_index_name) && file_inside(real, name, cli_data_name);
}

bool refuse(const jastrel_state* state, table_folder* folder, const char* log_name) {
  const char* filepath = state->options->filepath;
  const char* shown = filepath ? filepath : folder->real.empty() ? "." : folder->real.c_str();
  fflush(state->out);
  shown_printf(state->err, "Error: %s leaves the directory %s; it is not opened\n", log_name,
               shown);
  return false;
}

// What one of the table's files leads to, every symbolic link on the way
// and at the end followed under the rule: 0 with *id (nothing: not
// there), CLI_LINK_REFUSED with the link in refused, or -1 with wz_errno
// set.  The walk's folder is let go at once: only the file's identity is
// compared after the open, and a replay may have no more than two
// descriptors to spare beside the tables it keeps open (a walk that holds
// its folder while another walks needs three).
int resolve(const char* name, table_file_name file_name, cli_file_id* id, char* refused) {
  char formed[WZ_NAME_LEN];
  if (!file_name(formed, name)) return -1;
  cli_walk walk;
  const int result = cli_walk_name(AT_FDCWD, formed, true, &walk);
  if (result == CLI_LINK_REFUSED) strcpy(refused, walk.refused);
  if (result) return result;
  *id = {walk.exists, walk.exists ? walk.st.st_dev : 0, walk.exists ? walk.st.st_ino : 0};
  return 0;
}

// Whether the file open on fd lies, where the system finds it now, under
// the folder's real path (none known: nowhere).
bool opened_inside(const std::string& folder, int fd) {
  char proc[64], real[WZ_NAME_LEN];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  return !folder.empty() && wz_readlink(real, proc, 0) == 0 && real[0] == '/' &&
         under(folder, real);
}

// Refuses a table that the engine opened (after its message): it is
// closed before anything of it is written.
replay_open refuse_opened(isam_info* info) {
  nisam_close(info);
  return replay_open::kRefused;
}

}  // namespace

std::string table_name(const jastrel_options& options, const char* log_name) {
  return compose(options, kept_part(options, log_name));
}

bool replay_table_name(const jastrel_state* state, table_folder* folder, const char* log_name,
                       std::string* name) {
  const jastrel_options& options = *state->options;
  const char* kept = kept_part(options, log_name);
  if (*kept == '/') {
    while (*kept == '/') kept++;
    if (!folder->noticed) {
      folder->noticed = true;
      fflush(state->out);
      fputs("Notice: removing leading '/' from table names; to replay them where they were, "
            "run from /\n",
            state->err);
    }
  }
  folder_real_path(options, folder);
  if (has_parent_component(kept)) return refuse(state, folder, log_name);
  *name = compose(options, kept);
  if (!stays_inside(options, folder, name->c_str())) return refuse(state, folder, log_name);
  return true;
}

replay_open open_replay_table(const jastrel_state* state, table_folder* folder,
                              const char* log_name, const char* name, isam_info** handle) {
  *handle = nullptr;
  if (!stays_inside(*state->options, folder, name)) {
    refuse(state, folder, log_name);
    return replay_open::kRefused;
  }
  cli_file_id index, data;
  for (auto [id, file_name] :
       {std::pair{&index, &cli_index_name}, std::pair{&data, &cli_data_name}}) {
    char refused[WZ_NAME_LEN];
    const int looked = resolve(name, file_name, id, refused);
    if (looked == CLI_LINK_REFUSED) {
      fflush(state->out);
      shown_printf(state->err,
                   "Error: the symbolic link '%s' belongs neither to the owner of its target nor "
                   "to you; %s is not opened\n",
                   refused, log_name);
      return replay_open::kRefused;
    }
    if (looked) return replay_open::kFailed;
  }
  isam_info* info = nisam_open(name, ISAM_MODE_READ_WRITE, ISAM_OPEN_WAIT_IF_LOCKED);
  if (!info) return replay_open::kFailed;
  // Nothing of the table has been written yet: an open neither locks it
  // nor writes, and a close of a handle that never locked writes nothing.
  if (!wz_same_file(cli_id_of_fd(info->share->index_fd), index) ||
      !wz_same_file(cli_id_of_fd(info->data_fd), data)) {
    fflush(state->out);
    shown_printf(state->err, "Error: %s changed while it was opened; it is not opened\n",
                 log_name);
    return refuse_opened(info);
  }
  const std::string& real = folder_real_path(*state->options, folder);
  if (!opened_inside(real, info->share->index_fd) || !opened_inside(real, info->data_fd)) {
    refuse(state, folder, log_name);
    return refuse_opened(info);
  }
  *handle = info;
  return replay_open::kOpened;
}

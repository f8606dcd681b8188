// The names of the tables a log opens, and the folder a replay keeps to.
#include "programs/cli/shown.h"
#include "programs/jastrel/table_names.h"

#include <cstdio>
#include <cstring>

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

// Whether the file the engine would open by this name (formed as its open
// forms it), when it exists, lies under the folder.
bool file_inside(const std::string& folder, const std::string& name, const char* extension,
                 uint32_t flags) {
  char formed[WZ_NAME_LEN], real[WZ_NAME_LEN];
  if (!fn_format(formed, name.c_str(), "", extension, flags | FNF_UNPACK_DIR | FNF_SAFE))
    return true;  // too long: the open refuses it
  if (wz_realpath(real, formed, 0)) return true;  // none: the open fails
  return under(folder, real);
}

bool stays_inside(const jastrel_options& options, table_folder* folder, const std::string& name) {
  const std::string& real = folder_real_path(options, folder);
  // A folder that cannot be resolved holds no table to open.
  if (real.empty()) return true;
  return file_inside(real, name, ".ISM", 0) && file_inside(real, name, ".ISD", FNF_REPLACE_EXT);
}

bool refuse(const jastrel_state* state, table_folder* folder, const char* log_name) {
  const char* filepath = state->options->filepath;
  const char* shown = filepath ? filepath : folder->real.empty() ? "." : folder->real.c_str();
  fflush(state->out);
  shown_printf(state->err, "Error: %s leaves the directory %s; it is not opened\n", log_name,
               shown);
  return false;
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
  if (!stays_inside(options, folder, *name)) return refuse(state, folder, log_name);
  return true;
}

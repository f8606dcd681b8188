// The names of the tables a log opens, and the folder a replay keeps to.
#include "programs/jastrel/table_names.h"

#include <cstdio>
#include <cstring>

#include "programs/jastrel/jastrel.h"
#include "runtime/wz_filename.h"
#include "runtime/wz_sys.h"

namespace {

// The part of a logged name kept after prefix_remove components.
const char* kept_part(const char* log_name) {
  const char* kept = log_name;
  for (int32_t i = 0; i < prefix_remove; i++) {
    const char* slash = strchr(kept, '/');
    if (!slash) break;
    kept = slash + 1;
  }
  return kept;
}

// filepath as a directory, then the kept part, its extension cut.
std::string compose(const char* kept) {
  std::string name;
  if (filepath) {
    char dir[WZ_NAME_LEN];
    convert_dirname(dir, filepath, nullptr);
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

const std::string& folder_real_path(table_folder* folder) {
  if (!folder->resolved) {
    folder->resolved = true;
    char real[WZ_NAME_LEN];
    if (wz_realpath(real, filepath ? filepath : ".", 0) == 0) folder->real = real;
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

bool stays_inside(table_folder* folder, const std::string& name) {
  const std::string& real = folder_real_path(folder);
  // A folder that cannot be resolved holds no table to open.
  if (real.empty()) return true;
  return file_inside(real, name, ".ISM", 0) && file_inside(real, name, ".ISD", FNF_REPLACE_EXT);
}

bool refuse(table_folder* folder, const char* log_name) {
  const char* shown = filepath ? filepath : folder->real.empty() ? "." : folder->real.c_str();
  fflush(jastrel_out());
  fprintf(jastrel_err(), "Error: %s leaves the directory %s; it is not opened\n", log_name, shown);
  return false;
}

}  // namespace

std::string table_name(const char* log_name) { return compose(kept_part(log_name)); }

bool replay_table_name(table_folder* folder, const char* log_name, std::string* name) {
  const char* kept = kept_part(log_name);
  if (*kept == '/') {
    while (*kept == '/') kept++;
    if (!folder->noticed) {
      folder->noticed = true;
      fflush(jastrel_out());
      fputs("Notice: removing leading '/' from table names; to replay them where they were, "
            "run from /\n",
            jastrel_err());
    }
  }
  folder_real_path(folder);
  if (has_parent_component(kept)) return refuse(folder, log_name);
  *name = compose(kept);
  if (!stays_inside(folder, *name)) return refuse(folder, log_name);
  return true;
}

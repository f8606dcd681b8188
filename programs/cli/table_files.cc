// A table's files behind symbolic links, and their held folders (see
// programs/cli/table_files.h).
#include "programs/cli/table_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "programs/cli/table_names.h"
#include "runtime/wz_filename.h"
#include "runtime/wz_strings.h"
#include "runtime/wz_sys.h"

namespace {

// Resolves a table's names into records that hold an open folder, the name to work on in it, and
// the device and inode reached. A name is walked first without following its last component and,
// if that is a link, again from the folder the first walk held. Failures end in one reset that
// leaves no folder held. Later checks walk from the held folder and compare identities, so they
// need a resolve that succeeded.
int failed(cli_table_file* file, int error) {
  strcpy(file->target, file->name);
  strcpy(file->work, file->name);
  file->base[0] = '\0';
  file->link = false;
  file->exists = false;
  file->folder.reset();
  wz_errno = error;
  return -1;
}

// The result of a walk that did not end well, into *file.  A walk from the
// name's own folder spells a refused link from there: the name's folder
// goes in front.
int walk_failed(cli_table_file* file, int result, const cli_walk& walk, bool from_folder) {
  if (result != CLI_LINK_REFUSED) return failed(file, wz_errno);
  // For the name "d/t.ISM" with "t.ISM" refused, the prefix "d/" gives "d/t.ISM". A refused link
  // spelled from "/" is already complete.
  const size_t folder = from_folder && walk.refused[0] != '/' ? dirname_length(file->name) : 0;
  if (folder + strlen(walk.refused) < WZ_NAME_LEN) {
    memcpy(file->refused, file->name, folder);
    strcpy(file->refused + folder, walk.refused);
  } else {
    strcpy(file->refused, walk.refused);
  }
  // The reset leaves refused alone, so the link's name stored above survives; error 0 keeps a
  // refusal apart from a failed call.
  failed(file, 0);
  return CLI_LINK_REFUSED;
}

void take_identity(cli_table_file* file, const cli_walk& walk) {
  file->exists = walk.exists;
  file->dev = walk.exists ? walk.st.st_dev : 0;
  file->ino = walk.exists ? walk.st.st_ino : 0;
}

}  // namespace

int cli_resolve_file(const char* name, bool follow_links, cli_table_file* file) {
  strmake(file->name, name, WZ_NAME_LEN - 1);
  file->refused[0] = '\0';
  // The name's own folder, and what stands under the name there.
  cli_walk own;
  if (int result = cli_walk_name(AT_FDCWD, name, false, &own))
    return walk_failed(file, result, own, false);
  file->link = own.exists && S_ISLNK(own.st.st_mode);
  strcpy(file->target, file->name);
  strcpy(file->work, file->name);
  if (!file->link) {
    take_identity(file, own);
    file->folder = std::move(own.folder);
    strcpy(file->base, own.base);
    return 0;
  }
  // The link, followed from the folder just held.
  cli_walk target;
  if (int result = cli_walk_name(own.folder.fd(), own.base, true, &target))
    return walk_failed(file, result, target, true);
  take_identity(file, target);
  // When the real path is unknown or too long, target stays the name copied above. The held folder
  // and base do not depend on it.
  if (target.folder_path[0] &&
      strlen(target.folder_path) + strlen(target.base) < WZ_NAME_LEN) {
    strcpy(file->target, target.folder_path);
    strcat(file->target, target.base);
  }
  if (follow_links) {
    strcpy(file->work, file->target);
    // Folder and base must come from the same walk, since base means something only inside that
    // folder.
    file->folder = std::move(target.folder);
    strcpy(file->base, target.base);
  } else {
    file->folder = std::move(own.folder);
    strcpy(file->base, own.base);
  }
  return 0;
}

int cli_table_files(const char* table, bool follow_links, cli_table_file* index,
                    cli_table_file* data) {
  char index_name[WZ_NAME_LEN], data_name[WZ_NAME_LEN];
  if (!cli_index_name(index_name, table) || !cli_data_name(data_name, table)) {
    strmake(index->name, table, WZ_NAME_LEN - 1);
    strmake(data->name, table, WZ_NAME_LEN - 1);
    index->refused[0] = data->refused[0] = '\0';
    failed(index, ENAMETOOLONG);
    failed(data, ENAMETOOLONG);
    return -1;
  }
  // Both names are resolved before either result is looked at, so both records are filled and a
  // refusal of one outranks a plain failure of the other.
  const int index_result = cli_resolve_file(index_name, follow_links, index);
  const int data_result = cli_resolve_file(data_name, follow_links, data);
  if (index_result == CLI_LINK_REFUSED || data_result == CLI_LINK_REFUSED)
    return CLI_LINK_REFUSED;
  return index_result || data_result ? -1 : 0;
}

bool cli_same_file(int fd, const cli_table_file& file) {
  return wz_same_file(cli_id_of_fd(fd), cli_id_of(file));
}

cli_file_id cli_id_of_fd(int fd) {
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st)) return {false, 0, 0};
  return {true, st.st_dev, st.st_ino};
}

cli_file_id cli_id_of(const cli_table_file& file) { return {file.exists, file.dev, file.ino}; }

bool cli_leads_to(int dir_fd, const char* base, const cli_file_id& id) {
  if (dir_fd < 0) return false;
  cli_walk walk;
  if (cli_walk_name(dir_fd, base, true, &walk)) return false;
  if (!id.exists) return !walk.exists;
  // When nothing stands there the walk leaves st zeroed, so S_ISREG is already false. A folder or
  // device never matches.
  return S_ISREG(walk.st.st_mode) &&
         wz_same_file(id, {walk.exists, walk.st.st_dev, walk.st.st_ino});
}

// Requires id.exists, because cli_leads_to would otherwise accept an absent file as a match for an
// absent identity.
bool cli_still_leads(const cli_table_file& file, const cli_file_id& id) {
  return file.folder.held() && id.exists && cli_leads_to(file.folder.fd(), file.base, id);
}

// A table's names, derived once, and its folders held (see
// programs/pellund/table_job.h).
#include "programs/pellund/table_job.h"

#include <fcntl.h>

#include <cstring>
#include <utility>

#include "programs/cli/table_files.h"
#include "programs/cli/table_names.h"
#include "runtime/wz_file.h"
#include "runtime/wz_sys.h"

namespace {

const char* last_component(const char* name) {
  const char* slash = strrchr(name, '/');
  return slash ? slash + 1 : name;
}

// The table's files and their new files, in the folders held for them.
bool name_files(table_job* job) {
  table_files& files = job->files;
  strcpy(files.index, job->index.work);
  strcpy(files.data, job->data.work);
  strcpy(files.index_base, job->index.base);
  strcpy(files.data_base, job->data.base);
  files.index_dir = job->index.folder.fd();
  files.data_dir = job->data.folder.fd();
  return cli_new_index_name(files.new_index, files.index) &&
         cli_new_data_name(files.new_data, files.data) &&
         cli_new_index_name(files.new_index_base, files.index_base) &&
         cli_new_data_name(files.new_data_base, files.data_base);
}

// The rows' place in the folder of --tmpdir, when that is another folder
// than the data file's: the folder held, reached with every link on the
// way judged.  False when a link may not be followed.
bool place_rows(table_job* job, const char* tmp_dir) {
  char in_tmp[WZ_NAME_LEN];
  if (!cli_name_in(in_tmp, job->files.data, tmp_dir, ".TMD")) {
    job->work[0] = '\0';
    return true;
  }
  cli_walk walk;
  const int walked = cli_walk_name(AT_FDCWD, in_tmp, false, &walk);
  if (walked == CLI_LINK_REFUSED) {
    strcpy(job->refused, walk.refused);
    return false;
  }
  // The table's own folder is no other place, however it is spelled.
  if (!walked &&
      wz_same_file(cli_id_of_fd(walk.folder.fd()), cli_id_of_fd(job->files.data_dir)))
    return true;
  strcpy(job->work, in_tmp);
  if (walked) {
    job->error = wz_errno;
  } else {
    job->tmp_folder = std::move(walk.folder);
    strcpy(job->work_base, walk.base);
  }
  return true;
}

}  // namespace

bool make_table_job(table_job* job, const char* name, bool backup, const char* tmp_dir) {
  *job = table_job{};
  job->name = name;
  job->look = cli_table_files(name, !backup, &job->index, &job->data);
  if (job->look == -1) job->error = wz_errno;
  if (job->look == CLI_LINK_REFUSED)
    strcpy(job->refused, job->index.refused[0] ? job->index.refused : job->data.refused);
  const bool fit = name_files(job);
  job->named = job->look != CLI_LINK_REFUSED && fit;
  if (cli_old_name(job->backup, name))
    strcpy(job->backup_base, last_component(job->backup));
  else
    job->backup[0] = '\0';
  strcpy(job->work, job->files.new_data);
  if (job->named && tmp_dir[0] && !place_rows(job, tmp_dir)) {
    job->look = CLI_LINK_REFUSED;
    job->named = false;
  }
  return job->named;
}

cli_place work_place(const table_job& job) {
  if (job.tmp_folder.held()) return {job.tmp_folder.fd(), job.work_base, job.work};
  if (strcmp(job.work, job.files.new_data) == 0) return new_data_place(job.files);
  return {-1, job.work_base, job.work};
}

cli_place backup_place(const table_job& job) {
  return {job.files.data_dir, job.backup_base, job.backup};
}

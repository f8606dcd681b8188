// A table's names, derived once (see programs/pellund/table_job.h).
#include "programs/pellund/table_job.h"

#include <sys/stat.h>

#include <cstring>

#include "programs/cli/table_names.h"
#include "runtime/wz_filename.h"

namespace {

// Whether two names lie in the same directory.
bool same_directory(const char* a, const char* b) {
  char dir_a[WZ_NAME_LEN], dir_b[WZ_NAME_LEN];
  if (!dirname_part(dir_a, a)) strcpy(dir_a, ".");
  if (!dirname_part(dir_b, b)) strcpy(dir_b, ".");
  struct stat st_a, st_b;
  return ::stat(dir_a, &st_a) == 0 && ::stat(dir_b, &st_b) == 0 && st_a.st_dev == st_b.st_dev &&
         st_a.st_ino == st_b.st_ino;
}

}  // namespace

bool make_table_job(table_job* job, const char* name, bool backup, const char* tmp_dir) {
  *job = table_job{};
  job->name = name;
  job->look = cli_table_files(name, !backup, &job->index, &job->data);
  table_files& files = job->files;
  strcpy(files.index, job->index.work);
  strcpy(files.data, job->data.work);
  job->named = job->look != CLI_LINK_REFUSED && cli_new_index_name(files.new_index, files.index) &&
               cli_new_data_name(files.new_data, files.data);
  if (!cli_old_name(job->backup, name)) job->backup[0] = '\0';
  strcpy(job->work, files.new_data);
  // A temporary directory that is the table's own is no other place.
  if (job->named && tmp_dir[0]) {
    char in_tmp[WZ_NAME_LEN];
    if (!cli_name_in(in_tmp, files.data, tmp_dir, ".TMD"))
      job->work[0] = '\0';
    else if (!same_directory(in_tmp, files.new_data))
      strcpy(job->work, in_tmp);
  }
  return job->named;
}

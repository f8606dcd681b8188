/*
 * Prints version and failure lines, each led by the current wz_progname.
 */
#include <cstdarg>

#include "manager/wz_tool.h"
#include "runtime/wz_sys.h"

void manager_tool_version(FILE* out) {
  fprintf(out, "%s  Ver %s Distrib %s, for %s (%s)\n", wz_progname, "1.4", "4.1.11", WZ_SYSTEM_TYPE,
          WZ_MACHINE_TYPE);
}

int manager_tool_die(FILE* err, const char* format, ...) {
  va_list args;
  va_start(args, format);
  fprintf(err, "%s: ", wz_progname);
  vfprintf(err, format, args);
  fprintf(err, "\n");
  fflush(err);
  va_end(args);
  // The process is not ended here; a caller can return this as its status.
  return 1;
}

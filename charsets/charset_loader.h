// Reading of character-set definition files ("Index.xml" and one file per
// set, named after the set with ".xml" added) into the registry.
#pragma once

#include "runtime/wz_base.h"

// Reads one definition file and registers the collations it describes.
// Returns 0 when the file was read (whatever it held), 1 when it could not
// be read.  Called with THR_LOCK_charset held.
int wz_read_charset_file(const char* path, wz_flags flags);

// Definition files are read by the loader module, which is not part of this
// build yet: until it is, no file is read and only the compiled collations
// are registered.
#include "charsets/charset_loader.h"

int wz_read_charset_file(const char*, wz_flags) { return 1; }

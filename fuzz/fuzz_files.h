// Files of the fuzz targets: a private temporary directory, a table in
// one, and whole-file writes.  Any failure ends the process (a fuzz target cannot go on
// without its files).
//
// Built by: header only, included by the fuzz targets of fuzz/.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <string>

// A new directory under $TMPDIR (or /tmp) named after the stem.
inline std::string fuzz_private_dir(const char* stem) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + stem + ".XXXXXX";
  if (!mkdtemp(pattern.data())) abort();
  return pattern;
}

// The name of a table "t" in a new private directory; its two files and
// the directory are removed at exit.  Once per process.
inline std::string fuzz_private_table(const char* stem) {
  static std::string dir, table;
  dir = fuzz_private_dir(stem);
  table = dir + "/t";
  atexit([] {
    unlink((table + ".ISM").c_str());
    unlink((table + ".ISD").c_str());
    rmdir(dir.c_str());
  });
  return table;
}

// Creates or truncates the file and writes all of the bytes.
inline void fuzz_write_whole(const std::string& name, const void* data, size_t size) {
  int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) abort();
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n <= 0) abort();
    p += n;
    size -= static_cast<size_t>(n);
  }
  close(fd);
}

// A stream to /dev/null for the reports of the programs run, opened once.
inline FILE* fuzz_null_stream() {
  static FILE* stream = fopen("/dev/null", "w");
  if (!stream) abort();
  return stream;
}

// The body of the fuzz targets of a program's command line: the input is
// split into words at newlines and run through the program's in-process
// entry, against a small table "t" (24 dynamic rows, two keys) in a
// private directory that is the process's working directory, so that the
// names the words give stay inside it.  Before each run the directory is
// emptied and the table written afresh.
//
// Words that could reach outside the directory or past what one run
// should take are not run: a '/', a '~' or ".." anywhere (no other
// directory can be named), the options-file options "--defaults-file",
// "--defaults-extra-file" and "--print-defaults" (an options file that
// cannot be read, or the printout, ends the process), and numbers below
// zero or above 64 MiB (buffer sizes are taken as given).  At most 32
// words are run.
//
// The fuzzer's own files (corpus, artifacts) must be named by absolute
// paths, as the working directory changes at the first input.
//
// Built by: header only, included by fuzz/torvane_options_fuzz.cc and
// fuzz/pellund_options_fuzz.cc.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_files.h"
#include "fuzz/fuzz_tables.h"
#include "programs/cli/cli.h"
#include "runtime/wz_sys.h"

namespace fuzz_words {

inline std::string& dir() {
  static std::string name;
  return name;
}

inline std::string& table_bytes(int file) {
  static std::string bytes[2];
  return bytes[file];
}

// Removes every file of the working directory (the private one).
inline void empty_dir() {
  DIR* d = opendir(".");
  if (!d) abort();
  std::vector<std::string> names;
  while (dirent* entry = readdir(d))
    if (strcmp(entry->d_name, ".") && strcmp(entry->d_name, "..")) names.push_back(entry->d_name);
  closedir(d);
  for (const std::string& name : names) unlink(name.c_str());
}

inline void set_up(const char* stem) {
  dir() = fuzz_private_dir(stem);
  if (chdir(dir().c_str())) abort();
  atexit([] {
    empty_dir();
    rmdir(dir().c_str());
  });
  wz_init();
  wz_progname = "fuzz";
  fuzz_make_uncompressed("t", FT_END_SPACE, 24);
  table_bytes(0) = fuzz_read_whole("t.ISM");
  table_bytes(1) = fuzz_read_whole("t.ISD");
  wz_end(0);
}

// A number in the word that is negative or above 64 MiB (a suffix k, m,
// g, ... taken as a power of 1024).
inline bool large_number(const std::string& word) {
  constexpr uint64_t kLimit = uint64_t{64} << 20;
  for (size_t at = 0; at < word.size();) {
    if (word[at] < '0' || word[at] > '9') {
      at++;
      continue;
    }
    if (at > 0 && word[at - 1] == '-') return true;
    uint64_t value = 0;
    for (; at < word.size() && word[at] >= '0' && word[at] <= '9'; at++) {
      value = value * 10 + static_cast<uint64_t>(word[at] - '0');
      if (value > kLimit) return true;
    }
    if (at < word.size() && value > 0) {
      const char* suffix = strchr("kmgtpe", word[at] | 0x20);
      if (suffix) {
        for (int power = 0; power <= suffix - "kmgtpe"; power++) {
          value *= 1024;
          if (value > kLimit) return true;
        }
      }
    }
  }
  return false;
}

inline bool refused(const std::string& word) {
  static const char* const kPrefixes[] = {"--defaults-file", "--defaults-extra-file",
                                          "--print-defaults"};
  if (word.find_first_of("/~") != std::string::npos) return true;
  if (word.find("..") != std::string::npos) return true;
  for (const char* prefix : kPrefixes)
    if (word.compare(0, strlen(prefix), prefix) == 0) return true;
  return large_number(word);
}

// Runs entry on the words of the input; the program's name first.
inline int one_input(cli_entry entry, const char* program, const uint8_t* data, size_t size) {
  constexpr size_t kMaxWords = 32;
  std::vector<std::string> words = {program};
  std::string input(reinterpret_cast<const char*>(data), size);
  for (size_t at = 0; at <= input.size();) {
    size_t end = input.find('\n', at);
    if (end == std::string::npos) end = input.size();
    if (end > at || end < input.size()) words.push_back(input.substr(at, end - at));
    at = end + 1;
  }
  if (words.size() > kMaxWords + 1) return 0;
  for (size_t i = 1; i < words.size(); i++)
    if (refused(words[i])) return 0;
  empty_dir();
  fuzz_write_table("t", table_bytes(0), table_bytes(1));
  fuzz_run_program(entry, std::move(words), fuzz_null_stream());
  return 0;
}

}  // namespace fuzz_words

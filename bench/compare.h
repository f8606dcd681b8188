// What the programs that compare with other stores share: the clock their
// timings read, the medians of runs, the machine's load average beside
// each figure, and their count options.
//
// Built by: header only.  Used by: bench/engine_vs_stores_bench.cc,
// bench/torvane_check_bench.cc, bench/pellund_bench.cc.
#pragma once

#include <time.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace bench {

// Seconds on the monotonic clock.
inline double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The three load averages of /proc/loadavg ("?" where unreadable).
inline std::string load_average() {
  char one[16] = "?", five[16] = "?", fifteen[16] = "?";
  if (FILE* f = fopen("/proc/loadavg", "r")) {
    if (fscanf(f, "%15s %15s %15s", one, five, fifteen) != 3) strcpy(one, "?");
    fclose(f);
  }
  return std::string(one) + " " + five + " " + fifteen;
}

// A count option's value: a decimal number from 1 to 0xFFFFFFF0; false for
// anything else.
inline bool parse_count(const char* text, uint32_t* count) {
  char* end = nullptr;
  const unsigned long n = strtoul(text, &end, 10);
  if (!*text || *end || n == 0 || n > 0xFFFFFFF0u) return false;
  *count = static_cast<uint32_t>(n);
  return true;
}

// Ends a comparison program that cannot go on: its name and the message on
// standard error (standard output flushed first), then clean_up, status 1.
[[noreturn]] inline void stop(const char* program, void (*clean_up)(), const char* format,
                              va_list args) {
  fflush(stdout);
  fprintf(stderr, "\n%s: ", program);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  clean_up();
  exit(1);
}

// A count option "--<name>=N" and the variable it sets.
struct count_option {
  const char* name;
  uint32_t* count;
};

// Sets the counts from the words of argv after the program name: false for
// a word that is none of the options or a value parse_count refuses.
inline bool parse_count_options(int argc, char** argv, std::initializer_list<count_option> options) {
  for (int a = 1; a < argc; a++) {
    const count_option* found = nullptr;
    for (const count_option& o : options) {
      const size_t length = strlen(o.name);
      if (!strncmp(argv[a], "--", 2) && !strncmp(argv[a] + 2, o.name, length) &&
          argv[a][2 + length] == '=')
        found = &o;
    }
    if (!found || !parse_count(argv[a] + 3 + strlen(found->name), found->count)) return false;
  }
  return true;
}

}  // namespace bench

// What the programs that compare with other stores share: the clock their
// timings read, the medians of runs, the machine's load average beside
// each figure, and their count options.
//
// Built by: header only.  Used by: bench/engine_vs_stores_bench.cc,
// bench/torvane_check_bench.cc.
#pragma once

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

}  // namespace bench

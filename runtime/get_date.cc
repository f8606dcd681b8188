// The local date and time as text, for table descriptions and backup-file
// names.
#include <cstdio>
#include <ctime>

#include "runtime/wz_strings.h"

void get_date(char* to, int flag, time_t date) {
  if (date == 0) date = time(nullptr);
  struct tm tm_buf;
  if (localtime_r(&date, &tm_buf) == nullptr) {
    // A time beyond what the platform can break down: no date.
    *to = 0;
    return;
  }
  // At most 26 characters even for a year of eleven characters, so the
  // local buffer never truncates.
  char buf[64];
  int len;
  long long year = tm_buf.tm_year + 1900LL;
  if (flag & GETDATE_SHORT_DATE) {
    // Two digits of the calendar year (1899 is 99), never a sign.
    long long yy = (year % 100 + 100) % 100;
    len = snprintf(buf, sizeof buf, "%02lld%02d%02d", yy, tm_buf.tm_mon + 1, tm_buf.tm_mday);
  } else {
    len = snprintf(buf, sizeof buf, "%lld-%02d-%02d", year, tm_buf.tm_mon + 1, tm_buf.tm_mday);
  }
  if (flag & GETDATE_DATE_TIME)
    snprintf(buf + len, sizeof buf - len, " %2d:%02d:%02d", tm_buf.tm_hour, tm_buf.tm_min, tm_buf.tm_sec);
  else if (flag & GETDATE_HHMMSS)
    snprintf(buf + len, sizeof buf - len, "%02d%02d%02d", tm_buf.tm_hour, tm_buf.tm_min, tm_buf.tm_sec);
  strmov(to, buf);
}

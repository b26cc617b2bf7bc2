/*
 * Writes a time as an HTTP date in GMT, appended to the caller's string or returned as a new one.
 */
#include "http/protocol/http_date.h"

#include "base/calendar_names.h"
#include "base/decimal.h"

void appendHttpDate(std::string& out, time_t t) {
  struct tm u {};
  if (gmtime_r(&t, &u) == nullptr) {
    const time_t epoch = 0;  // a time beyond what the calendar holds
    gmtime_r(&epoch, &u);
  }
  out.append(kDayNames[u.tm_wday]).append(", ");
  appendDecimal(out, u.tm_mday, 2);
  out.push_back(' ');
  out.append(kMonthNames[u.tm_mon]).push_back(' ');
  // tm_year counts from 1900, so 94 is written as 1994.
  appendDecimal(out, int64_t{u.tm_year} + 1900, 4);
  out.push_back(' ');
  appendTimeOfDay(out, u);
  out.append(" GMT");
}

std::string formatHttpDate(time_t t) {
  std::string out;
  // Length of "Sun, 06 Nov 1994 08:49:37 GMT".
  out.reserve(29);
  appendHttpDate(out, t);
  return out;
}

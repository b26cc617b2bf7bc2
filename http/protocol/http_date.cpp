#include "http/protocol/http_date.h"

#include "base/calendar_names.h"

namespace {

void appendDigits(std::string& out, long long v, int width) {
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 && n < 23);
  while (n < width) buf[n++] = '0';
  while (n > 0) out.push_back(buf[--n]);
}
}  // namespace

void appendHttpDate(std::string& out, time_t t) {
  struct tm u {};
  if (gmtime_r(&t, &u) == nullptr) {
    const time_t epoch = 0;  // a time beyond what the calendar holds
    gmtime_r(&epoch, &u);
  }
  out.append(kDayNames[u.tm_wday]).append(", ");
  appendDigits(out, u.tm_mday, 2);
  out.push_back(' ');
  out.append(kMonthNames[u.tm_mon]).push_back(' ');
  appendDigits(out, static_cast<long long>(u.tm_year) + 1900, 4);
  out.push_back(' ');
  appendDigits(out, u.tm_hour, 2);
  out.push_back(':');
  appendDigits(out, u.tm_min, 2);
  out.push_back(':');
  appendDigits(out, u.tm_sec, 2);
  out.append(" GMT");
}

std::string formatHttpDate(time_t t) {
  std::string out;
  out.reserve(29);
  appendHttpDate(out, t);
  return out;
}

// English day and month abbreviations and the time of day, as HTTP dates write them.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "base/decimal.h"

inline constexpr std::string_view kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
inline constexpr std::string_view kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "08:49:37".
inline void appendTimeOfDay(std::string& out, const struct tm& t) {
  appendDecimal(out, t.tm_hour, 2);
  out.push_back(':');
  appendDecimal(out, t.tm_min, 2);
  out.push_back(':');
  appendDecimal(out, t.tm_sec, 2);
}

// Parsing of the three HTTP date forms. Dates are case-sensitive and fixed-width, so each form
// is matched position by position; anything else is refused rather than guessed at.
#include "http/protocol/http_date_parse.h"

#include <cstdint>
#include <string_view>

#include "base/calendar_names.h"
#include "base/decimal.h"

namespace {
constexpr std::string_view kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};

struct Fields {
  int64_t year = 0;
  int month = 0;  // 1..12
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// A cursor over the text; every reader fails (returns false) without moving past the end.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool literal(std::string_view s) {
    if (text_.substr(pos_, s.size()) != s) return false;
    pos_ += s.size();
    return true;
  }
  bool digits(size_t count, int64_t& out) {
    if (text_.size() - pos_ < count) return false;
    const std::optional<uint64_t> v = parseDecimal(text_.substr(pos_, count));
    if (!v) return false;
    pos_ += count;
    out = static_cast<int64_t>(*v);
    return true;
  }
  bool digits(size_t count, int& out) {
    int64_t v;
    if (!digits(count, v)) return false;
    out = static_cast<int>(v);
    return true;
  }
  template <size_t N>
  bool oneOf(const std::string_view (&names)[N], int* index = nullptr) {
    for (size_t i = 0; i < N; ++i) {
      if (literal(names[i])) {
        if (index) *index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  bool month(int& out) {
    int i;
    if (!oneOf(kMonthNames, &i)) return false;
    out = i + 1;
    return true;
  }
  // "HH:MM:SS"
  bool clock(Fields& f) {
    return digits(2, f.hour) && literal(":") && digits(2, f.minute) && literal(":") &&
           digits(2, f.second);
  }
  bool atEnd() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

bool isLeapYear(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int daysInMonth(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian calendar).
int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Seconds 00 to 60 (a leap second) as the date grammar allows; the rest must be a real time.
std::optional<time_t> toTime(const Fields& f) {
  if (f.month < 1 || f.month > 12) return std::nullopt;
  if (f.day < 1 || f.day > daysInMonth(f.year, f.month)) return std::nullopt;
  if (f.hour > 23 || f.minute > 59 || f.second > 60) return std::nullopt;
  const int64_t days = daysFromCivil(f.year, f.month, f.day);
  return static_cast<time_t>(days * 86400 + f.hour * 3600 + f.minute * 60 + f.second);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<time_t> parseImfFixdate(std::string_view text) {
  Scanner s(text);
  Fields f;
  if (!(s.oneOf(kDayNames) && s.literal(", ") && s.digits(2, f.day) && s.literal(" ") &&
        s.month(f.month) && s.literal(" ") && s.digits(4, f.year) && s.literal(" ") && s.clock(f) &&
        s.literal(" GMT") && s.atEnd()))
    return std::nullopt;
  return toTime(f);
}

// A two-digit year that would lie more than 50 years ahead is taken from the past century.
int64_t expandTwoDigitYear(int64_t yy) {
  time_t now = time(nullptr);
  struct tm u {};
  gmtime_r(&now, &u);
  const int64_t current = u.tm_year + 1900;
  int64_t year = current - current % 100 + yy;
  if (year > current + 50) year -= 100;
  return year;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<time_t> parseRfc850(std::string_view text) {
  Scanner s(text);
  Fields f;
  int64_t yy;
  if (!(s.oneOf(kLongDays) && s.literal(", ") && s.digits(2, f.day) && s.literal("-") &&
        s.month(f.month) && s.literal("-") && s.digits(2, yy) && s.literal(" ") && s.clock(f) &&
        s.literal(" GMT") && s.atEnd()))
    return std::nullopt;
  f.year = expandTwoDigitYear(yy);
  return toTime(f);
}

// "Sun Nov  6 08:49:37 1994"; the day is two digits or a blank and one digit.
std::optional<time_t> parseAsctime(std::string_view text) {
  Scanner s(text);
  Fields f;
  if (!(s.oneOf(kDayNames) && s.literal(" ") && s.month(f.month) && s.literal(" ")))
    return std::nullopt;
  if (!(s.digits(2, f.day) || (s.literal(" ") && s.digits(1, f.day)))) return std::nullopt;
  if (!(s.literal(" ") && s.clock(f) && s.literal(" ") && s.digits(4, f.year) && s.atEnd()))
    return std::nullopt;
  return toTime(f);
}
}  // namespace

std::optional<time_t> parseHttpDate(std::string_view text) {
  if (auto t = parseImfFixdate(text)) return t;
  if (auto t = parseRfc850(text)) return t;
  return parseAsctime(text);
}

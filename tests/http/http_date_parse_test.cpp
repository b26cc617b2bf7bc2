/*
 * Checks the HTTP date parser against fixed texts, against the formatter and against the running
 * clock. A table pairs each text with the exact second it must give, or with no value where it
 * must be refused. Times that go out through formatHttpDate must come back unchanged, and a
 * two-digit year is tried relative to today.
 */
#include "http/protocol/http_date_parse.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "http/protocol/http_date.h"

namespace {
constexpr time_t kNov1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

// An empty `want` means the text must be refused; 0 and -1 are real times here, so neither can
// stand for failure.
struct DateCase {
  const char* text;
  std::optional<time_t> want;
};

TEST(ParseHttpDate, AcceptsTheThreeFormsAndRefusesTheRest) {
  const DateCase cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kNov1994},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kNov1994},
      {"Sun Nov  6 08:49:37 1994", kNov1994},
      {"Sun Nov 06 08:49:37 1994", kNov1994},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
      {"Tue, 29 Feb 2000 12:00:00 GMT", 951825600},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
      // The weekday is checked for spelling only, as a name.
      {"Mon, 06 Nov 1994 08:49:37 GMT", kNov1994},
      // A leap second is allowed by the grammar.
      {"Sat, 31 Dec 2016 23:59:60 GMT", 1483228800},
      // Case, zone, width and separators are strict.
      {"sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 gmt", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"Sun,  06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {" Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},
      {"Sunday, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sun Nov  6 08:49:37 1994 GMT", std::nullopt},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
      // Impossible values.
      {"Sun, 31 Apr 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 29 Feb 1900 08:49:37 GMT", std::nullopt},
      {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:61 GMT", std::nullopt},
      {"", std::nullopt},
      {"Sun", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GM", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
  };
  for (const auto& c : cases) {
    // The quotes in the failure message make a leading or trailing blank in the text visible.
    EXPECT_EQ(parseHttpDate(c.text), c.want) << '"' << c.text << '"';
  }
}

TEST(ParseHttpDate, RoundTripsTheFormattedForm) {
  // Covers the epoch, a leap day, the last second of 2099 and, with -86400, a whole day before the
  // epoch.
  for (time_t t : {time_t{0}, kNov1994, time_t{951825600}, time_t{4102444799}, time_t{-86400}}) {
    EXPECT_EQ(parseHttpDate(formatHttpDate(t)), t) << formatHttpDate(t);
  }
}

TEST(ParseHttpDate, TwoDigitYearIsNeverMoreThanFiftyYearsAhead) {
  // 94 is 1994 for any year before 2044; 00 is 2000 from 1950 to 2050.
  EXPECT_EQ(parseHttpDate("Saturday, 01-Jan-00 00:00:00 GMT"), time_t{946684800});
  time_t now = time(nullptr);
  struct tm u {};
  gmtime_r(&now, &u);
  // Next year's two digits name next year, not a year a century back.
  int next = (u.tm_year + 1900 + 1) % 100;
  char text[64];
  // `%02d` keeps the year two digits wide: in 2099 `next` is 0 and is written "00". Monday need
  // not be the true weekday, as only its spelling is checked.
  snprintf(text, sizeof text, "Monday, 01-Jan-%02d 00:00:00 GMT", next);
  auto t = parseHttpDate(text);
  // Stops the test here on a refusal, since `*t` below needs a value.
  ASSERT_TRUE(t.has_value());
  EXPECT_GT(*t, now);
}
}  // namespace

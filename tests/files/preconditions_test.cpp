/*
 * Checks how conditional request fields are weighed against a file's modification time, the only
 * validator passed in. Tables of field values drive the entity-tag scan and evaluatePreconditions,
 * which answers Proceed, NotModified or Failed. The If-Range and Last-Modified tests then cover
 * the same clock rules: dates compare in whole seconds, and a time of exactly zero counts as unset
 * except for If-Range.
 */
#include "files/preconditions.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {
constexpr int64_t kMtime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
// The other two dates lie one second either side, the smallest step an HTTP date can show, so an
// off-by-one comparison fails a row.
constexpr const char* kSame = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr const char* kEarlier = "Sun, 06 Nov 1994 08:49:36 GMT";
constexpr const char* kLater = "Sun, 06 Nov 1994 08:49:38 GMT";

Request makeRequest(std::string method, std::vector<std::pair<const char*, const char*>> fields) {
  Request r;
  r.method = std::move(method);
  // Fields go in as listed and a name may come twice, which the row with two If-None-Match fields
  // relies on.
  for (auto& [name, value] : fields) r.header.add(name, value);
  return r;
}

TEST(EntityTagList, FindsAStarBeforeTheEndOrAMalformedElement) {
  // The star counts wherever an element may start, and what follows it is not looked at, hence
  // "*garbage" is true. Before it, each element must be a well-formed tag followed by a comma;
  // blank elements are skipped.
  const std::pair<const char*, bool> cases[] = {
      {"*", true},
      {" , *", true},
      {"*garbage", true},
      {"\"a\", *", true},
      {"W/\"a\",\t*", true},
      {"\"a\"\r\n, W/\"\" ,*", true},
      {"\"a\"", false},
      {"W/\"a\"", false},
      {"", false},
      {" , ,", false},
      {"a, *", false},        // malformed first element ends the scan
      {"\"a, *", false},      // unterminated tag
      {"\"a b\", *", false},  // blank is not a tag character
      {"w/\"a\", *", false},
      {"\"a\"x, *", false},
      {"\"\x80\xff\", *", true},
      {"\"\x7f\", *", false},
  };
  for (auto& [value, want] : cases) EXPECT_EQ(entityTagListHasStar(value), want) << value;
}

struct PreconditionCase {
  const char* method;
  std::vector<std::pair<const char*, const char*>> fields;
  // Whole seconds since the epoch; 0 makes the test pass an unset time.
  int64_t mtime;
  Precondition want;
};

TEST(EvaluatePreconditions, Table) {
  using enum Precondition;
  // No entity tag is known for the file, so only "*" can match: If-Match "x" fails, while
  // If-None-Match "x" proceeds and also puts If-Modified-Since out of play. A match of
  // If-None-Match gives NotModified for GET and HEAD, Failed for other methods. Dates that do not
  // parse are ignored.
  const PreconditionCase cases[] = {
      {"GET", {}, kMtime, Proceed},
      {"GET", {{"If-None-Match", "*"}}, kMtime, NotModified},
      {"HEAD", {{"If-None-Match", "*"}}, kMtime, NotModified},
      {"PUT", {{"If-None-Match", "*"}}, kMtime, Failed},
      {"get", {{"If-None-Match", "*"}}, kMtime, Failed},  // methods are case-sensitive
      {"GET", {{"If-None-Match", "\"x\""}}, kMtime, Proceed},
      {"GET", {{"If-Match", "\"x\""}}, kMtime, Failed},
      {"GET", {{"If-Match", "*"}}, kMtime, Proceed},
      {"GET", {{"If-Match", "garbage"}}, kMtime, Failed},
      {"GET", {{"If-Modified-Since", kSame}}, kMtime, NotModified},
      {"GET", {{"If-Modified-Since", kLater}}, kMtime, NotModified},
      {"GET", {{"If-Modified-Since", kEarlier}}, kMtime, Proceed},
      {"GET", {{"If-Modified-Since", "yesterday"}}, kMtime, Proceed},
      {"POST", {{"If-Modified-Since", kSame}}, kMtime, Proceed},
      {"GET", {{"If-Modified-Since", kSame}, {"If-None-Match", "\"x\""}}, kMtime, Proceed},
      {"GET", {{"If-Modified-Since", kSame}}, 0, Proceed},
      {"GET", {{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}, 0, Proceed},
      {"GET", {{"If-Modified-Since", ""}}, kMtime, Proceed},
      {"GET", {{"If-Unmodified-Since", kEarlier}}, kMtime, Failed},
      {"GET", {{"If-Unmodified-Since", kSame}}, kMtime, Proceed},
      {"PUT", {{"If-Unmodified-Since", kEarlier}}, kMtime, Failed},
      {"GET", {{"If-Unmodified-Since", kEarlier}}, 0, Proceed},
      {"GET", {{"If-Unmodified-Since", "junk"}}, kMtime, Proceed},
      // If-Match takes the place of If-Unmodified-Since.
      {"GET", {{"If-Match", "*"}, {"If-Unmodified-Since", kEarlier}}, kMtime, Proceed},
      // A failed If-Match wins over a matching If-None-Match.
      {"GET", {{"If-Match", "\"x\""}, {"If-None-Match", "*"}}, kMtime, Failed},
      // Only the first occurrence of a field counts.
      {"GET", {{"If-None-Match", "\"x\""}, {"If-None-Match", "*"}}, kMtime, Proceed},
  };
  for (const auto& c : cases) {
    Request r = makeRequest(c.method, c.fields);
    std::string label = c.method;
    // Names the row by its method and fields, as many rows differ in just one value.
    for (auto& [n, v] : c.fields) label += std::string(" ") + n + "=" + v;
    // Sub-second parts are ignored by every date comparison; an unset time is exactly zero.
    const FileTime t{c.mtime, c.mtime == 0 ? 0 : 500000000};
    EXPECT_EQ(evaluatePreconditions(r, t), c.want) << label << " mtime " << c.mtime;
  }
}

TEST(IfRange, ValidatesOnlyAnEqualDate) {
  // Almost a full second past kMtime, so rounding up instead of cutting off would make kSame fail.
  const FileTime t{kMtime, 999999999};
  EXPECT_TRUE(ifRangeValidates(kSame, t));
  // The older date form with a two-digit year names the same second, so the comparison is of
  // times, not of text.
  EXPECT_TRUE(ifRangeValidates("Sunday, 06-Nov-94 08:49:37 GMT", t));
  EXPECT_FALSE(ifRangeValidates(kEarlier, t));
  // Unlike If-Modified-Since, a later date does not do: the match must be exact.
  EXPECT_FALSE(ifRangeValidates(kLater, t));
  EXPECT_FALSE(ifRangeValidates("\"x\"", t));
  EXPECT_FALSE(ifRangeValidates(" W/\"x\"", t));
  EXPECT_FALSE(ifRangeValidates("junk", t));
  // An epoch time is unset for Last-Modified, but If-Range still compares it.
  EXPECT_TRUE(ifRangeValidates("Thu, 01 Jan 1970 00:00:00 GMT", FileTime{}));
}

TEST(LastModified, SetOnlyForARealTime) {
  HeaderFields h;
  setLastModified(h, {kMtime, 999999999});
  EXPECT_EQ(h.get("Last-Modified"), kSame);
  HeaderFields none;
  // Both seconds and nanoseconds are zero here, which leaves the field out altogether.
  setLastModified(none, {});
  EXPECT_FALSE(none.has("Last-Modified"));
  setLastModified(none, {0, 1});  // a nanosecond after the epoch is a real time
  EXPECT_EQ(none.get("Last-Modified"), "Thu, 01 Jan 1970 00:00:00 GMT");
}
}  // namespace

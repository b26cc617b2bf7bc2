/*
 * Checks, on literals alone, how a Range field and a file size turn into start-and-length pairs or
 * a failure, and how the summed length of such pairs compares with a limit. The parser runs
 * through one table of cases; the sum check has a test of its own.
 */
#include "files/byte_ranges.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
struct RangeCase {
  const char* field;
  int64_t size;
  RangeFailure failure;
  // Pairs are start and length, while the field names an inclusive last byte: 0-99 gives {0, 100}.
  // Order and duplicates are kept.
  std::vector<ByteRange> want;
};

TEST(ParseByteRanges, Table) {
  using enum RangeFailure;
  // A range past the end is dropped, and NoOverlap results only if none is left. A malformed item
  // fails the whole field, even after a good one. The start is judged first: 2000-x is NoOverlap
  // at size 1000, though x is no number.
  const RangeCase cases[] = {
      {"", 1000, None, {}},
      {"bytes=0-99", 1000, None, {{0, 100}}},
      {"bytes=-100", 1000, None, {{900, 100}}},
      {"bytes=900-", 1000, None, {{900, 100}}},
      {"bytes=990-5000", 1000, None, {{990, 10}}},
      {"bytes=0-0", 1, None, {{0, 1}}},
      {"bytes=999-999", 1000, None, {{999, 1}}},
      {"bytes=-5000", 1000, None, {{0, 1000}}},
      {"bytes=0-1,2000-3000", 1000, None, {{0, 2}}},
      {"bytes=0-,0-", 1000, None, {{0, 1000}, {0, 1000}}},
      {"bytes=5-9,0-1,5-9", 1000, None, {{5, 5}, {0, 2}, {5, 5}}},
      {"bytes= 1 - 2 ,\t-3\r\n", 10, None, {{1, 2}, {7, 3}}},
      {"bytes=", 1000, None, {}},
      {"bytes= , ,", 1000, None, {}},
      {"bytes=0-9223372036854775807", 10, None, {{0, 10}}},
      // Beyond the end of the file.
      {"bytes=1000-", 1000, NoOverlap, {}},
      {"bytes=1000-2000,5000-", 1000, NoOverlap, {}},
      {"bytes=0-", 0, NoOverlap, {}},
      {"bytes=2000-x", 1000, NoOverlap, {}},
      // A suffix that covers no byte.
      {"bytes=-0", 1000, NoOverlap, {}},
      {"bytes=-5", 0, NoOverlap, {}},
      {"bytes=-0,0-0", 1000, None, {{0, 1}}},
      // Malformed.
      {"bytes=5-1", 1000, Invalid, {}},
      {"bytes=x-", 1000, Invalid, {}},
      {"bytes=5", 1000, Invalid, {}},
      {"bytes=2000-,x", 1000, Invalid, {}},
      {"bytes=0-1,x", 1000, Invalid, {}},
      {"items=0-5", 1000, Invalid, {}},
      {"Bytes=0-5", 1000, Invalid, {}},
      {"bytes =0-5", 1000, Invalid, {}},
      {"bytes=-", 1000, Invalid, {}},
      {"bytes=--5", 1000, Invalid, {}},
      {"bytes=- 5", 1000, None, {{995, 5}}},
      {"bytes=+5-", 1000, None, {{5, 995}}},  // an explicit sign is still a decimal integer
      {"bytes=5-+9", 1000, None, {{5, 5}}},
      {"bytes=-+5", 1000, None, {{995, 5}}},
      {"bytes=++5-", 1000, Invalid, {}},
      {"bytes=5--9", 1000, Invalid, {}},
      {"bytes=1 2-3", 1000, Invalid, {}},
      {"bytes=9223372036854775808-", 1000, Invalid, {}},
      {"bytes=-9223372036854775808", 1000, Invalid, {}},
      {"bytes=0-9223372036854775808", 1000, Invalid, {}},
  };
  for (const auto& c : cases) {
    RangeRequest got = parseByteRanges(c.field, c.size);
    EXPECT_EQ(got.failure, c.failure) << c.field << " size " << c.size;
    // Compared on failure too: "bytes=0-1,x" must not leave {0, 2} behind.
    EXPECT_EQ(got.ranges, c.want) << c.field << " size " << c.size;
  }
}

TEST(RangesExceed, ComparesTheSumWithoutOverflow) {
  EXPECT_FALSE(rangesExceed({}, 0));
  EXPECT_FALSE(rangesExceed({{0, 500}, {500, 500}}, 1000));
  EXPECT_TRUE(rangesExceed({{0, 500}, {500, 501}}, 1000));
  // Three of these would wrap in 64 bits to 2^63 - 6, just below the limit of 2^63 - 2, so a plain
  // sum would seem to fit.
  const int64_t big = INT64_MAX - 1;
  EXPECT_TRUE(rangesExceed({{0, big}, {0, big}, {0, big}}, big));
}
}  // namespace

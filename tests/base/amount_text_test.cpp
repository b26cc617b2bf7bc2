// Numbers for people: where the separators go, and where a byte amount changes unit.
#include "base/amount_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

// The values step across the places where a comma appears: 999 has none, 1000 gains the first and
// 1234567 the second. The largest uint64_t has 20 digits, so its leading group holds two.
TEST(GroupedNumber, Table) {
  const struct {
    uint64_t n;
    std::string want;
  } cases[] = {
      {0, "0"},
      {7, "7"},
      {999, "999"},
      {1000, "1,000"},
      {12345, "12,345"},
      {123456, "123,456"},
      {1234567, "1,234,567"},
      {1000000000, "1,000,000,000"},
      {std::numeric_limits<uint64_t>::max(), "18,446,744,073,709,551,615"},
  };
  for (const auto& c : cases) EXPECT_EQ(groupedNumber(c.n), c.want) << c.n;
}

// Units change at powers of 1000, and one decimal is shown only while the whole part is a single
// digit: 9999 gives "9.9 kB", 10000 gives "10 kB".
TEST(ByteAmountText, Table) {
  const struct {
    uint64_t bytes;
    std::string want;
  } cases[] = {
      {0, "0 bytes"},
      {1, "1 byte"},
      {2, "2 bytes"},
      {999, "999 bytes"},
      {1000, "1.0 kB"},
      // Cut, not rounded: never more than was sent.
      {1999, "1.9 kB"},
      {9999, "9.9 kB"},
      {10000, "10 kB"},
      {999999, "999 kB"},
      {1000000, "1.0 MB"},
      {812000000000, "812 GB"},
      {812999999999, "812 GB"},
      {1000000000000, "1.0 TB"},
      {1234000000000000000, "1.2 EB"},
      {std::numeric_limits<uint64_t>::max(), "18 EB"},
  };
  for (const auto& c : cases) EXPECT_EQ(byteAmountText(c.bytes), c.want) << c.bytes;
}

}  // namespace

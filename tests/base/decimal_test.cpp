// The one decimal reader (digits only, overflow refused at the exact limit) and the one writer.
#include "base/decimal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace {
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kI64Max = std::numeric_limits<int64_t>::max();

TEST(ParseDecimal, Table) {
  const struct {
    std::string in;
    uint64_t limit;
    std::optional<uint64_t> want;
  } cases[] = {
      {"0", kU64Max, 0},
      {"7", kU64Max, 7},
      {"1234567890", kU64Max, 1234567890},
      // Leading zeros count for nothing, not even towards the limit.
      {"007", kU64Max, 7},
      {"0000000000000000000000000000000001", kU64Max, 1},
      {"00000000000000000000000000000000255", 255, 255},
      // The exact boundary, and one past it.
      {"18446744073709551615", kU64Max, kU64Max},
      {"18446744073709551616", kU64Max, std::nullopt},
      {"18446744073709551620", kU64Max, std::nullopt},
      {"99999999999999999999", kU64Max, std::nullopt},
      {"9223372036854775807", kI64Max, kI64Max},
      {"9223372036854775808", kI64Max, std::nullopt},
      {"255", 255, 255},
      {"256", 255, std::nullopt},
      {"1000", 255, std::nullopt},
      // A limit below a single digit.
      {"5", 5, 5},
      {"9", 5, std::nullopt},
      {"0", 0, 0},
      {"1", 0, std::nullopt},
      // No sign, no blanks, no other digits.
      {"", kU64Max, std::nullopt},
      {"+1", kU64Max, std::nullopt},
      {"-1", kU64Max, std::nullopt},
      {"-0", kU64Max, std::nullopt},
      {" 1", kU64Max, std::nullopt},
      {"1 ", kU64Max, std::nullopt},
      {"1\t", kU64Max, std::nullopt},
      {"12a", kU64Max, std::nullopt},
      {"0x10", kU64Max, std::nullopt},
      {"1.5", kU64Max, std::nullopt},
      {"1e3", kU64Max, std::nullopt},
      {"/", kU64Max, std::nullopt},  // the bytes either side of "0" to "9"
      {":", kU64Max, std::nullopt},
      {"\xd9\xa1", kU64Max, std::nullopt},  // ARABIC-INDIC DIGIT ONE
      {std::string("1\0", 2), kU64Max, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parseDecimal(c.in, c.limit), c.want)
        << testing::PrintToString(c.in) << " limit " << c.limit;
}

TEST(AppendDecimal, Table) {
  constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
  const struct {
    int64_t n;
    int minDigits;
    std::string want;
  } cases[] = {
      {0, 1, "0"},
      {0, 0, "0"},
      {7, 2, "07"},
      {42, 2, "42"},
      {1994, 4, "1994"},
      {12345, 4, "12345"},  // never cut to the width
      {5, 4, "0005"},
      {-5, 4, "-0005"},  // the sign stands before the zeros
      {-1, 1, "-1"},
      {static_cast<int64_t>(kI64Max), 1, "9223372036854775807"},
      {kI64Min, 1, "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    appendDecimal(out, c.n, c.minDigits);
    EXPECT_EQ(out, "x" + c.want) << c.n << " width " << c.minDigits;
  }
}
}  // namespace

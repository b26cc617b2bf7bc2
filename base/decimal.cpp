/*
 * Converts between integers and decimal text, refusing input whose value would pass the limit.
 */
#include "base/decimal.h"

#include <charconv>

#include "base/char_classes.h"

std::optional<uint64_t> parseDecimal(std::string_view digits, uint64_t limit) {
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (!isDigit(c)) return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    // value * 10 + d <= limit, asked without overflowing.
    if (d > limit || value > (limit - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

void appendDecimal(std::string& out, int64_t n, int minDigits) {
  if (n < 0) out.push_back('-');
  // Negating as unsigned keeps the lowest int64_t, which has no positive counterpart, well
  // defined.
  const uint64_t magnitude = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  char digits[20];
  const auto res = std::to_chars(digits, digits + sizeof digits, magnitude);
  // The sign is not counted: -7 with minDigits 2 gives "-07".
  for (auto pad = minDigits - (res.ptr - digits); pad > 0; --pad) out.push_back('0');
  out.append(digits, res.ptr);
}

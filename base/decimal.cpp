#include "base/decimal.h"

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

/*
 * Formats counts with integer arithmetic alone, so fractions are cut.
 */
#include "base/amount_text.h"

#include <iterator>
#include <string>

std::string groupedNumber(uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (size_t i = 0; i < digits.size(); ++i) {
    // Splits when the digits left are a multiple of three: "1234567" gets commas at i = 1 and 4,
    // "123" none.
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string byteAmountText(uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  static constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
  size_t unit = 0;
  uint64_t scale = 1000;
  // The bound stops at EB, because multiplying 10^18 by 1000 again would overflow 64 bits.
  while (unit + 1 < std::size(kUnits) && bytes / scale >= 1000) {
    scale *= 1000;
    ++unit;
  }
  const uint64_t whole = bytes / scale;
  if (whole >= 10) return groupedNumber(whole) + " " + kUnits[unit];
  // 1999 bytes leave 999, and 999 / 100 gives "1.9 kB".
  const uint64_t tenth = bytes % scale / (scale / 10);
  std::string text = std::to_string(whole);
  text.append(".").append(std::to_string(tenth)).append(" ").append(kUnits[unit]);
  return text;
}

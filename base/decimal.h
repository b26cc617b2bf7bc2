// Decimal numbers in text: reading unsigned ones (the one place that knows where a number
// overflows) and writing any.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

// The value of `digits`, "0" to "9" only (leading zeros allowed; no sign, no blanks), when it
// is at most `limit`; nothing for an empty text, any other byte, or a larger value.
std::optional<uint64_t> parseDecimal(std::string_view digits,
                                     uint64_t limit = std::numeric_limits<uint64_t>::max());

// Appends `n` in decimal, "-" first when negative, its digits led by zeros up to `minDigits`
// ("07" for 7 and 2).
void appendDecimal(std::string& out, int64_t n, int minDigits = 1);

// Reading unsigned decimal numbers from text: the one place that knows where a number
// overflows.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

// The value of `digits`, "0" to "9" only (leading zeros allowed; no sign, no blanks), when it
// is at most `limit`; nothing for an empty text, any other byte, or a larger value.
std::optional<uint64_t> parseDecimal(std::string_view digits,
                                     uint64_t limit = std::numeric_limits<uint64_t>::max());

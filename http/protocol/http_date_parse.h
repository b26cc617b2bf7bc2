// Reading an HTTP date sent by a client, in any of the three forms HTTP allows.
#pragma once

#include <ctime>
#include <optional>
#include <string_view>

// Seconds since the epoch, or nothing when the text is in none of the three forms
// (IMF-fixdate, RFC 850, asctime).
std::optional<time_t> parseHttpDate(std::string_view text);

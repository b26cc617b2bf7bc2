// HTTP dates: IMF-fixdate out ("Sun, 06 Nov 1994 08:49:37 GMT"); IMF-fixdate, RFC 850 and
// asctime forms in.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

std::string formatHttpDate(time_t t);
void appendHttpDate(std::string& out, time_t t);

// Seconds since the epoch, or nothing when the text is in none of the three forms.
std::optional<time_t> parseHttpDate(std::string_view text);

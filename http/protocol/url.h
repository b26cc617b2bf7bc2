// Percent-encoding of URL paths.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Resolves "%XX" escapes; nothing when a "%" is not followed by two hexadecimal digits.
// "+" stays "+".
std::optional<std::string> percentDecode(std::string_view text);
// The same into `out` (replacing what it held, its memory kept); false as nothing above.
bool percentDecodeInto(std::string_view text, std::string& out);

// The default escaping of a decoded path: letters, digits, "-._~" and "$&+,/:;=@" stay,
// every other byte becomes "%" and two upper-case hexadecimal digits.
std::string escapePath(std::string_view path);

// Guessing a file's media type from its first bytes, for files whose name says nothing.
#pragma once

#include <cstddef>
#include <string_view>

// How many of a file's first bytes the guess looks at.
inline constexpr size_t kSniffLength = 512;

// The type that the first bytes of a file (at most kSniffLength looked at) suggest; never empty.
std::string_view sniffMediaType(std::string_view data);

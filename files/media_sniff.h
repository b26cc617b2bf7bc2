// Guessing a file's media type from its first bytes, for files whose name says nothing.
#pragma once

#include <string_view>

// The type that the first bytes of a file (at most 512 looked at) suggest; never empty.
std::string_view sniffMediaType(std::string_view data);

// UTF-8 well-formedness (RFC 3629) of bytes from outside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Length of the well-formed UTF-8 sequence at the start of `text` (1 to 4), or 0 when none
// begins there (overlong forms, surrogates, code points above U+10FFFF, cut-short sequences).
size_t utf8SequenceLength(std::string_view text);

// Well-formed UTF-8 throughout: no stray continuation bytes, no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool isValidUtf8(std::string_view text);

// Appends code point `code` (at most U+10FFFF, no surrogate) as UTF-8.
void appendUtf8(std::string& out, uint32_t code);

// JSON string writing for boot answers: every byte sequence gets a written form, and the result
// is always valid UTF-8 that is safe to embed in HTML (no raw "<", ">", "&").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Appends `text` to `out` as a JSON string in double quotes. Bytes that begin no well-formed
// UTF-8 sequence (RFC 3629) become "\ufffd", one per byte; U+2028 and U+2029 are escaped so the
// text also survives JavaScript parsers.
void appendJsonString(std::string& out, std::string_view text);

// Length of the well-formed UTF-8 sequence at the start of `text` (1 to 4), or 0 when none
// begins there (overlong forms, surrogates, code points above U+10FFFF, cut-short sequences).
size_t utf8SequenceLength(std::string_view text);

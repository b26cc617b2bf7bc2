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

// Reads the JSON string that begins at `in[pos]` (its opening quote) into `out`, escapes
// resolved (a lone surrogate becomes U+FFFD), and moves `pos` past its closing quote; false for
// text that is not a whole JSON string.
bool readJsonString(std::string_view in, size_t& pos, std::string& out);

// Text from outside (a client's path or MAC text, a file name) on its way into a log line:
// control bytes are made visible instead of being written raw, where a line feed would forge
// a log line.
#pragma once

#include <string>
#include <string_view>

// Appends `text` with each byte below 0x20 and the byte 0x7F written as "\x" and two lower-case
// hexadecimal digits; every other byte stays.
void appendLogSafe(std::string& out, std::string_view text);

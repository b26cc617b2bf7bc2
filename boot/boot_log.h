// The log lines of a boot query. The MAC text comes from the client, so control bytes in it are
// made visible instead of being written raw, where a line feed would forge a log line.
#pragma once

#include <string>
#include <string_view>

// Appends `text` with each byte below 0x20 and the byte 0x7F written as "\x" and two lower-case
// hexadecimal digits; every other byte stays.
void appendLogSafe(std::string& out, std::string_view text);

// Logs "Boot request for MAC: <mac>" and then "  Found kickstart: <ksFile>" when `ksFile` is
// given, else "  No kickstart for <mac>, default boot". Both lines go out in one log write.
void logBootQuery(std::string_view mac, const std::string* ksFile);

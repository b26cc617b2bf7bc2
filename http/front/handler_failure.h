// The log entry for a handler that failed abruptly.
#pragma once

#include <string>
#include <string_view>

// "http: panic serving <addr>: <what>" with a trace of the calling thread, at most 64 KiB.
void logHandlerFailure(const std::string& remoteAddr, std::string_view what);

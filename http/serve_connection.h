// Serving one connection: read a request, answer it, keep or close, wait for the next.
#pragma once

#include <memory>

#include "http/connection.h"
#include "http/response_writer.h"

void serveConnection(Connection& conn, const Handler& root);

// "http: panic serving <addr>: <what>" with a trace of the calling thread, at most 64 KiB.
void logHandlerFailure(const std::string& remoteAddr, std::string_view what);

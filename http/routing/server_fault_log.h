// The log line of an answer with a status of 500 or more, made where the answer is made, so an
// alert on such answers can be traced to the request and its cause.
#pragma once

#include <string>
#include <string_view>

// "http: answered 500 to GET /netinstall/a: open /srv/netinstall/a: too many levels of symbolic
// links". The method and the target are as the client sent them, and the reason may hold their
// bytes too: control bytes in all three are logged as "\x0a" and the like, so no request can
// forge or split a line. Each of the three is cut after 1,024 bytes, its length noted.
std::string serverFaultLine(int status, std::string_view method, std::string_view target,
                            std::string_view reason);

// Logs that line.
void logServerFault(int status, std::string_view method, std::string_view target,
                    std::string_view reason);

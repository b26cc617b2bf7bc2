// Answers several test files expect byte for byte, with "Date" masked as maskDate does.
#pragma once

#include <string>

// The plain 404 for a path no route or tree holds, on a connection that stays open.
inline const std::string kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\nDate: X\r\nContent-Length: 19\r\n\r\n"
    "404 page not found\n";

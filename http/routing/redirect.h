// The two 301 answers, which differ on purpose:
// - writeRedirect: routing moves a client to the canonical form of its whole path. The
//   "Location" is that absolute path made ASCII, and the answer describes itself (type, a small
//   page for GET).
// - writeRelativeRedirect: a file tree moves a client between the spellings of a directory
//   ("name/") and of a file ("../name"). The "Location" is relative to the URL asked for, kept as
//   written, with the query; there is no type and no body.
#pragma once

#include <string>
#include <string_view>

#include "http/routing/answer.h"

// The target as a "Location" value: bytes at or above 0x80 become "%" and two lower-case hex
// digits, so the header stays ASCII; everything else is kept as the client wrote it.
std::string escapeLocation(std::string_view target);

// The body of a redirect answer to GET: <a href="LOCATION">Moved Permanently</a>. and two line
// feeds, with `location` HTML-escaped.
std::string redirectBody(std::string_view target);

// 301 with "Location"; GET and HEAD also get the HTML type, and GET the body. Other methods get
// neither, so their answer carries only an empty length.
void writeRedirect(Answer& answer, std::string_view method, std::string_view target);

// 301 with "Location: <target>[?query]" and nothing more, for every method.
void writeRelativeRedirect(Answer& answer, std::string target, std::string_view query);

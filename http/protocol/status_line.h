// The first line of an answer: version, code and reason phrase.
#pragma once

#include <string>
#include <string_view>

// Reason phrase of a status code ("" for codes this service never sends).
std::string_view reasonPhrase(int status);

// "HTTP/1.1 200 OK\r\n" ("HTTP/1.0" when the request was HTTP/1.0).
void appendStatusLine(std::string& out, bool http11, int status);

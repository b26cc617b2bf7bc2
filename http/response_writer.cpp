/*
 * Writes a complete plain-text error through the virtual calls an implementation supplies, and
 * maps status codes to their phrases.
 */
#include "http/response_writer.h"

#include <string>

void ResponseWriter::plainError(int status, std::string_view text) {
  HeaderFields& h = header();
  // A length set earlier for another body would not match this text.
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  writeHeader(status);
  std::string body;
  body.reserve(text.size() + 1);
  // Joined first so that text and line feed go out in one write: "404 page not found" makes 19
  // bytes.
  body.append(text).push_back('\n');
  write(body);
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 412:
      return "Precondition Failed";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 505:
      return "HTTP Version Not Supported";
    default:
      // An unlisted code gives an empty view, not an error.
      return "";
  }
}

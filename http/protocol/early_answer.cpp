#include "http/protocol/early_answer.h"

namespace {
// The body is what follows the head's empty line; worked out once, when the table is built.
constexpr EarlyAnswer answer(int status, std::string_view bytes, Fate fate = Fate::Close) {
  return {status, bytes, bytes.size() - (bytes.find("\r\n\r\n") + 4), fate};
}

constexpr EarlyAnswer kTooLarge =
    answer(431,
           "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
           "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large",
           Fate::HalfCloseThenClose);
constexpr EarlyAnswer kUnsupportedEncoding =
    answer(501,
           "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
           "Connection: close\r\n\r\nUnsupported transfer encoding");
constexpr EarlyAnswer kUnsupportedVersion =
    answer(505,
           "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version\r\n"
           "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
           "505 HTTP Version Not Supported: unsupported protocol version");
constexpr EarlyAnswer kMissingHost =
    answer(400,
           "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: "
           "text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
           "400 Bad Request: missing required Host header");
constexpr EarlyAnswer kMalformedHost =
    answer(400,
           "HTTP/1.1 400 Bad Request: malformed Host header\r\nContent-Type: text/plain; "
           "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: malformed Host header");
constexpr EarlyAnswer kInvalidHeaderName =
    answer(400,
           "HTTP/1.1 400 Bad Request: invalid header name\r\nContent-Type: text/plain; "
           "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: invalid header name");
constexpr EarlyAnswer kMalformed = answer(400,
                                          "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; "
                                          "charset=utf-8\r\nConnection: close\r\n\r\n"
                                          "400 Bad Request");
}  // namespace

EarlyAnswer earlyAnswer(ReadFailure failure) {
  switch (failure) {
    case ReadFailure::HeaderTooLarge:
      return kTooLarge;
    case ReadFailure::UnsupportedTransferEncoding:
      return kUnsupportedEncoding;
    case ReadFailure::UnsupportedVersion:
      return kUnsupportedVersion;
    case ReadFailure::MissingHost:
      return kMissingHost;
    case ReadFailure::MalformedHost:
      return kMalformedHost;
    case ReadFailure::InvalidHeaderName:
      return kInvalidHeaderName;
    case ReadFailure::Malformed:
      return kMalformed;
    case ReadFailure::None:
      break;
  }
  return {};
}

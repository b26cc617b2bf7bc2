/*
 * Holds a finished HTTP answer for each refusal in a constant table, so answering a fault is one
 * array lookup with no formatting. None of the answers carries a Content-Length; each says
 * "Connection: close", so the client finds the body's end when the connection closes.
 */
#include "http/protocol/early_answer.h"

#include <iterator>

namespace {
// The body is what follows the head's empty line; worked out once, when the table is built.
constexpr EarlyAnswer answer(int status, std::string_view bytes, Fate fate = Fate::Close,
                             std::string_view fault = {}) {
  // `bytes` must contain an empty line: without one, find() gives npos, npos + 4 wraps to 3, and
  // the length silently becomes size - 3. For the plain 400 the result is 15, the length of "400
  // Bad Request".
  return {status, bytes, bytes.size() - (bytes.find("\r\n\r\n") + 4), fate, fault};
}

// Indexed by ReadFailure; the first, for None, is no answer.
constexpr EarlyAnswer kAnswers[] = {
    {},
    answer(431,
           "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
           "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large",
           Fate::HalfCloseThenClose),
    answer(501,
           "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
           "Connection: close\r\n\r\nUnsupported transfer encoding",
           Fate::Close, "unsupported transfer encoding"),
    answer(505,
           "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version\r\n"
           "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
           "505 HTTP Version Not Supported: unsupported protocol version",
           Fate::Close, "unsupported protocol version"),
    answer(400,
           "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: "
           "text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
           "400 Bad Request: missing required Host header"),
    answer(400,
           "HTTP/1.1 400 Bad Request: malformed Host header\r\nContent-Type: text/plain; "
           "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: malformed Host header"),
    answer(400,
           "HTTP/1.1 400 Bad Request: invalid header name\r\nContent-Type: text/plain; "
           "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: invalid header name"),
    answer(400,
           "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
           "Connection: close\r\n\r\n400 Bad Request"),
};
// Malformed is 7, so 8 entries are required. Only the count is checked: entries in the wrong order
// still compile, and Malformed must stay the last enumerator.
static_assert(std::size(kAnswers) == static_cast<size_t>(ReadFailure::Malformed) + 1);
}  // namespace

// The returned copy's views point into string literals, so they stay valid for the whole run.
EarlyAnswer earlyAnswer(ReadFailure failure) {
  return kAnswers[static_cast<size_t>(failure)];
}

/*
 * Builds plain-text error answers; header fields and status are set before the body, because the
 * first write may already commit the head.
 */
#include "http/routing/answer.h"

#include <string>

void answerPlainError(Answer& a, int status, std::string_view text) {
  HeaderFields& h = a.header();
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  a.setStatus(status);
  std::string body;
  body.reserve(text.size() + 1);
  body.append(text).push_back('\n');
  a.write(body);
}

void answerNotFound(Answer& a) {
  answerPlainError(a, 404, "404 page not found");
}

/*
 * Writes 301 answers, either with an escaped "Location" and a small page or with a relative
 * "Location" alone. Header fields are set before the status and any body, since a write can commit
 * the head.
 */
#include "http/routing/redirect.h"

#include "base/html_escape.h"
#include "base/text.h"

std::string escapeLocation(std::string_view target) {
  std::string out;
  out.reserve(target.size());
  // Unsigned, so that bytes from 0x80 up don't compare as negative where char is signed.
  for (unsigned char c : target) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // The bytes c3 a9 become "%c3%a9"; an existing "%" is ASCII and isn't escaped again.
      out.push_back('%');
      appendHexPair(out, c);
    }
  }
  return out;
}

std::string redirectBody(std::string_view location) {
  std::string body = "<a href=\"";
  body += htmlEscape(location);
  body += "\">Moved Permanently</a>.\n\n";
  return body;
}

void writeRedirect(Answer& answer, std::string_view method, std::string_view target) {
  std::string location = escapeLocation(target);
  answer.header().set("Location", location);
  if (method == "GET" || method == "HEAD")
    answer.header().set("Content-Type", "text/html; charset=utf-8");
  answer.setStatus(301);
  if (method == "GET") answer.write(redirectBody(target));
}

void writeRelativeRedirect(Answer& answer, std::string target, std::string_view query) {
  appendQuery(target, query);
  answer.header().set("Location", target);
  answer.setStatus(301);
}

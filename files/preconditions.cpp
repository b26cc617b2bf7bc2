/*
 * Decides from a request's conditional fields and a file's time whether to proceed, answer 304 or
 * fail. evaluatePreconditions() lets a tag field, when present, displace its date counterpart, and
 * falls through to notModifiedSince() when "If-None-Match" is absent. Dates are compared in whole
 * seconds, and an unset time skips those two date checks.
 */
#include "files/preconditions.h"

#include <optional>

#include "base/char_classes.h"
#include "base/text.h"
#include "http/protocol/http_date.h"
#include "http/protocol/http_date_parse.h"

namespace {
// Length of the entity tag at the front of `s` (optional "W/", quoted text), or 0.
size_t entityTagLength(std::string_view s) {
  size_t i = 0;
  if (s.substr(0, 2) == "W/") i = 2;
  if (i >= s.size() || s[i] != '"') return 0;
  // For W/"ab" the scan starts at index 3, meets the closing quote at 5 and returns 6.
  for (++i; i < s.size(); ++i) {
    if (s[i] == '"') return i + 1;
    if (!isEntityTagChar(static_cast<unsigned char>(s[i]))) return 0;
  }
  return 0;
}

std::optional<time_t> dateField(const Request& request, std::string_view name) {
  std::string_view value = request.header.get(name);
  // An empty field counts as absent.
  if (value.empty()) return std::nullopt;
  return parseHttpDate(value);
}
}  // namespace

bool isTimeSet(FileTime t) {
  return t.sec != 0 || t.nsec != 0;
}

void setLastModified(HeaderFields& header, FileTime t) {
  if (!isTimeSet(t)) return;
  thread_local std::string text;  // kept for the thread's next answer
  // The date is appended, so the previous answer's text has to go first.
  text.clear();
  appendHttpDate(text, static_cast<time_t>(t.sec));
  header.set("Last-Modified", text);
}

bool entityTagListHasStar(std::string_view value) {
  for (;;) {
    // Commas are skipped like blanks, so empty elements do no harm and a missing comma between
    // tags is accepted.
    while (!value.empty() && (isSpaceTabOrLineEnd(value.front()) || value.front() == ',')) {
      value.remove_prefix(1);
    }
    if (value.empty()) return false;
    if (value.front() == '*') return true;
    size_t n = entityTagLength(value);
    // A malformed element hides what follows: "a", * gives true, but "a", b, * gives false.
    if (n == 0) return false;
    value.remove_prefix(n);
  }
}

bool startsWithEntityTag(std::string_view value) {
  while (!value.empty() && isSpaceTabOrLineEnd(value.front())) value.remove_prefix(1);
  return entityTagLength(value) > 0;
}

bool isGetOrHead(std::string_view method) {
  return method == "GET" || method == "HEAD";
}

bool notModifiedSince(const Request& request, FileTime t) {
  if (!isGetOrHead(request.method) || !isTimeSet(t)) return false;
  auto since = dateField(request, "If-Modified-Since");
  // Nanoseconds are left out because the field cannot carry them: a file changed at 100.9 s is
  // unmodified since 100.
  return since && t.sec <= *since;
}

Precondition evaluatePreconditions(const Request& request, FileTime t) {
  std::string_view ifMatch = request.header.get("If-Match");
  if (!ifMatch.empty()) {
    // A "*" passes, and "If-Unmodified-Since" is then not looked at.
    if (!entityTagListHasStar(ifMatch)) return Precondition::Failed;
  } else if (isTimeSet(t)) {
    auto since = dateField(request, "If-Unmodified-Since");
    if (since && t.sec > *since) return Precondition::Failed;
  }
  std::string_view ifNoneMatch = request.header.get("If-None-Match");
  if (!ifNoneMatch.empty()) {
    // Proceeds without asking "If-Modified-Since", even if its date alone would give a 304.
    if (!entityTagListHasStar(ifNoneMatch)) return Precondition::Proceed;
    return isGetOrHead(request.method) ? Precondition::NotModified : Precondition::Failed;
  }
  return notModifiedSince(request, t) ? Precondition::NotModified : Precondition::Proceed;
}

// The time is compared as it is: unlike "Last-Modified", If-Range does not take the zero time
// for unset, so an If-Range of the epoch validates against it.
bool ifRangeValidates(std::string_view value, FileTime t) {
  if (startsWithEntityTag(value)) return false;
  auto date = parseHttpDate(value);
  // Only the same second will do; a later date fails too, unlike in notModifiedSince().
  return date && *date == t.sec;
}

void writeNotModified(Answer& answer) {
  HeaderFields& h = answer.header();
  h.del("Content-Type");
  h.del("Content-Length");
  h.del("Content-Encoding");
  // "Last-Modified" stays when there is no "Etag", as it is then the only validator of the two.
  if (h.has("Etag")) h.del("Last-Modified");
  answer.setStatus(304);
}

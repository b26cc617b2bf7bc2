// Request routing: picks the handler whose pattern covers the request path, or answers itself
// with a 301 to the canonical path or with the not-found answer. The request target "*" never
// gets here; the front answers it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/protocol/request.h"
#include "http/routing/answer.h"

// A handler behind a route. `below` is the request path past the route's pattern, decoded:
// "aa:bb" for "/v1/boot/aa%3Abb" under "/v1/boot/". Escaped dots stay as they decode ("%2e%2e"
// gives ".."): routing cleans only what the client spelled out.
using RouteHandler = std::function<void(Answer&, const Request&, std::string_view below)>;

// What routing does with one request.
struct RouteDecision {
  enum class Kind { Handle, Redirect, NotFound };
  Kind kind = Kind::NotFound;
  size_t route = 0;    // Handle: index of the matching pattern
  std::string target;  // Redirect: path and query, before "Location" escaping

  // Handle: the path past the pattern, decoded. Without escapes it is a view of the sent path
  // itself, so it lives as long as that does; with them it is `decoded`, never empty then.
  std::string_view below() const { return decoded.empty() ? plainBelow : decoded; }
  std::string_view plainBelow;
  std::string decoded;
};

// The decision for a request whose path the client sent as `sentPath` (percent-encoded).
// CONNECT paths are matched as sent; all others are cleaned first and redirected when cleaning
// changed them. A path that only lacks the closing "/" of a pattern is redirected to the pattern.
// The decision may view `sentPath`, which must outlive it.
RouteDecision decideRoute(std::span<const std::string> patterns, bool isConnect,
                          std::string_view sentPath, std::string_view query);

class Router {
 public:
  // `pattern` begins and ends with "/" and stands for its whole subtree. Registration happens
  // before serving starts; afterwards the table is only read, so route() needs no lock. `tag`
  // (not 0) goes on every answer the handler gives, so the front can count by route; redirects
  // and the not-found answer keep tag 0.
  void handle(std::string pattern, RouteHandler handler, uint8_t tag = 0);
  // Answers the request: through the handler of the matching route, or with a redirect or the
  // not-found answer of its own.
  void route(Answer& answer, const Request& request) const;

 private:
  std::vector<std::string> patterns_;
  std::vector<RouteHandler> handlers_;  // parallel to patterns_
  std::vector<uint8_t> tags_;           // parallel to patterns_
};

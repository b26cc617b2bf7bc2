/*
 * Turns a request path into one of three outcomes (handle, redirect or not found) and carries it
 * out. decideRoute works only from its arguments, and serve passes it the request and acts on the
 * result. The index it returns is used directly on handlers_, so both vectors must grow together.
 */
#include "http/router.h"

#include <utility>

#include "base/text.h"
#include "http/redirect.h"
#include "http/route_path.h"

namespace {
RouteDecision redirectTo(std::string_view path, std::string_view rawQuery) {
  std::string target(path);
  appendQuery(target, rawQuery);
  return {RouteDecision::Kind::Redirect, 0, std::move(target)};
}
}  // namespace

RouteDecision decideRoute(std::span<const std::string> patterns, bool isConnect,
                          std::string_view sentPath, std::string_view rawQuery) {
  const std::string path = isConnect ? std::string(sentPath) : cleanRoutePath(sentPath);

  // The size is no valid index, so it stands for "no match". The first covering pattern in
  // registration order wins.
  size_t match = patterns.size();
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (patternCovers(patterns[i], path)) {
      match = i;
      break;
    }
  }

  // Before the cleaning redirect, so //v1/boot moves once, straight to /v1/boot/.
  if (match == patterns.size() && (path.empty() || path.back() != '/')) {
    const std::string slashed = path + "/";
    for (const std::string& pattern : patterns)
      if (patternEquals(pattern, slashed)) return redirectTo(pattern, rawQuery);
  }
  // A covered path is still redirected when cleaning changed it: "/v1//boot/" goes to "/v1/boot/"
  // before a handler sees it.
  if (!isConnect && path != sentPath) return redirectTo(path, rawQuery);
  if (match != patterns.size()) return {RouteDecision::Kind::Handle, match, {}};
  return {};
}

void Router::handle(std::string pattern, Handler handler) {
  patterns_.push_back(std::move(pattern));
  handlers_.push_back(std::move(handler));
}

void Router::serve(Answer& w, const Request& r) const {
  const bool isConnect = r.method == "CONNECT";
  RouteDecision d = decideRoute(patterns_, isConnect, r.escapedPath(), r.rawQuery);
  switch (d.kind) {
    case RouteDecision::Kind::Handle:
      handlers_[d.route](w, r);
      return;
    case RouteDecision::Kind::Redirect:
      writeRedirect(w, r.method, d.target);
      return;
    case RouteDecision::Kind::NotFound:
      answerNotFound(w);
      return;
  }
}

#include "http/routing/router.h"

#include <optional>
#include <utility>

#include "base/text.h"
#include "http/protocol/url.h"
#include "http/routing/redirect.h"
#include "http/routing/route_path.h"

namespace {
RouteDecision redirectTo(std::string_view path, std::string_view query) {
  RouteDecision d;
  d.kind = RouteDecision::Kind::Redirect;
  d.target.assign(path);
  appendQuery(d.target, query);
  return d;
}
}  // namespace

RouteDecision decideRoute(std::span<const std::string> patterns, bool isConnect,
                          std::string_view sentPath, std::string_view query) {
  // Most paths are clean already and are matched where they lie.
  std::string cleaned;
  std::string_view path = sentPath;
  if (!isConnect && !isCleanRoutePath(sentPath)) {
    cleaned = cleanRoutePath(sentPath);
    path = cleaned;
  }

  size_t match = patterns.size();
  size_t belowAt = std::string_view::npos;
  for (size_t i = 0; i < patterns.size(); ++i) {
    belowAt = patternEnd(patterns[i], path);
    if (belowAt != std::string_view::npos) {
      match = i;
      break;
    }
  }

  // Before the cleaning redirect, so //v1/boot moves once, straight to /v1/boot/.
  if (match == patterns.size() && (path.empty() || path.back() != '/')) {
    const std::string slashed = std::string(path) + "/";
    for (const std::string& pattern : patterns)
      if (patternEquals(pattern, slashed)) return redirectTo(pattern, query);
  }
  if (!isConnect && path != sentPath) return redirectTo(path, query);
  if (match == patterns.size()) return {};
  // Here `path` is the path as sent (cleaning changed nothing), decoded once for the handler. The
  // head reader lets no undecodable path through; should one come, it meets no route.
  RouteDecision d;
  const std::string_view below = sentPath.substr(belowAt);
  if (below.find('%') == std::string_view::npos) {
    d.plainBelow = below;
  } else {
    std::optional<std::string> decoded = percentDecode(below);
    if (!decoded) return {};
    d.decoded = std::move(*decoded);
  }
  d.kind = RouteDecision::Kind::Handle;
  d.route = match;
  return d;
}

void Router::handle(std::string pattern, RouteHandler handler, uint8_t tag) {
  patterns_.push_back(std::move(pattern));
  handlers_.push_back(std::move(handler));
  tags_.push_back(tag);
}

void Router::route(Answer& answer, const Request& request) const {
  const bool isConnect = request.method == "CONNECT";
  RouteDecision d = decideRoute(patterns_, isConnect, request.sentPath, request.query);
  switch (d.kind) {
    case RouteDecision::Kind::Handle:
      answer.setRouteTag(tags_[d.route]);
      handlers_[d.route](answer, request, d.below());
      return;
    case RouteDecision::Kind::Redirect:
      writeRedirect(answer, request.method, d.target);
      return;
    case RouteDecision::Kind::NotFound:
      answerNotFound(answer);
      return;
  }
}

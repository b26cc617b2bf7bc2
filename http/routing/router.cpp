#include "http/routing/router.h"

#include <optional>
#include <utility>

#include "base/text.h"
#include "http/routing/redirect.h"
#include "http/routing/route_path.h"
#include "http/protocol/url.h"

namespace {
RouteDecision redirectTo(std::string_view path, std::string_view query) {
  std::string target(path);
  appendQuery(target, query);
  return {RouteDecision::Kind::Redirect, 0, {}, std::move(target)};
}
}  // namespace

RouteDecision decideRoute(std::span<const std::string> patterns, bool isConnect,
                          std::string_view sentPath, std::string_view query) {
  const std::string path = isConnect ? std::string(sentPath) : cleanRoutePath(sentPath);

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
    const std::string slashed = path + "/";
    for (const std::string& pattern : patterns)
      if (patternEquals(pattern, slashed)) return redirectTo(pattern, query);
  }
  if (!isConnect && path != sentPath) return redirectTo(path, query);
  if (match == patterns.size()) return {};
  // Here `path` is the path as sent (cleaning changed nothing), decoded once for the handler. The
  // head reader lets no undecodable path through; should one come, it meets no route.
  std::optional<std::string> below = percentDecode(std::string_view(path).substr(belowAt));
  if (!below) return {};
  return {RouteDecision::Kind::Handle, match, std::move(*below), {}};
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
      handlers_[d.route](answer, request, d.below);
      return;
    case RouteDecision::Kind::Redirect:
      writeRedirect(answer, request.method, d.target);
      return;
    case RouteDecision::Kind::NotFound:
      answerNotFound(answer);
      return;
  }
}

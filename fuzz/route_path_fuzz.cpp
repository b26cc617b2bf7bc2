// Cleaning a client's path must yield a rooted path that cleaning leaves alone, or routing could
// redirect a client round in circles; the check that skips cleaning must agree with it. Matching
// must hold up against any bytes, and what a handler is given must be the decoded path with
// exactly the route's pattern taken off the front.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/protocol/url.h"
#include "http/routing/route_path.h"
#include "http/routing/router.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view path(reinterpret_cast<const char*>(data), size);
  std::string cleaned = cleanRoutePath(path);
  if (cleaned.empty() || cleaned.front() != '/') std::abort();
  if (cleanRoutePath(cleaned) != cleaned) std::abort();
  // Routing skips cleaning for paths this calls clean: it must agree with cleaning exactly.
  if (isCleanRoutePath(path) != (cleaned == path) || !isCleanRoutePath(cleaned)) std::abort();
  if (cleaned.find("//") != std::string::npos) std::abort();
  // Only a path that ends in "/" keeps one.
  if (cleaned.size() > 1 && cleaned.back() == '/' && path.back() != '/') std::abort();

  static const std::vector<std::string> patterns = {"/v1/boot/", "/netinstall/", "/"};
  for (const std::string& pattern : patterns) {
    bool equals = patternEquals(pattern, cleaned);
    if (equals && !patternCovers(pattern, cleaned)) std::abort();
  }

  // A clean path under the catch-all "/" is routed as it stands, never redirected.
  const RouteDecision d = decideRoute(patterns, false, cleaned, "");
  if (d.kind == RouteDecision::Kind::Redirect) std::abort();
  if (d.kind == RouteDecision::Kind::Handle) {
    const std::optional<std::string> decoded = percentDecode(cleaned);
    if (!decoded || *decoded != patterns[d.route] + std::string(d.below())) std::abort();
  }
  return 0;
}

/*
 * Wraps a one-route router in a handler whose shared pointer keeps that router alive.
 */
#include "support/single_route.h"

#include <memory>
#include <utility>

Handler singleRoute(std::string pattern, RouteHandler handler) {
  auto router = std::make_shared<Router>();
  router->handle(std::move(pattern), std::move(handler));
  return [router](Answer& w, const Request& r) { router->route(w, r); };
}

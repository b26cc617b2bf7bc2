// One handler mounted the way the service mounts it: behind a router that holds its route alone,
// so requests reach it cleaned and matched as in production.
#pragma once

#include <string>

#include "http/routing/router.h"

Handler singleRoute(std::string pattern, RouteHandler handler);

// A static file tree served under a URL prefix: canonical-form redirects, index pages,
// directory listings and file contents, all read afresh from the file system per request.
#pragma once

#include <string>

#include "http/routing/router.h"

// Served behind the route `prefix` (which begins and ends with "/"), which the path as sent must
// spell literally; `root` is the directory served, used as configured (not resolved).
RouteHandler treeHandler(std::string prefix, std::string root);

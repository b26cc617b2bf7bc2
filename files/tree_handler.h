// A static file tree served under a URL prefix: canonical-form redirects, index pages,
// directory listings and file contents, all read afresh from the file system per request.
#pragma once

#include <string>

#include "http/answer.h"

// `prefix` begins and ends with "/" and is taken off the request path; `root` is the directory
// served, used as configured (not resolved).
Handler treeHandler(std::string prefix, std::string root);

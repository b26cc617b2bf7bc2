// What a failed open or status query of a tree path means for the client.
#pragma once

#include <string_view>

enum class LookupFailure {
  Missing,     // 404 "404 page not found"
  Forbidden,   // 403 "403 Forbidden"
  Unexpected,  // 500 "500 Internal Server Error"
};

// Classes an open(2) failure. A path that is missing, forbidden, or cannot be opened as a file (a
// socket) is classed by the error number alone. Other errors are looked into by walking the
// path's proper prefixes from the top: one that exists but is not a directory (a path through a
// regular file) makes the path missing. Any other failure is unexpected, also where the whole
// path names a file (the open may have failed for want of descriptors).
LookupFailure classifyOpenFailure(int err, std::string_view filePath);

// Classes an fstat(2) failure by its error number alone.
LookupFailure classifyStatFailure(int err);

// Request paths inside a static tree: the tree path, its last element, and the relative
// targets of the canonical-form redirects.
#pragma once

#include <string>
#include <string_view>

// The path left after the tree's prefix, with "/" in front where it lacks one. The Into form
// writes into `out`, which keeps its room (for a buffer used again and again).
std::string treePathOf(std::string_view remainder);
void treePathInto(std::string& out, std::string_view remainder);

// The text after the last "/" once trailing "/" are gone; "." for an empty path, "/" for one
// made only of "/".
std::string_view lastElement(std::string_view path);

// Target for a directory asked for without its trailing "/": "name/", or "./name/" when the
// name holds ":" and would otherwise read as a URL scheme.
std::string directoryRedirectTarget(std::string_view treePath);

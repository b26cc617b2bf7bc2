// Lexical path cleaning: runs of "/" collapse, "." elements drop, ".." removes the element
// before it (and is dropped at the root of an absolute path), a trailing "/" goes, and an empty
// result becomes ".". No symbolic link is resolved.
#pragma once

#include <string>
#include <string_view>

std::string cleanPath(std::string_view path);

// The *Into forms write into `out`, which keeps its room (for a buffer used again and again) and
// must not view the pieces.
void cleanPathInto(std::string& out, std::string_view path);

// The pieces joined with "/" and cleaned; empty pieces are left out.
std::string joinPath(std::string_view a, std::string_view b);
void joinPathInto(std::string& out, std::string_view a, std::string_view b);

// Whether the cleaned path `path` lies below the cleaned directory `root`. Both are cleaned the
// same way, so "." (the working directory) holds every relative path that does not climb out.
bool liesBelow(std::string_view root, std::string_view path);

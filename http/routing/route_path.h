// The paths that routing works on: the cleaning of a request path before it is matched, and the
// segment-wise comparison of a path with a route pattern. Paths here are still percent-encoded.
#pragma once

#include <string>
#include <string_view>

// The path to route: "/" for an empty path, a "/" put in front if missing, then runs of "/"
// collapsed, "." elements dropped and ".." elements removed with the element before them (and
// at the start). A trailing "/" of the input stays, once. Escaped dots ("%2e") are left alone.
std::string cleanRoutePath(std::string_view sentPath);

// Whether cleanRoutePath would return `sentPath` unchanged: rooted, without "//" and without a
// "." or ".." element. Most paths are, and need no cleaned copy.
bool isCleanRoutePath(std::string_view sentPath);

// Where the part of `path` below `pattern` begins: the offset just past the "/" that closes the
// pattern's last segment, or npos when `path` does not lie in the pattern's subtree (as
// patternCovers below).
size_t patternEnd(std::string_view pattern, std::string_view path);

// Whether `path` lies in the subtree of `pattern` ("/v1/boot/" covers /v1/boot/ and /v1/boot/a,
// not /v1/boot or /v1/bootx). Each path segment is percent-decoded on its own before it is
// compared; a segment that does not decode matches nothing.
bool patternCovers(std::string_view pattern, std::string_view path);

// Whether `path` is, segment by segment (decoded as above), exactly `pattern`.
bool patternEquals(std::string_view pattern, std::string_view path);

/*
 * Cleans request paths and compares them with route patterns. patternEnd does the matching, and
 * patternCovers and patternEquals only interpret the offset it returns. Splitting at "/" comes
 * before percent-decoding, so an escaped slash never creates a segment boundary.
 */
#include "http/routing/route_path.h"

#include "base/path_clean.h"
#include "http/protocol/url.h"

std::string cleanRoutePath(std::string_view sentPath) {
  if (sentPath.empty()) return "/";
  std::string rooted;
  if (sentPath.front() != '/') {
    rooted.reserve(sentPath.size() + 1);
    rooted.push_back('/');
    rooted.append(sentPath);
    // The view now points into `rooted`, which is why that string is declared outside the block.
    sentPath = rooted;
  }
  // A rooted path never cleans to "." and never keeps a "..".
  std::string cleaned = cleanPath(sentPath);
  // Puts back the closing slash: "/a/b/../" cleans to "/a" and becomes "/a/". The root already
  // ends in one and would turn into "//".
  if (sentPath.back() == '/' && cleaned != "/") cleaned.push_back('/');
  return cleaned;
}

bool isCleanRoutePath(std::string_view sentPath) {
  if (sentPath.empty() || sentPath.front() != '/') return false;
  size_t i = 1;
  while (i < sentPath.size()) {
    size_t end = sentPath.find('/', i);
    if (end == std::string_view::npos) end = sentPath.size();
    const std::string_view elem = sentPath.substr(i, end - i);
    // An empty element is a "//"; only the last one, after a trailing "/", is clean.
    if (elem.empty() || elem == "." || elem == "..") return false;
    // For "/a/" this gives 3, the size, so the loop ends without seeing an empty element; "/a//"
    // has one more round and fails.
    i = end + 1;
  }
  return true;
}

namespace {
bool segmentEquals(std::string_view patternSegment, std::string_view pathSegment) {
  if (pathSegment.find('%') == std::string_view::npos) return patternSegment == pathSegment;
  std::optional<std::string> decoded = percentDecode(pathSegment);
  return decoded && *decoded == patternSegment;
}
}  // namespace

// Walks the segments of `pattern` against the front of `path`, one segment at a time.
size_t patternEnd(std::string_view pattern, std::string_view path) {
  if (pattern.size() < 1 || pattern.front() != '/' || pattern.back() != '/')
    return std::string_view::npos;
  if (path.empty() || path.front() != '/') return std::string_view::npos;
  std::string_view rest = pattern.substr(1, pattern.size() - 1);  // "v1/boot/"
  size_t at = 1;
  while (!rest.empty()) {
    size_t patternSlash = rest.find('/');
    std::string_view want = rest.substr(0, patternSlash);
    rest.remove_prefix(patternSlash + 1);
    size_t pathSlash = path.find('/', at);
    // Each pattern segment needs a closing "/" in the path too, so "/v1/boot" is not under
    // "/v1/boot/".
    if (pathSlash == std::string_view::npos) return std::string_view::npos;
    if (!segmentEquals(want, path.substr(at, pathSlash - at))) return std::string_view::npos;
    at = pathSlash + 1;
  }
  // For "/v1/boot/" against "/v1/boot/aa", `at` goes from 1 to 4 to 9, where "aa" starts. The
  // pattern "/" gives 1.
  return at;
}

bool patternCovers(std::string_view pattern, std::string_view path) {
  return patternEnd(pattern, path) != std::string_view::npos;
}

bool patternEquals(std::string_view pattern, std::string_view path) {
  return patternEnd(pattern, path) == path.size();
}

#include "base/path_clean.h"

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  // Elements are written as they come, and a ".." takes back the last one written: no list of
  // elements is kept.
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  const size_t first = out.size();  // where the first element begins
  size_t floor = first;             // the leading ".." of a relative path before it must stay
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view elem = path.substr(i, end - i);
    i = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (out.size() > floor) {
        const size_t slash = out.rfind('/');
        out.resize(slash == std::string::npos || slash < first ? first : slash);
      } else if (!rooted) {
        if (out.size() > first) out.push_back('/');
        out.append("..");
        floor = out.size();
      }
      continue;
    }
    if (out.size() > first) out.push_back('/');
    out.append(elem);
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  std::string joined;
  joined.reserve(a.size() + b.size() + 1);
  joined.append(a);
  if (!a.empty() && !b.empty()) joined.push_back('/');
  joined.append(b);
  return cleanPath(joined);
}

#include "base/path_clean.h"

#include <vector>

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t dotdotFloor = 0;  // leading ".." of a relative path that must stay
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view elem = path.substr(i, end - i);
    i = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (parts.size() > dotdotFloor) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        dotdotFloor = parts.size();
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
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

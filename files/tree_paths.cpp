/*
 * Plain text work on request paths: it roots what is left of a path at "/", and builds relative
 * redirect targets from a path's last element.
 */
#include "files/tree_paths.h"

std::string treePathOf(std::string_view remainder) {
  std::string path;
  treePathInto(path, remainder);
  return path;
}

void treePathInto(std::string& out, std::string_view remainder) {
  out.clear();
  out.reserve(remainder.size() + 1);
  // An empty remainder becomes "/"; "/a" stays as it is.
  if (remainder.empty() || remainder.front() != '/') out.push_back('/');
  out.append(remainder);
}

std::string_view lastElement(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string directoryRedirectTarget(std::string_view treePath) {
  std::string_view name = lastElement(treePath);
  std::string target;
  target.reserve(name.size() + 3);
  // "c:d" becomes "./c:d/", while "sub" becomes "sub/".
  if (name.find(':') != std::string_view::npos) target += "./";
  target.append(name);
  target.push_back('/');
  return target;
}

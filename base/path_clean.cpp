#include "base/path_clean.h"

namespace {
// Writes the elements of one or more pieces as they come, and a ".." takes back the last one
// written: no list of elements is kept, and joined pieces are never copied together first.
class CleanWriter {
 public:
  // Writes into `out`, which it empties first and keeps the room of.
  CleanWriter(std::string& out, bool rooted, size_t room) : out_(out), rooted_(rooted) {
    out_.clear();
    out_.reserve(room);
    if (rooted) out_.push_back('/');
    first_ = floor_ = out_.size();
  }

  void add(std::string_view path) {
    size_t i = 0;
    while (i < path.size()) {
      size_t end = path.find('/', i);
      if (end == std::string_view::npos) end = path.size();
      addElement(path.substr(i, end - i));
      i = end + 1;
    }
  }

  void finish() {
    if (out_.empty()) out_.push_back('.');
  }

 private:
  void addElement(std::string_view elem) {
    if (elem.empty() || elem == ".") return;
    if (elem == "..") {
      if (out_.size() > floor_) {
        const size_t slash = out_.rfind('/');
        out_.resize(slash == std::string::npos || slash < first_ ? first_ : slash);
      } else if (!rooted_) {
        if (out_.size() > first_) out_.push_back('/');
        out_.append("..");
        floor_ = out_.size();
      }
      return;
    }
    if (out_.size() > first_) out_.push_back('/');
    out_.append(elem);
  }

  std::string& out_;
  bool rooted_;
  size_t first_;  // where the first element begins
  size_t floor_;  // the leading ".." of a relative path before it must stay
};
}  // namespace

void cleanPathInto(std::string& out, std::string_view path) {
  if (path.empty()) {
    out.assign(1, '.');
    return;
  }
  CleanWriter writer(out, path.front() == '/', path.size());
  writer.add(path);
  writer.finish();
}

std::string cleanPath(std::string_view path) {
  std::string out;
  cleanPathInto(out, path);
  return out;
}

void joinPathInto(std::string& out, std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) {
    out.clear();
    return;
  }
  // The pieces' elements are those of a + "/" + b.
  CleanWriter writer(out, (a.empty() ? b : a).front() == '/', a.size() + b.size() + 1);
  writer.add(a);
  writer.add(b);
  writer.finish();
}

std::string joinPath(std::string_view a, std::string_view b) {
  std::string out;
  joinPathInto(out, a, b);
  return out;
}

bool liesBelow(std::string_view root, std::string_view path) {
  if (root == ".") return path != ".." && !path.starts_with("../") && !path.starts_with('/');
  if (root == "/") return path.size() > 1 && path.front() == '/';
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

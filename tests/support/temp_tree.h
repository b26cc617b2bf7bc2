// A scratch directory tree for file-system fixtures, removed with everything in it when the
// object goes away.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

class TempTree {
 public:
  TempTree() {
    char tmpl[] = "/tmp/treeXXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& path() const { return root_; }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }

  // A directory with its parents.
  std::string dir(const std::string& rel) const {
    std::filesystem::create_directories(path(rel));
    return path(rel);
  }
  // A regular file with its parent directories.
  std::string file(const std::string& rel, const std::string& content = "") const {
    std::filesystem::path p = path(rel);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  // A symbolic link at `rel` holding `target` as given (relative targets stay relative).
  std::string link(const std::string& target, const std::string& rel) const {
    std::filesystem::path p = path(rel);
    std::filesystem::create_directories(p.parent_path());
    if (::symlink(target.c_str(), p.c_str()) != 0) throw std::runtime_error("symlink failed");
    return p.string();
  }

 private:
  std::string root_;
};

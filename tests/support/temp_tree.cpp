/*
 * Builds fixtures below a fresh directory in the system's temporary area. Names are joined to the
 * root by plain concatenation, and directories and files get their modification time as the last
 * step, because creating or filling them would change it.
 */
#include "support/temp_tree.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

TempTree::TempTree() {
  std::string tmpl = (fs::temp_directory_path() / "treeXXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so the buffer must be writable and holds
  // the root afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  // Readable by anyone, as served trees are; tests that need a closed directory close it.
  ::chmod(root_.c_str(), 0755);
}

TempTree::~TempTree() {
  // The error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

std::string TempTree::path(std::string_view relative) const {
  std::string p = root_;
  p += '/';
  p += relative;
  return p;
}

std::string TempTree::dir(std::string_view relative, time_t mtime) const {
  const std::string p = path(relative);
  fs::create_directories(p);
  touch(relative, mtime);
  return p;
}

std::string TempTree::file(std::string_view relative, std::string_view content,
                           time_t mtime) const {
  const std::string p = path(relative);
  fs::create_directories(fs::path(p).parent_path());
  {
    // The inner scope closes the stream before touch(); bytes flushed later would move the
    // modification time again.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot create " + p);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  touch(relative, mtime);
  return p;
}

std::string TempTree::link(std::string_view target, std::string_view relative) const {
  const std::string p = path(relative);
  fs::create_directories(fs::path(p).parent_path());
  if (::symlink(std::string(target).c_str(), p.c_str()) != 0)
    throw std::runtime_error("cannot symlink " + p);
  return p;
}

void TempTree::touch(std::string_view relative, time_t mtime) const {
  timespec times[2] = {{mtime, 0}, {mtime, 0}};
  if (::utimensat(AT_FDCWD, path(relative).c_str(), times, 0) != 0)
    throw std::runtime_error("cannot set the time of " + path(relative));
}

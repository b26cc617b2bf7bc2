/*
 * Builds a scratch directory under /tmp whose entries carry chosen modification times, and removes
 * it on destruction. Paths are given relative to that directory, and parents must exist before
 * what goes in them. file and dir finish by calling touch; link sets no time.
 */
#include "support/fixture_tree.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/test_server.h"

FixtureTree::FixtureTree() {
  // mkdtemp replaces the X's in place, so this must be a writable array.
  char tmpl[] = "/tmp/treeXXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  // mkdtemp creates the directory with mode 0700; the chmod lets other users read it too.
  base_ = tmpl;
  ::chmod(base_.c_str(), 0755);
}

FixtureTree::~FixtureTree() {
  // With an error code remove_all reports failure instead of throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(base_, ec);
}

std::string FixtureTree::path(std::string_view relative) const {
  std::string p = base_;
  p += '/';
  p += relative;
  return p;
}

void FixtureTree::file(std::string_view relative, std::string_view content, time_t mtime) {
  {
    std::ofstream out(path(relative), std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot create " + path(relative));
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  // The stream is closed by the end of its block; a later flush would overwrite the time set here.
  touch(relative, mtime);
}

void FixtureTree::dir(std::string_view relative, time_t mtime) {
  if (::mkdir(path(relative).c_str(), 0755) != 0)
    throw std::runtime_error("cannot mkdir " + path(relative));
  touch(relative, mtime);
}

// The target is stored as given and need not exist.
void FixtureTree::link(std::string_view relative, std::string_view target) {
  if (::symlink(std::string(target).c_str(), path(relative).c_str()) != 0)
    throw std::runtime_error("cannot symlink " + path(relative));
}

void FixtureTree::touch(std::string_view relative, time_t mtime) {
  // Access and modification time are both set, with zero nanoseconds.
  timespec times[2] = {{mtime, 0}, {mtime, 0}};
  if (::utimensat(AT_FDCWD, path(relative).c_str(), times, 0) != 0)
    throw std::runtime_error("cannot set the time of " + path(relative));
}

std::string askServer(int port, std::string_view method, std::string_view target,
                      std::string_view extraFields) {
  std::string req;
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: x\r\n");
  req.append(extraFields).append("\r\n");
  return maskDate(::exchange(port, req));
}

// A scratch directory tree for file-system fixtures: files, directories and links, files and
// directories with a fixed modification time, all removed with the tree when the object goes
// away.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

class TempTree {
 public:
  // Sun, 06 Nov 1994 08:49:37 GMT: every file and directory made here gets it by default.
  static constexpr time_t kMtime = 784111777;

  TempTree();
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& path() const { return root_; }
  std::string path(std::string_view relative) const;

  // Each makes missing parent directories and returns the full path of what it made.
  std::string dir(std::string_view relative, time_t mtime = kMtime) const;
  std::string file(std::string_view relative, std::string_view content = "",
                   time_t mtime = kMtime) const;
  // A symbolic link at `relative` holding `target` as given (relative targets stay relative).
  std::string link(std::string_view target, std::string_view relative) const;

  // Sets the modification time again (a directory's changes as entries are added).
  void touch(std::string_view relative, time_t mtime = kMtime) const;

 private:
  std::string root_;
};

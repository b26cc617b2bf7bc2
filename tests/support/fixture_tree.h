// A scratch directory for file-serving tests: files, directories and links with fixed
// modification times, removed with everything in it on destruction.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

class FixtureTree {
 public:
  // Sun, 06 Nov 1994 08:49:37 GMT: every file and directory made here gets it by default.
  static constexpr time_t kMtime = 784111777;

  FixtureTree();
  ~FixtureTree();
  FixtureTree(const FixtureTree&) = delete;
  FixtureTree& operator=(const FixtureTree&) = delete;

  const std::string& base() const { return base_; }
  std::string path(std::string_view relative) const;

  void file(std::string_view relative, std::string_view content, time_t mtime = kMtime);
  void dir(std::string_view relative, time_t mtime = kMtime);
  void link(std::string_view relative, std::string_view target);
  // Sets the modification time again (a directory's changes as entries are added).
  void touch(std::string_view relative, time_t mtime = kMtime);

 private:
  std::string base_;
};

// One request on a fresh connection with "Host" added after the request line; the answer with
// its "Date" masked.
std::string askServer(int port, std::string_view method, std::string_view target,
                      std::string_view extraFields = "");

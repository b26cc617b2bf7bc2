// Regular files kept open across requests. An open descriptor is handed out again only while a
// stat of its path shows the same file unchanged: same device, inode, size, modification time
// and change time (and mode and owner). So a file that is replaced, rewritten, re-permissioned or
// removed is seen at once, and a small file asked for often costs one stat instead of an open, a
// stat and a close.
//
// A small file whose change time lies a while back also has its bytes kept, so it costs the stat
// alone. Bytes are only taken from a file that has settled: any later change of the file sets its
// change time to a later tick, which the stat shows, whereas a change within the tick of the
// bytes read could not be told apart. (Change times come from the clock of the machine that
// changes the file, which for a network file system is the server's: one running over a second
// behind ours could defeat this.)
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/descriptor.h"

class OpenFileCache {
 public:
  struct Limits {
    size_t files = 0;          // descriptors kept open
    size_t bytes = 0;          // file bytes kept, over all files
    size_t bytesPerFile = 0;   // the largest file whose bytes are kept
    time_t settleSeconds = 1;  // how long a file's change time must lie back
  };
  struct Kept {
    std::shared_ptr<const Descriptor> file;
    std::shared_ptr<const std::string> bytes;  // the whole file, when kept
  };

  explicit OpenFileCache(size_t capacity) : OpenFileCache(Limits{capacity, 0, 0, 1}) {}
  explicit OpenFileCache(const Limits& limits) : limits_(limits) {}

  // The file kept open for `path`, if its stat still matches; one stat call either way. A file
  // that has settled gets its bytes kept on the way (read once, checked unchanged after).
  Kept find(const std::string& path, struct stat& st);
  // Keeps a regular file opened for `path` (with the stat of the open descriptor).
  void keep(const std::string& path, std::shared_ptr<const Descriptor> file, const struct stat& st);
  size_t size() const;
  size_t bytesKept() const;

 private:
  struct Entry {
    std::shared_ptr<const Descriptor> file;
    struct stat st;
    std::shared_ptr<const std::string> bytes;
  };
  bool worthReading(const Entry& entry) const;
  void keepBytes(const std::string& path, const struct stat& st,
                 std::shared_ptr<const std::string> bytes);
  void erase(std::unordered_map<std::string, Entry>::iterator it);

  Limits limits_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  size_t bytesKept_ = 0;
};

// The service's cache: room for a share of the process's descriptor limit.
OpenFileCache& openFiles();

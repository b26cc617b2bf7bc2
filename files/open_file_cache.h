// Regular files kept open across requests. An open descriptor is handed out again only while a
// stat of its path shows the same file unchanged: same device, inode, size, modification time
// and change time (and mode and owner). So a file that is replaced, rewritten, re-permissioned or
// removed is seen at once, and a small file asked for often costs one stat instead of an open, a
// stat and a close.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/descriptor.h"

class OpenFileCache {
 public:
  explicit OpenFileCache(size_t capacity) : capacity_(capacity) {}

  // The file kept open for `path`, if its stat still matches; one stat call either way.
  std::shared_ptr<const Descriptor> find(const std::string& path, struct stat& st);
  // Keeps a regular file opened for `path` (with the stat of the open descriptor).
  void keep(const std::string& path, std::shared_ptr<const Descriptor> file, const struct stat& st);
  size_t size() const;

 private:
  struct Entry {
    std::shared_ptr<const Descriptor> file;
    struct stat st;
  };
  size_t capacity_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

// The service's cache: room for a share of the process's descriptor limit.
OpenFileCache& openFiles();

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
//
// Each event loop keeps a cache of its own (see openFiles()), so looking a file up takes no lock
// that other loops contend for; the loops of the service share one budget of descriptors and
// kept bytes, and one descriptor for each file however many of them keep it. When a cache is
// full, the file asked for least recently is let go. A descriptor is shared, not copied: an
// answer still sending from a file keeps it open after the cache let it go.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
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
  // What several caches share: their limits, counting what they keep in all, and one open
  // descriptor for each file (by device and inode) that any of them keeps.
  struct Shared {
    std::atomic<size_t> files{0};
    std::atomic<size_t> bytes{0};
    // The descriptor kept for `file` when one is open already, else `file`, which is noted.
    std::shared_ptr<const Descriptor> oneDescriptor(std::shared_ptr<const Descriptor> file,
                                                    const struct stat& st);

   private:
    struct Identity {
      dev_t device;
      ino_t inode;
      bool operator==(const Identity&) const = default;
    };
    struct IdentityHash {
      size_t operator()(const Identity& id) const {
        return std::hash<ino_t>()(id.inode) * 31 + std::hash<dev_t>()(id.device);
      }
    };
    std::mutex mutex_;
    std::unordered_map<Identity, std::weak_ptr<const Descriptor>, IdentityHash> open_;
    size_t sweepAt_ = 64;  // entries of files closed meanwhile are dropped past this many
  };
  struct Kept {
    std::shared_ptr<const Descriptor> file;
    std::shared_ptr<const std::string> bytes;  // the whole file, when kept
  };

  explicit OpenFileCache(size_t capacity) : OpenFileCache(Limits{capacity, 0, 0, 1}) {}
  // With `shared` (outliving the cache), the limits hold for all caches that share it.
  explicit OpenFileCache(const Limits& limits, Shared* shared = nullptr);
  ~OpenFileCache();
  OpenFileCache(const OpenFileCache&) = delete;
  OpenFileCache& operator=(const OpenFileCache&) = delete;

  // The file kept open for `path`, if its stat still matches; one stat call either way. A file
  // that has settled gets its bytes kept on the way (read once, checked unchanged after).
  Kept find(const std::string& path, struct stat& st);
  // Keeps a regular file opened for `path` (with the stat of the open descriptor).
  void keep(const std::string& path, std::shared_ptr<const Descriptor> file, const struct stat& st);
  // Files kept by this cache.
  size_t size() const;
  // Bytes kept, by all the caches that share this one's limits.
  size_t bytesKept() const;

 private:
  struct Entry {
    std::string path;
    std::shared_ptr<const Descriptor> file;
    struct stat st;
    std::shared_ptr<const std::string> bytes;
  };
  using Order = std::list<Entry>;  // most recently asked for first
  struct PathHash {
    using is_transparent = void;
    size_t operator()(std::string_view path) const { return std::hash<std::string_view>()(path); }
  };

  bool worthReading(const Entry& entry) const;
  void keepBytes(const std::string& path, const struct stat& st,
                 std::shared_ptr<const std::string> bytes);
  // Makes room for one more file; false when there is none to be had.
  bool roomForOne();
  void erase(Order::iterator it);

  Limits limits_;
  Shared own_;
  Shared& shared_;
  // Nearly always taken by the loop's own thread alone; a handler taken over may still use the
  // cache while the loop's next thread does.
  mutable std::mutex mutex_;
  Order order_;
  // Keys view the paths of order_'s entries.
  std::unordered_map<std::string_view, Order::iterator, PathHash, std::equal_to<>> byPath_;
};

// The cache of the loop this thread runs (or, on a thread that runs none, one of its own for the
// process): room for a share of the process's descriptor limit, over all loops.
OpenFileCache& openFiles();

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
// kept bytes, and one descriptor and one copy of the bytes for each file however many of them
// keep it. When a cache is full, the file asked for least recently is let go. A descriptor is
// shared, not copied: an answer still sending from a file keeps it open after the cache let it go.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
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
  // What several caches share: their limits, and one open descriptor and one copy of the bytes
  // of each file (by device and inode) that any of them keeps. The limits count each file once
  // however many caches keep it, so loops that all serve the same tree keep it all.
  struct Shared {
    std::atomic<size_t> files{0};  // files kept open
    std::atomic<size_t> bytes{0};  // file bytes kept

   private:
    friend class OpenFileCache;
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
    struct Noted {
      std::shared_ptr<const Descriptor> file;
      size_t keepers = 0;  // cache entries that keep `file`
      std::shared_ptr<const std::string> bytes;
      struct stat bytesStat;  // the file as it was when `bytes` were read
      size_t bytesKeepers = 0;
    };
    // The descriptor a cache entry keeps for the file of `st`: the one kept already, else
    // `file`, while the file limit leaves room for it; null when it does not.
    std::shared_ptr<const Descriptor> enter(const struct stat& st,
                                            std::shared_ptr<const Descriptor> file, size_t limit);
    // A cache entry of the file of `st` is let go, with the bytes it kept or without.
    void leave(const struct stat& st, bool withBytes);
    // One keeper of `kept`, the bytes of the file of `st`, lets them go (an entry that was to
    // take them and is gone).
    void dropBytes(const struct stat& st, const std::shared_ptr<const std::string>& kept);
    // Whether `kept` are still the bytes noted for the file of `st`.
    bool stillKept(const struct stat& st, const std::shared_ptr<const std::string>& kept);
    // The bytes of the file as `st` shows it, when kept already (then they count one keeper more).
    std::shared_ptr<const std::string> keptBytes(const struct stat& st);
    // `bytes`, read from the file as `st` shows it, kept for its entries: these or another
    // copy of the same bytes, or null when the byte limit or a copy of another state leaves no
    // room.
    std::shared_ptr<const std::string> keepBytes(const struct stat& st,
                                                 std::shared_ptr<const std::string> bytes,
                                                 size_t limit);

    void dropBytesOf(Noted& noted);  // with mutex_ held

    std::mutex mutex_;
    std::unordered_map<Identity, Noted, IdentityHash> noted_;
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

  // Small enough, and its change time lies far enough back.
  bool settled(const Entry& entry) const;
  // Whether bytes of a file of `st`'s size, counted anew, would pass the shared budget.
  bool beyondBudget(const struct stat& st) const;
  // The bytes of the file as `st` shows it, kept by another cache or read now; null when they
  // cannot be kept.
  std::shared_ptr<const std::string> bytesOf(int fd, const struct stat& st);
  void attachBytes(const std::string& path, const struct stat& st,
                   std::shared_ptr<const std::string> bytes);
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

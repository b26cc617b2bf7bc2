#include "files/open_file_cache.h"

#include <errno.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace {
// Times have the clock's coarse tick, so a change of mode or owner within the tick that kept the
// file is caught by comparing those too.
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mode == b.st_mode && a.st_uid == b.st_uid && a.st_gid == b.st_gid &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// All `size` bytes of the file, or nothing when it holds fewer now or cannot be read.
std::shared_ptr<const std::string> readWhole(int fd, size_t size) {
  auto bytes = std::make_shared<std::string>(size, '\0');
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, bytes->data() + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return nullptr;
    got += static_cast<size_t>(n);
  }
  return bytes;
}
}  // namespace

bool OpenFileCache::worthReading(const Entry& entry) const {
  const auto size = static_cast<size_t>(entry.st.st_size);
  if (size > limits_.bytesPerFile || bytesKept_ + size > limits_.bytes) return false;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const timespec& changed = entry.st.st_ctim;
  const time_t settledAt = changed.tv_sec + limits_.settleSeconds;
  return settledAt < now.tv_sec || (settledAt == now.tv_sec && changed.tv_nsec < now.tv_nsec);
}

OpenFileCache::Kept OpenFileCache::find(const std::string& path, struct stat& st) {
  if (limits_.files == 0) return {};
  const bool found = ::stat(path.c_str(), &st) == 0;
  std::shared_ptr<const Descriptor> file;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(path);
    if (it == entries_.end()) return {};
    const Entry& entry = it->second;
    if (!found || !S_ISREG(st.st_mode) || !sameFile(entry.st, st)) {
      erase(it);  // changed or gone: its old descriptor must not hold the file any longer
      return {};
    }
    if (entry.bytes || !worthReading(entry)) return {entry.file, entry.bytes};
    file = entry.file;
  }
  // Read without the lock; a change while reading shows in the stat after.
  auto bytes = readWhole(file->get(), static_cast<size_t>(st.st_size));
  struct stat after;
  if (!bytes || ::fstat(file->get(), &after) != 0 || !sameFile(after, st)) return {file, nullptr};
  keepBytes(path, st, bytes);
  return {std::move(file), std::move(bytes)};
}

void OpenFileCache::keepBytes(const std::string& path, const struct stat& st,
                              std::shared_ptr<const std::string> bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(path);
  if (it == entries_.end() || it->second.bytes || !sameFile(it->second.st, st)) return;
  if (bytesKept_ + bytes->size() > limits_.bytes) return;
  bytesKept_ += bytes->size();
  it->second.bytes = std::move(bytes);
}

void OpenFileCache::keep(const std::string& path, std::shared_ptr<const Descriptor> file,
                         const struct stat& st) {
  if (limits_.files == 0 || !S_ISREG(st.st_mode)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(path);
  if (it != entries_.end()) {
    erase(it);
  } else if (entries_.size() >= limits_.files) {
    // When full, some other file is let go: which one matters little next to the open it saves.
    erase(entries_.begin());
  }
  entries_.emplace(path, Entry{std::move(file), st, nullptr});
}

void OpenFileCache::erase(std::unordered_map<std::string, Entry>::iterator it) {
  if (it->second.bytes) bytesKept_ -= it->second.bytes->size();
  entries_.erase(it);
}

size_t OpenFileCache::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

size_t OpenFileCache::bytesKept() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytesKept_;
}

OpenFileCache& openFiles() {
  static OpenFileCache cache([] {
    OpenFileCache::Limits limits;
    // One descriptor in sixteen of the process's limit, at most 1,024: connections come first.
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0)
      limits.files = static_cast<size_t>(std::min<rlim_t>(lim.rlim_cur / 16, 1024));
    // Kickstarts, tree info and repository metadata: small files asked for by every machine.
    limits.bytes = size_t{8} << 20;
    limits.bytesPerFile = size_t{16} << 10;
    limits.settleSeconds = 1;
    return limits;
  }());
  return cache;
}

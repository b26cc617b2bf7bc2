#include "files/open_file_cache.h"

#include <sys/resource.h>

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
}  // namespace

std::shared_ptr<const Descriptor> OpenFileCache::find(const std::string& path, struct stat& st) {
  if (capacity_ == 0) return nullptr;
  const bool found = ::stat(path.c_str(), &st) == 0;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(path);
  if (it == entries_.end()) return nullptr;
  if (found && S_ISREG(st.st_mode) && sameFile(it->second.st, st)) return it->second.file;
  entries_.erase(it);  // changed or gone: its old descriptor must not hold the file any longer
  return nullptr;
}

void OpenFileCache::keep(const std::string& path, std::shared_ptr<const Descriptor> file,
                         const struct stat& st) {
  if (capacity_ == 0 || !S_ISREG(st.st_mode)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // When full, some other file is let go: which one matters little next to the open it saves.
  if (entries_.size() >= capacity_ && !entries_.count(path)) entries_.erase(entries_.begin());
  entries_.insert_or_assign(path, Entry{std::move(file), st});
}

size_t OpenFileCache::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

OpenFileCache& openFiles() {
  // One descriptor in sixteen of the process's limit, at most 1,024: connections come first.
  static OpenFileCache cache([] {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return size_t{0};
    return static_cast<size_t>(std::min<rlim_t>(lim.rlim_cur / 16, 1024));
  }());
  return cache;
}

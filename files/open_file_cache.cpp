#include "files/open_file_cache.h"

#include <errno.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "base/loop_local.h"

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

OpenFileCache::OpenFileCache(const Limits& limits, Shared* shared)
    : limits_(limits), shared_(shared ? *shared : own_) {}

OpenFileCache::~OpenFileCache() {
  while (!order_.empty()) erase(std::prev(order_.end()));
}

bool OpenFileCache::worthReading(const Entry& entry) const {
  const auto size = static_cast<size_t>(entry.st.st_size);
  if (size > limits_.bytesPerFile || shared_.bytes.load() + size > limits_.bytes) return false;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const timespec& changed = entry.st.st_ctim;
  const time_t settledAt = changed.tv_sec + limits_.settleSeconds;
  return settledAt < now.tv_sec || (settledAt == now.tv_sec && changed.tv_nsec < now.tv_nsec);
}

OpenFileCache::Kept OpenFileCache::find(const std::string& path, struct stat& st) {
  if (limits_.files == 0) return {};
  // The stat comes first, without the lock: on a network file system it may take a while.
  const bool found = ::stat(path.c_str(), &st) == 0;
  std::shared_ptr<const Descriptor> file;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = byPath_.find(std::string_view(path));
    if (it == byPath_.end()) return {};
    const Entry& entry = *it->second;
    if (!found || !S_ISREG(st.st_mode) || !sameFile(entry.st, st)) {
      erase(it->second);  // changed or gone: its old descriptor must not hold the file any longer
      return {};
    }
    order_.splice(order_.begin(), order_, it->second);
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
  auto it = byPath_.find(std::string_view(path));
  if (it == byPath_.end() || it->second->bytes || !sameFile(it->second->st, st)) return;
  // Taken from the budget at once, so caches reading at the same time cannot both overrun it.
  const size_t size = bytes->size();
  if (shared_.bytes.fetch_add(size) + size > limits_.bytes) {
    shared_.bytes.fetch_sub(size);
    return;
  }
  it->second->bytes = std::move(bytes);
}

void OpenFileCache::keep(const std::string& path, std::shared_ptr<const Descriptor> file,
                         const struct stat& st) {
  if (limits_.files == 0 || !S_ISREG(st.st_mode)) return;
  file = shared_.oneDescriptor(std::move(file), st);
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto it = byPath_.find(std::string_view(path)); it != byPath_.end()) erase(it->second);
  if (!roomForOne()) return;
  order_.push_front(Entry{path, std::move(file), st, nullptr});
  byPath_.emplace(order_.front().path, order_.begin());
  shared_.files.fetch_add(1);
}

std::shared_ptr<const Descriptor> OpenFileCache::Shared::oneDescriptor(
    std::shared_ptr<const Descriptor> file, const struct stat& st) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::weak_ptr<const Descriptor>& noted = open_[Identity{st.st_dev, st.st_ino}];
  if (auto kept = noted.lock()) return kept;
  noted = file;
  if (open_.size() > sweepAt_) {
    std::erase_if(open_, [](const auto& entry) { return entry.second.expired(); });
    sweepAt_ = std::max<size_t>(64, 2 * open_.size());
  }
  return file;
}

bool OpenFileCache::roomForOne() {
  // When full, the file asked for least recently is let go.
  while (shared_.files.load() >= limits_.files) {
    if (order_.empty()) return false;  // the other caches hold the whole budget
    erase(std::prev(order_.end()));
  }
  return true;
}

void OpenFileCache::erase(Order::iterator it) {
  if (it->bytes) shared_.bytes.fetch_sub(it->bytes->size());
  shared_.files.fetch_sub(1);
  byPath_.erase(std::string_view(it->path));
  order_.erase(it);
}

size_t OpenFileCache::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return order_.size();
}

size_t OpenFileCache::bytesKept() const {
  return shared_.bytes.load();
}

namespace {
OpenFileCache::Limits serviceLimits() {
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
}

// Never destroyed: loops may still keep files while the process exits.
OpenFileCache::Shared& serviceShared() {
  static auto* shared = new OpenFileCache::Shared();
  return *shared;
}
}  // namespace

OpenFileCache& openFiles() {
  if (LoopLocal* loop = currentLoopLocal()) {
    return loop->get<OpenFileCache>(
        [] { return std::make_shared<OpenFileCache>(serviceLimits(), &serviceShared()); });
  }
  static auto* outsideLoops = new OpenFileCache(serviceLimits(), &serviceShared());
  return *outsideLoops;
}

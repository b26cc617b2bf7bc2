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

bool OpenFileCache::beyondBudget(const struct stat& st) const {
  return shared_.bytes.load() + static_cast<size_t>(st.st_size) > limits_.bytes;
}

bool OpenFileCache::settled(const Entry& entry) const {
  if (static_cast<size_t>(entry.st.st_size) > limits_.bytesPerFile) return false;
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
    Entry& entry = *it->second;
    if (!found || !S_ISREG(st.st_mode) || !sameFile(entry.st, st)) {
      erase(it->second);  // changed or gone: its old descriptor must not hold the file any longer
      return {};
    }
    order_.splice(order_.begin(), order_, it->second);
    if (entry.bytes || !settled(entry)) return {entry.file, entry.bytes};
    file = entry.file;
  }
  auto bytes = bytesOf(file->get(), st);
  if (!bytes) return {file, nullptr};
  attachBytes(path, st, bytes);
  return {std::move(file), std::move(bytes)};
}

std::shared_ptr<const std::string> OpenFileCache::bytesOf(int fd, const struct stat& st) {
  // Bytes another loop keeps (or is about to attach) count in the budget already.
  if (auto kept = shared_.keptBytes(st)) return kept;
  // Beyond it: no room, or another loop has just counted this file's bytes.
  if (beyondBudget(st)) return shared_.keptBytes(st);
  // Read without any lock; a change while reading shows in the stat after.
  auto bytes = readWhole(fd, static_cast<size_t>(st.st_size));
  struct stat after;
  if (!bytes || ::fstat(fd, &after) != 0 || !sameFile(after, st)) return nullptr;
  return shared_.keepBytes(st, std::move(bytes), limits_.bytes);
}

void OpenFileCache::attachBytes(const std::string& path, const struct stat& st,
                                std::shared_ptr<const std::string> bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = byPath_.find(std::string_view(path));
  // The entry went or changed meanwhile: the share taken for it goes back.
  if (it == byPath_.end() || it->second->bytes || !sameFile(it->second->st, st) ||
      !shared_.stillKept(st, bytes)) {
    shared_.dropBytes(st, bytes);
    return;
  }
  it->second->bytes = std::move(bytes);
}

void OpenFileCache::keep(const std::string& path, std::shared_ptr<const Descriptor> file,
                         const struct stat& st) {
  if (limits_.files == 0 || !S_ISREG(st.st_mode)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto it = byPath_.find(std::string_view(path)); it != byPath_.end()) erase(it->second);
  while (order_.size() >= limits_.files) erase(std::prev(order_.end()));
  // When full, the file asked for least recently is let go, until the one kept by this or
  // another cache fits; none fits when the other caches hold the whole budget.
  std::shared_ptr<const Descriptor> kept;
  while (!(kept = shared_.enter(st, file, limits_.files))) {
    if (order_.empty()) return;
    erase(std::prev(order_.end()));
  }
  order_.push_front(Entry{path, std::move(kept), st, nullptr});
  byPath_.emplace(order_.front().path, order_.begin());
}

std::shared_ptr<const Descriptor> OpenFileCache::Shared::enter(
    const struct stat& st, std::shared_ptr<const Descriptor> file, size_t limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Identity id{st.st_dev, st.st_ino};
  auto it = noted_.find(id);
  if (it != noted_.end()) {
    ++it->second.keepers;
    return it->second.file;
  }
  if (!file || files.load() >= limit) return nullptr;
  Noted& noted = noted_[id];
  noted.file = std::move(file);
  noted.keepers = 1;
  files.fetch_add(1);
  return noted.file;
}

void OpenFileCache::Shared::leave(const struct stat& st, bool withBytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = noted_.find(Identity{st.st_dev, st.st_ino});
  if (it == noted_.end()) return;
  Noted& noted = it->second;
  if (withBytes) dropBytesOf(noted);
  if (--noted.keepers > 0) return;
  files.fetch_sub(1);
  // Bytes still counted here were taken for an entry about to get them, which finds none now.
  if (noted.bytes) bytes.fetch_sub(noted.bytes->size());
  noted_.erase(it);
}

void OpenFileCache::Shared::dropBytes(const struct stat& st,
                                      const std::shared_ptr<const std::string>& kept) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = noted_.find(Identity{st.st_dev, st.st_ino});
  if (it != noted_.end() && it->second.bytes == kept) dropBytesOf(it->second);
}

bool OpenFileCache::Shared::stillKept(const struct stat& st,
                                      const std::shared_ptr<const std::string>& kept) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = noted_.find(Identity{st.st_dev, st.st_ino});
  return it != noted_.end() && it->second.bytes == kept;
}

void OpenFileCache::Shared::dropBytesOf(Noted& noted) {
  if (noted.bytesKeepers == 0 || --noted.bytesKeepers > 0) return;
  bytes.fetch_sub(noted.bytes->size());
  noted.bytes.reset();
}

std::shared_ptr<const std::string> OpenFileCache::Shared::keptBytes(const struct stat& st) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = noted_.find(Identity{st.st_dev, st.st_ino});
  if (it == noted_.end() || !it->second.bytes || !sameFile(it->second.bytesStat, st))
    return nullptr;
  ++it->second.bytesKeepers;
  return it->second.bytes;
}

std::shared_ptr<const std::string> OpenFileCache::Shared::keepBytes(
    const struct stat& st, std::shared_ptr<const std::string> read, size_t limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = noted_.find(Identity{st.st_dev, st.st_ino});
  if (it == noted_.end()) return nullptr;  // no entry keeps the file any more
  Noted& noted = it->second;
  if (noted.bytes) {
    // Another cache kept them meanwhile; a copy of another state waits for its keepers to go.
    if (!sameFile(noted.bytesStat, st)) return nullptr;
    ++noted.bytesKeepers;
    return noted.bytes;
  }
  const size_t size = read->size();
  if (bytes.load() + size > limit) return nullptr;
  bytes.fetch_add(size);
  noted.bytes = std::move(read);
  noted.bytesStat = st;
  noted.bytesKeepers = 1;
  return noted.bytes;
}

void OpenFileCache::erase(Order::iterator it) {
  shared_.leave(it->st, it->bytes != nullptr);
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

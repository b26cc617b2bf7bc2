#include "base/atomic_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

#include "base/descriptor.h"
#include "base/directory.h"
#include "base/text.h"

namespace {
std::string_view folderOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? std::string_view("/") : path.substr(0, slash);
}

// A name no other writer picks: several instances may share the folder.
std::string temporaryPath(std::string_view path) {
  uint8_t random[8] = {};
  if (getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
    // No entropy yet (early boot): the time and the process still tell writers apart.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const uint64_t mixed =
        uint64_t(now.tv_nsec) ^ (uint64_t(now.tv_sec) << 20) ^ (uint64_t(getpid()) << 44);
    for (size_t i = 0; i < sizeof random; ++i) random[i] = static_cast<uint8_t>(mixed >> (8 * i));
  }
  const size_t slash = path.rfind('/');
  const size_t nameAt = slash == std::string_view::npos ? 0 : slash + 1;
  std::string out(path.substr(0, nameAt));
  out.append(".").append(path.substr(nameAt)).append(".");
  for (uint8_t b : random) out.append({kLowerHexDigits[b >> 4], kLowerHexDigits[b & 15]});
  out.append(kTemporarySuffix);
  return out;
}

bool isTemporaryName(std::string_view name) {
  return name.size() > 1 + 17 + kTemporarySuffix.size() && name.front() == '.' &&
         name.ends_with(kTemporarySuffix);
}

Error writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pathError("write", path, errno);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error syncFolder(std::string_view folder) {
  const std::string path(folder);
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return pathError("open", path, errno);
  if (::fsync(fd.get()) != 0) return pathError("fsync", path, errno);
  return {};
}

Error writeSynced(const std::string& temp, std::string_view bytes) {
  Descriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640));
  if (!fd) return pathError("open", temp, errno);
  if (Error err = writeAll(fd.get(), bytes, temp)) return err;
  if (::fsync(fd.get()) != 0) return pathError("fsync", temp, errno);
  return {};
}
}  // namespace

Error writeFileAtomically(const std::string& path, std::string_view bytes,
                          const std::function<void()>& beforeRename) {
  const std::string temp = temporaryPath(path);
  Error err = writeSynced(temp, bytes);
  if (!err) {
    if (beforeRename) beforeRename();
    if (::rename(temp.c_str(), path.c_str()) != 0) err = pathError("rename", temp, errno);
  }
  if (err) {
    ::unlink(temp.c_str());
    return err;
  }
  return syncFolder(folderOf(path));
}

Error makeFoldersBelow(std::string_view root, std::string_view path) {
  size_t at = root.size() + 1;
  for (;;) {
    const size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) return {};
    const std::string folder(path.substr(0, slash));
    if (::mkdir(folder.c_str(), 0750) == 0) {
      if (Error err = syncFolder(folderOf(folder))) return err;
    } else if (errno != EEXIST) {
      return pathError("mkdir", folder, errno);
    }
    at = slash + 1;
  }
}

Error removeTemporaryFiles(const std::string& root, std::vector<std::string>& removed) {
  std::vector<DirEntry> entries;
  if (Error err = listDirectory(root, entries)) return err;
  for (const DirEntry& e : entries) {
    const std::string path = root + "/" + e.name;
    if (e.kind == EntryKind::Directory) {
      if (Error err = removeTemporaryFiles(path, removed)) return err;
    } else if (isTemporaryName(e.name)) {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return pathError("unlink", path, errno);
      removed.push_back(path);
    }
  }
  return {};
}

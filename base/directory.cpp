#include "base/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "base/descriptor.h"

namespace {
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

EntryKind kindOfDirentType(unsigned char type) {
  switch (type) {
    case DT_DIR:
      return EntryKind::Directory;
    case DT_LNK:
      return EntryKind::Symlink;
    case DT_REG:
      return EntryKind::Regular;
    case DT_UNKNOWN:
      return EntryKind::Unknown;
    default:
      return EntryKind::Other;
  }
}

EntryKind kindOfMode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryKind::Directory;
  if (S_ISLNK(mode)) return EntryKind::Symlink;
  if (S_ISREG(mode)) return EntryKind::Regular;
  return EntryKind::Other;
}

// Takes over `fd` (closed on every path) and reads the stream from its start.
Error readStream(int fd, std::string_view dirPath, std::vector<DirEntry>& out) {
  Descriptor owned(fd);
  DirStream dir(::fdopendir(owned.get()));
  if (!dir) return pathError("readdirent", dirPath, errno);
  owned.release();  // the stream closes it now
  ::rewinddir(dir.get());
  const int streamFd = ::dirfd(dir.get());
  DirReadOps ops;
  ops.next = [&dir](DirEntry& entry, bool& atEnd) {
    errno = 0;  // readdir signals failure only through errno
    const dirent* d = ::readdir(dir.get());
    if (d == nullptr) {
      if (errno != 0) return errno;
      atEnd = true;
      return 0;
    }
    entry.name = d->d_name;
    entry.kind = kindOfDirentType(d->d_type);
    return 0;
  };
  // Some file systems do not fill in the kind; ask without following a link.
  ops.kindOf = [streamFd](const std::string& name, EntryKind& kind) {
    struct stat st {};
    if (::fstatat(streamFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    kind = kindOfMode(st.st_mode);
    return 0;
  };
  return collectEntries(dirPath, ops, out);
}
}  // namespace

Error collectEntries(std::string_view dirPath, const DirReadOps& ops, std::vector<DirEntry>& out) {
  out.clear();
  std::vector<DirEntry> entries;
  for (;;) {
    DirEntry entry;
    bool atEnd = false;
    if (int err = ops.next(entry, atEnd)) return pathError("readdirent", dirPath, err);
    if (atEnd) break;
    if (entry.name == "." || entry.name == "..") continue;
    if (entry.kind == EntryKind::Unknown) {
      if (int err = ops.kindOf(entry.name, entry.kind)) {
        if (err == ENOENT) continue;  // removed since the read: not part of the tree any more
        std::string path;
        path.reserve(dirPath.size() + 1 + entry.name.size());
        path.append(dirPath).append("/").append(entry.name);
        return pathError("lstat", path, err);
      }
    }
    entries.push_back(std::move(entry));
  }
  sortByName(entries);
  out = std::move(entries);
  return Error();
}

Error readDirectory(int dirFd, std::string_view dirPath, std::vector<DirEntry>& out) {
  out.clear();
  // The stream owns a descriptor of its own, so the caller's stays open and is closed once.
  const int own = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return pathError("readdirent", dirPath, errno);
  return readStream(own, dirPath, out);
}

Error listDirectory(const std::string& path, std::vector<DirEntry>& out) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return pathError("open", path, errno);
  return readStream(fd, path, out);
}

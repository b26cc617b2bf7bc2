#include "boot/os_discovery.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/log.h"
#include "base/path_clean.h"

namespace {
struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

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

bool byteOrder(const DirEntry& a, const DirEntry& b) {
  // std::string compares as unsigned char; a prefix sorts first.
  return a.name < b.name;
}
}  // namespace

Error collectEntries(std::string_view root, const DirReadOps& ops, std::vector<DirEntry>& out) {
  std::vector<DirEntry> entries;
  for (;;) {
    DirEntry entry;
    bool atEnd = false;
    if (int err = ops.next(entry, atEnd)) return pathError("readdirent", root, err);
    if (atEnd) break;
    if (entry.name == "." || entry.name == "..") continue;
    if (entry.kind == EntryKind::Unknown) {
      std::string path;
      path.reserve(root.size() + 1 + entry.name.size());
      path.append(root).append("/").append(entry.name);
      if (int err = ops.kindOf(path, entry.kind)) {
        if (err == ENOENT) continue;  // removed since the read: not part of the tree any more
        return pathError("lstat", path, err);
      }
    }
    entries.push_back(std::move(entry));
  }
  std::sort(entries.begin(), entries.end(), byteOrder);
  out = std::move(entries);
  return Error();
}

Error listDirectory(const std::string& root, std::vector<DirEntry>& out) {
  out.clear();
  DirHandle dir(opendir(root.c_str()));
  if (!dir) return pathError("open", root, errno);
  DirReadOps ops;
  ops.next = [&dir](DirEntry& entry, bool& atEnd) {
    errno = 0;  // readdir signals failure only through errno
    const dirent* d = readdir(dir.get());
    if (d == nullptr) {
      if (errno != 0) return errno;
      atEnd = true;
      return 0;
    }
    entry.name = d->d_name;
    entry.kind = kindOfDirentType(d->d_type);
    return 0;
  };
  ops.kindOf = [](const std::string& path, EntryKind& kind) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return errno;
    kind = kindOfMode(st.st_mode);
    return 0;
  };
  return collectEntries(root, ops, out);
}

std::vector<std::string> discoverOS(const std::string& netinstallDir) {
  std::vector<std::string> found;
  std::vector<DirEntry> entries;
  if (Error err = listDirectory(netinstallDir, entries)) {
    logf("Warning: cannot read netinstall dir %s: %v", netinstallDir, err);
    return found;
  }
  for (const DirEntry& entry : entries) {
    // A link to an OS tree is not offered: only real subdirectories count.
    if (entry.kind != EntryKind::Directory) continue;
    const std::string vmlinuz = joinPath(netinstallDir, entry.name + "/images/pxeboot/vmlinuz");
    struct stat st {};
    if (stat(vmlinuz.c_str(), &st) != 0) continue;
    found.push_back(entry.name);
    logf("Found OS: %s", entry.name);
  }
  if (found.empty()) logf("Warning: no OS directories found with images/pxeboot/vmlinuz");
  return found;
}

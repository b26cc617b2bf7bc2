/*
 * Lists the netinstall subdirectories that hold a kernel; an unreadable root is logged and gives
 * an empty list.
 */
#include "boot/os_discovery.h"

#include <sys/stat.h>

#include "base/directory.h"
#include "base/log.h"
#include "base/path_clean.h"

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
    // stat follows links, so a dangling vmlinuz link drops the entry.
    if (stat(vmlinuz.c_str(), &st) != 0) continue;
    // Nothing is sorted here: the order is the one listDirectory gave, and selectOS may take the
    // first entry.
    found.push_back(entry.name);
    logf("Found OS: %s", entry.name);
  }
  if (found.empty()) logf("Warning: no OS directories found with images/pxeboot/vmlinuz");
  return found;
}

// Discovery of the installable operating systems of the netinstall root, run once at start-up:
// every subdirectory that holds images/pxeboot/vmlinuz.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// An entry's own kind: a symbolic link is a link, whatever it points to.
enum class EntryKind { Directory, Symlink, Regular, Other, Unknown };

struct DirEntry {
  std::string name;
  EntryKind kind;
};

// The platform calls a listing needs, apart so that their failures can be produced in tests.
struct DirReadOps {
  // Next raw entry: returns 0 and sets `atEnd` at the end, or an errno on failure.
  std::function<int(DirEntry& entry, bool& atEnd)> next;
  // Kind of a path without following a link: 0, or an errno.
  std::function<int(const std::string& path, EntryKind& kind)> kindOf;
};

// Reads all entries through `ops`: drops "." and "..", asks kindOf for entries the read left
// Unknown (one that has vanished meanwhile is left out), and sorts by unsigned byte order.
// Failures read "readdirent <root>: ..." or "lstat <root>/<name>: ...".
Error collectEntries(std::string_view root, const DirReadOps& ops, std::vector<DirEntry>& out);

// The sorted listing of directory `root` (links at `root` itself followed). On failure `out`
// is left empty; an unopenable root reads "open <root>: ...".
Error listDirectory(const std::string& root, std::vector<DirEntry>& out);

// Names of the subdirectories of `netinstallDir` that hold images/pxeboot/vmlinuz (any kind of
// object, links followed), in byte order. Logs each one found, or why none was.
std::vector<std::string> discoverOS(const std::string& netinstallDir);

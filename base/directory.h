// Reading a directory's entries, each with its own kind, sorted by name.
#pragma once

#include <algorithm>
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

// By name, bytes compared as unsigned values; a prefix sorts first. Any entry type with a
// std::string `name` will do.
template <typename Entry>
void sortByName(std::vector<Entry>& entries) {
  // std::string compares through char_traits<char>, which orders bytes as unsigned char.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
}

// The platform calls a listing needs, apart so that their failures can be produced in tests.
struct DirReadOps {
  // Next raw entry: returns 0 and sets `atEnd` at the end, or an errno on failure.
  std::function<int(DirEntry& entry, bool& atEnd)> next;
  // Kind of the entry `name` of the directory, without following a link: 0, or an errno.
  std::function<int(const std::string& name, EntryKind& kind)> kindOf;
};

// Reads all entries through `ops`: drops "." and "..", asks kindOf for entries the read left
// Unknown (one that has vanished meanwhile is left out), and sorts them by name. On failure
// `out` is left empty; the texts read "readdirent <dir>: ..." or "lstat <dir>/<name>: ...".
Error collectEntries(std::string_view dirPath, const DirReadOps& ops, std::vector<DirEntry>& out);

// The sorted entries of the open directory `dirFd`, read from its start. The descriptor stays
// open and is the caller's; `dirPath` names the directory in error texts.
Error readDirectory(int dirFd, std::string_view dirPath, std::vector<DirEntry>& out);

// The sorted entries of the directory at `path` (links at `path` itself followed). An
// unopenable directory reads "open <path>: ...".
Error listDirectory(const std::string& path, std::vector<DirEntry>& out);

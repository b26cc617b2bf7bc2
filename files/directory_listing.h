// The HTML page that lists a directory, and reading the entries it lists.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct ListingEntry {
  std::string name;
  bool isDirectory = false;  // the entry's own kind: a symbolic link is never a directory
};

// Every entry but "." and "..", sorted by name. `dirPath` names the directory in the error
// text. The descriptor stays open and is the caller's.
Error readDirEntries(int dirFd, std::string_view dirPath, std::vector<ListingEntry>& out);

// The href of a listed text: escaped as a URL path, with "./" in front when the part before the
// first "/" holds ":" and so could be taken for a scheme.
std::string listingHref(std::string_view text);

// The whole page for entries already sorted.
std::string listingPage(const std::vector<ListingEntry>& sorted);

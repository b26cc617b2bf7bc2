// The extension-to-media-type table: sixteen built-in entries joined with the host's
// media-type files. Built once, then only read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class MediaTypeTable {
 public:
  // The built-in entries alone.
  MediaTypeTable();

  // As spelled first, then in lower case (so ".HTML" finds ".html"); nothing for "".
  std::optional<std::string> lookup(std::string_view extension) const;

  bool holdsAsSpelled(const std::string& extension) const {
    return bySpelling_.contains(extension);
  }
  // Stores under the extension as spelled and in lower case, replacing what was there.
  void set(const std::string& extension, const std::string& mediaType);

 private:
  std::unordered_map<std::string, std::string> bySpelling_;
  std::unordered_map<std::string, std::string> byLowerCase_;
};

// The built-in entries, then the first of `globsFiles` that opens (earlier entries win) and,
// only when none opens, every one of `mimeTypesFiles` that opens, in order (later entries
// win). Files that do not open are passed over; one that fails while being read counts as
// ending at the failure.
MediaTypeTable buildMediaTypeTable(const std::vector<std::string>& globsFiles,
                                   const std::vector<std::string>& mimeTypesFiles);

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
  // The same as a view into the table; empty for nothing. Takes no memory for an extension of
  // up to 64 bytes.
  std::string_view find(std::string_view extension) const;

  bool holdsAsSpelled(const std::string& extension) const {
    return bySpelling_.contains(extension);
  }
  // Stores under the extension as spelled and in lower case, replacing what was there.
  void set(const std::string& extension, const std::string& mediaType);

 private:
  // Looked up by views as well as by strings.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>()(key); }
  };
  using Map = std::unordered_map<std::string, std::string, KeyHash, std::equal_to<>>;
  Map bySpelling_;
  Map byLowerCase_;
};

// The built-in entries, then the first of `globsFiles` that opens (earlier entries win) and,
// only when none opens, every one of `mimeTypesFiles` that opens, in order (later entries
// win). Files that do not open are passed over; one that fails while being read counts as
// ending at the failure.
MediaTypeTable buildMediaTypeTable(const std::vector<std::string>& globsFiles,
                                   const std::vector<std::string>& mimeTypesFiles);

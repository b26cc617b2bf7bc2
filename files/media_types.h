// Media types of delivered files by file-name extension: built-in entries plus the host's
// media-type files, read once at the first lookup. Sniffing the content is in media_sniff.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Host files read by the service, in order of use.
inline const std::vector<std::string>& hostGlobsFiles() {
  static const std::vector<std::string> files = {"/usr/local/share/mime/globs2",
                                                 "/usr/share/mime/globs2"};
  return files;
}
inline const std::vector<std::string>& hostMimeTypesFiles() {
  static const std::vector<std::string> files = {"/etc/mime.types", "/etc/apache2/mime.types",
                                                 "/etc/apache/mime.types",
                                                 "/etc/httpd/conf/mime.types"};
  return files;
}

// The media type of an extension (empty or beginning with "."), or nothing. The first call
// builds the process-wide table from the host files.
std::optional<std::string> mediaTypeOf(std::string_view extension);
// The same as a view into the table, which lives as long as the process; empty for nothing.
std::string_view mediaTypeViewOf(std::string_view extension);

/*
 * Parses single lines of two media-type file formats into pairs of extension and type. Each parser
 * splits the line into views, checks its shape and passes the type through storedMediaType. A line
 * that does not fit yields nothing, so a caller can simply go on to the next; the entries own
 * copies of their text.
 */
#include "files/media_type_lines.h"

#include "files/media_type_parse.h"

namespace {
// Empty fields are kept so that positions stay fixed: "50::*.x" gives "50", "" and "*.x". An empty
// line gives one empty field.
std::vector<std::string_view> splitAtColons(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (true) {
    size_t colon = line.find(':', start);
    if (colon == std::string_view::npos) {
      fields.push_back(line.substr(start));
      return fields;
    }
    fields.push_back(line.substr(start, colon - start));
    start = colon + 1;
  }
}

bool isWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// A run of white space is one separator, so no field is empty and parseMimeTypesLine can call
// front() on each.
std::vector<std::string_view> splitAtWhiteSpace(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && isWhiteSpace(line[pos])) ++pos;
    size_t start = pos;
    while (pos < line.size() && !isWhiteSpace(line[pos])) ++pos;
    if (pos > start) fields.push_back(line.substr(start, pos - start));
  }
  return fields;
}
}  // namespace

std::optional<MediaTypeEntry> parseGlobsLine(std::string_view line) {
  std::vector<std::string_view> fields = splitAtColons(line);
  if (fields.size() < 3 || fields[0].empty() || fields[0].front() == '#') return std::nullopt;
  std::string_view glob = fields[2];
  if (glob.size() < 3 || !glob.starts_with("*.")) return std::nullopt;
  // Drops the "*" and keeps the dot: "*.tar.gz" gives ".tar.gz".
  std::string_view extension = glob.substr(1);
  // Only plain "*.ext" globs name an extension; other wildcards would need matching.
  if (extension.find_first_of("?*[") != std::string_view::npos) return std::nullopt;
  std::optional<std::string> mediaType = storedMediaType(fields[1]);
  if (!mediaType) return std::nullopt;
  return MediaTypeEntry{std::string(extension), std::move(*mediaType)};
}

std::vector<MediaTypeEntry> parseMimeTypesLine(std::string_view line) {
  std::vector<std::string_view> fields = splitAtWhiteSpace(line);
  if (fields.size() < 2 || fields[0].front() == '#') return {};
  std::optional<std::string> mediaType = storedMediaType(fields[0]);
  if (!mediaType) return {};
  std::vector<MediaTypeEntry> entries;
  for (size_t i = 1; i < fields.size() && fields[i].front() != '#'; ++i) {
    std::string extension = ".";
    extension += fields[i];
    entries.push_back(MediaTypeEntry{std::move(extension), *mediaType});
  }
  return entries;
}

// The two line formats of the host's media-type files, read one line at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct MediaTypeEntry {
  std::string extension;  // with its leading "."
  std::string mediaType;  // as it is to be stored (see storedMediaType)
};

// A line of the shared MIME database ("weight:type:*.ext[:flags]"): the entry it adds, or
// nothing for comments, short lines, globs that are not a plain "*.ext", and types that do
// not parse.
std::optional<MediaTypeEntry> parseGlobsLine(std::string_view line);

// A line of a mime.types file ("type ext1 ext2 ..."): one entry per extension before any field
// that begins with "#"; none for comments, lines without extensions, and types that do not
// parse.
std::vector<MediaTypeEntry> parseMimeTypesLine(std::string_view line);

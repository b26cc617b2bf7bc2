/*
 * Maps file extensions to media types. A new table starts with the built-in rows, and
 * buildMediaTypeTable adds entries from host files line by line. set writes to two maps, one by
 * exact spelling and one by lower case, and find asks them in that order. Views from find point
 * into the maps, so they must not be held across a later set.
 */
#include "files/media_type_table.h"

#include "base/text.h"
#include "files/file_lines.h"
#include "files/media_type_lines.h"

namespace {
struct BuiltInEntry {
  const char* extension;
  const char* mediaType;
};

constexpr BuiltInEntry kBuiltInEntries[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};
}  // namespace

MediaTypeTable::MediaTypeTable() {
  for (const BuiltInEntry& entry : kBuiltInEntries) set(entry.extension, entry.mediaType);
}

std::optional<std::string> MediaTypeTable::lookup(std::string_view extension) const {
  const std::string_view found = find(extension);
  if (found.empty()) return std::nullopt;
  return std::string(found);
}

std::string_view MediaTypeTable::find(std::string_view extension) const {
  if (extension.empty()) return {};
  if (auto it = bySpelling_.find(extension); it != bySpelling_.end()) return it->second;
  // The lower-case key is built in the array, or in the string when it is longer than 64 bytes;
  // the string is resized before its pointer is taken.
  char few[64];
  std::string many;
  char* lower = few;
  if (extension.size() > sizeof few) {
    many.resize(extension.size());
    lower = many.data();
  }
  for (size_t i = 0; i < extension.size(); ++i) {
    const char c = extension[i];
    // This folding has to agree with asciiLowerCase, which set uses for the keys, or stored
    // entries would not be found.
    lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  auto it = byLowerCase_.find(std::string_view(lower, extension.size()));
  return it != byLowerCase_.end() ? std::string_view(it->second) : std::string_view();
}

// Spellings share one lower-case row, and the last one stored wins it: after ".C" and then ".c", a
// lookup of ".C" still finds its own type.
void MediaTypeTable::set(const std::string& extension, const std::string& mediaType) {
  bySpelling_[extension] = mediaType;
  byLowerCase_[asciiLowerCase(extension)] = mediaType;
}

MediaTypeTable buildMediaTypeTable(const std::vector<std::string>& globsFiles,
                                   const std::vector<std::string>& mimeTypesFiles) {
  MediaTypeTable table;
  // A failed read keeps what came before it (FileLinesResult::failure); there is no one to
  // tell at the first lookup, and a partial table beats none.
  for (const std::string& path : globsFiles) {
    FileLinesResult read = readFileLines(path, [&table](std::string_view line) {
      // An extension already held, built in or from an earlier line, keeps its type. The check is
      // by exact spelling, so ".C" can be added beside ".c".
      std::optional<MediaTypeEntry> entry = parseGlobsLine(line);
      if (entry && !table.holdsAsSpelled(entry->extension))
        table.set(entry->extension, entry->mediaType);
    });
    // This also holds when reading failed partway, since opened stays true.
    if (read.opened) return table;  // the shared database replaces the mime.types files
  }
  for (const std::string& path : mimeTypesFiles) {
    // The result is ignored because a file that does not open adds nothing. set runs without a
    // check here, so these entries also replace built-in ones.
    readFileLines(path, [&table](std::string_view line) {
      for (const MediaTypeEntry& entry : parseMimeTypesLine(line))
        table.set(entry.extension, entry.mediaType);
    });
  }
  return table;
}

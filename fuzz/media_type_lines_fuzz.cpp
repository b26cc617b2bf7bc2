// The host media-type line parsers over arbitrary lines: every entry they give has an
// extension of "." and at least one byte and a media type that parses again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "files/media_type_lines.h"
#include "files/media_type_parse.h"

namespace {
void check(const MediaTypeEntry& entry) {
  if (entry.extension.size() < 2 || entry.extension.front() != '.') std::abort();
  if (!parseMediaType(entry.mediaType)) std::abort();
  if (storedMediaType(entry.mediaType) != entry.mediaType) std::abort();  // stable
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  if (auto entry = parseGlobsLine(line)) {
    if (entry->extension.find_first_of("?*[:") != std::string_view::npos) std::abort();
    check(*entry);
  }
  for (const MediaTypeEntry& entry : parseMimeTypesLine(line)) check(entry);
  return 0;
}

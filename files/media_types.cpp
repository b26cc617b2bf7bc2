#include "files/media_types.h"

#include <mutex>

#include "files/media_type_table.h"

namespace {
std::once_flag hostTableBuilt;
// Never destroyed: connection threads may still look types up while the process exits.
const MediaTypeTable* hostTable = nullptr;
}  // namespace

namespace {
// The host files are read at the first lookup, not at start-up; afterwards the table is only
// read, so lookups take no lock.
const MediaTypeTable& table() {
  std::call_once(hostTableBuilt, [] {
    hostTable = new MediaTypeTable(buildMediaTypeTable(hostGlobsFiles(), hostMimeTypesFiles()));
  });
  return *hostTable;
}
}  // namespace

std::optional<std::string> mediaTypeOf(std::string_view extension) {
  return table().lookup(extension);
}

std::string_view mediaTypeViewOf(std::string_view extension) {
  return table().find(extension);
}

#include "files/media_types.h"

#include <mutex>

#include "files/media_type_table.h"

namespace {
std::once_flag hostTableBuilt;
// Never destroyed: connection threads may still look types up while the process exits.
const MediaTypeTable* hostTable = nullptr;
}  // namespace

std::optional<std::string> mediaTypeOf(std::string_view extension) {
  // The host files are read at the first lookup, not at start-up; afterwards the table is
  // only read, so lookups take no lock.
  std::call_once(hostTableBuilt, [] {
    hostTable = new MediaTypeTable(buildMediaTypeTable(hostGlobsFiles(), hostMimeTypesFiles()));
  });
  return hostTable->lookup(extension);
}

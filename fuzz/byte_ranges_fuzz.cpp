// Feeds client "Range" fields to the parser against sizes taken from the input and checks what
// the sender of the body relies on: every range lies inside the file and is not empty.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "files/byte_ranges.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint64_t raw;
  std::memcpy(&raw, data, 8);
  const int64_t fileSize = static_cast<int64_t>(raw >> 1);  // never negative
  std::string_view field(reinterpret_cast<const char*>(data + 8), size - 8);
  RangeRequest got = parseByteRanges(field, fileSize);
  if (got.failure != RangeFailure::None && !got.ranges.empty()) std::abort();
  for (const ByteRange& r : got.ranges) {
    if (r.start < 0 || r.length < 1 || r.start >= fileSize || r.length > fileSize - r.start)
      std::abort();
  }
  return 0;
}

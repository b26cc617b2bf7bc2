// sniffMediaType over arbitrary bytes: always a type, and no read outside the data (the data
// is copied into a buffer of exactly its size so the address sanitizer sees any overrun).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "files/media_sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<char[]> exact(new char[size]);
  if (size > 0) std::memcpy(exact.get(), data, size);
  std::string_view type = sniffMediaType(std::string_view(exact.get(), size));
  if (type.empty()) std::abort();
  // Only the first 512 bytes count.
  if (size > 512 && sniffMediaType(std::string_view(exact.get(), 512)) != type) std::abort();
  return 0;
}

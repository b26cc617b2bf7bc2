// Cleaning a client's path must yield a rooted path that cleaning leaves alone, or routing could
// redirect a client round in circles. Matching must hold up against any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/route_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view path(reinterpret_cast<const char*>(data), size);
  std::string cleaned = cleanRoutePath(path);
  if (cleaned.empty() || cleaned.front() != '/') std::abort();
  if (cleanRoutePath(cleaned) != cleaned) std::abort();
  if (cleaned.find("//") != std::string::npos) std::abort();
  // Only a path that ends in "/" keeps one.
  if (cleaned.size() > 1 && cleaned.back() == '/' && path.back() != '/') std::abort();

  for (const char* pattern : {"/v1/boot/", "/netinstall/", "/"}) {
    bool equals = patternEquals(pattern, cleaned);
    if (equals && !patternCovers(pattern, cleaned)) std::abort();
  }
  return 0;
}

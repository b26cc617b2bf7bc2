// A request path as the tree handler takes it: percent-decoded, put under "/", cleaned. The
// clean name must stay inside the tree whatever the client sent: rooted, with no "." or ".."
// element, and joined to a root it never climbs out of it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/path_clean.h"
#include "files/tree_paths.h"
#include "http/protocol/url.h"

namespace {
constexpr std::string_view kRoot = "/srv/tree";

void checkInside(std::string_view sent) {
  const std::string clean = cleanPath(treePathOf(sent));
  if (clean.empty() || clean.front() != '/') std::abort();
  if (clean != "/" && clean.back() == '/') std::abort();
  for (size_t i = 1; i <= clean.size();) {
    size_t end = clean.find('/', i);
    if (end == std::string::npos) end = clean.size();
    std::string_view element = std::string_view(clean).substr(i, end - i);
    if (clean != "/" && (element.empty() || element == "." || element == "..")) std::abort();
    i = end + 1;
  }
  if (cleanPath(clean) != clean) std::abort();

  const std::string relative = clean == "/" ? "." : clean.substr(1);
  const std::string file = joinPath(kRoot, relative);
  if (file.substr(0, kRoot.size()) != kRoot) std::abort();
  if (file.size() > kRoot.size() && file[kRoot.size()] != '/') std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view sent(reinterpret_cast<const char*>(data), size);
  if (std::optional<std::string> decoded = percentDecode(sent)) checkInside(*decoded);
  checkInside(sent);
  return 0;
}

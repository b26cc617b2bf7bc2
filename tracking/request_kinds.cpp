/*
 * Sorts a path by its prefix and, below an OS directory, by the file asked for. The first matching
 * prefix decides, so a malformed path under it stays Other. The returned views point into the
 * caller's path, whose storage must outlive them.
 */
#include "tracking/request_kinds.h"

namespace {
constexpr std::string_view kBootPrefix = "/v1/boot/";
constexpr std::string_view kKickstartPrefix = "/kickstarts/";
constexpr std::string_view kNetinstallPrefix = "/netinstall/";
constexpr std::string_view kReportPrefixes[] = {"/v1/installed/", "/v1/failed/"};

// Below an OS directory: what the installer fetches of it.
RequestKind kindInTree(std::string_view rest) {
  // Tested first, so an ".rpm" counts as Package in whatever directory it lies.
  if (rest.ends_with(".rpm")) return RequestKind::Package;
  // The leading slash in the search keeps "myrepodata/" from matching.
  if (rest.starts_with("repodata/") || rest.find("/repodata/") != std::string_view::npos)
    return RequestKind::Repository;
  // Must precede the "images/" test, which would also match these paths.
  if (rest.starts_with("images/pxeboot/")) return RequestKind::BootFile;
  if (rest == ".treeinfo" || rest == "treeinfo" || rest.starts_with("images/") ||
      rest.starts_with("LiveOS/"))
    return RequestKind::InstallerFile;
  return RequestKind::Other;
}

// The MAC text below `prefix`, as the boot endpoint and the reports read it: slashes at the end
// are no part of it.
std::string_view macBelow(std::string_view path, std::string_view prefix) {
  std::string_view mac = path.substr(prefix.size());
  while (!mac.empty() && mac.back() == '/') mac.remove_suffix(1);
  return mac;
}
}  // namespace

RequestSense senseOfPath(std::string_view path) {
  RequestSense sense;
  if (path.starts_with(kBootPrefix)) {
    const std::string_view mac = macBelow(path, kBootPrefix);
    // "/v1/boot//" leaves no text and stays Other.
    if (!mac.empty()) sense = {RequestKind::BootQuery, mac, {}};
    return sense;
  }
  for (std::string_view prefix : kReportPrefixes) {
    if (!path.starts_with(prefix)) continue;
    const std::string_view mac = macBelow(path, prefix);
    if (!mac.empty()) sense = {RequestKind::Report, mac, {}};
    return sense;
  }
  if (path.starts_with(kKickstartPrefix)) {
    std::string_view name = path.substr(kKickstartPrefix.size());
    // The size test rejects a bare ".ks", which would give an empty MAC.
    if (name.ends_with(".ks") && name.size() > 3 && name.find('/') == std::string_view::npos)
      sense = {RequestKind::Kickstart, name.substr(0, name.size() - 3), {}};
    return sense;
  }
  if (path.starts_with(kNetinstallPrefix)) {
    const std::string_view tree = path.substr(kNetinstallPrefix.size());
    const size_t slash = tree.find('/');
    if (slash == 0 || slash == std::string_view::npos) return sense;
    // The OS is kept even if the kind is Other: "/netinstall/a/b" gives "a".
    sense.os = tree.substr(0, slash);
    sense.kind = kindInTree(tree.substr(slash + 1));
  }
  return sense;
}

/*
 * Logs, at start-up, settings that let the service run but would leave machines without a working
 * install. logStartupWarnings() puts three independent questions: is the default OS among those
 * discovered, can the kickstart folder be read and searched, and does BASE_URL lead to the port
 * served. Each check returns a whole log line, or nothing when all is well, and none of them stops
 * the service. Paths and settings pass through safe() before they enter a line.
 */
#include "cmd/startup_warnings.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "base/decimal.h"
#include "base/descriptor.h"
#include "base/error.h"
#include "base/log.h"
#include "base/log_safe.h"

namespace {
constexpr std::string_view kKernelBelowOs = "images/pxeboot/vmlinuz";

// Directory names come from the file system, where any byte but "/" may stand.
std::string safe(std::string_view text) {
  std::string out;
  appendLogSafe(out, text);
  return out;
}
}  // namespace

std::optional<std::string> osChoiceWarning(const std::string& netinstallDir,
                                           const std::string& defaultOs,
                                           const std::vector<std::string>& availableOS,
                                           bool defaultIsLink) {
  // An offered default needs no warning, whatever defaultIsLink says.
  if (std::find(availableOS.begin(), availableOS.end(), defaultOs) != availableOS.end())
    return std::nullopt;
  const std::string dir = netinstallDir + "/" + defaultOs;
  const std::string wanted = dir + "/" + std::string(kKernelBelowOs);
  // With other trees present the first of them is named as the replacement, so the list's order
  // matters here; the fix depends on whether the default is a link or lacks its kernel.
  if (!availableOS.empty()) {
    const std::string why =
        defaultIsLink ? safe(dir) + " is a symbolic link, and only real directories are offered"
                      : "no " + safe(wanted);
    const std::string fix = defaultIsLink ? "make it a directory" : "add that tree";
    return "Warning: default OS " + safe(defaultOs) + " not found (" + why + "); offering " +
           safe(availableOS.front()) + " instead: " + fix + " and restart, or build with " +
           "DEFAULT_OS=" + safe(availableOS.front());
  }
  return "Warning: no OS found in " + safe(netinstallDir) + " (looked for " + safe(netinstallDir) +
         "/*/" + std::string(kKernelBelowOs) + "); boot answers name " + safe(defaultOs) +
         ", which machines cannot boot: add " + safe(wanted) +
         " with initrd.img beside it, and restart";
}

std::optional<std::string> kickstartRootWarning(const std::string& kickstartDir) {
  Error failure;
  // Opening the folder tests read permission by use, and O_DIRECTORY makes a plain file of that
  // name fail as well.
  Descriptor dir(::open(kickstartDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    // AT_EACCESS checks with the effective user, as real file lookups do; without it the real
    // user's rights would be tested. "." is taken relative to the folder just opened.
    failure = pathError("open", kickstartDir, errno);
  } else if (::faccessat(dir.get(), ".", X_OK, AT_EACCESS) != 0) {
    // Readable but not searchable: every lookup of a file in it is refused.
    failure = pathError("search", kickstartDir, errno);
  }
  if (!failure) return std::nullopt;
  return "Warning: cannot read kickstart dir " + safe(kickstartDir) + ": " + safe(failure.text()) +
         "; every machine gets the interactive installer: make it a directory the service's "
         "user can read and search (no restart needed)";
}

std::optional<int> portOfBaseUrl(const std::string& baseUrl) {
  constexpr std::string_view kScheme = "http://";
  if (!baseUrl.starts_with(kScheme)) return std::nullopt;
  std::string_view authority = std::string_view(baseUrl).substr(kScheme.size());
  // An IPv6 host is in brackets, with colons of its own.
  const size_t hostEnd = authority.starts_with('[') ? authority.find(']') : 0;
  // An opening bracket without its closing one: where the host ends cannot be told.
  if (hostEnd == std::string_view::npos) return std::nullopt;
  // Searching from the closing bracket skips the address's own colons: in "[::1]:8080" the one
  // found is that before 8080.
  const size_t colon = authority.find(':', hostEnd);
  // No port written means the default of http.
  if (colon == std::string_view::npos) return 80;
  const std::string_view digits = authority.substr(colon + 1);
  if (digits.size() > 5) return std::nullopt;  // more digits than a port has
  const std::optional<uint64_t> port = parseDecimal(digits, 65535);
  if (!port || *port == 0) return std::nullopt;
  return static_cast<int>(*port);
}

std::optional<std::string> portWarning(int port, const std::string& baseUrl) {
  // Port 0 takes any free port, so there is no fixed number to compare.
  if (port == 0) return std::nullopt;
  const std::optional<int> named = portOfBaseUrl(baseUrl);
  if (!named) {
    return "Warning: BASE_URL " + safe(baseUrl) +
           " names no port from 1 to 65535 after its host: machines cannot fetch their files; " +
           "build with BASE_URL=http://host:" + std::to_string(port);
  }
  if (*named == port) return std::nullopt;
  return "Warning: PORT " + std::to_string(port) + " differs from port " + std::to_string(*named) +
         " of BASE_URL " + safe(baseUrl) + "; machines fetch their files from port " +
         std::to_string(*named) +
         ", as BASE_URL says: right when another web server or a balancer serves it there, " +
         "else build with the two the same";
}

void logStartupWarnings(const ServiceSettings& s, const std::vector<std::string>& availableOS) {
  struct stat entry {};
  const std::string defaultDir = s.netinstallDir + "/" + s.defaultOs;
  // lstat looks at the entry itself, where stat would follow the link and never report one. A
  // missing entry gives false, and the warning then names the missing kernel.
  const bool defaultIsLink = ::lstat(defaultDir.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode);
  if (std::optional<std::string> line =
          osChoiceWarning(s.netinstallDir, s.defaultOs, availableOS, defaultIsLink))
    logLine(*line);
  if (std::optional<std::string> line = kickstartRootWarning(s.kickstartDir)) logLine(*line);
  if (std::optional<std::string> line = portWarning(s.port, s.baseUrl)) logLine(*line);
}

#include "boot/boot_handler.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>

#include "base/log.h"
#include "base/path_clean.h"
#include "base/text.h"
#include "boot/boot_answer_text.h"
#include "boot/boot_log.h"

namespace {
struct BootSettings {
  BootConfig config;
  std::string osDir;          // fixed at start-up: the list never changes afterwards
  std::string kickstartRoot;  // cleaned, as every joined kickstart path is
  std::optional<BootAnswerText> text;
};

// Whether the cleaned path `path` lies below the cleaned directory `root`. Both are cleaned the
// same way, so "." (the working directory) holds every relative path that does not climb out.
bool liesBelow(std::string_view root, std::string_view path) {
  if (root == ".") return path != ".." && !path.starts_with("../") && !path.starts_with('/');
  if (root == "/") return path.size() > 1 && path.front() == '/';
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

// Whether `path` names anything, as the service's own user sees it; no details are needed. Asked
// afresh every time, so a kickstart added or removed counts from the next query on.
bool kickstartExists(const std::string& path) {
  return faccessat(AT_FDCWD, path.c_str(), F_OK, AT_EACCESS) == 0;
}

// Whether the kickstart for `mac` exists; `ksFile` gets its cleaned path.
bool findKickstart(const BootSettings& settings, std::string_view mac, std::string& ksFile) {
  thread_local std::string name;
  name.assign(mac).append(".ks");
  joinPathInto(ksFile, settings.config.kickstartDir, name);
  releaseIfOversized(name);
  // ".." in the MAC text must not reach files beside the kickstart root.
  if (!liesBelow(settings.kickstartRoot, ksFile)) return false;
  // A NUL would cut the path short for the system and name another file.
  if (ksFile.find('\0') != std::string::npos) return false;
  return kickstartExists(ksFile);
}

void answerBoot(const BootSettings& settings, Answer& answer, std::string_view mac) {
  while (!mac.empty() && mac.back() == '/') mac.remove_suffix(1);
  if (mac.empty()) {
    answerPlainError(answer, 400, "missing MAC address");
    return;
  }

  thread_local std::string ksFile;
  const bool found = findKickstart(settings, mac, ksFile);
  logBootQuery(mac, found ? &ksFile : nullptr);
  releaseIfOversized(ksFile);
  answer.setMark(found ? kBootWithKickstart : kBootWithoutKickstart);
  answer.header().set("Content-Type", "application/json");
  // The document goes in one write, so one that fits the answer's buffer leaves whole with its
  // length.
  Error err;
  if (found) {
    thread_local std::string document;
    document.clear();
    settings.text->appendWithKickstart(document, mac);
    err = answer.write(document).err;
    releaseIfOversized(document);
  } else {
    err = answer.write(settings.text->withoutKickstart()).err;
  }
  if (err) logf("Error encoding response: %v", err);
}
}  // namespace

std::string selectOS(const std::vector<std::string>& availableOS, const std::string& defaultOs) {
  if (std::find(availableOS.begin(), availableOS.end(), defaultOs) != availableOS.end())
    return defaultOs;
  if (!availableOS.empty()) return availableOS.front();
  return defaultOs;
}

RouteHandler bootHandler(BootConfig config) {
  auto settings = std::make_shared<BootSettings>();
  settings->osDir = selectOS(config.availableOS, config.defaultOs);
  settings->kickstartRoot = cleanPath(config.kickstartDir);
  settings->text.emplace(config.baseUrl, settings->osDir);
  settings->config = std::move(config);
  return [settings = std::shared_ptr<const BootSettings>(std::move(settings))](
             Answer& answer, const Request&, std::string_view below) {
    answerBoot(*settings, answer, below);
  };
}

#include "boot/boot_handler.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "base/log.h"
#include "base/path_clean.h"
#include "boot/boot_document.h"
#include "boot/boot_log.h"

namespace {
struct BootSettings {
  BootConfig config;
  std::string osDir;  // fixed at start-up: the list never changes afterwards
  std::string
      kickstartTop;  // cleaned kickstart root followed by "/": what a kickstart must lie under
};

// Whether the kickstart for `mac` exists; `ksFile` gets its cleaned path.
bool findKickstart(const BootSettings& settings, std::string_view mac, std::string& ksFile) {
  std::string name;
  name.reserve(mac.size() + 3);
  name.append(mac).append(".ks");
  ksFile = joinPath(settings.config.kickstartDir, name);
  // ".." in the MAC text must not reach files beside the kickstart root.
  if (ksFile.compare(0, settings.kickstartTop.size(), settings.kickstartTop) != 0) return false;
  // A NUL would cut the path short for the system and name another file.
  if (ksFile.find('\0') != std::string::npos) return false;
  struct stat st {};
  return stat(ksFile.c_str(), &st) == 0;
}

void answerBoot(const BootSettings& settings, Answer& answer, std::string_view mac) {
  while (!mac.empty() && mac.back() == '/') mac.remove_suffix(1);
  if (mac.empty()) {
    answerPlainError(answer, 400, "missing MAC address");
    return;
  }

  const std::string& base = settings.config.baseUrl;
  const std::string& osDir = settings.osDir;
  BootDocument doc;
  doc.kernel.append(base).append("/netinstall/").append(osDir).append("/images/pxeboot/vmlinuz");
  doc.initrd.emplace_back();
  doc.initrd.back()
      .append(base)
      .append("/netinstall/")
      .append(osDir)
      .append("/images/pxeboot/initrd.img");

  std::string ksFile;
  const bool found = findKickstart(settings, mac, ksFile);
  if (found) {
    std::string ksURL;
    ksURL.append(base).append("/kickstarts/").append(mac).append(".ks");
    doc.cmdline.emplace("inst.ks", std::move(ksURL));
  }
  logBootQuery(mac, found ? &ksFile : nullptr);
  answer.setMark(found ? kBootWithKickstart : kBootWithoutKickstart);
  std::string repo;
  repo.append(base).append("/netinstall/").append(osDir).append("/");
  doc.cmdline.emplace("inst.repo", std::move(repo));

  answer.header().set("Content-Type", "application/json");
  if (Error err = writeBootDocument(answer, doc)) logf("Error encoding response: %v", err);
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
  const std::string root = cleanPath(config.kickstartDir);
  settings->kickstartTop = root == "/" ? root : root + "/";
  settings->config = std::move(config);
  return [settings = std::shared_ptr<const BootSettings>(std::move(settings))](
             Answer& answer, const Request&, std::string_view below) {
    answerBoot(*settings, answer, below);
  };
}

#include "boot/boot_handler.h"

#include <errno.h>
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
#include "boot/install_record.h"
#include "boot/machine_file.h"

namespace {
struct BootSettings {
  BootConfig config;
  std::string osDir;          // fixed at start-up: the list never changes afterwards
  std::string kickstartRoot;  // cleaned, as every joined kickstart path is
  std::string stateRoot;      // the install state folder cleaned; empty: install-once off
  std::optional<BootAnswerText> text;
};

// What the service's own user finds at a kickstart path. Anything found counts as the
// machine's kickstart (the answer names it); one it cannot read is told apart, so the log can
// warn that the installer will get 403 for it. Asked afresh every time, so a kickstart added or
// removed counts from the next query on; one call when the kickstart is there or missing, a
// second only when reading it is refused.
enum class Kickstart : uint8_t { Absent, Readable, Unreadable };

Kickstart askKickstart(const std::string& path) {
  if (faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0) return Kickstart::Readable;
  // Refused: there but unreadable, or a directory on the way that may not be searched (then
  // nothing is found).
  if (errno == EACCES && faccessat(AT_FDCWD, path.c_str(), F_OK, AT_EACCESS) == 0)
    return Kickstart::Unreadable;
  return Kickstart::Absent;
}

// What the kickstart root holds for `mac`; `ksFile` gets its cleaned path.
Kickstart findKickstart(const BootSettings& settings, std::string_view mac, std::string& ksFile) {
  if (!machineFilePath(ksFile, settings.config.kickstartDir, settings.kickstartRoot, mac, ".ks"))
    return Kickstart::Absent;
  return askKickstart(ksFile);
}

// A machine whose install is recorded boots from its disk: Pixiecore ignores a 404. True when
// the record (or a failure to read it) has been answered.
bool answerHeld(const BootSettings& settings, Answer& answer, std::string_view mac) {
  thread_local std::string recordFile;
  if (!machineFilePath(recordFile, settings.config.installStateDir, settings.stateRoot, mac,
                       kRecordSuffix))
    return false;
  Error err;
  const RecordState state = readRecordState(recordFile, err);
  if (state == RecordState::None) return false;
  logHeldBoot(mac, recordFile, state, err);
  answer.setMark(state == RecordState::Failed ? kBootHeldFailed : kBootHeld);
  answerPlainError(answer, 404,
                   state == RecordState::Failed       ? "install failed"
                   : state == RecordState::Unreadable ? "install record unreadable"
                                                      : "installed");
  return true;
}

void answerBoot(const BootSettings& settings, Answer& answer, std::string_view mac) {
  while (!mac.empty() && mac.back() == '/') mac.remove_suffix(1);
  if (mac.empty()) {
    answerPlainError(answer, 400, "missing MAC address");
    return;
  }

  thread_local std::string ksFile;
  const Kickstart kickstart = findKickstart(settings, mac, ksFile);
  const bool found = kickstart != Kickstart::Absent;
  if (found && !settings.stateRoot.empty() && answerHeld(settings, answer, mac)) return;
  logBootQuery(mac, found ? &ksFile : nullptr, kickstart == Kickstart::Unreadable);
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
  if (!config.installStateDir.empty()) settings->stateRoot = cleanPath(config.installStateDir);
  settings->text.emplace(config.baseUrl, settings->osDir);
  settings->config = std::move(config);
  return [settings = std::shared_ptr<const BootSettings>(std::move(settings))](
             Answer& answer, const Request&, std::string_view below) {
    answerBoot(*settings, answer, below);
  };
}

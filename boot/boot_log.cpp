/*
 * Builds the lines of a boot query as whole strings and passes them together to one logLines call.
 * Text that comes from outside the fixed wording, such as the MAC, a path or an error, goes
 * through appendLogSafe first. The ordinary answer reuses buffers kept per thread, while a held
 * machine's lines are built afresh.
 */
#include "boot/boot_log.h"

#include <cerrno>

#include "base/error.h"
#include "base/log.h"
#include "base/text.h"

void logBootQuery(std::string_view mac, const std::string* ksFile, bool ksUnreadable) {
  // assign() below restarts both buffers but can reuse their storage, so nothing of the thread's
  // previous query may be read before it.
  thread_local std::string request, outcome;
  request.assign("Boot request for MAC: ");
  appendLogSafe(request, mac);
  if (ksFile != nullptr) {
    outcome.assign("  Found kickstart: ");
    appendLogSafe(outcome, *ksFile);
  } else {
    outcome.assign("  No kickstart for ");
    appendLogSafe(outcome, mac);
    outcome.append(", default boot");
  }
  if (ksFile != nullptr && ksUnreadable) {
    // Rare, and a fault to fix: built when it happens, not kept per thread.
    std::string warning = "  Warning: cannot read kickstart ";
    appendLogSafe(warning, *ksFile);
    warning.append(": " + errnoText(EACCES) +
                   "; the installer gets 403 for it: let the service's user read it");
    logLines({request, outcome, warning});
  } else {
    logLines({request, outcome});
  }
  releaseIfOversized(request);
  releaseIfOversized(outcome);
}

void logHeldBoot(std::string_view mac, const std::string& recordFile, RecordState state,
                 const Error& err) {
  std::string request = "Boot request for MAC: ";
  appendLogSafe(request, mac);
  // States other than Failed and Unreadable get the "Installed" wording, None included, so call
  // this for held machines only.
  std::string outcome = state == RecordState::Failed ? "  Install failed, boot from disk: "
                        : state == RecordState::Unreadable
                            ? "  Install record unreadable, boot from disk: "
                            : "  Installed, boot from disk: ";
  appendLogSafe(outcome, state == RecordState::Unreadable ? std::string_view(err.text())
                                                          : std::string_view(recordFile));
  logLines({request, outcome});
}

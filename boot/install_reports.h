// The install reports on the main port, which exist only with install-once on: a machine's
// kickstart sends POST /v1/installed/<MAC> from its %post section and POST /v1/failed/<MAC>, with
// the tail of the installer's log, from %onerror. A report writes the machine's record
// (boot/install_record.h), from then on the boot endpoint answers 404 and the machine boots from
// its disk. Reports come unauthenticated, so a report can only make the service answer less:
// none re-arms a machine, and a MAC without a kickstart gets no record, so the records stay
// bounded by the admin's kickstarts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "boot/install_record.h"
#include "http/routing/router.h"

struct InstallReportConfig {
  std::string kickstartDir;
  std::string installStateDir;
  InstallOutcome outcome = InstallOutcome::Installed;
  // Tests only: runs between the record's write and its rename (base/atomic_file.h).
  std::function<void()> beforeRename;
};

// The marks of report answers that left the outcome recorded (201 and 200), beside the boot
// endpoint's marks.
enum ReportMark : uint8_t { kReportInstalled = 5, kReportFailed = 6 };

// The patterns the two reports are routed under.
inline constexpr const char* kInstalledPattern = "/v1/installed/";
inline constexpr const char* kFailedPattern = "/v1/failed/";

// Whether `request` is a report whose body the front keeps (FrontOptions::keptBodies), at most
// kMaxReportBody bytes and one more.
bool keepsReportBody(const Request& request);

// The handler for one of the two patterns: 201 once the record is durable, 200 when the same
// outcome is recorded already, 404 without a kickstart, 413 for a body over 64 KiB, 405 for a
// method but POST, 503 when the record cannot be written; each with a short text and a log line.
RouteHandler installReportHandler(InstallReportConfig config);

/*
 * Takes an install report through a chain of checks: the MAC, the method and body, a kickstart for
 * the machine, the record as it stands, and last the write. The first check that fails settles the
 * answer. A handler is built for one outcome, and its settings stay constant and are shared by its
 * requests. What carries over from one report to the next is the record on disk, which is read
 * anew each time.
 */
#include "boot/install_reports.h"

#include <sys/stat.h>
#include <time.h>

#include <memory>
#include <string_view>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/path_clean.h"
#include "boot/boot_log.h"
#include "boot/machine_file.h"

namespace {
// `config` keeps the folders as given, for joining paths; the cleaned copies are what
// machineFilePath compares the joined path with.
struct ReportSettings {
  InstallReportConfig config;
  std::string kickstartRoot;  // cleaned
  std::string stateRoot;      // cleaned
};

// One line per report: "Install report for MAC: <mac>: <outcome>, <what became of it>".
void logReport(std::string_view mac, InstallOutcome outcome, std::string_view what) {
  std::string line = "Install report for MAC: ";
  appendLogSafe(line, mac);
  line.append(": ").append(outcomeName(outcome)).append(", ");
  appendLogSafe(line, what);
  logLine(line);
}

struct Refusal {
  int status;
  std::string_view text;  // the answer's body
  std::string_view what;  // for the log line
};

// What keeps a report from being weighed at all; none: it may be recorded.
std::optional<Refusal> refusalOf(const Request& request) {
  if (request.method != "POST") return Refusal{405, "method not allowed", "refused: not POST"};
  switch (request.bodyKept) {
    case KeptBody::TooLarge:
      return Refusal{413, "report over 64 KiB", "not recorded: body over 64 KiB"};
    case KeptBody::Broken:
      return Refusal{400, "incomplete report", "not recorded: body incomplete"};
    // None passes like Whole: a report needs no body to be recorded.
    case KeptBody::None:
    case KeptBody::Whole:
      break;
  }
  return std::nullopt;
}

void answerText(Answer& answer, int status, std::string_view text) {
  // HTTP requires a 405 answer to name the allowed methods.
  if (status == 405) answer.header().set("Allow", "POST");
  answerPlainError(answer, status, text);
}

Error writeRecord(const ReportSettings& s, const std::string& recordFile, const Request& request,
                  time_t kickstartModified) {
  InstallReport report;
  report.outcome = s.config.outcome;
  // The time is the service's own clock, not one the client sends. `from` and `text` are views, so
  // `report` must be turned into its line while `request` is alive.
  report.time = ::time(nullptr);
  report.from = request.peer;
  report.kickstartModified = kickstartModified;
  report.text = request.body;
  // The MAC text may hold a "/", which puts the record in a subfolder, so the folders must be
  // there before the file is written.
  if (Error err = makeFoldersBelow(s.stateRoot, recordFile)) return err;
  return writeFileAtomically(recordFile, recordLine(report), s.config.beforeRename);
}

void answerReport(const ReportSettings& s, Answer& answer, const Request& request,
                  std::string_view mac) {
  const InstallOutcome outcome = s.config.outcome;
  const uint8_t recorded = outcome == InstallOutcome::Failed ? kReportFailed : kReportInstalled;
  if (std::optional<Refusal> refusal = refusalOf(request)) {
    logReport(mac, outcome, refusal->what);
    answerText(answer, refusal->status, refusal->text);
    return;
  }
  std::string ksFile, recordFile;
  struct stat ks {};
  // The order matters: stat needs the path the first call sets, and the modification time it
  // fetches goes into the record later.
  if (!machineFilePath(ksFile, s.config.kickstartDir, s.kickstartRoot, mac, ".ks") ||
      ::stat(ksFile.c_str(), &ks) != 0 ||
      !machineFilePath(recordFile, s.config.installStateDir, s.stateRoot, mac, kRecordSuffix)) {
    logReport(mac, outcome, "not recorded: no kickstart");
    answerText(answer, 404, "no kickstart for this MAC");
    return;
  }
  Error err;
  const RecordState state = readRecordState(recordFile, err);
  const RecordState same =
      outcome == InstallOutcome::Failed ? RecordState::Failed : RecordState::Installed;
  // A repeated report leaves the file alone, so the time and text of the first one stay. A
  // different outcome goes on to replace the record, as when a failed install is followed by a
  // good one.
  if (state == same) {
    logReport(mac, outcome, "already recorded in " + recordFile);
    answer.setMark(recorded);
    answerText(answer, 200, "already recorded");
    return;
  }
  // An unreadable record has set `err` already, so nothing is written over it and the client gets
  // 503.
  if (!err) err = writeRecord(s, recordFile, request, ks.st_mtime);
  if (err) {
    logReport(mac, outcome, "not recorded: " + err.text());
    answerText(answer, 503, "record not written");
    return;
  }
  logReport(mac, outcome, "recorded in " + recordFile);
  answer.setMark(recorded);
  answerText(answer, 201, "recorded");
}
}  // namespace

bool keepsReportBody(const Request& request) {
  return request.method == "POST" &&
         (request.path.starts_with(kInstalledPattern) || request.path.starts_with(kFailedPattern));
}

RouteHandler installReportHandler(InstallReportConfig config) {
  auto settings = std::make_shared<ReportSettings>();
  // Both folders are cleaned before `config` is moved from, as the move may leave its strings
  // empty.
  settings->kickstartRoot = cleanPath(config.kickstartDir);
  settings->stateRoot = cleanPath(config.installStateDir);
  settings->config = std::move(config);
  return [settings = std::shared_ptr<const ReportSettings>(std::move(settings))](
             Answer& answer, const Request& request, std::string_view below) {
    // Trailing slashes are dropped, so "<mac>/" and "<mac>" name the same record, and a path of
    // slashes alone is refused as missing.
    std::string_view mac = below;
    while (!mac.empty() && mac.back() == '/') mac.remove_suffix(1);
    if (mac.empty()) {
      answerPlainError(answer, 400, "missing MAC address");
      return;
    }
    answerReport(*settings, answer, request, mac);
  };
}

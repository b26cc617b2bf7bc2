#include "cmd/startup.h"

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <memory>

#include "base/log.h"
#include "boot/boot_handler.h"
#include "boot/install_reports.h"
#include "boot/os_discovery.h"
#include "cmd/install_state.h"
#include "cmd/manager_notify.h"
#include "cmd/service_metrics.h"
#include "cmd/startup_warnings.h"
#include "files/tree_handler.h"
#include "http/front/server.h"
#include "http/routing/router.h"
#include "settings.h"
#include "tracking/install_tracker.h"

ServiceSettings compiledSettings() {
  ServiceSettings s{settings::NETINSTALL_DIR, settings::KICKSTART_DIR, settings::BASE_URL,
                    settings::DEFAULT_OS,     settings::PORT,          std::nullopt};
  if (settings::METRICS_PORT != 0) s.metricsPort = settings::METRICS_PORT;
  s.installStateDir = settings::INSTALL_STATE_DIR;
  return s;
}

BodyKeeping serviceBodyKeeping(const ServiceSettings& s) {
  BodyKeeping keeping;
  if (s.installStateDir.empty()) return keeping;
  keeping.of = keepsReportBody;
  keeping.limit = kMaxReportBody;
  return keeping;
}

Handler serviceRoutes(const ServiceSettings& s, std::vector<std::string> availableOS) {
  auto router = std::make_shared<Router>();
  router->handle("/v1/boot/",
                 bootHandler(BootConfig{s.kickstartDir, s.baseUrl, s.defaultOs,
                                        std::move(availableOS), s.installStateDir}),
                 kBootRoute);
  router->handle("/netinstall/", treeHandler("/netinstall/", s.netinstallDir), kNetinstallRoute);
  router->handle("/kickstarts/", treeHandler("/kickstarts/", s.kickstartDir), kKickstartsRoute);
  if (!s.installStateDir.empty()) {
    for (InstallOutcome outcome : {InstallOutcome::Installed, InstallOutcome::Failed}) {
      const char* pattern =
          outcome == InstallOutcome::Installed ? kInstalledPattern : kFailedPattern;
      router->handle(pattern,
                     installReportHandler({s.kickstartDir, s.installStateDir, outcome, {}}));
    }
  }
  return [router](Answer& w, const Request& r) { router->route(w, r); };
}

namespace {
std::string statusOf(const Front& front, bool osFound) {
  const FrontTotals t = front.counts() ? front.counts()->total() : FrontTotals{};
  uint64_t body = 0;
  for (uint64_t bytes : t.bodyBytes) body += bytes;
  return serviceStatusText(front.connectionCount(),
                           t.marks[kBootWithoutKickstart] + t.marks[kBootWithKickstart], body,
                           osFound);
}

// The banner and the settings, as the first lines of the log.
void announce(const ServiceSettings& s) {
  logLine("Pixiecore API Server starting...");
  logf("Netinstall dir: %s", s.netinstallDir);
  logf("Kickstart dir:  %s", s.kickstartDir);
  logf("Base URL:       %s", s.baseUrl);
  logf("Default OS:     %s", s.defaultOs);
  if (!s.installStateDir.empty()) logf("Install state:  %s", s.installStateDir);
}

// Counting only for a reader: the metrics page, or the manager's status line; each loop's
// ended requests go to install tracking when it runs.
FrontOptions mainFrontOptions(const ServiceSettings& s, bool managed, InstallTracker* tracker) {
  FrontOptions options;
  options.counting = s.metricsPort.has_value() || managed;
  options.keptBodies = serviceBodyKeeping(s);
  if (tracker)
    options.watcherOfLoop = [tracker](size_t loop) { return tracker->recorderFor(loop); };
  return options;
}

// Once the main port accepts: the metrics port, and the service manager's readiness and status.
void startCompanions(HttpServer& server, MetricsServer* metrics, ManagerLink* manager,
                     bool osFound) {
  if (metrics) {
    // The metrics port failing for good ends the process as the main one does.
    metrics->start([](const Error& failure) {
      logLine(failure.text());
      _exit(1);
    });
  }
  if (manager) {
    std::vector<const Front*> fronts = {&server.front()};
    if (metrics) fronts.push_back(&metrics->front());
    const Front* served = &server.front();
    manager->serving(std::move(fronts), [served, osFound] { return statusOf(*served, osFound); });
  }
}
// Install tracking lives on the metrics port: with none, nothing is recorded (null).
std::shared_ptr<InstallTracker> makeTracker(const ServiceSettings& s,
                                            const std::string& offeredOs) {
  if (!s.metricsPort) return nullptr;
  auto tracker = std::make_shared<InstallTracker>();
  tracker->setOfferedOs(offeredOs);
  if (!s.installStateDir.empty()) tracker->setRecordReader(installRecordReader(s.installStateDir));
  return tracker;
}
}  // namespace

int runService(const ServiceSettings& settings) {
  // First of all: a log whose reader has gone (as in `pixiecore-api 2>&1 | head -n 2`) or a
  // client that has gone must never end the process; failed writes are errors, not signals.
  signal(SIGPIPE, SIG_IGN);
  // A listing page or a large answer is a buffer of some hundred KiB, built and freed per
  // request. Left to the allocator's defaults, each comes from a fresh mapping (or a trimmed
  // heap) and every page faults in again; kept in the heap, the next request reuses them.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
  announce(settings);
  // A folder that cannot serve leaves the service as it is without install-once.
  ServiceSettings s = settings;
  if (!s.installStateDir.empty() && !prepareInstallState(s.installStateDir))
    s.installStateDir.clear();
  // From here on, the lines of requests leave in a write every millisecond or so, made by a
  // thread of the log's own, rather than a write per pass of every loop.
  LogWriterThread logWriter;

  // Filled once, before the server opens; handlers only read it afterwards.
  std::vector<std::string> availableOS = discoverOS(s.netinstallDir);
  const std::string offeredOs = selectOS(availableOS, s.defaultOs);
  const bool osFound = !availableOS.empty();
  logStartupWarnings(s, availableOS);

  auto root = std::make_shared<const Handler>(serviceRoutes(s, std::move(availableOS)));

  logf("Listening on %s", listenAddressText(s.port));
  if (s.metricsPort) logf("Metrics on %s", listenAddressText(*s.metricsPort));

  // Declared before the server, whose loops write into its recorders until they are gone.
  const std::shared_ptr<InstallTracker> tracker = makeTracker(s, offeredOs);
  std::unique_ptr<HttpServer> server;
  std::unique_ptr<MetricsServer> metrics;
  // Null unless a service manager asked for notifications (not a setting: its protocol).
  // Declared after what it watches, so it stops first.
  std::unique_ptr<ManagerLink> manager = ManagerLink::fromEnvironment();
  Error err =
      HttpServer::open(s.port, server, mainFrontOptions(s, manager != nullptr, tracker.get()));
  if (!err && s.metricsPort)
    err = MetricsServer::open(*s.metricsPort, server->front(), metrics, tracker);
  auto serving = [&] { startCompanions(*server, metrics.get(), manager.get(), osFound); };
  if (!err) err = acceptConnections(*server, root, serving);
  logLine(err.text());
  return 1;
}

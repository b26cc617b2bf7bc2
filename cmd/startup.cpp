#include "cmd/startup.h"

#include <malloc.h>
#include <signal.h>

#include <memory>

#include "base/log.h"
#include "boot/boot_handler.h"
#include "boot/os_discovery.h"
#include "files/tree_handler.h"
#include "http/front/server.h"
#include "http/routing/router.h"
#include "settings.h"

ServiceSettings compiledSettings() {
  return ServiceSettings{settings::NETINSTALL_DIR, settings::KICKSTART_DIR, settings::BASE_URL,
                         settings::DEFAULT_OS, settings::PORT};
}

Handler serviceRoutes(const ServiceSettings& s, std::vector<std::string> availableOS) {
  auto router = std::make_shared<Router>();
  router->handle("/v1/boot/", bootHandler(BootConfig{s.kickstartDir, s.baseUrl, s.defaultOs,
                                                     std::move(availableOS)}));
  router->handle("/netinstall/", treeHandler("/netinstall/", s.netinstallDir));
  router->handle("/kickstarts/", treeHandler("/kickstarts/", s.kickstartDir));
  return [router](Answer& w, const Request& r) { router->route(w, r); };
}

int runService(const ServiceSettings& s) {
  // First of all: a log whose reader has gone (as in `pixiecore-api 2>&1 | head -n 2`) or a
  // client that has gone must never end the process; failed writes are errors, not signals.
  signal(SIGPIPE, SIG_IGN);
  // A listing page or a large answer is a buffer of some hundred KiB, built and freed per
  // request. Left to the allocator's defaults, each comes from a fresh mapping (or a trimmed
  // heap) and every page faults in again; kept in the heap, the next request reuses them.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
  logLine("Pixiecore API Server starting...");
  logf("Netinstall dir: %s", s.netinstallDir);
  logf("Kickstart dir:  %s", s.kickstartDir);
  logf("Base URL:       %s", s.baseUrl);
  logf("Default OS:     %s", s.defaultOs);

  // Filled once, before the listener opens; handlers only read it afterwards.
  std::vector<std::string> availableOS = discoverOS(s.netinstallDir);

  auto root = std::make_shared<const Handler>(serviceRoutes(s, std::move(availableOS)));

  logf("Listening on %s", listenAddressText(s.port));

  std::unique_ptr<Listener> listener;
  Error err = Listener::open(s.port, listener);
  if (!err) err = acceptConnections(*listener, root);
  logLine(err.text());
  return 1;
}

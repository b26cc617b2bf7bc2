// Start-up: announce the settings, discover the OS trees, register the routes, serve.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http/protocol/request_body.h"
#include "http/routing/answer.h"

struct ServiceSettings {
  std::string netinstallDir;
  std::string kickstartDir;
  std::string baseUrl;
  std::string defaultOs;
  int port = 8080;
  // The metrics page's port; none: no metrics page (METRICS_PORT 0). Port 0 takes any free
  // port (tests).
  std::optional<int> metricsPort = std::nullopt;
  // The install state folder (INSTALL_STATE_DIR); empty: install-once off, and the report
  // routes do not exist.
  std::string installStateDir = {};
};

// The tags the router puts on the answers of each route, so the front counts them apart; 0 is
// every other answer (redirects, not found, the front's own).
enum ServiceRoute : uint8_t { kOtherRoute = 0, kBootRoute, kNetinstallRoute, kKickstartsRoute };

// The values fixed into the binary at build time.
ServiceSettings compiledSettings();

// With install-once on, the front keeps the bodies of reports for their handlers; off, none.
BodyKeeping serviceBodyKeeping(const ServiceSettings& settings);

// The service's request handler: the boot endpoint and the two trees behind the router, the OS
// list as discovered at start-up.
Handler serviceRoutes(const ServiceSettings& settings, std::vector<std::string> availableOS);

// Runs the service. Returns only when serving failed, after logging the error's text as the
// whole line; the caller ends the process with that status (1).
int runService(const ServiceSettings& settings);

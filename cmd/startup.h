// Start-up: announce the settings, discover the OS trees, register the routes, serve.
#pragma once

#include <string>

struct ServiceSettings {
  std::string netinstallDir;
  std::string kickstartDir;
  std::string baseUrl;
  std::string defaultOs;
  int port = 8080;
};

// The values fixed into the binary at build time.
ServiceSettings compiledSettings();

// Runs the service. Returns only when serving failed, after logging the error's text as the
// whole line; the caller ends the process with that status (1).
int runService(const ServiceSettings& settings);

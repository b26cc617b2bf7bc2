// The service with its settings taken from the command line, so tests can run it as a process
// of its own under other tools (setpriv, prlimit, a load balancer, a service manager's socket)
// on a free port.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "cmd/startup.h"

int main(int argc, char** argv) {
  if (argc < 5 || argc > 7) {
    std::fprintf(stderr,
                 "usage: %s PORT NETINSTALL_DIR KICKSTART_DIR BASE_URL [METRICS_PORT|- "
                 "[INSTALL_STATE_DIR]]\n",
                 argv[0]);
    return 2;
  }
  ServiceSettings settings = compiledSettings();
  settings.port = std::atoi(argv[1]);
  settings.netinstallDir = argv[2];
  settings.kickstartDir = argv[3];
  settings.baseUrl = argv[4];
  // Given, the metrics page is on, port 0 taking any free one; absent, it is off.
  settings.metricsPort.reset();
  if (argc >= 6 && std::string_view(argv[5]) != "-") settings.metricsPort = std::atoi(argv[5]);
  settings.installStateDir = argc == 7 ? argv[6] : "";
  _exit(runService(settings));
}

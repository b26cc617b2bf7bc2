// The misconfigurations start-up can see before it serves, each named in one "Warning: ..."
// line with the path or value at fault and what to do. None stops the service: it serves as
// configured, and the log says why machines will not boot as meant.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cmd/startup.h"

// What the OS choice means for boot answers: `defaultOs` missing while another OS is offered
// (naming that one), or no OS at all (naming the root and the file looked for). Nothing when
// `defaultOs` is among `availableOS`. `defaultIsLink`: the root's entry of that name is a
// symbolic link, which discovery never offers, so the line says that rather than "no kernel".
std::optional<std::string> osChoiceWarning(const std::string& netinstallDir,
                                           const std::string& defaultOs,
                                           const std::vector<std::string>& availableOS,
                                           bool defaultIsLink = false);

// Why no kickstart could be found in `kickstartDir` (missing, not a directory, or not readable
// and searchable by this process's user); nothing when lookups can work.
std::optional<std::string> kickstartRootWarning(const std::string& kickstartDir);

// The port of an "http://host[:port]" URL (80 when it names none); nothing when the text after
// the host is no port from 1 to 65535.
std::optional<int> portOfBaseUrl(const std::string& baseUrl);

// `port` and the port in `baseUrl` differ (or the latter is no port). Machines use the one in
// `baseUrl`, which may rightly be another web server or a balancer, so this only warns. Port 0
// (any free port, in tests) is compared with nothing.
std::optional<std::string> portWarning(int port, const std::string& baseUrl);

// Logs every warning above for `settings`, in that order.
void logStartupWarnings(const ServiceSettings& settings,
                        const std::vector<std::string>& availableOS);

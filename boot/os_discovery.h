// Discovery of the installable operating systems of the netinstall root, run once at start-up:
// every subdirectory that holds images/pxeboot/vmlinuz.
#pragma once

#include <string>
#include <vector>

// Names of the subdirectories of `netinstallDir` that hold images/pxeboot/vmlinuz (any kind of
// object, links followed), in byte order. Logs each one found, or why none was.
std::vector<std::string> discoverOS(const std::string& netinstallDir);

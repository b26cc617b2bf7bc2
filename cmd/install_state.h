// Install-once's folder as start-up and the install view meet it.
#pragma once

#include <functional>
#include <string>

#include "tracking/install_book.h"

// Whether the install state folder can serve: it exists and the service may write it. Logs one
// line naming the folder and what to do when not; removes what writes cut short by a crash left.
bool prepareInstallState(const std::string& dir);

// For the install view (InstallTracker::setRecordReader): fills in a machine's outcome time,
// the last lines of a failed install, and the shell command that re-arms it, from its record.
std::function<void(MachineView&)> installRecordReader(const std::string& stateDir);

// `text` as one word for a POSIX shell: in single quotes, each "'" written as '\''.
std::string shellQuoted(std::string_view text);

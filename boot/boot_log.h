// The log lines of a boot query. The MAC text comes from the client, so control bytes in it are
// made visible instead of being written raw, where a line feed would forge a log line.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log_safe.h"
#include "boot/install_record.h"

// Logs "Boot request for MAC: <mac>" and then "  Found kickstart: <ksFile>" when `ksFile` is
// given, else "  No kickstart for <mac>, default boot". A kickstart the service cannot read
// (`ksUnreadable`) gets a third line, a warning: the answer names it, and the installer will be
// refused it. The lines go out in one log write.
void logBootQuery(std::string_view mac, const std::string* ksFile, bool ksUnreadable = false);

// Logs "Boot request for MAC: <mac>" and then, for a machine held at its disk by its install
// record, "  Installed, boot from disk: <record>" or "  Install failed, boot from disk: <record>",
// or "  Install record unreadable, boot from disk: <err>", in one log write.
void logHeldBoot(std::string_view mac, const std::string& recordFile, RecordState state,
                 const Error& err);

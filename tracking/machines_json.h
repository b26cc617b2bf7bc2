// The JSON of "/machines": one object per machine, most recently active first, then what the
// page needs beside the rows (counts by stage, the MACs answered without a kickstart, boot-file
// sources and shared addresses, the server's time).
#pragma once

#include <cstdint>
#include <string>

#include "tracking/install_book.h"

// "2026-12-17T03:00:00Z" (RFC 3339, UTC, whole seconds).
std::string utcTimeText(int64_t timeMs);

std::string machinesJson(const BookView& view, int64_t nowMs);

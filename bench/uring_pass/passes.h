#pragma once

#include "exchange.h"

// Both run until the process ends.
void runEpollPass(int listener, const Settings& settings);
// Returns 0 when it ran; else the error io_uring_setup gave (-errno), before serving anyone.
int runUringPass(int listener, const Settings& settings, bool statusThroughRing);

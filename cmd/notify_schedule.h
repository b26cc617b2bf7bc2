// When the link to the service manager sends what: WATCHDOG=1 at half of WATCHDOG_USEC while
// every loop was alive since the last look, and the status line every few seconds when it
// changed. Decided apart from the clock and the socket: the link's thread waits until next()
// and sends what step() returns, and a test steps it through the times it chooses.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "http/front/loop_pulse.h"

class NotifySchedule {
 public:
  using Clock = std::chrono::steady_clock;
  // How often the status line is looked at; it is sent when it changed.
  static constexpr auto kStatusEvery = std::chrono::seconds(2);

  // From `now`, with the status line and the loops' pulses as READY=1 reported them; a
  // `watchdog` of 0: the manager keeps none, and no ping is due ever.
  NotifySchedule(std::chrono::microseconds watchdog, Clock::time_point now, std::string status,
                 std::vector<PulseReading> pulses);

  // The next moment a step has something to do.
  Clock::time_point next() const;
  // The messages due at `now` ("WATCHDOG=1", "STATUS=..."), none before next(). The pulses and
  // the status line are read only when a ping or a status look is due. A step late by several
  // intervals (a process stopped and continued) sends each message once, and the next comes a
  // whole interval after `now`.
  std::vector<std::string> step(Clock::time_point now,
                                const std::function<std::vector<PulseReading>()>& pulses,
                                const std::function<std::string()>& status);

 private:
  const bool watched_;
  const Clock::duration pingEvery_;
  std::string lastStatus_;
  std::vector<PulseReading> lastPulses_;
  Clock::time_point nextStatus_;
  Clock::time_point nextPing_;
};

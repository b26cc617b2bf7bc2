#include "cmd/notify_schedule.h"

#include <algorithm>
#include <utility>

#include "cmd/manager_notify.h"

NotifySchedule::NotifySchedule(std::chrono::microseconds watchdog, Clock::time_point now,
                               std::string status, std::vector<PulseReading> pulses)
    : watched_(watchdog.count() > 0),
      pingEvery_(std::chrono::duration_cast<Clock::duration>(watchdog / 2)),
      lastStatus_(std::move(status)),
      lastPulses_(std::move(pulses)),
      nextStatus_(now + kStatusEvery),
      nextPing_(now + pingEvery_) {}

NotifySchedule::Clock::time_point NotifySchedule::next() const {
  return watched_ ? std::min(nextStatus_, nextPing_) : nextStatus_;
}

std::vector<std::string> NotifySchedule::step(
    Clock::time_point now, const std::function<std::vector<PulseReading>()>& pulses,
    const std::function<std::string()>& status) {
  std::vector<std::string> due;
  if (watched_ && now >= nextPing_) {
    // Alive since the last look, each loop: a pass finished, or waiting for events now.
    std::vector<PulseReading> current = pulses();
    if (allAlive(lastPulses_, current)) due.emplace_back("WATCHDOG=1");
    lastPulses_ = std::move(current);
    // From now, not from the last deadline: pings never come closer than the interval.
    nextPing_ = now + pingEvery_;
  }
  if (now >= nextStatus_) {
    std::string text = status();
    if (text != lastStatus_) {
      due.push_back("STATUS=" + text);
      lastStatus_ = std::move(text);
    }
    nextStatus_ = now + kStatusEvery;
  }
  return due;
}

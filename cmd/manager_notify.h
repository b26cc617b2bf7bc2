// The service manager's notify protocol (systemd's sd_notify), spoken only when the manager
// started the process with NOTIFY_SOCKET: READY=1 once the service serves, a STATUS= line
// refreshed every few seconds, and WATCHDOG=1 at half of WATCHDOG_USEC while every loop of the
// fronts is alive. These variables belong to the manager's protocol; they are not settings.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/front/loop_pulse.h"

class Front;

// The status line: "serving 1,234 connections; 5,678 boot answers and 812 GB sent since start",
// led by "no OS found; " when start-up found no OS to offer, so every boot answer names one
// that is not there.
std::string serviceStatusText(uint64_t connections, uint64_t bootAnswers, uint64_t bodyBytes,
                              bool osFound);

// Whether every loop read as `before` and then as `now` (the same loops, in the same order) was
// alive in between.
bool allAlive(const std::vector<PulseReading>& before, const std::vector<PulseReading>& now);

class ManagerLink {
 public:
  // Null when the process was not started with NOTIFY_SOCKET: then nothing is sent and no
  // thread runs.
  static std::unique_ptr<ManagerLink> fromEnvironment();
  ~ManagerLink();
  ManagerLink(const ManagerLink&) = delete;
  ManagerLink& operator=(const ManagerLink&) = delete;

  // Sends READY=1 with the first status line, then starts the thread that keeps the status and
  // the watchdog going: the pings look at the loops of `fronts`, which must outlive this.
  void serving(std::vector<const Front*> fronts, std::function<std::string()> status);

 private:
  explicit ManagerLink(std::chrono::microseconds watchdog) : watchdog_(watchdog) {}
  void run();
  std::vector<PulseReading> pulses() const;

  const std::chrono::microseconds watchdog_;  // 0: the manager keeps no watchdog
  std::vector<const Front*> fronts_;
  std::function<std::string()> status_;
  std::mutex mutex_;
  std::condition_variable stopWanted_;
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;
};

#include "cmd/manager_notify.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdlib>

#include "base/amount_text.h"
#include "http/front/front.h"

namespace {
std::string counted(uint64_t n, const char* one, const char* many) {
  return groupedNumber(n) + " " + (n == 1 ? one : many);
}
}  // namespace

std::string serviceStatusText(uint64_t connections, uint64_t bootAnswers, uint64_t bodyBytes,
                              bool osFound) {
  return std::string(osFound ? "" : "no OS found; ") + "serving " +
         counted(connections, "connection", "connections") + "; " +
         counted(bootAnswers, "boot answer", "boot answers") + " and " + byteAmountText(bodyBytes) +
         " sent since start";
}

bool allAlive(const std::vector<PulseReading>& before, const std::vector<PulseReading>& now) {
  if (before.size() != now.size()) return false;
  for (size_t i = 0; i < now.size(); ++i)
    if (!aliveBetween(before[i], now[i])) return false;
  return true;
}

std::unique_ptr<ManagerLink> ManagerLink::fromEnvironment() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr || *socket == '\0') return nullptr;
  uint64_t usec = 0;
  // Checks WATCHDOG_PID too, where the manager set it: the pings are this process's to send.
  if (sd_watchdog_enabled(0, &usec) <= 0) usec = 0;
  return std::unique_ptr<ManagerLink>(new ManagerLink(std::chrono::microseconds(usec)));
}

ManagerLink::~ManagerLink() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stopWanted_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ManagerLink::serving(std::vector<const Front*> fronts, std::function<std::string()> status) {
  fronts_ = std::move(fronts);
  status_ = std::move(status);
  sd_notify(0, ("READY=1\nSTATUS=" + status_()).c_str());
  thread_ = std::thread([this] { run(); });
}

std::vector<PulseReading> ManagerLink::pulses() const {
  std::vector<PulseReading> all;
  for (const Front* front : fronts_) {
    std::vector<PulseReading> some = front->pulses();
    all.insert(all.end(), some.begin(), some.end());
  }
  return all;
}

void ManagerLink::run() {
  using Clock = std::chrono::steady_clock;
  const bool watched = watchdog_.count() > 0;
  const auto pingEvery = std::chrono::duration_cast<Clock::duration>(watchdog_ / 2);
  std::string lastStatus = status_();
  std::vector<PulseReading> lastPulses = pulses();
  auto nextStatus = Clock::now() + kStatusEvery;
  auto nextPing = Clock::now() + pingEvery;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    const auto until = watched ? std::min(nextStatus, nextPing) : nextStatus;
    if (stopWanted_.wait_until(lock, until, [this] { return stopping_; })) break;
    const auto now = Clock::now();
    if (watched && now >= nextPing) {
      // Alive since the last look, each loop: a pass finished, or waiting for events now.
      std::vector<PulseReading> current = pulses();
      if (allAlive(lastPulses, current)) sd_notify(0, "WATCHDOG=1");
      lastPulses = std::move(current);
      // From now, not from the last deadline: pings never come closer than the interval.
      nextPing = now + pingEvery;
    }
    if (now >= nextStatus) {
      std::string text = status_();
      if (text != lastStatus) {
        sd_notify(0, ("STATUS=" + text).c_str());
        lastStatus = std::move(text);
      }
      nextStatus = now + kStatusEvery;
    }
  }
}

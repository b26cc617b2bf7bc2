/*
 * Tells systemd when the service is ready, that its loops are alive and how busy it is. A link
 * exists only when NOTIFY_SOCKET is set; serving() sends READY=1 and starts a thread whose run()
 * sleeps until the NotifySchedule's next moment and sends what its step() returns. fronts_ and
 * status_ are set before that thread starts, so it reads them without locking; mutex_ guards
 * stopping_, which the destructor sets before joining.
 */
#include "cmd/manager_notify.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>

#include "base/amount_text.h"
#include "cmd/notify_schedule.h"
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
  // Readings are paired by index, so a changed number of loops counts as not alive; two empty
  // lists count as alive.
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
    // Set under the mutex, so the change cannot slip in between run()'s check of the flag and its
    // sleep and leave the join waiting for the next deadline.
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
  NotifySchedule schedule(watchdog_, NotifySchedule::Clock::now(), status_(), pulses());
  auto readPulses = [this] { return pulses(); };
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    // True means stopping, false that the deadline came. The wait releases the lock; the sends
    // below hold it, so the destructor waits for a step under way.
    if (stopWanted_.wait_until(lock, schedule.next(), [this] { return stopping_; })) break;
    for (const std::string& message :
         schedule.step(NotifySchedule::Clock::now(), readPulses, status_))
      sd_notify(0, message.c_str());
  }
}

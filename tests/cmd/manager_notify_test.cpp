// The service manager's side of the notify protocol, played by the test: a Unix datagram socket
// of its own named in NOTIFY_SOCKET, the service as a process of its own. READY=1 comes once the
// port answers, the status line counts what was served, WATCHDOG=1 comes at half of
// WATCHDOG_USEC, and a stopped process sends nothing until it continues.
#include "cmd/manager_notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/amount_text.h"
#include "base/descriptor.h"
#include "base/directory.h"
#include "cmd/notify_schedule.h"
#include "support/boot_trees.h"
#include "support/child_process.h"
#include "support/listening_port.h"
#include "support/test_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(ServiceStatusText, Table) {
  const struct {
    uint64_t connections, bootAnswers, bytes;
    bool osFound;
    std::string want;
  } cases[] = {
      {0, 0, 0, true, "serving 0 connections; 0 boot answers and 0 bytes sent since start"},
      {1, 1, 1, true, "serving 1 connection; 1 boot answer and 1 byte sent since start"},
      {1234, 5678, 812000000000, true,
       "serving 1,234 connections; 5,678 boot answers and 812 GB sent since start"},
      {2, 3, 4000, false,
       "no OS found; serving 2 connections; 3 boot answers and 4.0 kB sent since start"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(serviceStatusText(c.connections, c.bootAnswers, c.bytes, c.osFound), c.want);
}

// Each case: the readings of the same loops a watchdog interval apart.
TEST(AllAlive, Table) {
  const PulseReading busy0{5, false}, busy1{6, false}, idle{5, true};
  const struct {
    std::vector<PulseReading> before, now;
    bool want;
  } cases[] = {
      {{}, {}, true},
      // A pass finished, or waiting for events now.
      {{busy0}, {busy1}, true},
      {{busy0}, {idle}, true},
      {{idle}, {idle}, true},
      // Held in one pass all along, or left with no thread to run it.
      {{busy0}, {busy0}, false},
      // One such loop among live ones is enough.
      {{idle, busy0, busy0}, {idle, busy1, busy0}, false},
      {{idle, busy0, busy0}, {idle, busy1, idle}, true},
      // Not the same loops.
      {{idle}, {idle, idle}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(allAlive(c.before, c.now), c.want);
}

// The schedule stepped at times the test chooses: a watchdog of 1 s, so pings are due every
// 500 ms, and the status line looked at every 2 s. Each step gives its time from the start, the
// loops' pulses it would read and the status line, and the messages it should send.
TEST(NotifySchedule, PingsAtHalfTheIntervalWhileAliveAndSendsAChangedStatus) {
  const PulseReading busy0{5, false}, busy1{6, false}, idle{5, true};
  const auto t0 = NotifySchedule::Clock::now();
  NotifySchedule schedule(std::chrono::microseconds(1'000'000), t0, "s0", {busy0});
  const struct {
    int at;  // ms from the start
    PulseReading pulse;
    const char* status;
    std::vector<std::string> want;
    int next;  // ms from the start
  } steps[] = {
      // Woken early: nothing is due yet.
      {499, busy0, "s0", {}, 500},
      {500, busy1, "s0", {"WATCHDOG=1"}, 1000},
      // Held in one pass since the last look: no ping, and the next look an interval on.
      {1000, busy1, "s0", {}, 1500},
      {1500, idle, "s0", {"WATCHDOG=1"}, 2000},
      // The status is looked at too; unchanged, it is not sent.
      {2000, idle, "s0", {"WATCHDOG=1"}, 2500},
      {2500, idle, "s1", {"WATCHDOG=1"}, 3000},
      {4000, idle, "s1", {"WATCHDOG=1", "STATUS=s1"}, 4500},
      // Late by many intervals (stopped, then continued): each once, the next ones from now.
      {9000, idle, "s2", {"WATCHDOG=1", "STATUS=s2"}, 9500},
      {9500, idle, "s2", {"WATCHDOG=1"}, 10000},
  };
  for (const auto& s : steps) {
    const auto at = t0 + milliseconds(s.at);
    int pulseReads = 0, statusReads = 0;
    auto due = schedule.step(
        at,
        [&] {
          ++pulseReads;
          return std::vector<PulseReading>{s.pulse};
        },
        [&] {
          ++statusReads;
          return std::string(s.status);
        });
    EXPECT_EQ(due, s.want) << "at " << s.at;
    EXPECT_EQ(schedule.next(), t0 + milliseconds(s.next)) << "at " << s.at;
    // Read only when due: the pulses at a ping, the status every 2 s.
    EXPECT_EQ(pulseReads, s.at >= 500 ? 1 : 0) << "at " << s.at;
    EXPECT_EQ(statusReads, s.at == 2000 || s.at == 4000 || s.at == 9000 ? 1 : 0) << "at " << s.at;
  }
}

TEST(NotifySchedule, WithoutAWatchdogOnlyTheStatusIsDue) {
  const auto t0 = NotifySchedule::Clock::now();
  NotifySchedule schedule(std::chrono::microseconds(0), t0, "s0", {});
  EXPECT_EQ(schedule.next(), t0 + NotifySchedule::kStatusEvery);
  auto noPulses = []() -> std::vector<PulseReading> {
    ADD_FAILURE() << "pulses read without a watchdog";
    return {};
  };
  EXPECT_EQ(schedule.step(t0 + NotifySchedule::kStatusEvery, noPulses, [] { return "s1"; }),
            std::vector<std::string>{"STATUS=s1"});
  EXPECT_EQ(schedule.next(), t0 + 2 * NotifySchedule::kStatusEvery);
}

// Where the service sends its notifications.
class ManagerSocket {
 public:
  explicit ManagerSocket(const std::string& path) : path_(path) {
    fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long");
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("cannot bind " + path);
  }
  const std::string& path() const { return path_; }

  // The next datagram within `limit`.
  std::optional<std::string> next(milliseconds limit) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }
  // The next datagram holding the line `line` (or a line starting with it when `prefix`),
  // within `limit`; the others are passed over.
  std::optional<std::string> awaitLine(const std::string& line, milliseconds limit,
                                       bool prefix = false) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      std::optional<std::string> message = next(std::max(left, milliseconds(1)));
      if (!message) return std::nullopt;
      for (const std::string& l : lines(*message))
        if (prefix ? l.rfind(line, 0) == 0 : l == line) return l;
    }
    return std::nullopt;
  }
  // Drops every datagram that has arrived.
  void drain() {
    while (next(milliseconds(0))) {
    }
  }

  static std::vector<std::string> lines(const std::string& message) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t end; (end = message.find('\n', start)) != std::string::npos; start = end + 1)
      out.push_back(message.substr(start, end - start));
    out.push_back(message.substr(start));
    return out;
  }

 private:
  std::string path_;
  Descriptor fd_;
};

// The state letter of thread `task` of process `pid` ('T' when stopped).
char threadState(pid_t pid, const std::string& task) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + task + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = all.rfind(')');
  return close == std::string::npos || close + 2 >= all.size() ? '?' : all[close + 2];
}

// Whether every thread of process `pid` is stopped. The process's own state is its first
// thread's: the others take the stop each as it is next scheduled, and one may still be
// sending then.
bool allThreadsStopped(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::vector<DirEntry> threads;
  if (listDirectory(tasks, threads) || threads.empty()) return false;
  return std::all_of(threads.begin(), threads.end(),
                     [&](const DirEntry& t) { return threadState(pid, t.name) == 'T'; });
}

class ManagerNotifyTest : public ::testing::Test {
 protected:
  // WATCHDOG_USEC: pings every 500 ms.
  static constexpr auto kWatchdog = milliseconds(1000);

  void SetUp() override {
    service_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"env", "NOTIFY_SOCKET=" + manager_.path(),
                                 "WATCHDOG_USEC=" + std::to_string(kWatchdog.count() * 1000),
                                 serviceLauncherPath(), "0", boot_.netinstall(), boot_.kickstarts(),
                                 BootTrees::kBaseUrl},
        log_);
  }
  // The first message: READY=1 and the first status line.
  std::optional<std::string> awaitReady() {
    std::optional<std::string> ready = manager_.next(milliseconds(10000));
    if (ready && ManagerSocket::lines(*ready).front() != "READY=1") return std::nullopt;
    return ready;
  }

  BootTrees boot_;
  TempTree scratch_;
  const std::string log_ = scratch_.path("service.log");
  ManagerSocket manager_{scratch_.path("notify")};
  std::unique_ptr<ChildProcess> service_;
};

TEST_F(ManagerNotifyTest, ReadyOnceThePortAnswersAfterTheStartUpLines) {
  const std::optional<std::string> ready = awaitReady();
  ASSERT_TRUE(ready) << readWholeFile(log_);
  // At this moment, not later: the port listens and start-up's lines are written.
  const int port = listeningPortOf(service_->pid());
  const std::string log = readWholeFile(log_);
  EXPECT_EQ(*ready,
            "READY=1\nSTATUS=serving 0 connections; 0 boot answers and 0 bytes sent since start");
  ASSERT_NE(port, 0);
  EXPECT_TRUE(log.ends_with("Listening on :0\n")) << log;
  const std::string answer =
      ::exchange(port, "GET /v1/boot/aa:bb HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(answer.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(bodyOf(answer), BootTrees::bootAnswer());
}

// A service that found no OS to offer says so first thing in its status line.
TEST(ManagerNotify, StatusLineSaysWhenNoOsWasFound) {
  TempTree trees;
  trees.dir("netinstall");
  trees.dir("kickstarts");
  ManagerSocket manager(trees.path("notify"));
  ChildProcess service({"env", "NOTIFY_SOCKET=" + manager.path(), serviceLauncherPath(), "0",
                        trees.path("netinstall"), trees.path("kickstarts"), BootTrees::kBaseUrl},
                       trees.path("service.log"));
  EXPECT_EQ(manager.next(milliseconds(10000)),
            "READY=1\nSTATUS=no OS found; serving 0 connections; 0 boot answers and 0 bytes "
            "sent since start")
      << readWholeFile(trees.path("service.log"));
}

TEST_F(ManagerNotifyTest, StatusLineCountsBootAnswersAndBodyBytes) {
  ASSERT_TRUE(awaitReady()) << readWholeFile(log_);
  const int port = listeningPortOf(service_->pid());
  ASSERT_NE(port, 0);
  uint64_t bytes = 0;
  for (const char* mac : {"aa:bb", "aa:bb", "cc:dd"})
    bytes += bodyOf(::exchange(port, std::string("GET /v1/boot/") + mac +
                                         " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"))
                 .size();
  const std::string kernel =
      bodyOf(::exchange(port, "GET /netinstall/Fedora-41/images/pxeboot/vmlinuz HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(kernel, boot_.kernel);
  bytes += kernel.size();
  const std::string want = "STATUS=serving 0 connections; 3 boot answers and " +
                           byteAmountText(bytes) + " sent since start";
  EXPECT_TRUE(manager_.awaitLine(want, milliseconds(10000))) << want;
}

// When the pings are due is the schedule's (above); here the service reads WATCHDOG_USEC and
// its link sends them.
TEST_F(ManagerNotifyTest, WatchdogPingsWhenTheManagerKeepsOne) {
  ASSERT_TRUE(awaitReady()) << readWholeFile(log_);
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(manager_.awaitLine("WATCHDOG=1", milliseconds(10000))) << "ping " << i;
}

// Once every thread has taken the stop, nothing more comes until the process continues; then
// the link, woken long past its deadline, pings again (once, as the schedule shows).
TEST_F(ManagerNotifyTest, StoppedProcessSendsNothingUntilItContinues) {
  ASSERT_TRUE(awaitReady()) << readWholeFile(log_);
  ASSERT_TRUE(manager_.awaitLine("WATCHDOG=1", milliseconds(10000)));
  ASSERT_EQ(::kill(service_->pid(), SIGSTOP), 0);
  const auto deadline = Clock::now() + milliseconds(10000);
  while (!allThreadsStopped(service_->pid()) && Clock::now() < deadline) usleep(1000);
  ASSERT_TRUE(allThreadsStopped(service_->pid()));
  // What was sent before the stop took hold; no thread is left to send more.
  manager_.drain();
  ASSERT_EQ(::kill(service_->pid(), SIGCONT), 0);
  const std::optional<std::string> first = manager_.next(milliseconds(10000));
  ASSERT_TRUE(first);
  EXPECT_EQ(ManagerSocket::lines(*first).front(), "WATCHDOG=1");
}

}  // namespace

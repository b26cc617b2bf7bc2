// What tests and the fuzz targets reach inside the front that the service never uses: a
// hand-over rule and a pause clock for a front, and a loop run one wait at a time on the
// calling thread. Header-only, so the fuzz targets, which do not link the test support, use it
// too.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "http/front/event_loop.h"
#include "http/front/front.h"
#include "http/front/hand_over_rule.h"

// A rule that also times the pauses after a half-close (see FrontSeam::setPauseClock).
class PauseClock {
 public:
  virtual ~PauseClock() = default;
  virtual std::chrono::steady_clock::time_point pauseNow() const = 0;
};

struct FrontSeam {
  // Before start: `rule` decides when loops change hands, beside the watch or instead of it.
  // A rule that is a PauseClock as well times the pauses too.
  static void setHandOverRule(Front& front, std::shared_ptr<HandOverRule> rule) {
    if (auto* clock = dynamic_cast<const PauseClock*>(rule.get()))
      setPauseClock(front, [rule, clock] { return clock->pauseNow(); });
    front.rule_ = std::move(rule);
  }
  // Before start: the time the pauses after a half-close are measured in. A loop looks at it
  // when a pause starts, as it waits (for at most what is left of the first pause) and after
  // every pass, so a pause timed by a clock that stands ends only after the test has moved it.
  static void setPauseClock(Front& front,
                            std::function<std::chrono::steady_clock::time_point()> clock) {
    front.pauseClock_ = std::move(clock);
  }
};

struct EventLoopSeam {
  // One wait of at most `timeoutMs` and what it brings, on a loop that one thread runs alone.
  static void runOnce(EventLoop& loop, int timeoutMs) { loop.runOnce(timeoutMs); }
  // On a loop run by one thread alone, from that thread: whether every connection waits for a
  // request, with no answer in progress.
  static bool allWaitForRequests(const EventLoop& loop) { return loop.allWaitForRequests(); }
};

// Serves one connected socket on the calling thread with a loop of its own, until the
// connection ends (tests and fuzzing, over a socketpair).
inline void serveConnection(int fd, const Handler& root, const sockaddr* peer = nullptr,
                            socklen_t peerLength = 0) {
  std::unique_ptr<EventLoop> loop;
  if (EventLoop::open(nullptr, &root, loop)) {
    ::close(fd);
    return;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  loop->admit(fd, peer, peerLength);
  while (loop->connectionCount() > 0 && !loop->failure()) EventLoopSeam::runOnce(*loop, -1);
}

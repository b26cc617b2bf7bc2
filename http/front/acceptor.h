// Accepting, done by the event loops themselves. The one listening socket sits in every loop's
// set (EPOLLEXCLUSIVE: a new connection wakes one waiting loop, not all), and the loop it wakes
// accepts the connection. The kernel wakes the loops in one order, so the first of them would
// gather most connections while the others idle: the accepting loop serves the connection itself
// unless another loop holds fewer, and then hands it to the loop that holds fewest. So the
// connections spread evenly over the loops, and a new connection wakes one thread when they
// already are.
//
// What the loops share is the back-off when descriptors run out. The first loop to meet the
// failure logs it and takes the socket out of every set; the serving thread (the caller of
// acceptConnections) waits out the delay and puts it back, and the loop woken then tries again.
// So the log shows one sequence (5ms, 10ms, ... 1s) however many loops there are, no loop spins
// on the socket meanwhile, and connections already open are served on.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/descriptor.h"
#include "base/error.h"
#include "http/front/front_counts.h"
#include "http/front/loop_pulse.h"

class EventLoop;

class Acceptor {
 public:
  // `listenFd` listens and does not block; `addressText` names it in errors ("[::]:8080").
  // `counts` (may be null) count the pauses.
  Acceptor(Descriptor listenFd, std::string addressText, std::vector<EventLoop*> loops,
           FrontCounts* counts);
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  int fd() const { return fd_.get(); }
  const std::string& addressText() const { return addressText_; }

  // A loop's runner, when its set reports the socket: accepts one connection and admits it into
  // `loop`, or into the loop that holds fewest when `loop` holds more. What is left is reported
  // again on the loop's next wait.
  void acceptInto(EventLoop& loop);

  // The serving thread: puts the socket in every set and times the back-off's pauses, until
  // accepting fails in a way that is not temporary or end() is called; returns why. The socket
  // is out of every set on return. `pulse` shows the thread alive: it waits all the time.
  Error serve(LoopPulse& pulse);
  // Any thread: serve() returns `reason` (the first given wins).
  void end(const Error& reason);
  // Any thread: shuts the socket down and cuts a pause short, so that the loops meet the
  // failure at once and serve() returns it (tests; the service never stops).
  void shutdown();

 private:
  // One accept4 in the round read as `round`.
  void acceptOne(EventLoop& loop, uint64_t round);
  // A loop met a temporary failure in `round`: the first to report it pauses accepting.
  void pause(uint64_t round, int err);
  // The first success after failures: the back-off starts afresh.
  void settle();
  // The loop that serves a connection `accepting` took: itself, unless another holds fewer
  // connections; then the one that holds fewest.
  EventLoop& lightestBeside(EventLoop& accepting) const;
  // Whether a connection waits to be accepted now.
  bool connectionWaits() const;
  // With mutex_ held: the socket into every set, or out of it. Taking it out never fails.
  Error setListenerInSets(bool inSets);
  std::string errorText(int err) const;

  Descriptor fd_;
  const std::string addressText_;
  const std::vector<EventLoop*> loops_;
  FrontCounts* const counts_;
  // Even while the socket is in the sets, odd while accepting pauses or has ended. Each pause
  // and each resumption counts one up, so a failure met in a round that has already paused is
  // not reported twice.
  std::atomic<uint64_t> round_{1};
  // The back-off's current delay, 0 once an accept succeeded.
  std::atomic<int64_t> delayMs_{0};

  std::mutex mutex_;
  std::condition_variable changed_;
  bool ended_ = false;     // guarded by mutex_
  bool cutShort_ = false;  // guarded by mutex_
  Error reason_;           // guarded by mutex_
};

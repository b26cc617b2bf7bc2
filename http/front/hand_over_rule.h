// For tests: when a front's loops change hands. In service the watch alone takes a loop, from a
// handler that has run too long, so the hand-over paths run only as often as handlers are slow
// and at moments no test chooses. A test gives its front a HandOverRule before start (through
// tests/support/front_seam.h) to take loops itself: at every handler, or at the moment it holds
// a handler for. The service never gives one; its front then asks nothing.
#pragma once

#include <cstdint>

class EventLoop;
class Front;

// A handler that has just started on a loop, its stamp set. Valid while the front lives.
class StartedHandler {
 public:
  StartedHandler(Front& front, EventLoop& loop, uint64_t stamp)
      : front_(&front), loop_(&loop), stamp_(stamp) {}
  // Any thread: if this handler still runs, takes the loop from its thread and hands it to a
  // spare, as the watch does. False once the handler has returned or the loop is taken.
  bool takeLoop() const;
  EventLoop& loop() const { return *loop_; }
  uint64_t stamp() const { return stamp_; }

 private:
  Front* front_;
  EventLoop* loop_;
  uint64_t stamp_;
};

class HandOverRule {
 public:
  virtual ~HandOverRule() = default;
  // Whether the front's watch runs as well, taking loops from handlers that run too long.
  virtual bool watchRuns() const = 0;
  // On the loop's thread as `handler` starts, before the handler itself runs. What it does not
  // take here it may take later from another thread, or never.
  virtual void handlerStarting(const StartedHandler& handler) = 0;
};

// Every handler hands its loop over as it starts, as if it had run too long, so the hand-over
// paths run at every request (the test suites' every-handler runs, the server fuzz target).
class EveryHandlerHandedOver final : public HandOverRule {
 public:
  bool watchRuns() const override { return true; }
  void handlerStarting(const StartedHandler& handler) override { handler.takeLoop(); }
};

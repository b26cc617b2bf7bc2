// Signs of life of a loop (an event loop, or the thread that times accepting's pauses), for a
// service manager's watchdog: how many passes it has finished, and whether it waits for events
// now. Only the thread that runs the loop writes them, with relaxed stores; anyone reads them.
#pragma once

#include <atomic>
#include <cstdint>

struct PulseReading {
  uint64_t passes = 0;
  bool waiting = false;
};

// Whether a loop read as `before` and later as `now` was alive in between: it finished a pass,
// or it waits for events (a loop that waits answers as soon as something comes). A loop held in
// one pass, or left without a thread to run it, is not.
inline bool aliveBetween(PulseReading before, PulseReading now) {
  return now.passes != before.passes || now.waiting;
}

class LoopPulse {
 public:
  // By the loop's runner only, so a load and a store count without a locked instruction.
  void beat() {
    passes_.store(passes_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  void setWaiting(bool waiting) { waiting_.store(waiting, std::memory_order_relaxed); }

  PulseReading read() const {
    return {passes_.load(std::memory_order_relaxed), waiting_.load(std::memory_order_relaxed)};
  }

 private:
  std::atomic<uint64_t> passes_{0};
  std::atomic<bool> waiting_{false};
};

#include "base/loop_local.h"

#include <cstdlib>

namespace {
thread_local LoopLocal* running = nullptr;
std::atomic<size_t> slotsTaken{0};
}  // namespace

size_t LoopLocal::nextSlot() {
  const size_t slot = slotsTaken.fetch_add(1);
  if (slot >= kSlots) std::abort();  // a fixed few kinds of object are kept per loop
  return slot;
}

LoopLocal* currentLoopLocal() {
  return running;
}

RunningLoop::RunningLoop(LoopLocal& local) : scope_(running, &local) {}
